#include "search/journal.hpp"

#include "search/section.hpp"
#include "search_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

namespace tarnelo::search {
namespace {

using namespace testing;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(NoteChangedPath, LastMentionWinsAndOnlyPagesCount) {
  ChangeList list;
  note_changed_path(list, "a.md", true);
  note_changed_path(list, "x.txt", true);
  note_changed_path(list, ".h/b.md", true);
  note_changed_path(list, "b.md", true);
  note_changed_path(list, "a.md", false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "b.md");
  EXPECT_EQ(list[1].path, "a.md");
  EXPECT_FALSE(list[1].index);
}

// 1,200 new entries: batches of 500, 500 and 200, each committed before the
// next journal read (which starts from the revision just stored).
TEST(CatchUp, BatchesOf500EachCommitted) {
  CopyFixture copy;
  for (int i = 0; i < 1200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, i % 6 == 5 ? "f/n%04d.txt" : "f/n%04d.md", i);
    write_file(copy.root() / name, "word" + std::to_string(i) + "\n");
  }
  copy.open();
  LogCapture logs;
  SpyOps spy(copy.registry);
  std::vector<std::uint64_t> stored_at_read;
  spy.on_journal_read = [&](std::uint64_t) { stored_at_read.push_back(*read_indexed_rev(*copy.index, copy.vault.str())); };
  auto r = search_catch_up(copy.vault, spy, *copy.index);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(*r, 1200u);
  const auto reads = spy.journal_reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].since, 0u);
  EXPECT_EQ(reads[1].since, 500u);
  EXPECT_EQ(reads[2].since, 1000u);
  for (const auto& read : reads) EXPECT_EQ(read.limit, 500u);
  EXPECT_EQ(reads[0].answered, 500u);
  EXPECT_EQ(reads[1].answered, 500u);
  EXPECT_EQ(reads[2].answered, 200u);
  EXPECT_EQ(stored_at_read, (std::vector<std::uint64_t>{0, 500, 1000}));
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "1000");
  EXPECT_EQ(copy.sql("SELECT rev FROM search_state"), "1200");
  // Non-pages are never read.
  for (const auto& path : spy.file_reads()) EXPECT_TRUE(path.ends_with(".md")) << path;
  EXPECT_EQ(spy.file_reads().size(), 1000u);
  // One line per batch, with its own revision and entry count.
  const auto caught = logs.lines("search index caught up");
  ASSERT_EQ(caught.size(), 3u);
  const std::pair<std::uint64_t, std::uint64_t> want[] = {{500, 500}, {1000, 500}, {1200, 200}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(caught[i]["rev"], want[i].first);
    EXPECT_EQ(caught[i]["n"], want[i].second);
    EXPECT_EQ(caught[i]["vault"], copy.vault.str());
    EXPECT_EQ(caught[i]["level"], "DEBUG");
    EXPECT_EQ(caught[i]["target"], "search::journal");
  }

  // Nothing new: one read, nothing written, nothing logged.
  spy.clear();
  EXPECT_EQ(*search_catch_up(copy.vault, spy, *copy.index), 1200u);
  EXPECT_EQ(spy.journal_reads().size(), 1u);
  EXPECT_EQ(logs.lines("search index caught up").size(), 3u);
}

TEST(CatchUp, AFullLastBatchIsFollowedByOneEmptyRead) {
  CopyFixture copy;
  for (int i = 0; i < 500; ++i) write_file(copy.root() / ("p" + std::to_string(i) + ".md"), "x\n");
  copy.open();
  SpyOps spy(copy.registry);
  EXPECT_EQ(*search_catch_up(copy.vault, spy, *copy.index), 500u);
  const auto reads = spy.journal_reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].since, 500u);
  EXPECT_EQ(reads[1].answered, 0u);
}

TEST(CatchUp, RenamesDeletesAndNonPages) {
  CopyFixture copy;
  copy.open();
  copy.put("a.md", "alpha words\n");
  copy.put("c.md", "gamma\n");
  copy.catch_up();
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "a.md\nc.md");

  // a.md → b.md: a's rows go, b is indexed.
  copy.rename("a.md", "b.md");
  copy.catch_up();
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "b.md\nc.md");
  EXPECT_EQ(copy.sql("SELECT path FROM search_sections ORDER BY path"), "b.md\nc.md");
  EXPECT_EQ(copy.search("alpha").at(0).path, "b.md");

  // Renamed to a non-page, or into a hidden folder: only removed.
  copy.rename("b.md", "b.txt");
  copy.rename("c.md", ".obsidian/c.md");
  copy.catch_up();
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "0");
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_sections"), "0");
  EXPECT_TRUE(copy.search("alpha").empty());

  // A batch of non-pages only still moves the revision on.
  const std::string before = copy.sql("SELECT rev FROM search_state");
  copy.put("x.txt", "alpha\n");
  copy.put(".tarnelo/agent/chat.md", "alpha\n");
  copy.catch_up();
  EXPECT_EQ(std::stoull(copy.sql("SELECT rev FROM search_state")), std::stoull(before) + 2);
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "0");
}

