// File states and chunk lists: record_file_state lists, the readers' checks,
// and chunk lookups with their offsets.
#include "syncclient/state_files.hpp"

#include "contracts/hash.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using tarnelo::contracts::ChunkRef;
using tarnelo::contracts::hash_hex;
using tarnelo::contracts::HashText;
using tarnelo::testing::TempDir;

namespace {

HashText h(std::string_view bytes) { return hash_hex(bytes); }
// The size is the length of the literal, so expected sizes and offsets can be counted from the
// test text: "aaaaa" is a chunk of 5 bytes.
ChunkRef chunk(std::string_view bytes) { return ChunkRef{hash_hex(bytes), bytes.size()}; }

// Drives record_file_state and the readers through state_, and uses raw_, a second connection to
// the same file, to count rows and to plant values the writer would clamp or refuse. raw_ is
// opened after open_sync_db because it needs the tables that call sets up.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sync_db(path_);
    ASSERT_TRUE(s) << sync_error_text(s.error());
    state_ = *s;
    auto raw = sqlite::Database::open(path_);
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  // A fatal assertion in here only leaves this helper; the calling test is marked as failed but
  // runs on.
  void record(std::vector<FileStateChange> changes) {
    auto r = record_file_state(state_, std::move(changes));
    ASSERT_TRUE(r) << sync_error_text(r.error());
  }
  // "seq:size" of the path's chunk rows in seq order.
  std::string chunk_rows(const std::string& path) {
    auto s = raw_.prepare("SELECT seq, size FROM chunks WHERE path = ?1 ORDER BY seq");
    s->bind(1, path);
    std::string out;
    while (*s->step()) out += std::to_string(s->int64(0)) + ":" + std::to_string(s->int64(1)) + " ";
    return out;
  }
  // A query that yields no value gives -1, which no expected count equals, so it cannot pass for
  // an empty table.
  std::int64_t count(const std::string& sql) { return raw_.query_int(sql)->value_or(-1); }
  void exec(const std::string& sql) { ASSERT_TRUE(raw_.exec(sql)) << sql; }

  TempDir dir_;
  fs::path path_ = dir_.path() / "sync.db";
  SyncState state_;
  sqlite::Database raw_;
};

}  // namespace

TEST_F(FilesTest, AFileStateIsSetReplacedAndForgotten) {
  // Two levels: the outer result says whether the read worked, the inner optional whether the path
  // has a row.
  EXPECT_EQ(*file_state(state_, "a.md"), std::nullopt);
  EXPECT_EQ(*count_file_states(state_), 0u);
  record({SetFile{"a.md", h("one"), 3}});
  EXPECT_EQ(*file_state(state_, "a.md"), (FileState{3, h("one")}));
  // Replaces revision and hash together; the count of 1 further down shows that no second row was
  // added.
  record({SetFile{"a.md", h("two"), 4}});
  EXPECT_EQ(*file_state(state_, "a.md"), (FileState{4, h("two")}));
  EXPECT_EQ(*count_file_states(state_), 1u);
  record({Forget{"a.md"}});
  EXPECT_EQ(*file_state(state_, "a.md"), std::nullopt);
  // Forgetting what is not there changes nothing and is no error.
  record({Forget{"never.md"}});
  EXPECT_EQ(*count_file_states(state_), 0u);
}

TEST_F(FilesTest, ChunkListsAreReplacedWholeAndLiveBesideTheFileRow) {
  // SetFile writes the files table and SetChunks the chunks table. Chunk rows are numbered from 0
  // in list order, which gives 0:5, 1:7 and 2:9 here.
  record({SetFile{"a.md", h("abc"), 1}, SetChunks{"a.md", {chunk("aaaaa"), chunk("bbbbbbb"), chunk("ccccccccc")}}});
  EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
  EXPECT_EQ(chunk_rows("a.md"), "0:5 1:7 2:9 ");

  // A shorter list than before: the old rows 1 and 2 must go as well, or the file would keep a
  // stale tail and later offsets would be wrong.
  record({SetChunks{"a.md", {chunk("z")}}});
  EXPECT_EQ(chunk_rows("a.md"), "0:1 ");

  record({SetFile{"a.md", h("new"), 2}});  // leaves the chunks alone
  EXPECT_EQ(chunk_rows("a.md"), "0:1 ");

  record({SetChunks{"a.md", {}}});  // leaves the file row alone
  EXPECT_EQ(chunk_rows("a.md"), "");
  EXPECT_EQ(*file_state(state_, "a.md"), (FileState{2, h("new")}));

  // b.md has chunks but no file row, and Forget still clears the chunks, including those written
  // earlier in the same list.
  record({SetChunks{"b.md", {chunk("q")}}, Forget{"b.md"}});
  EXPECT_EQ(chunk_rows("b.md"), "");
}

