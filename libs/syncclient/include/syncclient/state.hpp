// The sync state database of one local copy: `sync.db`, the SQLite file at
// <data directory>/vaults/<vault id>/sync.db that keeps what the copy last
// agreed with its server (journal positions, file states and chunk lists,
// held deletes, kept, skipped and conflict paths). The operations on the
// tables live in the other state_*.hpp headers; this one holds the handle,
// the open and close, and the database-task frame they all run in.
//
// Ownership: SyncState is a cheap value. Its `conn` is shared by the open copy
// and by every body that is running, so the connection stays valid while a
// body runs even when the copy drops its handle meanwhile; the connection is
// closed when the last reference goes, or earlier by close_sync_db.
//
// Threads: every operation blocks its caller (it runs on a worker thread of
// the blocking pool, never on a UI or event thread). One mutex per
// connection; a body holds it for its whole run, transaction included, so
// the bodies of one copy run one after another and a transaction is never
// interleaved with another operation of the copy. Different copies share
// nothing.
//
// Errors: every failure is SyncError::LocalState —
//   "sync.db: " + SQLite's message   a statement or the open failed
//   "sync.db lock poisoned"           an earlier body ended abnormally
//   "db task: " + what happened       this body ended abnormally (it threw)
//   "open task: …" / "close task: …"  the same for the open and the close
// — except that a parent folder that cannot be created is SyncError::Io.
// A poisoned connection stays poisoned; only a new open_sync_db helps.
#pragma once

#include "base/time.hpp"
#include "base/try.hpp"
#include "sqlite/sqlite.hpp"
#include "syncclient/state_error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnelo::syncclient {

inline constexpr int kSyncDbBusyTimeoutMs = 5000;

// Run after the switch to write-ahead logging (a file system without shared
// memory keeps its old mode).
inline constexpr std::string_view kSyncDbPragmas = "PRAGMA synchronous = FULL;";

// Creates only what is missing: an existing file keeps its rows, and an
// existing table keeps its columns. There is no migration step.
inline constexpr std::string_view kSyncDbSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, rev INTEGER NOT NULL, hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS conflicts (path TEXT PRIMARY KEY, source TEXT NOT NULL, created TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS skipped (path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS held (path TEXT PRIMARY KEY, dir TEXT NOT NULL, rev INTEGER NOT NULL, origin TEXT, at TEXT);
CREATE TABLE IF NOT EXISTS kept (path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS chunks (path TEXT NOT NULL, seq INTEGER NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (path, seq));
CREATE INDEX IF NOT EXISTS chunks_hash ON chunks(hash);
)";

// The connection record: the SQLite connection, its lock and the poisoned
// flag. `db` and `poisoned` are touched only while `mutex` is held.
struct DbConnection {
  std::mutex mutex;
  platform::sqlite::Database db;
  bool poisoned = false;
};

struct SyncState {
  std::filesystem::path path;            // the file that was opened
  std::shared_ptr<DbConnection> conn;
};

// Creates the parent folder (and its ancestors) when missing, opens the file
// read-write (created when missing; URI names allowed; busy timeout 5000 ms),
// switches to write-ahead logging with synchronous FULL and creates the
// schema. Nothing stays open on failure.
SyncResult<SyncState> open_sync_db(const std::filesystem::path& path);

// Ends the use of the file while references to the connection may still
// exist: the record's connection is swapped, under its lock, for an empty
// in-memory database, and the file's connection is closed. Later operations
// through the record then fail with "sync.db: no such table: …". A body that
// took the lock before the close finishes against the file.
SyncResult<void> close_sync_db(const SyncState& state);

// LocalState "sync.db: " + the SQLite failure's message.
SyncError local_db_error(const platform::sqlite::Error& error);

namespace detail {
// Takes the record's lock and runs `body` on its connection. A poisoned lock
// answers "sync.db lock poisoned" without running it; a body that throws
// poisons the lock and answers `failed_prefix` + what it threw.
SyncResult<void> run_locked(const std::shared_ptr<DbConnection>& conn, std::string_view failed_prefix,
                            const std::function<void(platform::sqlite::Database&)>& body);
}  // namespace detail

// Runs one body with exclusive use of the copy's connection and answers the
// body's own result (a SyncResult<T>) unchanged, or the frame's failure.
//
//   auto n = run_db_task(state, [&](sqlite::Database& db) -> SyncResult<std::uint64_t> { … });
//
// The body must prepare its statements itself (none is kept between
// operations) and report SQLite failures through local_db_error.
template <class F>
auto run_db_task(const SyncState& state, F&& body) -> std::invoke_result_t<F&, platform::sqlite::Database&> {
  using R = std::invoke_result_t<F&, platform::sqlite::Database&>;
  std::optional<R> out;
  auto frame = detail::run_locked(state.conn, "db task: ", [&](platform::sqlite::Database& db) { out.emplace(body(db)); });
  TARNELO_TRY(std::move(frame));
  return std::move(*out);
}

// The transaction pattern of every multi-row write: BEGIN (deferred), the
// statements, COMMIT; after the first failure ROLLBACK (a failing ROLLBACK is
// ignored) and that first failure is the answer. Call inside a body.
SyncResult<void> in_transaction(platform::sqlite::Database& db, const std::function<SyncResult<void>()>& statements);

// Unsigned revisions and sizes are stored as SQLite integers: a value above
// 2^63 − 1 is stored as 2^63 − 1, and a negative stored value reads as 0.
inline std::int64_t stored_u64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}
inline std::uint64_t read_u64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// How instants are stored as text: RFC 3339 in UTC, a fraction of 3, 6 or 9
// digits only when not zero, and the offset +00:00 (never "Z"):
// "2026-03-01T08:15:00+00:00", "2026-03-01T08:15:00.250+00:00".
std::string stored_time_text(base::Timestamp t);

}  // namespace tarnelo::syncclient