TEST(CatchUp, OneReadPerPathPerBatchAndMissingFilesRemoveRows) {
  CopyFixture copy;
  copy.open();
  copy.put("gone.md", "old words\n");
  copy.catch_up();
  SpyOps spy(copy.registry);

  copy.put("w.md", "first\n");
  copy.put("w.md", "second\n");
  copy.put("d.md", "doomed\n");
  copy.remove("d.md");
  copy.remove("gone.md");
  copy.put("gone.md", "back again\n");
  // The store answers that gone.md is no more by the time it is read.
  spy.fail_read = [](std::string_view p) -> std::optional<contracts::StoreError> {
    if (p == "gone.md") return contracts::StoreError::not_found();
    return std::nullopt;
  };
  ASSERT_TRUE(search_catch_up(copy.vault, spy, *copy.index));
  EXPECT_EQ(spy.file_reads(), (std::vector<std::string>{"w.md", "gone.md"}));
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "w.md");
  EXPECT_EQ(copy.sql("SELECT body FROM search_sections"), "second");
}

// A store closed while the catch-up reads its pages answers "not found" for
// every page: the batch fails and writes nothing, where taking the answers
// for removals dropped the pages' rows and stored the revision past them.
TEST(CatchUp, AStoreClosedDuringTheBatchIsNoRemoval) {
  CopyFixture copy;
  copy.open();
  copy.put("kept.md", "kept words\n");
  const std::uint64_t first = copy.catch_up();
  copy.put("kept.md", "kept words, edited\n");
  copy.put("new.md", "fresh words\n");
  SpyOps spy(copy.registry);
  spy.fail_read = [&](std::string_view) -> std::optional<contracts::StoreError> {
    (void)copy.registry->close_store(copy.vault);
    return std::nullopt;
  };
  auto r = search_catch_up(copy.vault, spy, *copy.index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Store);
  EXPECT_EQ(copy.sql("SELECT rev FROM search_state"), std::to_string(first));
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages"), "kept.md");

  // The copy opened again: the next catch-up takes both pages in.
  copy.open();
  EXPECT_EQ(copy.catch_up(), first + 2);
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "kept.md\nnew.md");
  EXPECT_EQ(copy.search("edited").size(), 1u);
}

// The open store's "not found" still means the page is gone, also in an
// index whose opening stopped before it stored a journal id.
TEST(CatchUp, AnOpenStoreWithoutAJournalIdStillRemovesMissingPages) {
  CopyFixture copy;
  copy.open();
  copy.put("gone.md", "old words\n");
  copy.catch_up();
  copy.remove("gone.md");
  sqlite3_cli(copy.root() / ".tarnelo" / "index.db", "DELETE FROM store_meta WHERE key = 'journal_id'");
  ASSERT_FALSE(copy.registry->read_journal_id(copy.vault));
  SpyOps spy(copy.registry);
  spy.fail_read = [](std::string_view) -> std::optional<contracts::StoreError> {
    return contracts::StoreError::not_found();
  };
  copy.put("gone.md", "back\n");
  ASSERT_TRUE(search_catch_up(copy.vault, spy, *copy.index));
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "0");
}

