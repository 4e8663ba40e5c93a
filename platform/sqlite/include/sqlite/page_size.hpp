// The page size of a database file, chosen when the file is made.
#pragma once

#include "sqlite/sqlite.hpp"

namespace tarnelo::platform::sqlite {

// Asks for pages of `bytes` when the file is new (a file already written
// keeps its own size), and keeps the connection's automatic checkpoint at
// about 4 MiB of WAL whatever the page size. Call it before use_wal(): the
// switch to WAL writes the file's first page.
Result<void> use_page_size(Database& db, int bytes);

}  // namespace tarnelo::platform::sqlite
