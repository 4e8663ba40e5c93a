/*
 * Maintains the skipped table of sync.db: paths are added as a list in one transaction, listed in
 * order, and removed one at a time.
 */
#include "syncclient/state_skipped.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

// An empty list costs no database task. A path that collides with an existing row is ignored,
// while a real error ends the loop and is returned.
SyncResult<void> skip_paths(const SyncState& state, std::vector<std::string> paths) {
  if (paths.empty()) return {};
  return run_db_task(state, [paths = std::move(paths)](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      for (const auto& path : paths) {
        auto s = prepare(db, "INSERT OR IGNORE INTO skipped(path) VALUES (?1)");
        TARNELO_TRY(s);
        s->bind(1, path);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

// Returns the stored text as it is, without the path check that kept_paths applies, so each result
// matches its row exactly when given to unskip_path. One unreadable row fails the whole list.
SyncResult<std::vector<std::string>> skipped_paths(const SyncState& state) {
  return run_db_task(state, [](Database& db) -> SyncResult<std::vector<std::string>> {
    auto s = prepare(db, "SELECT path FROM skipped ORDER BY path");
    TARNELO_TRY(s);
    std::vector<std::string> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      TARNELO_TRY(path);
      out.push_back(std::move(*path));
    }
    return out;
  });
}

SyncResult<void> unskip_path(const SyncState& state, std::string_view path) {
  return run_db_task(state, [path = std::string(path)](Database& db) -> SyncResult<void> {
    auto s = prepare(db, "DELETE FROM skipped WHERE path = ?1");
    TARNELO_TRY(s);
    s->bind(1, path);
    return run(*s);
  });
}

}  // namespace tarnelo::syncclient
