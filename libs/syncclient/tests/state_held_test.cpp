// Held deletes: stored forms, reading back, and whole-list writes.
#include "syncclient/state_held.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using namespace std::chrono;
using tarnelo::base::Timestamp;
using tarnelo::contracts::Ulid;
using tarnelo::testing::TempDir;

namespace {

// A valid text of 26 characters. The refused device texts further down are this one with the last
// character dropped or changed, so they have to be edited together with it.
const Ulid kDevice = *Ulid::parse("01HZY3J5K9V8W7X6Y5Z4A3B2C1");

// A time on one fixed day in UTC: at(8, 15, 0) is 2026-03-01 08:15:00. The nanoseconds are added
// on top for the fraction cases.
Timestamp at(int h, int m, int s, long long nanos = 0) {
  return Timestamp{sys_days{year{2026} / 3 / 1} + hours{h} + minutes{m} + seconds{s} + nanoseconds{nanos}};
}

// Holds and releases go through state_; raw_ is a second connection to the same file for reading
// columns as stored, overwriting them with malformed text and adding triggers. It is opened last,
// once open_sync_db has set up the held table.
class HeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sync_db(path_);
    ASSERT_TRUE(s) << sync_error_text(s.error());
    state_ = *s;
    auto raw = sqlite::Database::open(path_);
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  void hold(std::vector<HeldDelete> list) {
    auto r = hold_delete(state_, std::move(list));
    ASSERT_TRUE(r) << sync_error_text(r.error());
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // failed read is reported and gives an empty list, so an expected empty result still cannot hide
  // it.
  std::vector<std::string> paths(HeldDir dir) {
    std::vector<std::string> out;
    auto list = held_deletes(state_, dir);
    EXPECT_TRUE(list) << sync_error_text(list.error());
    if (list)
      for (const auto& d : *list) out.push_back(d.path);
    return out;
  }
  // The marker keeps a NULL column apart from an empty text.
  std::string column(const std::string& sql) { return raw_.query_text(sql)->value_or("<null>"); }
  void exec(const std::string& sql) { ASSERT_TRUE(raw_.exec(sql)) << sql; }

  TempDir dir_;
  fs::path path_ = dir_.path() / "sync.db";
  SyncState state_;
  sqlite::Database raw_;
};

}  // namespace

TEST_F(HeldTest, EachDirectionListsItsOwnInPathOrder) {
  // Origin and time are left out, which makes them absent rather than defaulted; the comparison
  // with the Pull entry below relies on it.
  hold({{"b.md", HeldDir::Push, 1}, {"a.md", HeldDir::Push, 2}, {"c.md", HeldDir::Pull, 3}, {"A.md", HeldDir::Push, 4}});
  EXPECT_EQ(paths(HeldDir::Push), (std::vector<std::string>{"A.md", "a.md", "b.md"}));
  auto pull = held_deletes(state_, HeldDir::Pull);
  ASSERT_TRUE(pull);
  ASSERT_EQ(pull->size(), 1u);
  EXPECT_EQ(pull->front(), (HeldDelete{"c.md", HeldDir::Pull, 3, std::nullopt, std::nullopt}));
}

TEST_F(HeldTest, HoldingAgainReplacesEveryColumn) {
  hold({{"a.md", HeldDir::Pull, 7, ChangeOrigin::device(kDevice), at(8, 15, 0)}});
  hold({{"a.md", HeldDir::Push, 8}});
  // Joins the row count, direction, revision, origin and time: 1, push, 8 and two dashes. ifnull
  // is needed because joining with NULL makes the whole text NULL. The dashes show that the
  // earlier origin and time are gone.
  EXPECT_EQ(column("SELECT count(*) || dir || rev || ifnull(origin, '-') || ifnull(at, '-') FROM held"), "1push8--");
  EXPECT_TRUE(paths(HeldDir::Pull).empty());

  // The later of two records for one path wins.
  hold({{"b.md", HeldDir::Push, 1}, {"b.md", HeldDir::Pull, 2}});
  // One row is left, with direction and revision both from the second record.
  EXPECT_EQ(column("SELECT dir || rev FROM held WHERE path = 'b.md'"), "pull2");
}

TEST_F(HeldTest, RevisionsAreClamped) {
  hold({{"a.md", HeldDir::Push, UINT64_MAX}});
  // 2^63 - 1, the largest integer SQLite can store.
  EXPECT_EQ(column("SELECT rev FROM held"), "9223372036854775807");
  EXPECT_EQ(held_deletes(state_, HeldDir::Push)->front().rev, 9223372036854775807u);
  // A negative revision can only be planted directly; it reads as 0 instead of wrapping to a huge
  // unsigned number.
  exec("UPDATE held SET rev = -5");
  EXPECT_EQ(held_deletes(state_, HeldDir::Push)->front().rev, 0u);
}

