#include "syncclient/state_drift.hpp"

#include "state_sql.hpp"

namespace tarnelo::syncclient {

using namespace detail;

SyncResult<std::set<std::string>> drift_paths(const SyncState& state) {
  return run_db_task(state, [](Database& db) -> SyncResult<std::set<std::string>> {
    auto s = prepare(db, "SELECT path FROM drift ORDER BY path");
    if (!s) return tl::unexpected(s.error());
    std::set<std::string> out;
    while (true) {
      auto row = step(*s);
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      auto text = column_text(*s, 0);
      if (!text) return tl::unexpected(text.error());
      auto path = checked_stored_path(*text);
      if (!path) return tl::unexpected(path.error());
      out.insert(std::move(*path));
    }
    return out;
  });
}

SyncResult<void> set_drift_paths(const SyncState& state, const std::set<std::string>& paths) {
  return run_db_task(state, [&paths](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      auto clear = prepare(db, "DELETE FROM drift");
      if (!clear) return tl::unexpected(clear.error());
      if (auto r = run(*clear); !r) return r;
      for (const auto& path : paths) {
        auto s = prepare(db, "INSERT OR IGNORE INTO drift(path) VALUES (?1)");
        if (!s) return tl::unexpected(s.error());
        s->bind(1, path);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

}  // namespace tarnelo::syncclient
