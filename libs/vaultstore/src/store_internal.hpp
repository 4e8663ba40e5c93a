// Pieces shared by the store's source files; not part of the interface.
#pragma once

#include "disk.hpp"
#include "vaultstore/store.hpp"

#include <contracts/chunker.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::vaultstore {

inline constexpr std::string_view kLogTarget = "vaultstore::store";

struct ChunkListToRecord {
  HashText hash;
  std::vector<contracts::ChunkRef> chunks;
};
struct StampToRecord {
  std::string path;
  FileStamp stamp;
};

// One transaction: chunk lists not stored yet, then stamps.
StoreResult<void> record_scan_extras(IndexDb& index, const std::vector<ChunkListToRecord>& lists,
                                     const std::vector<StampToRecord>& stamps);
tl::expected<void, platform::sqlite::Error> upsert_stamp(platform::sqlite::Database& db, std::string_view path,
                                                         const FileStamp& stamp);

// Runs a closure over the store's index; an escaping exception becomes
// Io "db task: …".
template <class F>
auto run_db_task(Store& store, F&& f) -> decltype(f(*store.db)) {
  IndexHandle handle = store.db;
  try {
    return f(*handle);
  } catch (const std::exception& e) {
    return tl::unexpected(disk::store_error(std::string("db task: ") + e.what()));
  } catch (...) {
    return tl::unexpected(disk::store_error("db task: unknown failure"));
  }
}

// The vault path rules again, for paths handed to the operations.
StoreResult<std::string> checked_path(std::string_view path);
// The non-empty segments of a slash-separated path, at most `max` of them.
std::vector<std::string_view> nonempty_segments(std::string_view path, std::size_t max = static_cast<std::size_t>(-1));

// Hashes and chunks an open file in blocks of 262,144 bytes.
StoreResult<contracts::ChunkedFile> chunk_fd(int fd, std::string_view what,
                                             contracts::ChunkOn on = contracts::ChunkOn::Workers);

FileStamp stamp_of(const struct stat& st);

// The open regular file `fd` (stat `st`) at a tracked `path`, saved over by
// another program, journalled as a rescan would (chunk list, a put with
// origin local, published): its entry, or nothing when no change was
// recorded. With the path's `row`, bytes equal to the row's only renew its
// stamp and answer the row's entry. Under the store's write lock; reads
// `fd` to its end.
StoreResult<std::optional<Entry>> take_in_open_file(Store& store, int fd, const struct stat& st,
                                                    const std::string& path, const FileRow* row);

// A tracked `path` where something other than a regular file now stands (a
// symbolic link, which the rescan never follows, a folder, a device): the
// file is gone as the rescan sees it, so its delete is journalled as the
// rescan would (origin local) and published. True when it was; nothing there
// at all is left to the caller. Under the store's write lock.
StoreResult<bool> take_in_replaced_file(Store& store, int rootfd, const std::string& path);

// The entry of a folder seen on disk but not tracked (rev 0).
Entry untracked_folder_entry(std::string_view path, const struct stat& st);
// The entry of whatever is at `path` on disk, for a Conflict: a file's disk
// entry, or a folder entry.
StoreResult<Entry> entry_in_the_way(int rootfd, std::string_view path);

// Moves the item into .trash/<new ULID>/<path>.
StoreResult<void> move_to_trash(int rootfd, std::string_view path);

// The store's own folders in a copy (".trash", ".tarnelo", ".tarnelo/tmp",
// ".tarnelo/tmp/chunks", ".tarnelo/versions"), opened O_PATH with no link
// followed on the way. A link, a FIFO or a device standing in the place of
// one is first set aside into the trash, itself, never what a link leads
// to; a regular file there stays and fails it (ENOTDIR). With MakeOwn::No a missing folder answers an invalid Fd;
// with IfMissing it is made (0777 less the umask). `vault` (may be empty)
// only names the copy in the log.
enum class MakeOwn : bool { No, IfMissing };
StoreResult<disk::Fd> own_folder(int rootfd, std::string_view rel, MakeOwn make, std::string_view vault = {});
// At the opening: sets aside what stands at ".trash" when it is no folder,
// and finishes a setting aside of it that a stop cut short.
void settle_trash(int rootfd, std::string_view vault);
// A new place in the trash for the copy's `rel`: the folder
// .trash/<new ULID>/<folders of rel>, made, and the last name of rel;
// `shown` is the whole path beneath the root.
struct TrashPlace {
  disk::Parent place;
  std::string shown;
};
StoreResult<TrashPlace> trash_place(int rootfd, std::string_view rel, std::string_view vault = {});
// Moves what lies at `name` in `dir` (the copy's `rel`) into the trash,
// logged; false when it could not be.
bool move_aside(int rootfd, int dir, const char* name, const std::string& rel, std::string_view vault = {});

// The ending of a staged file while a checked install trades places with
// what stands at the path: what is under that name may be the user's file.
inline constexpr std::string_view kSwapSuffix = ".swap";
// Beside such a file while it is there, under its name and this ending:
// the vault path it is being put at, the hash of the file the replace
// checked and the staged hash, so a stop in the middle leaves enough to tell
// a save from the two files the replace knew.
inline constexpr std::string_view kSwapNoteSuffix = ".target";
struct SwapNote {
  std::string path;
  HashText checked;
  HashText staged;
};
// Writes the note of `swap_name` in the folder `tmpdir`; false when it could
// not be written whole (the replace goes on without it).
bool write_swap_note(int tmpdir, const std::string& swap_name, const SwapNote& note);
// The note of `swap_name`, when there is a readable one.
std::optional<SwapNote> read_swap_note(int tmpdir, const std::string& swap_name);
// Puts the file `name` of the folder `from` beside `path` under the first
// free conflict copy name after `device` (never over anything, nor over a
// name `tracked` says the index holds); the name, or none when no name could
// be had or the move failed.
std::optional<std::string> move_to_conflict_copy(int rootfd, int from, const std::string& name,
                                                 const std::string& path, const std::string& device,
                                                 const std::function<bool(const std::string&)>& tracked);
// Removes the folders above `path` that are now empty, up to (not including)
// the root, never inside .trash or .tarnelo. Never fails.
void remove_emptied_folders(int rootfd, std::string_view path);

// The disk entry of a path beneath an opened root.
StoreResult<Entry> disk_entry_at(int rootfd, std::string_view path);

// Texts of the fixed failures.
StoreError root_is_folder();
StoreError belongs_to_store(std::string_view path);

}  // namespace tarnelo::vaultstore
