// Makes the VFS that allocates a WAL database's shared-memory index whole the
// default for every connection opened afterwards (see whole_shm.cpp). Safe to
// call from any thread, any number of times; false when it could not be set
// up, and SQLite's own VFS stays the default.
#pragma once

namespace tarnelo::platform::sqlite {

bool use_whole_shm_vfs();

}  // namespace tarnelo::platform::sqlite
