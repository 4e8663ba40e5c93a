/*
 * Stores a set of paths in the drift table and reads it back. The set is written as a whole, so
 * readers get either the old set or the new one.
 */
#include "syncclient/state_drift.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

SyncResult<std::set<std::string>> drift_paths(const SyncState& state) {
  return run_db_task(state, [](Database& db) -> SyncResult<std::set<std::string>> {
    auto s = prepare(db, "SELECT path FROM drift ORDER BY path");
    TARNELO_TRY(s);
    std::set<std::string> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto text = column_text(*s, 0);
      TARNELO_TRY(text);
      // Checked paths go into a set, so two rows that give the same path count once, and one
      // rejected path fails the whole read.
      auto path = checked_stored_path(*text);
      TARNELO_TRY(path);
      out.insert(std::move(*path));
    }
    return out;
  });
}

SyncResult<void> set_drift_paths(const SyncState& state, const std::set<std::string>& paths) {
  // The set is captured by reference and not copied, so it must stay alive and unchanged until the
  // task is done.
  return run_db_task(state, [&paths](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      // Clearing and refilling share one transaction: if an insert fails, the rollback brings the
      // old rows back. An empty set simply leaves the table empty.
      auto clear = prepare(db, "DELETE FROM drift");
      TARNELO_TRY(clear);
      if (auto r = run(*clear); !r) return r;
      for (const auto& path : paths) {
        auto s = prepare(db, "INSERT OR IGNORE INTO drift(path) VALUES (?1)");
        TARNELO_TRY(s);
        s->bind(1, path);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

}  // namespace tarnelo::syncclient
