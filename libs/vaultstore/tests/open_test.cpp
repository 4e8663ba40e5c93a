// Opening a copy: the index kept or rebuilt, and the clean-ups by age.
#include "store_fixture.hpp"
#include "vaultstore/count.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using OpenTest = StoreTest;

// Sets a file's modification time to `seconds_ago` before `now`.
void age(const fs::path& path, Timestamp now, std::int64_t seconds_ago) {
  const auto t = now - std::chrono::seconds(seconds_ago);
  const auto ns = t.time_since_epoch().count();
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(OpenTest, FirstOpeningCreatesTheIndexLaterOnesKeepIt) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "b/c.md", "c");
  auto first = open_store(vault_, root_);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_TRUE(first->rebuilt);
  first->db.close();
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'vault_id'"), vault_.str());
  const std::string journal_id = sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'journal_id'");
  EXPECT_TRUE(contracts::Ulid::parse(journal_id));
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(rev || ' ' || op || ' ' || path, ', ') FROM journal"),
            "1 put a.md, 2 put b/c.md");

  // A chunk list nobody refers to is dropped by the next opening.
  sqlite3_cli(db_path(), "INSERT INTO chunks VALUES ('" + std::string(64, 'a') + "', 0, 'x', 1, 0)");
  write_file(root_ / "unseen.md", "not scanned at opening");
  auto second = open_store(vault_, root_);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->rebuilt);
  second->db.close();
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'journal_id'"), journal_id);
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM journal"), "2");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash = '" + std::string(64, 'a') + "'"),
            "0");
}

// An index written before files were indexed by hash gets that index at its
// next opening, and the chunk-list prune then looks hashes up through it
// instead of listing the whole files table for every opening.
TEST_F(OpenTest, AnOlderIndexGetsTheHashIndexAndThePruneUsesIt) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "b.md", "b");
  auto first = open_store(vault_, root_);
  ASSERT_TRUE(first) << error_text(first);
  first->db.close();
  sqlite3_cli(db_path(), "DROP INDEX files_hash");
  const std::string orphan(64, 'a');
  sqlite3_cli(db_path(), "INSERT INTO chunks VALUES ('" + orphan + "', 0, 'x', 1, 0)");
  const std::string kept_chunks = sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash <> '" + orphan + "'");
  ASSERT_NE(kept_chunks, "0");

  auto again = open_store(vault_, root_);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_FALSE(again->rebuilt);
  again->db.close();
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'files_hash'"),
            "1");
  const std::string plan =
      sqlite3_cli(db_path(), "EXPLAIN QUERY PLAN DELETE FROM chunks WHERE file_hash NOT IN (SELECT hash FROM files)");
  EXPECT_NE(plan.find("files_hash"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN files"), std::string::npos) << plan;
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash = '" + orphan + "'"), "0");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks"), kept_chunks);
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(path, ' ') FROM files"), "a.md b.md");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'schema_version'"), "1");
}

TEST_F(OpenTest, AnIndexWithoutOrWithAnotherVaultIdIsRebuilt) {
  write_file(root_ / "a.md", "a");
  open();
  ASSERT_TRUE(write("b.md", "b"));
  ASSERT_TRUE(registry_->close_store(vault_));
  const std::string old_journal = sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'journal_id'");

  struct Case {
    const char* what;
    std::string sql;
    const char* message;
  } cases[] = {
      {"deleted", "DELETE FROM store_meta WHERE key = 'vault_id'", "index.db has no vault id; rebuilding"},
      {"not a ULID", "UPDATE store_meta SET value = 'nope' WHERE key = 'vault_id'",
       "index.db has no vault id; rebuilding"},
      {"another vault",
       "UPDATE store_meta SET value = '" + contracts::Ulid::generate().str() + "' WHERE key = 'vault_id'",
       "index.db belongs to another vault; rebuilding"},
  };
  for (const auto& c : cases) {
    sqlite3_cli(db_path(), c.sql);
    LogCapture logs;
    auto opened = open_store(vault_, root_);
    ASSERT_TRUE(opened) << c.what << ": " << error_text(opened);
    EXPECT_TRUE(opened->rebuilt) << c.what;
    opened->db.close();
    ASSERT_EQ(logs.lines(c.message).size(), 1u) << c.what;
    EXPECT_NE(sqlite3_cli(db_path(), "SELECT value FROM store_meta WHERE key = 'journal_id'"), old_journal);
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(rev || ' ' || path, ', ') FROM journal"),
              "1 a.md, 2 b.md")
        << c.what;
  }
}

