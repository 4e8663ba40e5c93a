/*
 * Keeps four small tables of sync.db keyed by path: merge_left, copies_made, not_applied and
 * push_also. Writes and deletes go through one helper that runs a single statement, and the
 * listings through another that reads two text columns. Reading is lenient: a row that fails its
 * checks is left out or answered as absent, while a failing database call is still an error. Paths
 * are written as given and checked only when read.
 */
#include "syncclient/state_set_aside.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

namespace {

// A reason is our own text; a long one is cut so that a row stays small.
constexpr std::size_t kReasonBytes = 1000;

// values[0] goes to ?1, values[1] to ?2 and so on, so the order of the list must follow the
// numbering in the SQL. Everything is bound as text.
SyncResult<void> run_one(const SyncState& state, std::string sql, std::vector<std::string> values) {
  return run_db_task(state, [sql = std::move(sql), values = std::move(values)](Database& db) -> SyncResult<void> {
    auto s = prepare(db, sql);
    TARNELO_TRY(s);
    for (std::size_t i = 0; i < values.size(); ++i) s->bind(static_cast<int>(i + 1), values[i]);
    return run(*s);
  });
}

// Every row of a two-column text table, rows whose path does not read passed
// over.
SyncResult<std::vector<std::pair<std::string, std::string>>> text_pairs(const SyncState& state, std::string sql) {
  return run_db_task(state, [sql = std::move(sql)](Database& db)
                                -> SyncResult<std::vector<std::pair<std::string, std::string>>> {
    auto s = prepare(db, sql);
    TARNELO_TRY(s);
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      auto value = column_text(*s, 1);
      // A value that is not UTF-8 text drops its row as well, so one bad row does not hide the
      // others. A failing step, by contrast, ends the whole read.
      if (!path || !value) continue;
      auto checked = checked_stored_path(*path);
      if (!checked) continue;
      out.emplace_back(std::move(*checked), std::move(*value));
    }
    return out;
  });
}

std::string cut(std::string_view text) {
  if (text.size() <= kReasonBytes) return std::string(text);
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would
  // split a character, so end moves back: with a two-byte character at 999 and 1000, the result is
  // 999 bytes long.
  std::size_t end = kReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

// Keys are normal forms, so two rows whose texts normalise to the same path end up as one entry.
SyncResult<std::map<std::string, std::string>> merge_left_rows(const SyncState& state) {
  auto rows = text_pairs(state, "SELECT path, source FROM merge_left ORDER BY path");
  TARNELO_TRY(rows);
  return std::map<std::string, std::string>(rows->begin(), rows->end());
}

// A later source replaces the earlier one for the same path. It passes through cut, so a source
// over 1000 bytes reads back shortened.
SyncResult<void> keep_merge_left(const SyncState& state, std::string_view path, std::string_view source) {
  return run_one(state,
                 "INSERT INTO merge_left(path, source) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET source = "
                 "excluded.source",
                 {std::string(path), cut(source)});
}

SyncResult<void> drop_merge_left(const SyncState& state, std::string_view path) {
  return run_one(state, "DELETE FROM merge_left WHERE path = ?1", {std::string(path)});
}

// An empty answer means no row, or a row whose hash or copy path does not pass its check; the
// caller sees no difference. Only a failed prepare or step is reported as an error.
SyncResult<std::optional<CopyMade>> copy_made_for(const SyncState& state, std::string_view path) {
  return run_db_task(state, [path = std::string(path)](Database& db) -> SyncResult<std::optional<CopyMade>> {
    auto s = prepare(db, "SELECT hash, copy FROM copies_made WHERE path = ?1");
    TARNELO_TRY(s);
    s->bind(1, path);
    auto row = step(*s);
    TARNELO_TRY(row);
    if (!*row) return std::optional<CopyMade>();
    auto hash = column_text(*s, 0);
    auto copy = column_text(*s, 1);
    if (!hash || !copy) return std::optional<CopyMade>();
    auto checked_hash = checked_stored_hash(*hash);
    auto checked_copy = checked_stored_path(*copy);
    if (!checked_hash || !checked_copy) return std::optional<CopyMade>();
    return std::optional<CopyMade>(CopyMade{std::move(*checked_hash), std::move(*checked_copy)});
  });
}

// Replaces hash and copy in one statement, so the pair always comes from the same call.
SyncResult<void> record_copy_made(const SyncState& state, std::string_view path, const contracts::HashText& hash,
                                  std::string_view copy) {
  return run_one(state,
                 "INSERT INTO copies_made(path, hash, copy) VALUES (?1, ?2, ?3) ON CONFLICT(path) DO UPDATE SET "
                 "hash = excluded.hash, copy = excluded.copy",
                 {std::string(path), hash.str(), std::string(copy)});
}

SyncResult<void> drop_copy_made(const SyncState& state, std::string_view path) {
  return run_one(state, "DELETE FROM copies_made WHERE path = ?1", {std::string(path)});
}

SyncResult<std::vector<NotApplied>> not_applied_rows(const SyncState& state) {
  auto rows = text_pairs(state, "SELECT path, reason FROM not_applied ORDER BY path");
  TARNELO_TRY(rows);
  std::vector<NotApplied> out;
  out.reserve(rows->size());
  // The binding refers to the pairs in rows, which are not used again, so their strings are moved
  // out.
  for (auto& [path, reason] : *rows) out.push_back(NotApplied{std::move(path), std::move(reason)});
  return out;
}

SyncResult<void> set_not_applied(const SyncState& state, std::string_view path, std::string_view reason) {
  return run_one(state,
                 "INSERT INTO not_applied(path, reason) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET reason = "
                 "excluded.reason",
                 {std::string(path), cut(reason)});
}

SyncResult<void> drop_not_applied(const SyncState& state, std::string_view path) {
  return run_one(state, "DELETE FROM not_applied WHERE path = ?1", {std::string(path)});
}

SyncResult<std::vector<std::string>> push_also_paths(const SyncState& state) {
  // The path is selected twice because text_pairs expects two columns; the second is thrown away
  // below.
  auto rows = text_pairs(state, "SELECT path, path FROM push_also ORDER BY path");
  TARNELO_TRY(rows);
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& [path, _] : *rows) out.push_back(std::move(path));
  return out;
}

// Adding a path that collides with an existing row succeeds and changes nothing, so callers need
// not look first.
SyncResult<void> add_push_also(const SyncState& state, std::string_view path) {
  return run_one(state, "INSERT OR IGNORE INTO push_also(path) VALUES (?1)", {std::string(path)});
}

SyncResult<void> drop_push_also(const SyncState& state, std::string_view path) {
  return run_one(state, "DELETE FROM push_also WHERE path = ?1", {std::string(path)});
}

}  // namespace tarnelo::syncclient
