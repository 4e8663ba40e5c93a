// A copy's files by their path relative to its root, for code outside the
// store that reads or stages bytes there (the sync engine's uploads, chunk
// reads and chunk staging), through the store's own resolver: openat2
// beneath the root (or the component walk where openat2 is missing), so no
// symbolic link leads out of the copy, and a name stored decomposed on disk
// is found by its composed vault path.
//
// Errors: contracts::StoreError of kind Io carrying the errno (ENOENT when
// absent; EXDEV "… leads out of the vault folder", ELOOP "… passes through a
// symbolic link").
#pragma once

#include "base/fd.hpp"
#include <contracts/store.hpp>
#include <tl/expected.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tarnelo::vaultstore {

// The copy's root folder, opened O_PATH (the anchor of the calls below).
tl::expected<base::Fd, contracts::StoreError> open_copy_root(const std::filesystem::path& root);
// `rel` ('/'-separated; empty for the root itself) opened with `flags`
// beneath `rootfd`.
tl::expected<base::Fd, contracts::StoreError> open_in_copy(int rootfd, std::string_view rel, int flags,
                                                                 mode_t mode = 0);
// A user's file of the copy opened for reading, as the store opens them:
// without blocking and not through a link in its own place, the type
// checked on the descriptor. Anything but a regular file (a FIFO, a device,
// a link, a folder) is absent: Io with ENOENT, as a missing file.
tl::expected<base::Fd, contracts::StoreError> open_file_in_copy(int rootfd, std::string_view rel);
// `rel` as its names stand on disk: each segment missing under its own name
// replaced by an existing name that normalises (NFC) to it, so a file
// stored under a decomposed name is reached by its vault path.
std::string name_on_disk(int rootfd, std::string_view rel);
// One of the store's own folders of the copy (".tarnelo/tmp/chunks"), made
// where missing and opened O_PATH with no link followed on the way; a link
// or a FIFO standing in the place of one of its folders is set aside into
// the copy's trash first, a regular file there fails it.
tl::expected<base::Fd, contracts::StoreError> make_store_folder(int rootfd, std::string_view rel);

}  // namespace tarnelo::vaultstore
