/*
 * Checks the index database: its settings and tables, the journal of changes with the files table
 * kept beside it, the chunk lists, and the JSON form of a change's origin. Changes go in as
 * batches that receive revisions, and come back as journal pages or as single file rows. Most
 * tests work through one open connection and then look at the same file with SQLite's shell, which
 * sees committed data only. Damage is planted through that shell too, as a trigger or a bad column
 * value.
 */
#include "vaultstore/journal.hpp"

#include "store_fixture.hpp"

#include <gtest/gtest.h>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class IndexTest : public ::testing::Test {
 protected:
  // A failed assertion here makes the test framework skip the test body, so the tests can use the
  // connection without checking it.
  void SetUp() override {
    path_ = tmp_.path() / "index.db";
    auto db = open_index_db(path_);
    ASSERT_TRUE(db) << error_text(db.error());
    index_.db = std::move(*db);
  }

  // Hash and size are made from the same run of 'x' characters and so agree. The odd 123
  // milliseconds would expose a time cut to whole seconds.
  NewChange put(std::string path, std::uint64_t size = 3) {
    return NewChange{ChangeOrigin::local(), ChangeOp::Put, std::move(path), std::nullopt,
                     contracts::hash_hex(std::string(size, 'x')), size, from_millis(1'700'000'000'123), std::nullopt};
  }

  std::string sql(const std::string& statement) { return sqlite3_cli(path_, statement); }

  // Declared before the connection, so it is destroyed after it and the folder outlives the open
  // database.
  tarnelo::testing::TempDir tmp_;
  fs::path path_;
  IndexDb index_;
};

