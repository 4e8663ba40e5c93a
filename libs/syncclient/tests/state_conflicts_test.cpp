// Conflict records and skipped paths: small tables with one statement each.
#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_skipped.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using namespace std::chrono;
using tarnelo::base::Timestamp;
using tarnelo::testing::TempDir;

namespace {

// Works on one database file through two connections: state_ goes through the functions under
// test, while raw_ plants rows and triggers they would not write and reads columns as stored.
// SetUp opens state_ first, because the tables raw_ relies on come from open_sync_db.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sync_db(path_);
    ASSERT_TRUE(s) << sync_error_text(s.error());
    state_ = *s;
    auto raw = sqlite::Database::open(path_);
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(raw_.exec(sql)) << sql; }

  TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it; members are initialized in declaration
  // order.
  fs::path path_ = dir_.path() / "sync.db";
  SyncState state_;
  sqlite::Database raw_;
};

Timestamp on_day(int h, int m, int s, long long nanos = 0) {
  return Timestamp{sys_days{year{2026} / 3 / 1} + hours{h} + minutes{m} + seconds{s} + nanoseconds{nanos}};
}

}  // namespace

TEST(StoredTime, FewestFractionDigitsAndAnExplicitOffset) {
  EXPECT_EQ(stored_time_text(on_day(8, 15, 0)), "2026-03-01T08:15:00+00:00");
  // The fraction grows in groups of three digits: 250'000'000 ns gives .250 rather than .25, 1'000
  // ns needs six digits and 1 ns all nine.
  EXPECT_EQ(stored_time_text(on_day(8, 15, 0, 250'000'000)), "2026-03-01T08:15:00.250+00:00");
  EXPECT_EQ(stored_time_text(on_day(8, 15, 0, 1'000)), "2026-03-01T08:15:00.000001+00:00");
  EXPECT_EQ(stored_time_text(on_day(8, 15, 0, 1)), "2026-03-01T08:15:00.000000001+00:00");
}

TEST_F(TablesTest, RecordingAConflictAgainOverwritesItsSourceAndTime) {
  EXPECT_TRUE(conflict_list(state_)->empty());
  // Cut down to whole seconds so that the lower bound still holds if the stored time carries no
  // fraction.
  const auto before = time_point_cast<seconds>(tarnelo::base::now_utc());
  ASSERT_TRUE(record_conflict(state_, "b (conflict from laptop).md", "laptop"));
  ASSERT_TRUE(record_conflict(state_, "a (conflict from desk).md", "desk"));
  // The same path a second time with another source: the row is replaced, so three calls leave two
  // rows.
  ASSERT_TRUE(record_conflict(state_, "a (conflict from desk).md", "desk-2"));

  auto list = conflict_list(state_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, "a (conflict from desk).md");
  EXPECT_EQ((*list)[0].source, "desk-2");
  EXPECT_EQ((*list)[1].path, "b (conflict from laptop).md");
  EXPECT_GE((*list)[0].created, before);
  EXPECT_LE((*list)[0].created, tarnelo::base::now_utc());
  // Either row will do, since both were written the same way; the last six characters are the
  // offset.
  const auto stored = raw_.query_text("SELECT created FROM conflicts LIMIT 1")->value_or("");
  EXPECT_EQ(stored.substr(stored.size() - 6), "+00:00") << stored;
}

TEST_F(TablesTest, StoredConflictsAreReadLenientlyExceptForThePath) {
  exec("INSERT INTO conflicts VALUES ('x.md', 'desk', '2026-03-01T10:15:00+02:00'), ('y.md', 'desk', 'not a date')");
  auto list = conflict_list(state_);
  ASSERT_TRUE(list);
  // 10:15 at +02:00 is 08:15 UTC. The unreadable date in the next row gives the epoch value
  // instead of an error.
  EXPECT_EQ((*list)[0].created, on_day(8, 15, 0));
  EXPECT_EQ((*list)[1].created, Timestamp{});

  // Removes the row for x.md; a path without a row is accepted too, which leaves just y.md.
  ASSERT_TRUE(sync_state_conflicts_op(state_, "x.md"));
  ASSERT_TRUE(sync_state_conflicts_op(state_, "never.md"));
  EXPECT_EQ(conflict_list(state_)->size(), 1u);

  exec("INSERT INTO conflicts VALUES ('/abs.md', 'desk', '2026-03-01T08:00:00+00:00')");
  auto bad = conflict_list(state_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(sync_error_text(bad.error()), "local state: absolute path");
}

TEST_F(TablesTest, SkippedPathsKeepOneRowEachInByteOrder) {
  // Repeats are harmless both within one list and across calls.
  ASSERT_TRUE(skip_paths(state_, {"b.md", "b.md", "a.md"}));
  ASSERT_TRUE(skip_paths(state_, {"a.md"}));
  ASSERT_TRUE(skip_paths(state_, {"B.md"}));
  // Byte order puts 'B' (0x42) ahead of 'a' (0x61).
  EXPECT_EQ(*skipped_paths(state_), (std::vector<std::string>{"B.md", "a.md", "b.md"}));
  ASSERT_TRUE(unskip_path(state_, "a.md"));
  ASSERT_TRUE(unskip_path(state_, "never.md"));
  EXPECT_EQ(*skipped_paths(state_), (std::vector<std::string>{"B.md", "b.md"}));
}

TEST_F(TablesTest, ASkipListIsStoredWholeOrNotAtAll) {
  exec("CREATE TRIGGER no_y BEFORE INSERT ON skipped WHEN NEW.path = 'y.md' BEGIN SELECT RAISE(ABORT, 'no y'); END;");
  // x.md is inserted before the trigger refuses y.md, so the empty table below proves a rollback.
  auto r = skip_paths(state_, {"x.md", "y.md", "z.md"});
  ASSERT_FALSE(r);
  EXPECT_EQ(sync_error_text(r.error()), "local state: sync.db: no y");
  EXPECT_TRUE(skipped_paths(state_)->empty());

  // An exception inside a task leaves the handle refusing further work. The empty list still
  // succeeds, so it cannot have run a task.
  auto poisoned = run_db_task(state_, [](sqlite::Database&) -> SyncResult<int> { throw std::runtime_error("x"); });
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(skip_paths(state_, {}));
  EXPECT_FALSE(skipped_paths(state_));
}
