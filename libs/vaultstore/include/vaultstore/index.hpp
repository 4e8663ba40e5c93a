// `.tarnelo/index.db`: the store's SQLite file inside each vault copy.
//
//   store_meta(key, value)                 schema_version "1", vault_id, journal_id
//   files(path, size, mod_time, hash, rev) one row per tracked file
//   journal(rev, op, path, from_path, hash, size, at, origin)   see journal.hpp
//   chunks(file_hash, seq, hash, size, offset)  one chunk list per distinct content
//   file_stamps(path, size, mtime_ns, ctime_ns, inode)
//
// file_stamps is the rescan's memory of each tracked file as last hashed:
// a file is read again unless its size, nanosecond mtime, ctime and inode are
// all unchanged, so an edit that keeps the size and mtime is still seen
// (ctime moves with every write, and a replacement brings a new inode).
// A missing or stale stamp only costs one more hash.
//
// Times are INTEGER milliseconds since the Unix epoch (UTC). Sizes and revs
// are stored signed, saturated at INT64_MAX; negative values read as 0.
//
// Ownership and threads: one connection per store, in an IndexDb whose mutex
// every statement sequence takes; the functions below take the mutex
// themselves, one statement or one transaction at a time, and may be called
// from any thread (they block).
// Errors: SQLite failures are StoreError::Io "index.db: <SQLite's message>";
// rows that do not read are Io "path in journal <text>: <rule>" or
// "hash in journal: invalid hash: <text>".
#pragma once

#include <contracts/chunker.hpp>
#include <contracts/store.hpp>
#include "base/time.hpp"
#include <sqlite/sqlite.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::vaultstore {

using contracts::Entry;
using contracts::HashText;
using contracts::StoreError;
using base::Timestamp;

template <class T>
using StoreResult = tl::expected<T, StoreError>;

// The connection of one store and the mutex that serialises its statements.
struct IndexDb {
  std::mutex mutex;
  platform::sqlite::Database db;
};
using IndexHandle = std::shared_ptr<IndexDb>;

// What the rescan last saw of a file whose content it hashed.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One row of `files`.
struct FileRow {
  std::string path;  // checked and NFC
  std::uint64_t size = 0;
  Timestamp mod_time{};
  HashText hash;     // empty when the change that wrote the row had none
  std::uint64_t rev = 0;
  std::optional<FileStamp> stamp;  // its file_stamps row, when read with it
};

// "index.db: " + SQLite's message, kind other.
StoreError index_db_error(const platform::sqlite::Error& error);

// Opens (creating when missing) with WAL, synchronous FULL, foreign keys on,
// a 5000 ms busy timeout, then makes the tables and writes schema_version.
// A path through a symbolic link anywhere, the file's own name included, is
// refused (index.db: unable to open database file), so the path given is to
// hold none: the opening passes the copy's real path.
StoreResult<platform::sqlite::Database> open_index_db(const std::filesystem::path& path);
StoreResult<std::optional<std::string>> read_meta(IndexDb& index, std::string_view key);
StoreResult<void> write_meta(IndexDb& index, std::string_view key, std::string_view value);

// Milliseconds since the epoch, saturating; and back (out of range: the epoch).
std::int64_t to_millis(Timestamp t);
Timestamp from_millis(std::int64_t ms);
std::int64_t saturate_i64(std::uint64_t value);

// Stored texts read back: the path through the vault path rules, the hash
// through the hash rule (an empty text is an absent hash).
StoreResult<std::string> row_vault_path(std::string_view stored);
StoreResult<HashText> row_file_hash(std::string_view stored);

// The row of one path, with its stamp when the rescan or a write recorded one.
StoreResult<std::optional<FileRow>> lookup_file_row(IndexDb& index, std::string_view path);
// Rows strictly under the folder `prefix` in path order; the whole table for
// the empty prefix. With `with_stamps` each row carries its file_stamps row.
StoreResult<std::vector<FileRow>> list_file_rows(IndexDb& index, std::string_view prefix, bool with_stamps = false);
// Whether any row lies strictly under `prefix` (any row at all for "").
StoreResult<bool> has_rows_under(IndexDb& index, std::string_view prefix);
Entry entry_from_row(const FileRow& row);
// A file's entry, a folder's (files below it; the root always), or none.
StoreResult<std::optional<Entry>> entry_for_path(IndexDb& index, std::string_view path);

// The conflict copies the store made itself, until the sync side recorded
// them: noted, listed in path order (a stored path that breaks a vault path
// rule is dropped), forgotten.
StoreResult<void> note_conflict_copies(IndexDb& index, const std::vector<std::string>& paths);
StoreResult<std::vector<std::string>> list_conflict_copies(IndexDb& index);
StoreResult<void> forget_conflict_copies(IndexDb& index, const std::vector<std::string>& paths);

// Stores the content's chunk list unless one is stored for that hash already.
StoreResult<void> record_chunk_list(IndexDb& index, const HashText& file_hash,
                                    const std::vector<contracts::ChunkRef>& chunks);

}  // namespace tarnelo::vaultstore