TEST(CatchUp, FailuresWriteNothingAndTheNextAttemptRetries) {
  CopyFixture copy;
  copy.open();
  copy.put("ok.md", "fine\n");
  copy.catch_up();
  const std::string rev = copy.sql("SELECT rev FROM search_state");

  // A store failure while reading a page: nothing of the batch lands.
  copy.put("a.md", "aaa\n");
  copy.put("b.md", "bbb\n");
  SpyOps spy(copy.registry);
  spy.fail_read = [](std::string_view p) -> std::optional<contracts::StoreError> {
    if (p == "b.md") return contracts::StoreError::io("disk on fire", EIO);
    return std::nullopt;
  };
  auto r = search_catch_up(copy.vault, spy, *copy.index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Store);
  EXPECT_EQ(error_text(r.error()), "store: io: disk on fire");
  EXPECT_EQ(copy.sql("SELECT rev FROM search_state"), rev);
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "1");

  // A database failure in the middle of the batch (as a full disk would):
  // rolled back whole, revision unchanged.
  copy.sql(
      "CREATE TRIGGER boom BEFORE INSERT ON search_pages WHEN NEW.path = 'b.md' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  r = search_catch_up(copy.vault, *copy.registry, *copy.index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Index);
  EXPECT_EQ(error_text(r.error()), "index: database or disk is full");
  EXPECT_EQ(copy.sql("SELECT rev FROM search_state"), rev);
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages"), "ok.md");
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_sections"), "1");
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'aaa'"), "0");
  EXPECT_EQ(copy.index->with_connection([](auto& db) { return sqlite3_get_autocommit(db.raw()); }), 1);

  copy.sql("DROP TRIGGER boom");
  EXPECT_EQ(copy.catch_up(), std::stoull(rev) + 2);
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "a.md\nb.md\nok.md");
}

TEST(CatchUp, StoredRevisionBelowZeroAndAFreshDatabaseStartFromTheBeginning) {
  CopyFixture copy;
  write_file(copy.root() / "one.md", "one\n");
  copy.open();
  copy.catch_up();
  copy.sql("UPDATE search_state SET rev = -5");
  EXPECT_EQ(*read_indexed_rev(*copy.index, copy.vault.str()), 0u);
  EXPECT_EQ(*read_indexed_rev(*copy.index, "01ARZ3NDEKTSV4RRFFQ69G5FAV"), 0u);

  // The copy is removed and opened again: an empty index catches up fully.
  copy.index.reset();
  std::filesystem::remove(copy.index_db());
  auto reopened = open_search_index(copy.state_dir());
  ASSERT_TRUE(reopened);
  copy.index = *reopened;
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_state"), "0");
  EXPECT_EQ(copy.catch_up(), 1u);
  EXPECT_EQ(copy.search("one").size(), 1u);
}

// A stored revision past the journal's head (a damaged or hand-written
// index file) names nothing in the journal: the vault is indexed again, so
// the pages written after it are found, and the next catch-up reads nothing.
TEST(CatchUp, AStoredRevisionPastTheJournalsHeadIndexesTheVaultAgain) {
  CopyFixture copy;
  write_file(copy.root() / "one.md", "one\n");
  copy.open();
  ASSERT_EQ(copy.catch_up(), 1u);
  copy.sql("UPDATE search_state SET rev = 999999");
  copy.put("two.md", "two\n");
  EXPECT_EQ(copy.catch_up(), 2u);
  EXPECT_EQ(copy.search("two").size(), 1u);
  EXPECT_EQ(copy.search("one").size(), 1u);
  SpyOps spy(copy.registry);
  auto again = search_catch_up(copy.vault, spy, *copy.index);
  ASSERT_TRUE(again) << error_text(again.error());
  EXPECT_EQ(*again, 2u);
  EXPECT_TRUE(spy.file_reads().empty());
}

// A random run of writes, deletes and renames, caught up now and then: the
// full-text index stays consistent with its content table and the rows
// match the store's pages exactly.
TEST(CatchUp, RandomEditsKeepTheFullTextIndexIntact) {
  CopyFixture copy("/dev/shm");
  copy.open();
  std::mt19937 rng(20240501);
  const std::vector<std::string> names = {"a.md", "b.md", "c.MD", "d/e.md", "d/f.md", "g.txt", ".obsidian/i.md", "Sources/s.md"};
  const std::vector<std::string> vocab = {"budget", "plan", "road", "map", "caf\xC3\xA9", "zeta", "# Head", "## Sub", "", "---"};
  std::map<std::string, std::string> present;
  auto text = [&] {
    std::string t;
    const int lines = static_cast<int>(rng() % 12);
    for (int i = 0; i < lines; ++i) t += vocab[rng() % vocab.size()] + " " + vocab[rng() % vocab.size()] + "\n";
    return t;
  };
  for (int step = 0; step < 300; ++step) {
    const std::string& name = names[rng() % names.size()];
    const int op = static_cast<int>(rng() % 4);
    if (op <= 1 || !present.count(name)) {
      const std::string t = text();
      copy.put(name, t);
      present[name] = t;
    } else if (op == 2) {
      copy.remove(name);
      present.erase(name);
    } else {
      const std::string& to = names[rng() % names.size()];
      if (to != name && !present.count(to)) {
        copy.rename(name, to);
        present[to] = present[name];
        present.erase(name);
      }
    }
    if (rng() % 7 == 0) copy.catch_up();
  }
  copy.catch_up();

  const std::string check = "INSERT INTO search_fts(search_fts, rank) VALUES('integrity-check', 1)";
  copy.sql(check);  // our connection: any failure is reported by sql()
  EXPECT_EQ(sqlite3_cli(copy.index_db(), check), "");

  std::string want_pages;
  std::size_t want_sections = 0;
  for (const auto& [path, body] : present) {
    if (!is_indexable_path(path)) continue;
    want_pages += (want_pages.empty() ? "" : "\n") + path;
    want_sections += page_rows(path, body).parts.size();
  }
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), want_pages);
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_sections"), std::to_string(want_sections));
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_sections WHERE vault <> '" + copy.vault.str() + "'"), "0");
}

