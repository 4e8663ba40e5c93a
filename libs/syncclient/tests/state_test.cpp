// The sync.db file itself: where and how it is opened, its schema and
// settings, the database-task frame, closing, and the error texts.
#include "syncclient/state.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_held.hpp"
#include "syncclient/state_meta.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using tarnelo::testing::TempDir;

namespace {

// Exercises the life of a sync.db: opening it in a new, existing or unusable place, running work
// on its connection, closing it and opening it again. Work goes through run_db_task, which hands
// the body the state's one connection and lets one body run at a time; in_transaction, called
// inside such a body, commits on success and rolls back on an error. Copies of a SyncState share
// that connection, so closing or poisoning it through one copy shows in the others. The last test
// checks the texts of the errors.
constexpr const char* kVaultId = "01J0000000000000000000VALT";

std::string error_text(const SyncError& e) { return sync_error_text(e); }

// Makes the connection unusable by throwing out of a task body. The exception doesn't reach the
// caller: it comes back as an error carrying its message, and it is the calls after this one that
// report the poisoned lock.
void poison(const SyncState& state) {
  auto r = run_db_task(state, [](sqlite::Database&) -> SyncResult<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "local state: db task: boom");
}

// Looks in two fixed places and does not search PATH; nullopt makes the caller skip its test.
std::optional<fs::path> sqlite3_cli() {
  for (const char* p : {"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"})
    if (fs::exists(p)) return fs::path(p);
  return std::nullopt;
}

}  // namespace

TEST(SyncDbOpen, CreatesFolderSchemaAndSettingsSeenByTheSqliteCli) {
  auto cli = sqlite3_cli();
  if (!cli) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
  TempDir data;
  const fs::path path = data.path() / "vaults" / kVaultId / "sync.db";
  auto state = open_sync_db(path);
  ASSERT_TRUE(state) << error_text(state.error());
  EXPECT_EQ(state->path, path);
  // SQLite keeps the -wal file beside the database while a connection in WAL mode is open, so this
  // must be checked while state is still alive.
  EXPECT_TRUE(fs::exists(path.string() + "-wal"));

  auto schema = tarnelo::testing::run_process({cli->string(), path.string(), ".schema"});
  ASSERT_EQ(schema.exit_code, 0) << schema.err;
  for (const char* statement : {
           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
           "CREATE TABLE files (path TEXT PRIMARY KEY, rev INTEGER NOT NULL, hash TEXT NOT NULL);",
           "CREATE TABLE conflicts (path TEXT PRIMARY KEY, source TEXT NOT NULL, created TEXT NOT NULL);",
           "CREATE TABLE skipped (path TEXT PRIMARY KEY);",
           "CREATE TABLE held (path TEXT PRIMARY KEY, dir TEXT NOT NULL, rev INTEGER NOT NULL, origin TEXT, at TEXT);",
           "CREATE TABLE kept (path TEXT PRIMARY KEY);",
           "CREATE TABLE chunks (path TEXT NOT NULL, seq INTEGER NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL, "
           "PRIMARY KEY (path, seq));",
           "CREATE INDEX chunks_hash ON chunks(hash);",
       })
    EXPECT_NE(schema.out.find(statement), std::string::npos) << statement << "\nin:\n" << schema.out;

  // The journal mode is stored in the database file, so a separate process sees it too, unlike the
  // synchronous and busy_timeout values read below.
  auto mode = tarnelo::testing::run_process({cli->string(), path.string(), "PRAGMA journal_mode;"});
  EXPECT_EQ(mode.out, "wal\n");
  auto meta = tarnelo::testing::run_process({cli->string(), path.string(), "SELECT count(*) FROM meta;"});
  EXPECT_EQ(meta.out, "0\n");

  // Per-connection settings, read through the copy's own connection.
  auto settings = run_db_task(*state, [](sqlite::Database& db) -> SyncResult<std::pair<std::int64_t, std::int64_t>> {
    auto sync = db.query_int("PRAGMA synchronous");
    auto busy = db.query_int("PRAGMA busy_timeout");
    if (!sync || !busy) return tl::unexpected(SyncError::local_state("pragma"));
    return std::pair{sync->value_or(-1), busy->value_or(-1)};
  });
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->first, 2);  // FULL
  EXPECT_EQ(settings->second, kSyncDbBusyTimeoutMs);
}