TEST_F(HeldTest, OriginsAreStoredAsCompactJsonAndReadBack) {
  struct Case {
    ChangeOrigin origin;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {ChangeOrigin::device(kDevice), R"({"device":"01HZY3J5K9V8W7X6Y5Z4A3B2C1"})"},
      {ChangeOrigin::peer(kDevice), R"({"peer":"01HZY3J5K9V8W7X6Y5Z4A3B2C1"})"},
      {ChangeOrigin::job_id("say \"hi\""), R"({"job":"say \"hi\""})"},
      {ChangeOrigin::replica(), R"("replica")"},
      {ChangeOrigin::local(), R"("local")"},
      {ChangeOrigin::access(), R"("access")"},
  };
  for (const auto& c : cases) {
    // Each round replaces the same row, so the table holds a single origin and front() is the one
    // just written.
    hold({{"a.md", HeldDir::Pull, 1, c.origin, std::nullopt}});
    EXPECT_EQ(column("SELECT origin FROM held"), c.stored);
    EXPECT_EQ(held_deletes(state_, HeldDir::Pull)->front().origin, c.origin) << c.stored;
  }
}

TEST_F(HeldTest, StoredOriginsThatDoNotReadAreAbsent) {
  struct Case {
    std::string stored;
    std::optional<ChangeOrigin> read;
  };
  // The reader accepts a little more than the writer produces: a null payload for a plain name,
  // and lower-case device ids. Names are case-sensitive, "device" needs its value, an object may
  // hold only one key, and text after the value spoils it.
  const std::vector<Case> cases = {
      {R"({"local":null})", ChangeOrigin::local()},
      {R"({"device":"01hzy3j5k9v8w7x6y5z4a3b2c1"})", ChangeOrigin::device(kDevice)},
      {"not json", std::nullopt},
      {R"("robot")", std::nullopt},
      {R"("Local")", std::nullopt},
      {R"("device")", std::nullopt},
      {R"({"device":"01HZY3J5K9V8W7X6Y5Z4A3B2C"})", std::nullopt},   // 25 characters
      {R"({"device":"01HZY3J5K9V8W7X6Y5Z4A3B2CU"})", std::nullopt},  // 'U' is not Crockford
      {R"({"job":"a","peer":"b"})", std::nullopt},
      {R"("local" x)", std::nullopt},
  };
  // The revision and time are set so that each round can show an unreadable origin costs nothing
  // but itself.
  hold({{"a.md", HeldDir::Pull, 4, std::nullopt, at(8, 0, 0)}});
  for (const auto& c : cases) {
    // Bound as a parameter so that the quotes in the JSON need no SQL escaping.
    auto stmt = raw_.prepare("UPDATE held SET origin = ?1");
    stmt->bind(1, c.stored);
    ASSERT_TRUE(stmt->run());
    auto list = held_deletes(state_, HeldDir::Pull);
    ASSERT_TRUE(list) << c.stored;
    EXPECT_EQ(list->front().origin, c.read) << c.stored;
    EXPECT_EQ(list->front().rev, 4u);
    EXPECT_EQ(list->front().at, at(8, 0, 0));
  }
  // The reader's own messages, which the server feed reports.
  EXPECT_EQ(parse_change_origin(R"({"device":"01HZY3J5K9V8W7X6Y5Z4A3B2C"})").error().find("invalid length"), 0u);
  // A result of 0 means the message starts with this phrase; what follows is left open. The text
  // keeps its 26 characters, so it passes the length check and fails on the letter.
  EXPECT_EQ(parse_change_origin(R"({"device":"01HZY3J5K9V8W7X6Y5Z4A3B2CU"})").error().find("invalid character"), 0u);
}