TEST_F(OpenTest, TheStagingFolderIsEmptiedButForChunks) {
  write_file(root_ / ".tarnelo/tmp/01HZY3V4M7Q8R9S0T1V2W3X4Y5.part", "crashed write");
  write_file(root_ / ".tarnelo/tmp/folder/x", "x");
  write_file(root_ / ".tarnelo/tmp/chunks/keep", "chunk");
  open();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ / ".tarnelo/tmp")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"chunks"});

  reopen();
  fs::remove_all(root_ / ".tarnelo/tmp/chunks");
  write_file(root_ / ".tarnelo/tmp/chunks", "a file named chunks");
  reopen();
  EXPECT_FALSE(fs::exists(root_ / ".tarnelo/tmp/chunks"));
}

// A stop while a checked install traded places leaves the file that stood
// at the path under its staged name: the opening keeps it in the trash.
TEST_F(OpenTest, AFileLeftInTheMiddleOfAReplaceGoesToTheTrash) {
  write_file(root_ / ".tarnelo/tmp/01HZY3V4M7Q8R9S0T1V2W3X4Y5.part.swap", "the user's save");
  write_file(root_ / ".tarnelo/tmp/01HZY3V4M7Q8R9S0T1V2W3X4Y6.part.swap/inner.md", "a folder that came");
  open();
  for (const auto& e : fs::directory_iterator(root_ / ".tarnelo/tmp"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".swap")) << e.path();
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(root_ / ".trash"))
    if (e.is_regular_file()) kept.push_back(read_file(e.path()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a folder that came", "the user's save"}));
}

TEST_F(OpenTest, OldEntriesArePurgedByAge) {
  const Timestamp now = base::now_utc();
  const fs::path chunks = root_ / ".tarnelo/tmp/chunks";
  write_file(chunks / "fresh.part", "p");
  write_file(chunks / "day", "d");
  write_file(chunks / "day-and-a-second", "d");
  age(chunks / "day", now, 86'400 - 60);  // the opening runs a little later
  age(chunks / "day-and-a-second", now, 86'401);

  const auto month_ago = contracts::Ulid(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (now - std::chrono::hours(24 * 31)).time_since_epoch())
                                     .count())
          << 16,
      1);
  write_file(root_ / ".trash" / month_ago.str() / "old.md", "old");
  write_file(root_ / ".trash" / contracts::Ulid::generate().str() / "new.md", "new");
  write_file(root_ / ".trash/x/kept.md", "kept");
  age(root_ / ".trash/x", now, 29 * 86'400);
  write_file(root_ / ".trash/y/gone.md", "gone");
  age(root_ / ".trash/y", now, 31 * 86'400);

  LogCapture logs;
  open();
  EXPECT_FALSE(fs::exists(chunks / "fresh.part"));
  EXPECT_TRUE(fs::exists(chunks / "day"));
  EXPECT_FALSE(fs::exists(chunks / "day-and-a-second"));
  EXPECT_EQ(logs.lines("old staged chunks removed").at(0)["chunks"], 2);
  EXPECT_FALSE(fs::exists(root_ / ".trash" / month_ago.str()));
  EXPECT_EQ(trash_folders().size(), 2u);
  EXPECT_TRUE(fs::exists(root_ / ".trash/x/kept.md"));
  EXPECT_FALSE(fs::exists(root_ / ".trash/y"));
}

TEST_F(OpenTest, KeptVersionsArePurgedAfterThirtyDaysAndStrayFoldersLeftAlone) {
  const Timestamp now = base::now_utc();
  const fs::path versions = root_ / ".tarnelo/versions";
  write_file(versions / "older", "v");
  write_file(versions / "exactly", "v");
  write_file(versions / "stray/inside", "s");
  age(versions / "older", now, 2'592'001);
  age(versions / "exactly", now, 2'592'000);
  age(versions / "stray", now, 40 * 86'400);
  LogCapture logs;
  auto removed = purge_old_versions(root_, now);
  ASSERT_TRUE(removed) << error_text(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(versions / "older"));
  EXPECT_TRUE(fs::exists(versions / "exactly"));
  EXPECT_TRUE(fs::exists(versions / "stray/inside"));
  EXPECT_EQ(logs.lines("stray folder among kept versions left alone").size(), 1u);
  // The stray folder does not stop the copy from opening.
  open();
  EXPECT_EQ(registry_->open_store_ids().size(), 1u);
}

TEST_F(OpenTest, AnUnreadableFolderDoesNotStopTheOpening) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "locked/b.md", "b");
  write_file(root_ / ".trash/zz/locked/c.md", "c");
  age(root_ / ".trash/zz", base::now_utc(), 40 * 86'400);
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root_ / ".trash/zz/locked").c_str(), 0), 0);
  {
    WithoutDacOverride as_a_plain_user;
    LogCapture logs;
    auto store = open_and_register(*registry_, vault_, root_);
    ASSERT_TRUE(store) << error_text(store);
    EXPECT_EQ(summary(journal()), (std::vector<std::string>{"put a.md"}));
    EXPECT_EQ(logs.lines("folder could not be read while scanning").size(), 1u);
    EXPECT_EQ(logs.lines("could not remove an old entry").size(), 1u);
  }
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0755), 0);
  EXPECT_EQ(summary(rescan()), (std::vector<std::string>{"put locked/b.md"}));
}