TEST(SyncDbOpen, ReopeningKeepsRowsAndTablesOfAnotherShape) {
  TempDir data;
  const fs::path path = data.path() / "sync.db";
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    // The files table gets a fourth column, extra, that the library's own schema lacks. Opening
    // must leave both the table and its row as they are.
    ASSERT_TRUE(db->exec("CREATE TABLE files (path TEXT PRIMARY KEY, rev INTEGER NOT NULL, hash TEXT NOT NULL, extra TEXT);"
                         "INSERT INTO files VALUES ('a.md', 3, '" + std::string(64, 'a') + "', 'x');"));
  }
  // Each round opens the file again and overwrites the same key, so any table recreated on opening
  // would lose a.md, and the last value left must be 2.
  for (int round = 0; round < 3; ++round) {
    auto state = open_sync_db(path);
    ASSERT_TRUE(state) << error_text(state.error());
    ASSERT_TRUE(meta_set(*state, "round", std::to_string(round)));
    auto n = count_file_states(*state);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    auto st = file_state(*state, "a.md");
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->rev, 3u);
  }
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db);
  // Four columns means the table was neither rebuilt nor trimmed to the library's three.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pragma_table_info('files')")->value_or(0), 4);
  EXPECT_EQ(db->query_text("SELECT value FROM meta WHERE key = 'round'")->value_or(""), "2");
}

TEST(SyncDbOpen, AJournalModeThatCannotBeWalIsNotAnError) {
  // An in-memory database keeps its "memory" journal; the open goes on.
  auto state = open_sync_db(":memory:");
  ASSERT_TRUE(state) << error_text(state.error());
  auto mode = run_db_task(*state, [](sqlite::Database& db) -> SyncResult<std::string> {
    return db.query_text("PRAGMA journal_mode")->value_or("");
  });
  EXPECT_EQ(*mode, "memory");
  EXPECT_EQ(*count_file_states(*state), 0u);
}

TEST(SyncDbOpen, FailuresNameSyncDbAndLeaveNothingOpen) {
  TempDir data;
  // Not a database: SQLite's own message, behind the file's name.
  const fs::path text_file = data.path() / "sync.db";
  { std::ofstream(text_file) << std::string(4096, 'x'); }
  // 4096 bytes of x have no SQLite header, so the file is rejected once SQLite reads it, and no
  // write-ahead log may be left beside it.
  auto bad = open_sync_db(text_file);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<SyncError::LocalState>());
  EXPECT_EQ(error_text(bad.error()), "local state: sync.db: file is not a database");
  EXPECT_FALSE(fs::exists(text_file.string() + "-wal"));

  // A regular file where the folder should be.
  const fs::path blocked = data.path() / "vaults";
  { std::ofstream(blocked) << "not a folder"; }
  auto no_folder = open_sync_db(blocked / kVaultId / "sync.db");
  ASSERT_FALSE(no_folder);
  ASSERT_TRUE(no_folder.error().is<SyncError::Io>());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // remaining text depends on the path and the system.
  EXPECT_EQ(error_text(no_folder.error()).rfind("io: create ", 0), 0u) << error_text(no_folder.error());
}

TEST(SyncDbClose, LaterOperationsMeetAnEmptyDatabaseAndTheFileIsReleased) {
  TempDir data;
  const fs::path path = data.path() / "sync.db";
  auto state = open_sync_db(path);
  ASSERT_TRUE(state);
  ASSERT_TRUE(set_local_rev(*state, 9));
  // Copying the state copies a handle, not the connection, so the close below also affects this
  // one.
  SyncState other_handle = *state;  // e.g. a task that still holds the copy
  ASSERT_TRUE(close_sync_db(*state));

  // After the close, both handles reach a database without tables. The call therefore fails with
  // an ordinary SQLite error instead of touching a closed connection.
  auto after = local_rev(other_handle);
  ASSERT_FALSE(after);
  EXPECT_EQ(error_text(after.error()), "local state: sync.db: no such table: meta");
  auto files = file_state(*state, "a.md");
  ASSERT_FALSE(files);
  EXPECT_EQ(error_text(files.error()), "local state: sync.db: no such table: files");
  // The last connection to the file is gone: its log was folded back in.
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));

  auto reopened = open_sync_db(path);
  ASSERT_TRUE(reopened);
  // The 9 written before the close must have reached the main file, since the log is already gone.
  EXPECT_EQ(*local_rev(*reopened), 9u);
}

TEST(SyncDbTask, ABodyThatThrowsPoisonsTheConnectionForGood) {
  TempDir data;
  auto state = open_sync_db(data.path() / "sync.db");
  ASSERT_TRUE(state);
  poison(*state);
  // A read, a write and the close itself all meet the same refusal, so a poisoned state cannot
  // even be closed in the normal way.
  for (auto failed : {applied_rev(*state).error(), hold_delete(*state, {HeldDelete{"a.md"}}).error(),
                      close_sync_db(*state).error()})
    EXPECT_EQ(error_text(failed), "local state: sync.db lock poisoned");
  // Empty lists never reach the database.
  EXPECT_TRUE(hold_delete(*state, {}));
  EXPECT_TRUE(record_file_state(*state, {}));
  // A new open of the same file is usable again.
  auto reopened = open_sync_db(data.path() / "sync.db");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(applied_rev(*reopened));
}

