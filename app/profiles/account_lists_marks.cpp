// Safety-number marks between local.db and the account lists.
#include "app/profiles/account_lists_marks.hpp"

#include "base/log.hpp"
#include "e2e/engine.hpp"
#include "base/time.hpp"
#include "sqlite/sqlite.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <set>

namespace tarnelo::app {

namespace sqlite = platform::sqlite;

namespace {

constexpr std::string_view kListMarksLog = "tarnelo_lib::mls";

std::string storage_error(const sqlite::Error& e) { return "storage: " + e.message; }

// The state load creates local.db with its settings (WAL, foreign keys);
// the marks only open it, on a connection of their own, as the messaging
// engine does for its "e2e_" tables.
tl::expected<sqlite::Database, std::string> open_marks(const std::filesystem::path& data_dir) {
  sqlite::OpenOptions options;
  options.create = false;
  options.busy_timeout_ms = 5000;
  options.keep_wal_files = true;
  auto db = sqlite::Database::open(data_dir / "local.db", options);
  if (!db) return tl::unexpected(storage_error(db.error()));
  if (auto r = db->exec(e2e::kE2eTablesSql); !r) return tl::unexpected(storage_error(r.error()));
  return std::move(*db);
}

tl::expected<std::vector<Mark>, std::string> read_account(tl::expected<sqlite::Database, std::string>& db,
                                                          const std::string& account) {
  TARNELO_TRY(db);
  auto st = db->prepare("SELECT user, identity_pub, verified, at FROM e2e_verified WHERE account = ?1 ORDER BY user");
  if (!st) return tl::unexpected(storage_error(st.error()));
  st->bind(1, account);
  std::vector<Mark> out;
  for (;;) {
    auto row = st->step();
    if (!row) return tl::unexpected(storage_error(row.error()));
    if (!*row) break;
    out.push_back(Mark{st->text(0), st->text(1), st->int64(2) != 0, st->text(3)});
  }
  return out;
}

tl::expected<void, std::string> merge_account(tl::expected<sqlite::Database, std::string>& db,
                                              const std::string& account, const std::vector<Mark>& marks) {
  TARNELO_TRY(db);
  for (const auto& m : marks) {
    auto select = db->prepare("SELECT at FROM e2e_verified WHERE account = ?1 AND user = ?2");
    if (!select) return tl::unexpected(storage_error(select.error()));
    select->bind(1, account).bind(2, m.user);
    auto row = select->step();
    if (!row) return tl::unexpected(storage_error(row.error()));
    if (*row && compare_mark_times(select->text(0), m.at) >= 0) continue;
    auto upsert = db->prepare(
        "INSERT INTO e2e_verified (account, user, identity_pub, verified, at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (account, user) DO UPDATE SET identity_pub = excluded.identity_pub, "
        "verified = excluded.verified, at = excluded.at");
    if (!upsert) return tl::unexpected(storage_error(upsert.error()));
    upsert->bind(1, account).bind(2, m.user).bind(3, m.identity_pub).bind(4, m.verified).bind(5, m.at);
    if (auto r = upsert->run(); !r) return tl::unexpected(storage_error(r.error()));
  }
  return {};
}

}  // namespace

int compare_mark_times(std::string_view a, std::string_view b) {
  auto ta = base::parse_rfc3339(a);
  auto tb = base::parse_rfc3339(b);
  if (ta && tb) return *ta < *tb ? -1 : (*tb < *ta ? 1 : 0);
  // A text that is no time sorts before every time, so the order stays total.
  if (ta || tb) return ta ? 1 : -1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<Mark> read_verified_marks(const std::filesystem::path& data_dir, const std::vector<std::string>& servers) {
  std::vector<Mark> all;
  if (servers.empty()) return all;
  auto db = open_marks(data_dir);
  for (const auto& url : servers) {
    auto marks = read_account(db, trim_trailing_slashes(url));
    if (!marks) {
      log::debug(kListMarksLog, "verified marks not read", {{"server", url}, {"error", marks.error()}});
      continue;
    }
    all.insert(all.end(), marks->begin(), marks->end());
  }
  if (all.size() < 2) return all;
  // Newest first (by user among equal times), the newest mark of each user
  // only (a user's older duplicates must not use up the cap), the newest
  // 200, then by user.
  std::stable_sort(all.begin(), all.end(), [](const Mark& x, const Mark& y) {
    int c = compare_mark_times(x.at, y.at);
    if (c != 0) return c > 0;
    return x.user < y.user;
  });
  std::vector<Mark> kept;
  std::set<std::string> users;
  for (auto& m : all)
    if (users.insert(m.user).second) kept.push_back(std::move(m));
  if (kept.size() > kMaxListMarks) kept.resize(kMaxListMarks);
  std::stable_sort(kept.begin(), kept.end(), [](const Mark& x, const Mark& y) { return x.user < y.user; });
  return kept;
}

void merge_verified_marks(const std::filesystem::path& data_dir, const std::vector<std::string>& servers,
                          const std::vector<Mark>& marks) {
  if (marks.empty() || servers.empty()) return;
  auto db = open_marks(data_dir);
  for (const auto& url : servers) {
    if (auto r = merge_account(db, trim_trailing_slashes(url), marks); !r)
      log::debug(kListMarksLog, "verified marks not merged", {{"server", url}, {"error", r.error()}});
  }
}

}  // namespace tarnelo::app