// The count the opening logs: the files the index records, never the folders
// their paths imply; a kept index answers what it records, not the disk.
TEST_F(OpenTest, TheFileCountIsWhatTheIndexRecords) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "b/c.md", "c");
  write_file(root_ / "b/d/e.md", "e");
  EXPECT_EQ(count_file_rows(*open()->db).value_or(0), 3u);
  ASSERT_TRUE(write("b/f.md", "f"));
  ASSERT_TRUE(registry_->close_store(vault_));
  write_file(root_ / "unseen.md", "not scanned at opening");
  EXPECT_EQ(count_file_rows(*open()->db).value_or(0), 4u);
  ASSERT_TRUE(registry_->delete_store_path(vault_, "b/d/e.md", {}));
  EXPECT_EQ(count_file_rows(*registry_->store_for_vault(vault_).value()->db).value_or(0), 3u);
  // An empty copy.
  tarnelo::testing::TempDir other;
  auto empty = open_store(VaultId{contracts::Ulid::generate()}, other.path());
  ASSERT_TRUE(empty);
  IndexDb db;
  db.db = std::move(empty->db);
  EXPECT_EQ(count_file_rows(db).value_or(99), 0u);
}

TEST_F(OpenTest, AMissingIndexWithAWalLeftOverGoesStraightToCreating) {
  fs::create_directories(root_ / ".tarnelo");
  write_file(root_ / ".tarnelo/index.db-wal", "");
  auto opened = open_store(vault_, root_);
  ASSERT_TRUE(opened) << error_text(opened);
  EXPECT_TRUE(opened->rebuilt);
}

