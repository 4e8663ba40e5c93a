// File-system plumbing of the store: file descriptors, opening paths beneath
// the copy's root without leaving it through a symbolic link, renames that
// never replace, removal of whole trees by descriptor, folder flushes.
//
// Every path a store operation builds from a vault path is resolved relative
// to a descriptor of the root with openat2(RESOLVE_BENEATH): a link that
// points out of the copy (absolute, or climbing above the root) is refused
// with EXDEV. Where openat2 is missing the resolver walks the path one
// component at a time with O_NOFOLLOW and refuses every symbolic link, which
// is stricter.
#pragma once

#include "base/fd.hpp"
#include <contracts/store.hpp>
#include <tl/expected.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tarnelo::vaultstore::disk {

using contracts::StoreError;

using base::Fd;

// An I/O error from errno, with a short context ("rename a.md: …").
StoreError os_error(int errnum, std::string_view context);
// A message-only store failure (kind "other").
StoreError store_error(std::string text);
// A failure of a given kind (errno value standing for it) with a fixed text.
StoreError kind_error(int errnum, std::string text);

// Opens the root folder (O_PATH). With `create`, a missing root is created
// with its parents first.
tl::expected<Fd, StoreError> open_root(const std::filesystem::path& root, bool create);

enum class Follow : std::uint8_t {
  Beneath,     // links allowed while they stay inside the root
  NoSymlinks,  // no link anywhere on the path (the scan's own view)
};

// openat beneath `rootfd` of the '/'-separated relative path `rel` (empty: the
// root itself). Answers the descriptor or -errno.
int open_beneath(int rootfd, std::string_view rel, int flags, mode_t mode = 0, Follow follow = Follow::Beneath);
// A file of the copy opened for reading (O_RDONLY) beneath `rootfd`: the
// one way the store and the sync engine open a user's file. The open never
// blocks and never follows a link in the file's own place, and the type is
// checked on the descriptor: a FIFO, a device, a socket, a link or a folder
// is no file, and answers -ENOENT as a missing one does. Else as
// open_beneath.
int open_file_beneath(int rootfd, std::string_view rel, Follow follow = Follow::Beneath);
// The error of a failed open_beneath (-errno) put into words for `what`:
// EXDEV "… leads out of the vault folder", ELOOP "… passes through a symbolic
// link", else the system's text.
StoreError beneath_error(int err, std::string_view what);
// Same, as an expected with the error put into words for `what`.
tl::expected<Fd, StoreError> open_beneath_or_error(int rootfd, std::string_view rel, int flags, std::string_view what,
                                                   Follow follow = Follow::Beneath);

// `rel` with each component that is missing under its own name replaced by
// an existing name that normalises (NFC) to the same text, so a file stored
// under a decomposed name is found by its vault path. ASCII paths come back
// untouched at no cost.
std::string real_rel(int rootfd, std::string_view rel);

// The folder holding the last segment of `rel`, opened O_PATH beneath the root,
// and that last segment. With `create`, missing folders are made (mode 0777
// less the umask); a component that exists as a file fails.
struct Parent {
  Fd dir;
  std::string name;
};
tl::expected<Parent, StoreError> open_parent(int rootfd, std::string_view rel, bool create, std::string_view what);
// Creates every folder of `rel` (itself included) and opens it O_PATH.
tl::expected<Fd, StoreError> make_dirs(int rootfd, std::string_view rel, std::string_view what,
                                       Follow follow = Follow::Beneath);

// renameat2 with RENAME_NOREPLACE: EEXIST when something is at the target.
// File systems without the flag get a check-then-rename.
int rename_noreplace(int olddir, const char* oldname, int newdir, const char* newname);

// fsync of a folder given by a descriptor (O_PATH is fine); failures dropped.
void sync_dir(int dirfd);

// Removes `name` inside `dirfd`: a folder with everything in it, anything else
// as a file (a link itself, never its target). 0 or -errno of the first
// failure.
int remove_tree_at(int dirfd, const char* name);

// Modification time of a stat in whole milliseconds (what the index keeps);
// an invalid one becomes `fallback`.
base::Timestamp stat_mtime(const struct stat& st, base::Timestamp fallback);
// The same to the nanosecond, for ages.
base::Timestamp stat_mtime_exact(const struct stat& st, base::Timestamp fallback);
std::int64_t stat_ctime_ns(const struct stat& st);
std::int64_t stat_mtime_ns(const struct stat& st);

// Reads a whole small file beneath the root; nullopt when it cannot be read.
std::optional<std::string> read_small_file(int rootfd, std::string_view rel, std::size_t limit);

// Tests: force the component-by-component resolver (as without openat2).
void set_openat2_enabled_for_tests(bool enabled);

}  // namespace tarnelo::vaultstore::disk
