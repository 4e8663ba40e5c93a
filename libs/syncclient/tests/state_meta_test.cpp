// Journal positions in the meta table.
#include "syncclient/state_meta.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using tarnelo::testing::TempDir;

namespace {

// Checks how journal positions are kept as text in the meta table and read back as numbers. Each
// test starts on a new sync.db in its own temporary folder, with two connections to that file:
// state_ goes through the library's functions, while raw_ inspects or alters the same rows behind
// them. The member order matters, since path_ is initialised from dir_.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sync_db(path_);
    ASSERT_TRUE(s) << sync_error_text(s.error());
    state_ = *s;
    auto raw = sqlite::Database::open(path_);
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  TempDir dir_;
  fs::path path_ = dir_.path() / "sync.db";
  SyncState state_;
  sqlite::Database raw_;  // a second connection, for what the program never writes
};

}  // namespace

TEST_F(MetaTest, ANewFileHasNoPositions) {
  EXPECT_EQ(*applied_rev(state_), 0u);
  EXPECT_EQ(*journal_id(state_), std::nullopt);
  EXPECT_EQ(*local_rev(state_), 0u);
}

TEST_F(MetaTest, StoredTextsReadAsRevisionsLeniently) {
  struct Case {
    const char* stored;
    std::uint64_t read;
  };
  // One leading plus sign and any number of leading zeros are accepted; other non-digits, an empty
  // text or a value above 64 bits read as 0, not as an error. So 18446744073709551615 is kept,
  // while one more gives 0 instead of wrapping or stopping at the maximum.
  const Case cases[] = {
      {"+7", 7}, {"007", 7}, {"-1", 0}, {"", 0}, {"12a", 0}, {"+", 0}, {" 7", 0}, {"7 ", 0}, {"++7", 0},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"99999999999999999999", 0},
      {"000000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(meta_set(state_, "applied_rev", c.stored));
    auto v = applied_rev(state_);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.read) << '"' << c.stored << '"';
  }
}

TEST_F(MetaTest, RevisionsAreWrittenAsPlainDecimal) {
  ASSERT_TRUE(set_local_rev(state_, 0));
  EXPECT_EQ(*meta_get(state_, "local_rev"), "0");
  ASSERT_TRUE(set_local_rev(state_, UINT64_MAX));
  EXPECT_EQ(*meta_get(state_, "local_rev"), "18446744073709551615");
  EXPECT_EQ(*local_rev(state_), UINT64_MAX);
  ASSERT_TRUE(set_journal_position(state_, "j-1", 42));
  EXPECT_EQ(*journal_id(state_), "j-1");
  EXPECT_EQ(*meta_get(state_, "applied_rev"), "42");
  // Stored as text even though the value looks like a number.
  EXPECT_EQ(raw_.query_text("SELECT typeof(value) FROM meta WHERE key = 'applied_rev'")->value_or(""), "text");
}

TEST_F(MetaTest, SettingAKeyTwiceKeepsOneRow) {
  ASSERT_TRUE(meta_set(state_, "local_journal_id", "a"));
  ASSERT_TRUE(meta_set(state_, "local_journal_id", "b"));
  EXPECT_EQ(*meta_get(state_, "local_journal_id"), "b");
  EXPECT_EQ(raw_.query_int("SELECT count(*) FROM meta WHERE key = 'local_journal_id'")->value_or(-1), 1);
}

TEST_F(MetaTest, AFailedJournalPositionChangesNeitherKey) {
  // Creates both rows first, so the second call updates existing ones and the UPDATE trigger
  // fires.
  ASSERT_TRUE(set_journal_position(state_, "j1", 5));
  // The second statement of the position (applied_rev) is refused.
  ASSERT_TRUE(raw_.exec("CREATE TRIGGER no_rev BEFORE UPDATE ON meta WHEN NEW.key = 'applied_rev' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // The journal id is written before the refusal, so finding j1 and 5 afterwards proves that both
  // writes share one transaction.
  auto r = set_journal_position(state_, "j2", 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(sync_error_text(r.error()), "local state: sync.db: refused");
  EXPECT_EQ(*journal_id(state_), "j1");
  EXPECT_EQ(*applied_rev(state_), 5u);
}