// What lies in the place of the store's own folders or of its index files,
// when it is no folder or file of the store's (a link planted by whoever can
// write the copy, out of it or into the user's own folders, a FIFO), goes to
// the trash, itself, and the store makes its own: nothing the link leads to
// is written, created or changed, nothing waits on the FIFO, and writes and
// deletes of the copy work at once. The trash itself is set aside into a new
// trash, and a stop in the middle of that is finished by the next opening.
TEST_F(OpenTest, ALinkOrAFifoInThePlaceOfTheStoresOwnFilesIsMovedAside) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // Another program's SQLite file, as it was before the opening.
  const fs::path theirs = outside / "theirs.db";
  sqlite3_cli(theirs, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES ('mine')");
  const std::string theirs_before = read_file(theirs);
  write_file(outside / "wal", "not a journal");
  const fs::path inside = root_ / "inside";
  auto link = [](const fs::path& to, const fs::path& at) { fs::create_symlink(to, at); };
  auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* moved;  // the vault path of what went to the trash
  };
  const std::vector<Case> cases = {
      {"index.db a link to a missing file", [&] { link(outside / "new.db", db_path()); }, ".tarnelo/index.db"},
      {"index.db a link to another program's database", [&] { link(theirs, db_path()); }, ".tarnelo/index.db"},
      {"the WAL a link", [&] { link(outside / "wal", root_ / ".tarnelo/index.db-wal"); }, ".tarnelo/index.db-wal"},
      {"the store's folder a link", [&] {
         fs::remove_all(root_ / ".tarnelo");
         link(outside, root_ / ".tarnelo");
       }, ".tarnelo"},
      {"the store's folder a FIFO", [&] {
         fs::remove_all(root_ / ".tarnelo");
         fifo(root_ / ".tarnelo");
       }, ".tarnelo"},
      {"index.db a FIFO", [&] { fifo(db_path()); }, ".tarnelo/index.db"},
      {"the trash a link out of the copy", [&] { link(outside, root_ / ".trash"); }, ".trash"},
      {"the trash a link into the copy", [&] { link("inside", root_ / ".trash"); }, ".trash"},
      {"the trash a FIFO", [&] { fifo(root_ / ".trash"); }, ".trash"},
      {"the trash a link, set aside by a run that stopped before the new trash was in place", [&] {
         const std::string id = contracts::Ulid::generate().str();
         fs::create_directories(root_ / (".trash.new-" + id) / id);
         link(outside, root_ / (".trash.new-" + id) / id / ".trash");
       }, ".trash"},
      {"index.db a link and the trash a link as well", [&] {
         link(theirs, db_path());
         link(outside, root_ / ".trash");
       }, ".tarnelo/index.db"},
      {"the staging folder a link out of the copy", [&] { link(outside, root_ / ".tarnelo/tmp"); }, ".tarnelo/tmp"},
      {"the staging folder a link into the copy", [&] { link("../inside", root_ / ".tarnelo/tmp"); }, ".tarnelo/tmp"},
      {"the staging folder a FIFO", [&] { fifo(root_ / ".tarnelo/tmp"); }, ".tarnelo/tmp"},
      {"the staged chunks a link", [&] {
         fs::create_directories(root_ / ".tarnelo/tmp");
         link("../../inside", root_ / ".tarnelo/tmp/chunks");
       }, ".tarnelo/tmp/chunks"},
      {"the kept versions a link", [&] { link(outside, root_ / ".tarnelo/versions"); }, ".tarnelo/versions"},
  };
  write_file(root_ / "a.md", "a");
  // One case; a failed step ends only that case.
  auto check = [&](const Case& c) {
    fs::remove_all(root_ / ".trash");
    fs::remove_all(root_ / ".tarnelo");
    fs::remove_all(inside);
    fs::create_directories(root_ / ".tarnelo");
    fs::create_directories(inside);
    c.plant();
    ASSERT_TRUE(open());
    auto wrote = write("b.md", "b");
    ASSERT_TRUE(wrote) << error_text(wrote);
    auto deleted_b = registry_->delete_store_path(vault_, "b.md", {});
    ASSERT_TRUE(deleted_b) << error_text(deleted_b);
    ASSERT_TRUE(registry_->close_store(vault_));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".tarnelo")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".trash")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db_path())));
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT path FROM journal WHERE rev = 1"), "a.md");
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
    std::sort(outside_names.begin(), outside_names.end());
    EXPECT_EQ(outside_names, (std::vector<std::string>{"theirs.db", "wal"}));
    EXPECT_EQ(read_file(theirs), theirs_before);
    EXPECT_EQ(read_file(outside / "wal"), "not a journal");
    EXPECT_TRUE(fs::is_empty(inside));
    // The root holds the user's files and the store's two folders only.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(root_)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{".tarnelo", ".trash", "a.md", "inside"}));
    // In the trash: what was planted, as it was, and the deleted b.md.
    std::size_t planted = 0, deleted = 0;
    for (const auto& folder : trash_folders()) {
      const auto st = fs::symlink_status(folder / c.moved);
      planted += fs::is_symlink(st) || fs::is_fifo(st);
      deleted += read_file(folder / "b.md") == "b";
    }
    EXPECT_EQ(planted, 1u);
    EXPECT_EQ(deleted, 1u);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
    (void)registry_->close_store(vault_);
  }
  // A folder of the user's that only bears the name of a new trash stays.
  const fs::path mine = root_ / (".trash.new-" + contracts::Ulid::generate().str());
  write_file(mine / "mine.md", "mine");
  // So does a file of the user's named .trash, whose bytes the trash would
  // purge in time: a delete fails on it and the file is kept.
  fs::remove_all(root_ / ".trash");
  write_file(root_ / ".trash", "a file of the user's");
  ASSERT_TRUE(open());
  EXPECT_EQ(read_file(mine / "mine.md"), "mine");
  ASSERT_TRUE(write("c.md", "c"));
  EXPECT_FALSE(registry_->delete_store_path(vault_, "c.md", {}));
  EXPECT_EQ(read_file(root_ / "c.md"), "c");
  EXPECT_EQ(read_file(root_ / ".trash"), "a file of the user's");
}

TEST_F(OpenTest, ADamagedIndexFailsTheOpening) {
  write_file(root_ / ".tarnelo/index.db", std::string(8192, 'g'));
  auto opened = open_store(vault_, root_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(error_text(opened.error()).starts_with("io: index.db: ")) << error_text(opened.error());
  EXPECT_EQ(read_file(root_ / ".tarnelo/index.db"), std::string(8192, 'g'));
}

}  // namespace
}  // namespace tarnelo::vaultstore
