/*
 * Stores single settings as text in the meta table of sync.db, with typed readers and writers for
 * revisions and the journal id on top of one generic get and set. Numbers go in as decimal digits
 * and are parsed on the way out, where a missing or unreadable value counts as 0. The journal id
 * and its applied revision are written together, since a revision means something only within its
 * own journal.
 */
#include "syncclient/state_meta.hpp"

#include "state_sql.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

using namespace detail;

namespace {
// A value that is already stored is left alone: the statement then changes
// no page, so a cycle that moved nothing commits nothing to sync.db.
constexpr std::string_view kUpsertSql =
    "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value "
    "WHERE value IS NOT excluded.value";
}  // namespace

// Accepts one leading '+' and then digits only: "+42" gives 42, while "", "+" and "4x" give 0.
// Callers therefore cannot tell a stored 0 from text that does not parse.
std::uint64_t read_revision_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161, a digit 5
    // still fits and gives UINT64_MAX, while a digit 6 returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// A missing key is an empty optional, not an error; a value that is NULL or not text fails in
// column_text.
SyncResult<std::optional<std::string>> meta_get(const SyncState& state, std::string_view key) {
  return run_db_task(state, [key = std::string(key)](Database& db) -> SyncResult<std::optional<std::string>> {
    auto s = prepare(db, "SELECT value FROM meta WHERE key = ?1");
    TARNELO_TRY(s);
    s->bind(1, key);
    auto row = step(*s);
    TARNELO_TRY(row);
    if (!*row) return std::optional<std::string>();
    auto value = column_text(*s, 0);
    TARNELO_TRY(value);
    return std::optional<std::string>(std::move(*value));
  });
}

SyncResult<void> meta_set(const SyncState& state, std::string_view key, std::string_view value) {
  return run_db_task(state, [key = std::string(key), value = std::string(value)](Database& db) -> SyncResult<void> {
    auto s = prepare(db, kUpsertSql);
    TARNELO_TRY(s);
    s->bind(1, key).bind(2, value);
    return run(*s);
  });
}

SyncResult<std::uint64_t> meta_get_int(const SyncState& state, std::string_view key) {
  auto value = meta_get(state, key);
  TARNELO_TRY(value);
  return *value ? read_revision_text(**value) : 0;
}

SyncResult<std::uint64_t> applied_rev(const SyncState& state) { return meta_get_int(state, "applied_rev"); }
SyncResult<std::optional<std::string>> journal_id(const SyncState& state) { return meta_get(state, "journal_id"); }
SyncResult<std::uint64_t> local_rev(const SyncState& state) { return meta_get_int(state, "local_rev"); }

SyncResult<void> set_local_rev(const SyncState& state, std::uint64_t rev) {
  return meta_set(state, "local_rev", std::to_string(rev));
}

SyncResult<void> set_journal_position(const SyncState& state, std::string_view journal, std::uint64_t rev) {
  return run_db_task(state, [journal = std::string(journal), rev = std::to_string(rev)](Database& db) {
    // If the second write fails, its error leaves the transaction body, so the new id is not meant
    // to stand beside the old revision.
    return in_transaction(db, [&]() -> SyncResult<void> {
      auto id = prepare(db, kUpsertSql);
      TARNELO_TRY(id);
      id->bind(1, "journal_id").bind(2, journal);
      if (auto r = run(*id); !r) return r;
      auto applied = prepare(db, kUpsertSql);
      TARNELO_TRY(applied);
      applied->bind(1, "applied_rev").bind(2, rev);
      return run(*applied);
    });
  });
}

}  // namespace tarnelo::syncclient
