/*
 * Keeps a list of deletes that are held back, each marked with the direction it belongs to. Adding
 * and removing take whole batches, each in one transaction, so a failure leaves the table as it
 * was. Reading goes by direction and rebuilds the typed values from the stored text.
 */
#include "syncclient/state_held.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

// These words are stored in the dir column and compared when reading, so changing one would hide
// rows already written.
std::string_view held_dir_word(HeldDir dir) { return dir == HeldDir::Push ? "push" : "pull"; }

namespace {
struct RawHeldRow {
  std::string path;
  std::int64_t rev = 0;
  std::optional<std::string> origin;
  std::optional<std::string> at;
};
}  // namespace

// A path has one row whatever its direction: holding a pull delete for a path already held as a
// push replaces the row, and it then shows up only under pull. The same holds within a batch,
// where the last entry for a path wins.
SyncResult<void> hold_delete(const SyncState& state, std::vector<HeldDelete> deletes) {
  if (deletes.empty()) return {};
  return run_db_task(state, [deletes = std::move(deletes)](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      for (const auto& d : deletes) {
        // Origin and time stay empty when unset and are bound that way, matching the nullable read
        // in held_deletes.
        std::optional<std::string> origin;
        if (d.origin) origin = change_origin_text(*d.origin);
        std::optional<std::string> at;
        if (d.at) at = stored_time_text(*d.at);
        auto s = prepare(db,
                         "INSERT INTO held(path, dir, rev, origin, at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(path) "
                         "DO UPDATE SET dir = excluded.dir, rev = excluded.rev, origin = excluded.origin, at = "
                         "excluded.at");
        TARNELO_TRY(s);
        s->bind(1, d.path).bind(2, held_dir_word(d.dir)).bind(3, stored_u64(d.rev)).bind(4, origin).bind(5, at);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

SyncResult<std::vector<HeldDelete>> held_deletes(const SyncState& state, HeldDir dir) {
  auto rows = run_db_task(state, [dir](Database& db) -> SyncResult<std::vector<RawHeldRow>> {
    auto s = prepare(db, "SELECT path, rev, origin, at FROM held WHERE dir = ?1 ORDER BY path");
    TARNELO_TRY(s);
    s->bind(1, held_dir_word(dir));
    std::vector<RawHeldRow> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      TARNELO_TRY(path);
      auto rev = column_int(*s, 1);
      TARNELO_TRY(rev);
      auto origin = column_text_or_null(*s, 2);
      TARNELO_TRY(origin);
      auto at = column_text_or_null(*s, 3);
      TARNELO_TRY(at);
      out.push_back(RawHeldRow{std::move(*path), *rev, std::move(*origin), std::move(*at)});
    }
    return out;
  });
  TARNELO_TRY(rows);
  std::vector<HeldDelete> held;
  held.reserve(rows->size());
  for (auto& row : *rows) {
    // The path is required, so a rejected one fails the whole list. Origin and time are extras: if
    // either cannot be parsed, it is left empty and the delete is still returned.
    auto path = checked_stored_path(row.path);
    TARNELO_TRY(path);
    HeldDelete d;
    d.path = std::move(*path);
    d.dir = dir;
    d.rev = read_u64(row.rev);
    if (row.origin) {
      if (auto origin = parse_change_origin(*row.origin)) d.origin = std::move(*origin);
    }
    if (row.at) d.at = base::parse_rfc3339(*row.at);
    held.push_back(std::move(d));
  }
  return held;
}

// Drops held rows by path alone, so the direction does not matter. Paths that are not held are
// passed over without error.
SyncResult<void> sync_state_held_op(const SyncState& state, std::vector<std::string> paths) {
  if (paths.empty()) return {};
  return run_db_task(state, [paths = std::move(paths)](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      for (const auto& path : paths) {
        auto s = prepare(db, "DELETE FROM held WHERE path = ?1");
        TARNELO_TRY(s);
        s->bind(1, path);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

}  // namespace tarnelo::syncclient