TEST_F(HeldTest, TimesAreStoredInUtcAndReadFromAnyOffset) {
  hold({{"s.md", HeldDir::Pull, 1, std::nullopt, at(8, 15, 0)}, {"m.md", HeldDir::Pull, 1, std::nullopt, at(8, 15, 0, 250'000'000)}});
  // A whole second is written without a fraction, and 250 ms with exactly three digits.
  EXPECT_EQ(column("SELECT at FROM held WHERE path = 's.md'"), "2026-03-01T08:15:00+00:00");
  EXPECT_EQ(column("SELECT at FROM held WHERE path = 'm.md'"), "2026-03-01T08:15:00.250+00:00");

  struct Case {
    std::string stored;
    std::optional<Timestamp> read;
  };
  // The separator may be a space or a lower-case t, the zone z or Z, and .5 means 500'000'000 ns.
  // An offset is converted, so 10:15+02:00 is 08:15. A date without a time reads as absent, not as
  // midnight.
  const std::vector<Case> cases = {
      {"2026-03-01 08:15:00Z", at(8, 15, 0)},
      {"2026-03-01t08:15:00.5z", at(8, 15, 0, 500'000'000)},
      {"2026-03-01T10:15:00+02:00", at(8, 15, 0)},
      {"yesterday", std::nullopt},
      {"2026-03-01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stmt = raw_.prepare("UPDATE held SET at = ?1 WHERE path = 's.md'");
    stmt->bind(1, c.stored);
    ASSERT_TRUE(stmt->run());
    auto list = held_deletes(state_, HeldDir::Pull);
    ASSERT_TRUE(list);
    // s.md sorts after m.md, so the changed row is the last one.
    EXPECT_EQ(list->back().path, "s.md");
    EXPECT_EQ(list->back().at, c.read) << c.stored;
  }
}

TEST_F(HeldTest, ABadStoredPathFailsOnlyItsDirection) {
  hold({{"ok.md", HeldDir::Pull, 1}});
  // Written directly to plant a path the readers refuse. Origin and time stay NULL.
  exec("INSERT INTO held(path, dir, rev) VALUES ('a/../b.md', 'push', 1)");
  auto push = held_deletes(state_, HeldDir::Push);
  ASSERT_FALSE(push);
  EXPECT_EQ(sync_error_text(push.error()), "local state: dot segment");
  // Each read looks at the rows of its own direction, so the Pull list is unaffected by the bad
  // Push row.
  EXPECT_EQ(paths(HeldDir::Pull), (std::vector<std::string>{"ok.md"}));
}

TEST_F(HeldTest, ReleasingRemovesListedPathsWhateverTheirDirection) {
  hold({{"a.md", HeldDir::Push, 1}, {"b.md", HeldDir::Pull, 1}, {"c.md", HeldDir::Push, 1}});
  // The release goes by path alone and takes one Push and one Pull row in a single call; a path
  // that is not held is no error.
  ASSERT_TRUE(sync_state_held_op(state_, {"b.md", "a.md", "not-held.md"}));
  EXPECT_EQ(paths(HeldDir::Push), (std::vector<std::string>{"c.md"}));
  EXPECT_TRUE(paths(HeldDir::Pull).empty());
}

TEST_F(HeldTest, ListsAreWrittenWholeOrNotAtAll) {
  hold({{"a.md", HeldDir::Push, 1}, {"b.md", HeldDir::Push, 1}, {"c.md", HeldDir::Push, 1}});
  exec("CREATE TRIGGER keep_b BEFORE DELETE ON held WHEN OLD.path = 'b.md' BEGIN SELECT RAISE(ABORT, 'b stays'); END;"
       "CREATE TRIGGER no_y BEFORE INSERT ON held WHEN NEW.path = 'y.md' BEGIN SELECT RAISE(ABORT, 'no y'); END;");
  // a.md is deleted before the trigger stops b.md, so finding all three paths afterwards shows
  // that the deletion was undone.
  auto release = sync_state_held_op(state_, {"a.md", "b.md", "c.md"});
  ASSERT_FALSE(release);
  EXPECT_EQ(sync_error_text(release.error()), "local state: sync.db: b stays");
  EXPECT_EQ(paths(HeldDir::Push), (std::vector<std::string>{"a.md", "b.md", "c.md"}));

  // The same for inserts: x.md goes in first and must be gone again after y.md is refused.
  auto add = hold_delete(state_, {{"x.md", HeldDir::Pull, 1}, {"y.md", HeldDir::Pull, 1}});
  ASSERT_FALSE(add);
  EXPECT_EQ(sync_error_text(add.error()), "local state: sync.db: no y");
  EXPECT_TRUE(paths(HeldDir::Pull).empty());

  // Empty lists succeed without a database task, even on a poisoned handle.
  auto poisoned = run_db_task(state_, [](sqlite::Database&) -> SyncResult<int> { throw std::runtime_error("x"); });
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(hold_delete(state_, {}));
  EXPECT_TRUE(sync_state_held_op(state_, {}));
  // A real read still fails, which proves the handle was unusable while the two empty lists
  // succeeded.
  EXPECT_FALSE(held_deletes(state_, HeldDir::Push));
}