TEST_F(IndexTest, SettingsAndSchemaAreAsSpecified) {
  // Asked through SQLite's own shell, from outside the program.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql("SELECT value FROM store_meta WHERE key = 'schema_version'"), "1");
  {
    // These two settings belong to a connection and are not stored in the file, so the shell would
    // report its own values. The mutex is taken because the connection is used directly here.
    std::lock_guard lock(index_.mutex);
    EXPECT_EQ(index_.db.query_int("PRAGMA synchronous").value(), std::optional<std::int64_t>(2));  // FULL
    EXPECT_EQ(index_.db.query_int("PRAGMA foreign_keys").value(), std::optional<std::int64_t>(1));
  }
  // Columns: name, type, not null, primary key position.
  auto columns = [&](const std::string& table) {
    // The column name notnull is quoted because it is also an SQLite keyword. In the results, "seq
    // INTEGER 1 2" reads as not null and second in the primary key; a 0 at the end means outside
    // the key.
    return sql("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('" + table +
               "') ORDER BY cid");
  };
  // The key column shows 0 for not null because SQLite does not imply that constraint for a TEXT
  // primary key.
  EXPECT_EQ(columns("store_meta"), "key TEXT 0 1\nvalue TEXT 1 0");
  EXPECT_EQ(columns("files"),
            "path TEXT 0 1\nsize INTEGER 1 0\nmod_time INTEGER 1 0\nhash TEXT 1 0\nrev INTEGER 1 0");
  EXPECT_EQ(columns("journal"),
            "rev INTEGER 0 1\nop TEXT 1 0\npath TEXT 1 0\nfrom_path TEXT 0 0\nhash TEXT 0 0\n"
            "size INTEGER 1 0\nat INTEGER 1 0\norigin TEXT 1 0");
  EXPECT_EQ(columns("chunks"),
            "file_hash TEXT 1 1\nseq INTEGER 1 2\nhash TEXT 1 0\nsize INTEGER 1 0\noffset INTEGER 1 0");
  // Indexes that SQLite makes by itself for primary keys have no SQL text, so the condition leaves
  // them out.
  EXPECT_EQ(sql("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                "ORDER BY name"),
            "chunks_hash chunks\nfiles_hash files\njournal_path journal");
  EXPECT_EQ(sql("SELECT group_concat(name, ' ') FROM pragma_index_info('journal_path')"), "path");
  EXPECT_EQ(sql("SELECT group_concat(name, ' ') FROM pragma_index_info('chunks_hash')"), "hash");
  EXPECT_EQ(sql("SELECT group_concat(name, ' ') FROM pragma_index_info('files_hash')"), "hash");
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_foreign_key_list('files')"), "0");

  // Opening again changes nothing.
  index_.db.close();
  ASSERT_TRUE(open_index_db(path_));
  EXPECT_EQ(sql("SELECT count(*) FROM store_meta"), "1");
}

TEST_F(IndexTest, BatchesGetDenseRevisionsAndKeepFilesInStep) {
  auto first = record_changes(index_, {put("a.md"), put("b.md", 5), put("c.md")});
  ASSERT_TRUE(first) << error_text(first.error());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].rev, 1u);
  EXPECT_EQ((*first)[2].rev, 3u);
  // One time is shared by the whole batch, cut to milliseconds.
  EXPECT_EQ((*first)[0].at, (*first)[2].at);
  EXPECT_EQ((*first)[0].at, base::truncate_millis((*first)[0].at));

  // The new path comes first and the old one second. The earlier modification time shows that the
  // files row takes its time from the change.
  NewChange rename{ChangeOrigin::device(contracts::Ulid::generate()), ChangeOp::Rename, "d/b2.md", "b.md",
                   contracts::hash_hex(std::string(5, 'x')), 5, from_millis(1'600'000'000'000), std::nullopt};
  // Deleting an untracked path is still journalled: it uses up revision 5 and leaves the files
  // table as it was.
  NewChange del{ChangeOrigin::replica(), ChangeOp::Delete, "never-there.md", std::nullopt, std::nullopt, 0,
                from_millis(0), std::nullopt};
  NewChange bare = put("e.md");
  bare.hash.reset();
  auto second = record_changes(index_, {rename, del, bare});
  ASSERT_TRUE(second) << error_text(second.error());
  EXPECT_EQ((*second)[0].rev, 4u);

  // The last number is the revision that last touched the row: b.md has become d/b2.md at 4, and
  // e.md has 6 because the delete took 5.
  EXPECT_EQ(sql("SELECT path || ' ' || size || ' ' || mod_time || ' ' || rev FROM files ORDER BY path"),
            "a.md 3 1700000000123 1\nc.md 3 1700000000123 3\nd/b2.md 5 1600000000000 4\ne.md 3 1700000000123 6");
  // A missing hash is NULL in the journal, but files.hash is declared not null, so the same change
  // leaves an empty string there.
  EXPECT_EQ(sql("SELECT quote(hash) FROM journal WHERE rev = 6"), "NULL");
  EXPECT_EQ(sql("SELECT quote(hash) FROM files WHERE path = 'e.md'"), "''");

  // Read back: ops, paths and origins round-trip; the empty files hash too.
  auto page = read_journal_page(index_, 0, 100);
  ASSERT_TRUE(page) << error_text(page.error());
  EXPECT_EQ(page->latest_rev, 6u);
  EXPECT_EQ(summary(page->changes),
            (std::vector<std::string>{"put a.md", "put b.md", "put c.md", "rename d/b2.md<-b.md",
                                      "delete never-there.md", "put e.md"}));
  EXPECT_EQ(page->changes[3].origin, rename.origin);
  EXPECT_EQ(page->changes[4].origin, ChangeOrigin::replica());
  auto row = lookup_file_row(index_, "e.md");
  // Two checks: the lookup worked, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->hash.empty());

  // The given revision is excluded. Reading after 6 finds nothing yet still reports the latest
  // revision, and reading after 2 starts at 3.
  auto limited = read_journal_page(index_, 6, 10);
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->changes.empty());
  EXPECT_EQ(limited->latest_rev, 6u);
  EXPECT_TRUE(read_journal_page(index_, 0, 0)->changes.empty());
  EXPECT_EQ(read_journal_page(index_, 2, 2)->changes.front().rev, 3u);
  // An empty batch succeeds without using a revision, so the latest stays 6.
  EXPECT_TRUE(record_changes(index_, {})->empty());
  EXPECT_EQ(*latest_journal_rev(index_), 6u);
}

