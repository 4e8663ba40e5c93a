#include "sqlite/page_size.hpp"
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnelo::platform::sqlite;

namespace {
std::filesystem::path temp_db(const char* name) {
  auto p = std::filesystem::temp_directory_path() / (std::string("tarnelo-sqlite-") + std::to_string(::getpid()) + name);
  std::filesystem::remove(p);
  return p;
}
}  // namespace

TEST(Sqlite, BindReadAndTransactions) {
  auto path = temp_db("a.db");
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB, n INTEGER)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    auto ins = db->cached("INSERT INTO t(name, data, n) VALUES(?1, ?2, ?3)");
    ASSERT_TRUE(ins);
    std::vector<std::uint8_t> bytes{0, 1, 2};
    (*ins)->bind(1, "é").bind_blob(2, bytes).bind(3, std::uint64_t(18446744073709551615ull));
    ASSERT_TRUE((*ins)->run());
    ASSERT_TRUE(tx->commit());
  }
  {
    // Dropped without commit: nothing stays.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->exec("INSERT INTO t(name) VALUES('gone')"));
  }
  auto sel = db->prepare("SELECT name, data, n FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->text(0), "é");
  EXPECT_EQ(sel->blob(1), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sel->uint64(2), 18446744073709551615ull);
  EXPECT_FALSE(*sel->step());
  EXPECT_EQ(*db->query_text("PRAGMA journal_mode").value(), "wal");

  auto bad = db->exec("INSERT INTO t(name) VALUES(NULL)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_CONSTRAINT);
  EXPECT_NE(bad.error().message.find("NOT NULL"), std::string::npos);
  db->close();
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

TEST(Sqlite, NotADatabase) {
  auto path = temp_db("b.db");
  { std::ofstream(path) << "this is not a database, just some text that is long enough to have a header"; }
  auto db = Database::open(path);
  ASSERT_TRUE(db);  // SQLite reads lazily
  auto r = db->exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_NOTADB);
  std::filesystem::remove(path);
}

TEST(Sqlite, TheSwitchToWalWaitsForAnotherConnectionsWrite) {
  // The switch reads the header and then upgrades to a write; an upgrade
  // from a read does not call the busy handler, so a write in progress on
  // another connection (another process switching the same new file) makes
  // the plain pragma fail at once.
  auto path = temp_db("c.db");
  auto other = Database::open(path, {.busy_timeout_ms = 5000});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("CREATE TABLE t(x)"));
  auto db = Database::open(path, {.busy_timeout_ms = 5000});
  ASSERT_TRUE(db);

  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));
  auto plain = db->query_text("PRAGMA journal_mode = WAL");
  ASSERT_FALSE(plain) << "the plain pragma is expected to fail at once";
  EXPECT_EQ(plain.error().code, SQLITE_BUSY);
  auto refused = db->use_wal(std::chrono::milliseconds(50));  // still held past the wait
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_BUSY);

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(other->exec("COMMIT"));
  });
  auto switched = db->use_wal();
  release.join();
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(*db->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(*db->query_int("SELECT count(*) FROM t").value(), 1);
  other->close();
  db->close();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
}

// A new file takes the asked page size; a file already written keeps its own
// and its rows. Either way the WAL is checkpointed at about 4 MiB.
TEST(Sqlite, PageSizeIsChosenOnlyForANewFile) {
  auto path = temp_db("d.db");
  const auto drop = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
  };
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db && use_page_size(*db, 32768) && db->use_wal());
    ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES(zeroblob(100000))"));
    EXPECT_EQ(*db->query_int("PRAGMA page_size").value(), 32768);
    EXPECT_EQ(*db->query_int("PRAGMA wal_autocheckpoint").value(), 128);
  }
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db && use_page_size(*db, 65536) && db->use_wal());
    EXPECT_EQ(*db->query_int("PRAGMA page_size").value(), 32768);
    EXPECT_EQ(*db->query_int("PRAGMA wal_autocheckpoint").value(), 128);
  }
  drop();
  {
    auto old = Database::open(path);
    ASSERT_TRUE(old && old->use_wal());
    ASSERT_TRUE(old->exec("CREATE TABLE t(x); INSERT INTO t VALUES('kept')"));
  }
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db && use_page_size(*db, 32768) && db->use_wal());
    EXPECT_EQ(*db->query_int("PRAGMA page_size").value(), 4096);
    EXPECT_EQ(*db->query_int("PRAGMA wal_autocheckpoint").value(), 1024);
    EXPECT_EQ(*db->query_text("SELECT x FROM t").value(), "kept");
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(zeroblob(100000))"));
    EXPECT_EQ(*db->query_text("PRAGMA integrity_check").value(), "ok");
  }
  drop();
}

// What stands where the database or a file SQLite keeps beside it belongs is
// refused at the open, naming it: a named pipe there once made the open (or
// the first write) wait for ever.
TEST(Sqlite, SomethingOtherThanAFileInTheDatabasesPlaceIsRefusedByName) {
  namespace fs = std::filesystem;
  enum class Kind { Pipe, Folder, Link };
  struct Case {
    const char* suffix;
    Kind kind;
    bool refused;
  };
  const Case cases[] = {
      {"", Kind::Pipe, true},          {"-journal", Kind::Pipe, true}, {"-wal", Kind::Pipe, true},
      {"-shm", Kind::Pipe, true},      {"-wal", Kind::Folder, true},   {"-journal", Kind::Link, true},
      {"-shm", Kind::Folder, false},  // SQLite keeps its index beside a folder there
  };
  for (const Case& c : cases) {
    const auto db_path = temp_db("odd.db");
    fs::path at = db_path;
    at += c.suffix;
    fs::remove_all(at);
    const fs::path elsewhere = temp_db("elsewhere");
    if (c.kind == Kind::Pipe) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (c.kind == Kind::Folder) fs::create_directory(at);
    if (c.kind == Kind::Link) fs::create_symlink(elsewhere, at);
    SCOPED_TRACE(at.string());
    OpenOptions options;
    options.create = true;
    auto db = Database::open(db_path, options);
    if (c.refused) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().code, SQLITE_CANTOPEN);
      EXPECT_NE(db.error().message.find(at.string() + " is "), std::string::npos) << db.error().message;
    } else {
      ASSERT_TRUE(db) << db.error().message;
      EXPECT_TRUE(db->exec("CREATE TABLE t(x)"));
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "nothing is made through a link";
    db = tl::unexpected(Error{});
    fs::remove_all(at);
    fs::remove(db_path);
  }
}
