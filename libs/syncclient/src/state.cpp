/*
 * Opens, guards and closes the sync database, and supplies the transaction and time helpers used
 * by the table code. Opening prepares the file and its schemas before a SyncState is handed out.
 * Work on the connection goes through run_locked, which holds the mutex for the whole body and
 * refuses further work once a body has thrown. Closing uses the same path, so it waits for a
 * running body to finish.
 */
#include "syncclient/state.hpp"

#include "syncclient/state_set_aside.hpp"

#include "base/atomic_file.hpp"
#include "contracts/store.hpp"
#include "syncclient/state_drift.hpp"

#include <exception>

namespace tarnelo::syncclient {

namespace sqlite = platform::sqlite;
namespace fs = std::filesystem;

namespace {

sqlite::OpenOptions connection_options() {
  sqlite::OpenOptions o;
  o.create = true;
  o.read_only = false;
  o.busy_timeout_ms = kSyncDbBusyTimeoutMs;
  o.uri = true;
  return o;
}

SyncError task_failed(std::string_view prefix, std::string_view what) {
  return SyncError::local_state(std::string(prefix) + std::string(what));
}

SyncResult<SyncState> open_blocking(const fs::path& path) {
  // A bare file name has no parent part, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto r = base::create_folders(path.parent_path(), 0777); !r)
      return tl::unexpected(SyncError::io(base::IoError{"create " + path.parent_path().string() + ": " + r.error().text, r.error().errnum}));
  }
  auto db = sqlite::Database::open(path, connection_options());
  if (!db) return tl::unexpected(local_db_error(db.error()));
  // A failing batch drops `db`, which closes it: nothing stays open.
  if (auto r = db->use_wal(); !r) return tl::unexpected(local_db_error(r.error()));
  // These batches run at every open, not just the first, so each must also succeed on a database
  // that already has its tables.
  if (auto r = db->exec(kSyncDbPragmas); !r) return tl::unexpected(local_db_error(r.error()));
  if (auto r = db->exec(kSyncDbDriftSchema); !r) return tl::unexpected(local_db_error(r.error()));
  if (auto r = db->exec(kSyncDbSchema); !r) return tl::unexpected(local_db_error(r.error()));
  if (auto r = db->exec(kSetAsideSchema); !r) return tl::unexpected(local_db_error(r.error()));
  auto conn = std::make_shared<DbConnection>();
  conn->db = std::move(*db);
  return SyncState{path, std::move(conn)};
}

}  // namespace

SyncError local_db_error(const sqlite::Error& error) { return SyncError::local_state("sync.db: " + error.message); }

// Turns exceptions into an error result, so callers have only one kind of failure to handle.
SyncResult<SyncState> open_sync_db(const fs::path& path) {
  try {
    return open_blocking(path);
  } catch (const std::exception& e) {
    return tl::unexpected(task_failed("open task: ", e.what()));
  } catch (...) {
    return tl::unexpected(task_failed("open task: ", "unknown failure"));
  }
}

namespace detail {

// The body returns nothing, so an ordinary failure has to travel through a captured variable, as
// in close_sync_db. Only an exception poisons the connection.
SyncResult<void> run_locked(const std::shared_ptr<DbConnection>& conn, std::string_view failed_prefix,
                            const std::function<void(sqlite::Database&)>& body) {
  // Our own reference keeps the connection alive while the body runs.
  std::shared_ptr<DbConnection> record = conn;
  if (!record) return tl::unexpected(task_failed(failed_prefix, "the sync state is not open"));
  // Declared after `record`, so it is destroyed first: the mutex is unlocked before our reference
  // to its owner is given up.
  std::unique_lock lock(record->mutex);
  if (record->poisoned) return tl::unexpected(SyncError::local_state("sync.db lock poisoned"));
  try {
    body(record->db);
  } catch (const std::exception& e) {
    // A thrown body may have stopped halfway. The flag is never cleared here, so later calls fail
    // at the check above, close_sync_db included.
    record->poisoned = true;
    return tl::unexpected(task_failed(failed_prefix, e.what()));
  } catch (...) {
    record->poisoned = true;
    return tl::unexpected(task_failed(failed_prefix, "unknown failure"));
  }
  return {};
}

}  // namespace detail

SyncResult<void> close_sync_db(const SyncState& state) {
  SyncResult<void> out;
  auto frame = detail::run_locked(state.conn, "close task: ", [&](sqlite::Database& db) {
    auto memory = sqlite::Database::open(":memory:", connection_options());
    if (!memory) {
      out = tl::unexpected(local_db_error(memory.error()));
      return;
    }
    sqlite::Database file = std::move(db);
    db = std::move(*memory);
    file.close();
  });
  // A failure of run_locked itself comes first, because then the body may not have run and `out`
  // would still say success.
  if (!frame) return frame;
  return out;
}

// `statements` must use the same `db`, or its writes fall outside the transaction. Its own error
// is returned unchanged.
SyncResult<void> in_transaction(sqlite::Database& db, const std::function<SyncResult<void>()>& statements) {
  auto tx = sqlite::Transaction::begin(db, /*immediate=*/false);
  if (!tx) return tl::unexpected(local_db_error(tx.error()));
  // On any failure below `tx` goes out of scope uncommitted and rolls back;
  // a rollback that fails (SQLite already ended the transaction) is ignored.
  if (auto r = statements(); !r) return r;
  if (auto r = tx->commit(); !r) return tl::unexpected(local_db_error(r.error()));
  return {};
}

// Writes UTC as a numeric offset: a text ending in 12:30:00Z is stored ending in 12:30:00+00:00.
// Text without the Z is left alone.
std::string stored_time_text(base::Timestamp t) {
  std::string text = base::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace tarnelo::syncclient