TEST_F(IndexTest, ABatchFailingAtItsThirdInsertLeavesNothing) {
  ASSERT_TRUE(record_changes(index_, {put("first.md")}));
  // The third entry of the next batch (rev 1 + 3) is refused by the database.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN NEW.rev = 4 BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The four would be revisions 2 to 5. The first two are accepted before the refusal at 4, so the
  // counts below show that they were rolled back.
  auto failed = record_changes(index_, {put("a.md"), put("b.md"), put("c.md"), put("d.md")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "io: index.db: refused");
  EXPECT_EQ(sql("SELECT count(*) FROM journal"), "1");
  EXPECT_EQ(sql("SELECT group_concat(path) FROM files"), "first.md");

  sql("DROP TRIGGER refuse");
  auto next = record_changes(index_, {put("x.md")});
  ASSERT_TRUE(next);
  // The failed batch left no gap: revision 2 is handed out again.
  EXPECT_EQ(next->front().rev, 2u);
}

TEST(Origin, JsonTexts) {
  const auto id = *contracts::Ulid::parse("01HZY3V4M7Q8R9S0T1V2W3X4Y5");
  struct Case {
    ChangeOrigin origin;
    std::string text;
  } cases[] = {
      {ChangeOrigin::local(), "\"local\""},
      {ChangeOrigin::replica(), "\"replica\""},
      {ChangeOrigin::access(), "\"access\""},
      {ChangeOrigin::device(id), "{\"device\":\"01HZY3V4M7Q8R9S0T1V2W3X4Y5\"}"},
      {ChangeOrigin::peer(id), "{\"peer\":\"01HZY3V4M7Q8R9S0T1V2W3X4Y5\"}"},
      {ChangeOrigin::job_id("nightly \"digest\""), "{\"job\":\"nightly \\\"digest\\\"\"}"},
  };
  for (const auto& c : cases) {
    auto text = encode_origin(c.origin);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = decode_origin(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.origin);
  }
  EXPECT_EQ(encode_origin(ChangeOrigin::local())->size(), 7u);
  // The ULID has 26 characters and the braces, quotes, colon and key add 13, so the text holds no
  // extra spaces.
  EXPECT_EQ(encode_origin(ChangeOrigin::device(id))->size(), 39u);
  // A job id that is not UTF-8 cannot be written as JSON.
  auto bad = encode_origin(ChangeOrigin::job_id("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(error_text(bad.error()).starts_with("io: origin: ")) << error_text(bad.error());

  // Refused are a kind that lacks its id, an id that is no ULID, a plain kind given a value, an
  // unknown kind, an object with no key or with two, and text of another shape.
  for (const char* text : {"\"device\"", "{\"device\":\"nope\"}", "{\"local\":\"x\"}", "\"moved\"", "{}",
                           "{\"job\":\"a\",\"peer\":\"b\"}", "[]", "not json"})
    EXPECT_FALSE(decode_origin(text)) << text;
  EXPECT_EQ(origin_kind("moved").error(),
            "unknown variant `moved`, expected one of `device`, `peer`, `job`, `replica`, `local`, `access`");
}

TEST_F(IndexTest, JournalRowsThatDoNotDecodeFailTheWholeRead) {
  ASSERT_TRUE(record_changes(index_, {put("a.md")}));
  sql("PRAGMA wal_checkpoint(TRUNCATE)");  // so a copy of the main file holds the row
  struct Case {
    const char* update;
    const char* error;
  } cases[] = {
      {"UPDATE journal SET op = 'move'", "io: op in journal: move"},
      {"UPDATE journal SET origin = '{\"device\":\"zz\"}'", "io: origin in journal: "},
      {"UPDATE journal SET path = 'a/../b'", "io: path in journal a/../b: dot segment"},
      {"UPDATE journal SET hash = 'ABC'", "io: hash in journal: invalid hash: ABC"},
  };
  // Each case damages a fresh copy, so one bad value cannot hide the next.
  for (const auto& c : cases) {
    tarnelo::testing::TempDir dir;
    fs::copy_file(path_, dir.path() / "copy.db");
    sqlite3_cli(dir.path() / "copy.db", c.update);
    IndexDb copy;
    copy.db = std::move(*open_index_db(dir.path() / "copy.db"));
    auto page = read_journal_page(copy, 0, 10);
    ASSERT_FALSE(page) << c.update;
    // Compared by prefix because the origin case goes on with the decoder's own words.
    EXPECT_TRUE(error_text(page.error()).starts_with(c.error)) << error_text(page.error());
  }
}

TEST_F(IndexTest, ChunkListsAreStoredOncePerContent) {
  const auto file = contracts::hash_hex(std::string_view("content"));
  std::vector<contracts::ChunkRef> chunks{{contracts::hash_hex(std::string_view("a")), 10},
                                          {contracts::hash_hex(std::string_view("b")), 7}};
  ASSERT_TRUE(record_chunk_list(index_, file, chunks));
  // A second list for the same content is accepted but changes nothing; the first one stays.
  ASSERT_TRUE(record_chunk_list(index_, file, {{contracts::hash_hex(std::string_view("c")), 1}}));
  // Offsets are running sums of the sizes: the second chunk starts at 10, where the first ends.
  EXPECT_EQ(sql("SELECT seq || ' ' || size || ' ' || offset FROM chunks ORDER BY seq"), "0 10 0\n1 7 10");
  // Empty content has no chunks, so this succeeds and adds no row.
  ASSERT_TRUE(record_chunk_list(index_, contracts::empty_content_hash(), {}));
  EXPECT_EQ(sql("SELECT count(*) FROM chunks"), "2");
}

}  // namespace
}  // namespace tarnelo::vaultstore