TEST_F(FilesTest, ChangesApplyInListOrder) {
  // Run the other way round, this list would leave a.md without a row; the next one checks the
  // opposite order.
  record({Forget{"a.md"}, SetFile{"a.md", h("x"), 1}});
  EXPECT_TRUE(*file_state(state_, "a.md"));
  record({SetFile{"b.md", h("x"), 1}, Forget{"b.md"}});
  EXPECT_FALSE(*file_state(state_, "b.md"));
}

TEST_F(FilesTest, ATriggerAbortingTheThirdChangeRollsBackTheWholeList) {
  // The trigger lets every other path through, so the changes ahead of c.md do take effect inside
  // the transaction before it aborts.
  exec("CREATE TRIGGER refuse_c BEFORE INSERT ON files WHEN NEW.path = 'c.md' "
       "BEGIN SELECT RAISE(ABORT, 'c.md refused'); END;");
  record({SetFile{"old.md", h("o"), 1}});
  auto r = record_file_state(state_, {SetFile{"a.md", h("a"), 1}, SetChunks{"a.md", {chunk("a")}},
                                      SetFile{"c.md", h("c"), 1}, Forget{"old.md"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(sync_error_text(r.error()), "local state: sync.db: c.md refused");
  // a.md and its chunk were written before the abort and have to be undone; Forget of old.md comes
  // after it and must have no effect either.
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE path = 'a.md'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
  EXPECT_TRUE(*file_state(state_, "old.md"));
  // The connection is usable afterwards.
  record({SetFile{"b.md", h("b"), 1}});
  // old.md, which survived the rollback, and b.md.
  EXPECT_EQ(*count_file_states(state_), 2u);
}

TEST_F(FilesTest, EmptyListsNeverReachTheDatabase) {
  // The throwing task makes the handle refuse later ones, as the last line confirms. An empty list
  // that opened a transaction would therefore fail here.
  auto poisoned = run_db_task(state_, [](sqlite::Database&) -> SyncResult<int> { throw std::runtime_error("x"); });
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(record_file_state(state_, {}));
  EXPECT_FALSE(count_file_states(state_));
}

TEST_F(FilesTest, RevisionsAndSizesAreClampedAndNegativesReadAsZero) {
  // SQLite integers are signed 64-bit. UINT64_MAX is stored as INT64_MAX; a plain cast would turn
  // it into -1, which the readers return as 0.
  record({SetFile{"a.md", h("a"), UINT64_MAX}, SetChunks{"a.md", {ChunkRef{h("a"), UINT64_MAX}}}});
  EXPECT_EQ(count("SELECT rev FROM files"), INT64_MAX);
  EXPECT_EQ(count("SELECT size FROM chunks"), INT64_MAX);
  EXPECT_EQ((*file_state(state_, "a.md"))->rev, static_cast<std::uint64_t>(INT64_MAX));
  // Negative numbers cannot come from the writer, so they are planted through the raw connection.
  exec("UPDATE files SET rev = -5; UPDATE chunks SET size = -3");
  EXPECT_EQ((*file_state(state_, "a.md"))->rev, 0u);
  EXPECT_EQ(all_file_states(state_)->at("a.md").rev, 0u);
  EXPECT_EQ(chunks_of_path(state_, "a.md")->at(0).size, 0u);
  // locate_chunk hands back the signed size as stored, while chunks_of_path turns the same -3 into
  // 0.
  EXPECT_EQ(locate_chunk(state_, h("a").str())->at(0).size, -3);
}

TEST_F(FilesTest, StoredValuesAreCheckedWhenReadBack) {
  // One value has the right length of 64 but an upper-case letter, the other is a character short;
  // each breaks a single rule.
  const std::string upper = std::string(63, 'a') + "A";
  const std::string short_hash = std::string(63, 'a');
  record({SetFile{"ok.md", h("ok"), 1}});
  for (const auto& bad : {upper, short_hash}) {
    // OR REPLACE lets the second round overwrite the row left by the first.
    exec("INSERT OR REPLACE INTO files VALUES ('bad.md', 1, '" + bad + "')");
    auto one = file_state(state_, "bad.md");
    ASSERT_FALSE(one);
    EXPECT_EQ(sync_error_text(one.error()), "local state: invalid hash: " + bad);
    auto all = all_file_states(state_);
    ASSERT_FALSE(all);
    EXPECT_EQ(sync_error_text(all.error()), "local state: invalid hash: " + bad);
    EXPECT_TRUE(file_state(state_, "ok.md"));  // one bad row does not spoil single reads
  }
  // Clears the bad hash so that the next error can only come from the path.
  exec("DELETE FROM files WHERE path = 'bad.md'");

  // A stored path the vault path rules refuse fails the whole table read.
  exec("INSERT INTO files VALUES ('notes/../x.md', 1, '" + h("x").str() + "')");
  auto all = all_file_states(state_);
  ASSERT_FALSE(all);
  EXPECT_EQ(sync_error_text(all.error()), "local state: dot segment");
  exec("DELETE FROM files WHERE path = 'notes/../x.md'");

  // A value of another type: SQLite's integer affinity keeps 'abc' as text.
  exec("UPDATE files SET rev = 'abc' WHERE path = 'ok.md'");
  auto typed = file_state(state_, "ok.md");
  ASSERT_FALSE(typed);
  // The index counts the columns of the reader's query, not of the table: rev is 0 here although
  // path comes first in the table.
  EXPECT_EQ(sync_error_text(typed.error()), "local state: sync.db: column 0 (rev) holds text, expected integer");
}

TEST_F(FilesTest, AllStatesAreKeyedByNormalFormInByteOrder) {
  EXPECT_TRUE(all_file_states(state_)->empty());
  // Recorded out of order on purpose. "a/b" sorts before "a/b/c" because it is a prefix of it, and
  // "B" comes first as upper-case letters have lower byte values.
  record({SetFile{"a/c", h("3"), 3}, SetFile{"a/b/c", h("2"), 2}, SetFile{"a/b", h("1"), 1}, SetFile{"B", h("0"), 9}});
  std::vector<std::string> keys;
  auto sorted = all_file_states(state_);
  ASSERT_TRUE(sorted);
  for (const auto& [path, st] : *sorted) keys.push_back(path);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a/b", "a/b/c", "a/c"}));

  // "é" stored decomposed and composed: one entry under the composed form.
  record({SetFile{"caf\x65\xCC\x81.md", h("nfd"), 1}, SetFile{"caf\xC3\xA9.md", h("nfc"), 2}});
  auto all = all_file_states(state_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count("caf\xC3\xA9.md"), 1u);
  EXPECT_EQ(all->count("caf\x65\xCC\x81.md"), 0u);
  // Four earlier paths plus one for both spellings, although the table holds six rows. Which of
  // the two states is kept is left open here.
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(FilesTest, ChunksOfAPathComeInFileOrder) {
  EXPECT_TRUE(chunks_of_path(state_, "none.md")->empty());
  std::vector<ChunkRef> list = {chunk("aaaaa"), chunk("bbbbbbb"), chunk("ccccccccc")};
  record({SetChunks{"a.md", list}});
  EXPECT_EQ(*chunks_of_path(state_, "a.md"), list);

  // seq 1 is the second chunk, list[1]. Its hash stays the right length, so only the letter case
  // can be refused.
  exec("UPDATE chunks SET hash = upper(hash) WHERE seq = 1");
  auto bad = chunks_of_path(state_, "a.md");
  ASSERT_FALSE(bad);
  std::string upper = list[1].hash.str();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sync_error_text(bad.error()), "local state: invalid hash: " + upper);
  // The lookup compares texts exactly: the upper-case row is not found.
  EXPECT_TRUE(locate_chunk(state_, list[1].hash.str())->empty());
}

TEST_F(FilesTest, LocateChunkGivesEachOccurrenceWithItsOffset) {
  record({SetChunks{"a.md", {chunk("aaaaa"), chunk("bbbbbbb"), chunk("ccccccccc")}}});
  // The fields are path, size and offset. The offset is the sum of the sizes before the chunk: 5 +
  // 7 = 12.
  EXPECT_EQ(*locate_chunk(state_, h("ccccccccc").str()), (std::vector<ChunkLocation>{{"a.md", 9, 12}}));
  EXPECT_EQ(*locate_chunk(state_, h("aaaaa").str()), (std::vector<ChunkLocation>{{"a.md", 5, 0}}));
  EXPECT_TRUE(locate_chunk(state_, h("nowhere").str())->empty());

  // Twice in one file: two places.
  record({SetChunks{"b.md", {chunk("xx"), chunk("yyy"), chunk("xx")}}});
  // The first "xx" starts at 0 and the second at 2 + 3 = 5.
  auto twice = locate_chunk(state_, h("xx").str());
  ASSERT_TRUE(twice);
  std::vector<std::int64_t> offsets;
  for (const auto& loc : *twice) {
    EXPECT_EQ(loc.path, "b.md");
    offsets.push_back(loc.offset);
  }
  // Sorted so that the test does not depend on the order in which the places come back.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 5}));

  // However often a chunk recurs, at most 8 places.
  std::vector<FileStateChange> many;
  // Ten files with the same single chunk, two more than the limit.
  for (int i = 0; i < 10; ++i) many.push_back(SetChunks{"z/" + std::to_string(i), {chunk("zero")}});
  record(std::move(many));
  EXPECT_EQ(locate_chunk(state_, h("zero").str())->size(), 8u);

  // Paths come back as stored, unchecked.
  exec("INSERT INTO chunks VALUES ('../out', 0, '" + h("odd").str() + "', 3)");
  EXPECT_EQ(*locate_chunk(state_, h("odd").str()), (std::vector<ChunkLocation>{{"../out", 3, 0}}));
}
