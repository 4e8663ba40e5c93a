/*
 * Keeps the table of conflicted paths, with where each conflict came from and when it was
 * recorded. Writes and reads run as database tasks that own copies of their arguments. Listing
 * first collects raw rows inside the task and converts them after it, so the path checks and time
 * parsing do not happen during the query.
 */
#include "syncclient/state_conflicts.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

namespace {
struct RawConflictRow {
  std::string path;
  std::string source;
  std::string created;
};
}  // namespace

// A path has at most one row: a second conflict on it replaces the source and the time instead of
// adding a record. The time is taken before the task starts, so waiting for the database does not
// shift it.
SyncResult<void> record_conflict(const SyncState& state, std::string_view path, std::string_view source) {
  std::string created = stored_time_text(base::now_utc());
  return run_db_task(state, [path = std::string(path), source = std::string(source),
                             created = std::move(created)](Database& db) -> SyncResult<void> {
    auto s = prepare(db,
                     "INSERT INTO conflicts(path, source, created) VALUES (?1, ?2, ?3) ON CONFLICT(path) DO UPDATE SET "
                     "source = excluded.source, created = excluded.created");
    TARNELO_TRY(s);
    s->bind(1, path).bind(2, source).bind(3, created);
    return run(*s);
  });
}

SyncResult<std::vector<ConflictRecord>> conflict_list(const SyncState& state) {
  auto rows = run_db_task(state, [](Database& db) -> SyncResult<std::vector<RawConflictRow>> {
    auto s = prepare(db, "SELECT path, source, created FROM conflicts ORDER BY path");
    TARNELO_TRY(s);
    std::vector<RawConflictRow> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      RawConflictRow raw;
      // The column numbers follow the order of the SELECT list, so the two must be changed
      // together.
      for (int column = 0; column < 3; ++column) {
        auto text = column_text(*s, column);
        TARNELO_TRY(text);
        (column == 0 ? raw.path : column == 1 ? raw.source : raw.created) = std::move(*text);
      }
      out.push_back(std::move(raw));
    }
    return out;
  });
  TARNELO_TRY(rows);
  std::vector<ConflictRecord> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    // One stored path that fails the check fails the whole list, whereas an unreadable time only
    // falls back to the default timestamp on the next step.
    auto path = checked_stored_path(row.path);
    TARNELO_TRY(path);
    auto created = base::parse_rfc3339(row.created).value_or(base::Timestamp{});
    records.push_back(ConflictRecord{std::move(*path), std::move(row.source), created});
  }
  return records;
}

// Removes the conflict record of one path. A path without a record is no error, since a DELETE
// that matches no row still succeeds.
SyncResult<void> sync_state_conflicts_op(const SyncState& state, std::string_view path) {
  return run_db_task(state, [path = std::string(path)](Database& db) -> SyncResult<void> {
    auto s = prepare(db, "DELETE FROM conflicts WHERE path = ?1");
    TARNELO_TRY(s);
    s->bind(1, path);
    return run(*s);
  });
}

}  // namespace tarnelo::syncclient