class CatchUpTask : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(copy.root() / "early.md", "early bird\n");
    copy.open();
  }
  std::uint64_t indexed() { return *read_indexed_rev(*copy.index, copy.vault.str()); }
  CopyFixture copy;
};

TEST_F(CatchUpTask, FollowsTheStoreAndEndsOnStop) {
  // Through the runtime's entry point, as a copy's thread runs it.
  std::jthread task([&](std::stop_token st) { run_catch_up(st, copy.vault, copy.registry, copy.index); });
  ASSERT_TRUE(wait_until([&] { return indexed() == 1; }));
  copy.put("later.md", "late riser\n");
  ASSERT_TRUE(wait_until([&] { return copy.search("riser").size() == 1; }));
  task.request_stop();
  task.join();
  // Stopped: later changes are no longer followed.
  copy.put("after.md", "after\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(copy.search("after").empty());
}

// A receiver that fell behind lost changes, but not the journal: it wakes a
// full catch-up, here the one that finally indexes a page whose first read
// failed.
TEST_F(CatchUpTask, AReceiverThatFellBehindStillCatchesUp) {
  auto channel = vs::ChangeBroadcast::channel(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(channel.first.send(vs::Change{}));  // three of them lost
  auto spy = std::make_shared<SpyOps>(copy.registry);
  spy->on_subscribe = [&channel](const VaultId&) { return std::move(channel.second); };
  std::atomic<int> reads{0};
  spy->fail_read = [&](std::string_view) -> std::optional<contracts::StoreError> {
    if (reads++ == 0) return contracts::StoreError::io("busy", EIO);
    return std::nullopt;
  };
  std::jthread task([&](std::stop_token st) { run_search_catch_up(st, copy.vault, spy, copy.index, nullptr); });
  ASSERT_TRUE(wait_until([&] { return indexed() == 1; }));
  EXPECT_EQ(copy.search("bird").size(), 1u);
  // The lag report and the two values still held wake one catch-up only.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(spy->journal_reads().size(), 2u);
  task.request_stop();
}

TEST_F(CatchUpTask, EndsOnTheShutdownNoticeAndWhenTheStoreCloses) {
  auto shutdown = std::make_shared<platform::runtime::Notify>();
  std::atomic<bool> ended{false};
  std::jthread first([&](std::stop_token st) {
    run_search_catch_up(st, copy.vault, copy.registry, copy.index, shutdown);
    ended = true;
  });
  ASSERT_TRUE(wait_until([&] { return indexed() == 1; }));
  shutdown->notify_waiters_and_store();
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));

  ended = false;
  std::jthread second([&](std::stop_token st) {
    run_search_catch_up(st, copy.vault, copy.registry, copy.index, nullptr);
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  ASSERT_TRUE(copy.registry->close_store(copy.vault));
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));

  // A vault without an open store (a copy closing at every run's end, or
  // opened without its folder): one catch-up that finds no store, noted at
  // debug level, then the end. It was logged as a failure at warn, at the
  // end of nearly every headless run.
  LogCapture logs;
  const VaultId closed{contracts::Ulid::generate()};
  ended = false;
  std::jthread third([&](std::stop_token st) {
    run_search_catch_up(st, closed, copy.registry, copy.index, nullptr);
    ended = true;
  });
  ASSERT_TRUE(wait_until([&] { return ended.load(); }));
  EXPECT_TRUE(logs.lines("search catch-up failed").empty());
  const auto skipped = logs.lines("search catch-up skipped: the copy's store is closed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["target"], "search::journal");
  EXPECT_EQ(skipped[0]["vault"], closed.str());
}

}  // namespace
}  // namespace tarnelo::search