TEST(SyncDbTask, BodiesOfOneCopyRunOneAfterAnother) {
  TempDir data;
  auto state = open_sync_db(data.path() / "sync.db");
  ASSERT_TRUE(state);
  // entered tells the test that the row is inserted but not committed; release lets the writer go
  // on to its COMMIT.
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  // A transaction that stays open until the test lets it go.
  std::thread writer([&] {
    auto r = run_db_task(*state, [&](sqlite::Database& db) {
      return in_transaction(db, [&]() -> SyncResult<void> {
        if (auto x = db.exec("INSERT INTO meta(key, value) VALUES ('first', '1')"); !x) return tl::unexpected(local_db_error(x.error()));
        entered.set_value();
        release_future.wait();
        return {};
      });
    });
    EXPECT_TRUE(r);
  });
  // Without this wait the reader could take the connection first and find no row.
  entered.get_future().wait();
  std::atomic<bool> second_done{false};
  std::optional<std::string> seen;
  std::thread reader([&] {
    auto v = meta_get(*state, "first");
    if (v) seen = *v;
    second_done = true;
  });
  // Gives the reader time to reach the connection. A slow reader cannot cause a false failure
  // here, because second_done simply stays false.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_done) << "an operation ran inside another operation's transaction";
  release.set_value();
  writer.join();
  reader.join();
  EXPECT_EQ(seen, "1");  // it ran after the COMMIT
}

TEST(SyncDbTask, TransactionReportsTheFirstFailureAndRollsBack) {
  TempDir data;
  auto state = open_sync_db(data.path() / "sync.db");
  ASSERT_TRUE(state);
  auto r = run_db_task(*state, [](sqlite::Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      // This insert succeeds on its own; the NULL in the next one breaks the NOT NULL rule.
      // Finding no k afterwards shows that the first insert was undone too.
      if (auto x = db.exec("INSERT INTO meta(key, value) VALUES ('k', 'v')"); !x) return tl::unexpected(local_db_error(x.error()));
      if (auto x = db.exec("INSERT INTO meta(key, value) VALUES ('n', NULL)"); !x) return tl::unexpected(local_db_error(x.error()));
      return {};
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "local state: sync.db: NOT NULL constraint failed: meta.value");
  EXPECT_EQ(*meta_get(*state, "k"), std::nullopt);
  // The connection is back in autocommit mode: the next write stands alone.
  ASSERT_TRUE(meta_set(*state, "k", "w"));
  EXPECT_EQ(*meta_get(*state, "k"), "w");
}

TEST(SyncError, TextForms) {
  using tarnelo::contracts::ErrorCode;
  using tarnelo::contracts::PathError;
  using tarnelo::contracts::StoreError;
  struct Case {
    SyncError error;
    std::string text;
  };
  // Each kind of error has its own prefix, followed by its detail; Wiped has no detail and stands
  // alone. A server error without a code says so in brackets, as in the 500 case, and an I/O error
  // shows its message but not its number 28.
  std::vector<Case> cases = {
      {SyncError::local_store(StoreError::not_found()), "local store: not found"},
      {SyncError::local_state("sync.db lock poisoned"), "local state: sync.db lock poisoned"},
      {SyncError::offline("connection refused"), "offline: connection refused"},
      {SyncError{SyncError::Server{409, ErrorCode::Conflict, "stale"}}, "server answered 409 conflict: stale"},
      {SyncError{SyncError::Server{500, std::nullopt, "HTTP 500"}}, "server answered 500 (no error code): HTTP 500"},
      {SyncError{SyncError::Unauthorized{"device token refused and cannot be renewed"}},
       "unauthorized: device token refused and cannot be renewed"},
      {SyncError::invalid_path(PathError{PathError::Kind::DotSegment, {}}), "invalid path: dot segment"},
      {SyncError::io(tarnelo::base::IoError{"disk full", 28}), "io: disk full"},
      {SyncError{SyncError::Wiped{}}, "wiped"},
      {SyncError{SyncError::FolderMissing{"/v is missing"}}, "folder missing: /v is missing"},
      {SyncError::refused("no deletes are held"), "refused: no deletes are held"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_error_text(c.error), c.text);
}