namespace tarnelo::search {
namespace {

using namespace testing;

// The store rebuilt its journal (index.db lost): revisions start at 1 again
// under a new journal id. The catch-up indexes the vault again instead of
// going on from the revision it stored for the old journal, under which the
// new writes were never read: the old text was still found and the new not.
TEST(CatchUp, ANewJournalIdIndexesTheVaultAgain) {
  CopyFixture copy;
  copy.open();
  copy.put("a.md", "oldterm\n");
  for (int i = 0; i < 6; ++i) copy.put("b.md", "filler " + std::to_string(i) + "\n");
  copy.put("gone.md", "vanishing\n");
  EXPECT_EQ(copy.catch_up(), 8u);
  const std::string first_journal = *copy.registry->read_journal_id(copy.vault);
  EXPECT_EQ(copy.sql("SELECT journal FROM search_state"), first_journal);
  ASSERT_EQ(copy.search("oldterm").size(), 1u);

  ASSERT_TRUE(copy.registry->close_store(copy.vault));
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(copy.root() / ".tarnelo" / name);
  fs::remove(copy.root() / "gone.md");
  write_file(copy.root() / "a.md", "brandnewterm\n");
  auto reopened = vs::open_and_register(*copy.registry, copy.vault, copy.root());
  ASSERT_TRUE(reopened) << contracts::store_error_text(reopened.error());
  const std::string second_journal = *copy.registry->read_journal_id(copy.vault);
  ASSERT_NE(second_journal, first_journal);
  copy.put("c.md", "thirdterm\n");  // rev 3 of the new journal, below the stored 8

  EXPECT_EQ(copy.catch_up(), 3u);
  EXPECT_EQ(copy.sql("SELECT journal FROM search_state"), second_journal);
  ASSERT_EQ(copy.search("brandnewterm").size(), 1u);
  EXPECT_EQ(copy.search("thirdterm").size(), 1u);
  EXPECT_TRUE(copy.search("oldterm").empty());
  EXPECT_TRUE(copy.search("vanishing").empty());
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "3");

  // The same journal again: no second rebuild, only what is new.
  copy.put("d.md", "fourth\n");
  EXPECT_EQ(copy.catch_up(), 4u);
  EXPECT_EQ(copy.sql("SELECT count(*) FROM search_pages"), "4");
}

// An index made before the journal's id was kept: the column is added, and
// a stored position without an id is read again from the start once.
TEST(CatchUp, AnIndexWithoutJournalIdsIsReadAgainOnce) {
  CopyFixture copy;
  copy.open();
  copy.put("a.md", "kept\n");
  EXPECT_EQ(copy.catch_up(), 1u);
  copy.sql("UPDATE search_state SET journal = NULL, rev = 40");
  copy.sql("INSERT INTO search_pages (vault, path, title, kind) VALUES ('" + copy.vault.str() + "', 'stale.md', 's', 'note')");
  EXPECT_EQ(copy.catch_up(), 1u);
  EXPECT_EQ(copy.sql("SELECT path FROM search_pages ORDER BY path"), "a.md");
  EXPECT_EQ(copy.sql("SELECT journal FROM search_state"), *copy.registry->read_journal_id(copy.vault));

  // A schema of old: search_state without the column, beside the page and
  // section rows (a file with a revision and none of them is a damaged one).
  tarnelo::testing::TempDir dir;
  {
    auto db = platform::sqlite::Database::open(dir.path() / "index.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE search_state (vault TEXT PRIMARY KEY, rev INTEGER NOT NULL);"
                         "INSERT INTO search_state VALUES ('x', 7);"
                         "CREATE TABLE search_pages (vault TEXT NOT NULL, path TEXT NOT NULL, title TEXT NOT NULL, "
                         "kind TEXT NOT NULL, fm_type TEXT, fm_area TEXT, fm_tags TEXT NOT NULL DEFAULT '[]', "
                         "fm_updated TEXT, PRIMARY KEY (vault, path));"
                         "CREATE TABLE search_sections (id INTEGER PRIMARY KEY, vault TEXT NOT NULL, path TEXT NOT NULL, "
                         "title TEXT NOT NULL, heading TEXT, level INTEGER NOT NULL, part INTEGER NOT NULL, "
                         "start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, words INTEGER NOT NULL, "
                         "body TEXT NOT NULL);"));
  }
  auto old = open_search_index(dir.path());
  ASSERT_TRUE(old) << error_text(old.error());
  auto at = read_indexed_position(**old, "x");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->rev, 7u);
  EXPECT_FALSE(at->journal);
}

}  // namespace
}  // namespace tarnelo::search
