// local.db: opening and migrating, the lock and the pool, crash safety, and
// the operations on conversations, messages, uploads and mirror state.
// Fixtures and checks go through Debian's sqlite3 and python3, not our code.
#include "app/localdb/conversations.hpp"
#include "base/json_write.hpp"
#include "app/localdb/local_db.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/mirror.hpp"
#include "app/localdb/uploads.hpp"
#include "contracts/ids.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace tarnelo::app;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using tarnelo::agent::Message;
using tarnelo::agent::Role;
using tarnelo::agent::Text;

namespace {

const fs::path kSqlite3 = "/usr/bin/sqlite3";

// The sqlite3 program runs as its own process with its own connection, so it sees only what has
// been committed to the file. A command that exits non-zero is recorded as a failure, but the
// function still returns whatever was printed and the test goes on.
std::string cli(const fs::path& db, const std::string& command) {
  auto r = run_process({kSqlite3.string(), db.string(), command});
  EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
  return r.out;
}

// A file that cannot be opened gives an empty string and no error of its own; the comparison at
// the caller is what then fails.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The clock the operations read, set per test.
struct TestClock {
  // Static because the captureless lambda below has no instance to read from. All TestClock
  // objects therefore share this value, and a test moves time by assigning to it after
  // construction.
  static inline std::atomic<std::int64_t> seconds{0};
  TestClock(std::int64_t start) {
    seconds = start;
    // The lambda loads the value at each call, so `clock.seconds = kMay1 + 10` shows in the next
    // operation without installing the clock again.
    set_local_db_clock([] { return tarnelo::base::Timestamp(std::chrono::seconds(seconds.load())); });
  }
  // Takes the lambda out again at the end of the scope, so a fixed time does not carry over into
  // the next test of the same process.
  ~TestClock() { set_local_db_clock(nullptr); }
};

constexpr std::int64_t kMay1 = 1777593600;  // 2026-05-01T00:00:00Z

Message user_text(const std::string& text) { return Message{Role::User, {Text{text}}}; }

// The text goes in twice, as the row's content and as the Message kept in raw. A history entry
// thus equals user_text(content) whether it was read from raw or rebuilt from the row.
ShellResult<void> append(const LocalDb& db, const std::string& conversation, const std::string& content) {
  return append_message(db, conversation, "user", content, nlohmann::json::array(), nlohmann::json::array(),
                        user_text(content));
}

// Uses EXPECT and returns "" on failure, because gtest's ASSERT macros return without a value and
// do not compile in a function that returns a string.
std::string conversation_id(const LocalDb& db) {
  auto c = insert_conversation(db, std::nullopt, std::nullopt, "device:e", std::nullopt);
  EXPECT_TRUE(c) << c.error().message;
  return c ? c->id : "";
}

// An operation that failed with SQLite's or the row reader's text.
template <class T>
void expect_database_failure(const ShellResult<T>& result) {
  // ASSERT leaves only this helper, not the calling test. It is needed here because the next lines
  // read error(), which a successful result does not have.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_TRUE(result.error().message.starts_with("local database: ")) << result.error().message;
}

// Runs the SQL through with_local_db, on a connection set up by our code. Settings that SQLite
// keeps per connection, such as foreign_keys and busy_timeout, can be checked only this way; cli()
// would report those of its own connection.
template <class T>
T query(const LocalDb& db, const std::string& sql) {
  auto r = with_local_db<T>(db, [&](sqlite::Database& c) -> ShellResult<T> {
    // Only std::string takes the text branch; another T is read as an integer. In both branches
    // the result has two layers: the outer one is a failed call, the inner one a call that found
    // no value, and both become an error.
    if constexpr (std::is_same_v<T, std::string>) {
      auto v = c.query_text(sql);
      if (!v || !*v) return tarnelo::contracts::unexpected(local_db_error("no text"));
      return **v;
    } else {
      auto v = c.query_int(sql);
      if (!v || !*v) return tarnelo::contracts::unexpected(local_db_error("no integer"));
      return **v;
    }
  });
  EXPECT_TRUE(r) << sql;
  // After a failure the caller gets 0 or "". A caller that expects 0 would accept that value, so
  // the check above is what makes the test fail.
  return r ? *r : T{};
}

// Lets tests put rows into states that the operations do not write, such as blobs in text columns,
// or add a trigger. SQLite's own error is converted, so a bad statement shows up at the caller's
// ASSERT_TRUE.
ShellResult<void> exec(const LocalDb& db, const std::string& sql) {
  return with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    if (auto r = c.exec(sql); !r) return tarnelo::contracts::unexpected(to_shell_error(r.error()));
    return {};
  });
}

}  // namespace

// --- opening ---

TEST(LocalDbOpen, MakesFoldersAndTheGoldenSchemaWithItsSettings) {
  TempDir dir;
  // Neither a nor b exists yet, so opening has to make two levels of folders before SQLite can
  // make the file.
  fs::path path = dir.path() / "a" / "b" / "local.db";
  auto db = open_local_db(path);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(fs::is_regular_file(path));
  // The comparison is byte for byte. A change of spacing, column order or statement order in the
  // schema needs the same change in the golden file.
  EXPECT_EQ(cli(path, ".schema"), file_bytes(fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden/local_db_schema.sql"));

  // WAL mode is stored in the file, but the settings below belong to the connection, so they are
  // asked for through db and not through cli().
  EXPECT_EQ(query<std::string>(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query<std::int64_t>(*db, "PRAGMA foreign_keys"), 1);
  // Not set by us: Debian's build makes FULL the default in WAL mode too.
  EXPECT_EQ(query<std::int64_t>(*db, "PRAGMA synchronous"), 2);
  // In milliseconds. The locking test depends on it: a lock held for 1 second is outlasted, one
  // held for 6 seconds is not.
  EXPECT_EQ(query<std::int64_t>(*db, "PRAGMA busy_timeout"), 5000);

  // Opening again changes nothing, rows included.
  auto id = conversation_id(*db);
  ASSERT_TRUE(append(*db, id, "hello"));
  ASSERT_TRUE(insert_upload(*db, "01HZ0000000000000000000001", id, "a.txt", "text/plain", {1, 2, 3}));
  // The dump holds both the schema and the rows as SQL, so one string comparison covers both. The
  // first handle stays open while the second one opens the same file.
  std::string before = cli(path, ".dump");
  auto again = open_local_db(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(cli(path, ".dump"), before);
}

TEST(LocalDbOpen, FailuresSayWhereTheyCameFrom) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  // "file" is a regular file, so the folder "data" cannot be made below it. The failure happens
  // before SQLite is involved and has the prefix "io: " instead of "local database: ".
  auto no_dir = open_local_db(dir.path() / "file" / "data" / "local.db");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_TRUE(no_dir.error().message.starts_with("io: ")) << no_dir.error().message;
  EXPECT_EQ(no_dir.error().details, nlohmann::json::object());

  // Here the folders are fine, but a directory stands at the database's own path, so it is SQLite
  // that fails and its prefix that is expected.
  fs::create_directories(dir.path() / "folder" / "local.db");
  expect_database_failure(open_local_db(dir.path() / "folder" / "local.db"));
}

// --- migration ---

namespace {

// These two tables are the same in each older form under test; only conversations varies. Both
// refer to conversations(id), so callers put this text after the one that creates that table.
const std::string kMessagesAndUploads =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation TEXT NOT NULL REFERENCES "
    "conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, citations TEXT NOT NULL, "
    "tool_calls TEXT NOT NULL, raw TEXT NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX messages_conversation ON messages(conversation, id);"
    "CREATE TABLE uploads (id TEXT PRIMARY KEY, conversation TEXT NOT NULL REFERENCES conversations(id) ON DELETE "
    "CASCADE, name TEXT NOT NULL, mime TEXT NOT NULL, bytes BLOB NOT NULL, at TEXT NOT NULL);";

// The first insert names its columns, so it fits a conversations table with 7, 8 or 10 columns;
// the extra ones take their default, 0 or NULL. The conversation comes first because the other two
// rows refer to it.
const std::string kRows =
    "INSERT INTO conversations (id, title, vault, space, endpoint, created, updated) VALUES "
    "('C1', 'Old', NULL, 'work', 'device:e', '2025-01-01T00:00:00Z', '2025-01-02T00:00:00Z');"
    "INSERT INTO messages (conversation, role, content, citations, tool_calls, raw, at) VALUES "
    "('C1', 'user', 'hi', '[]', '[]', '{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}', "
    "'2025-01-02T00:00:00Z');"
    "INSERT INTO uploads VALUES ('U1', 'C1', 'a.txt', 'text/plain', x'616263', '2025-01-02T00:00:00Z');";

// extra is placed directly after the last column, so it has to be empty or begin with a comma.
std::string conversations_with(const std::string& extra) {
  return "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, vault TEXT, space TEXT, "
         "endpoint TEXT NOT NULL, created TEXT NOT NULL, updated TEXT NOT NULL" +
         extra + ");";
}

std::vector<std::string> column_names(const fs::path& db) {
  std::vector<std::string> names;
  std::istringstream rows(cli(db, "SELECT name FROM pragma_table_info('conversations');"));
  for (std::string line; std::getline(rows, line);) names.push_back(line);
  return names;
}

// The first seven are the oldest form; the other five are added in this order. SQLite puts an
// added column last, so migrated files of each age end up with this same list. The test of a
// stopped opening also counts on the order when it takes the first nine.
const std::vector<std::string> kAllColumns = {"id",      "title",   "vault",  "space",         "endpoint",
                                              "created", "updated", "mirror", "mirror_server", "server_conversation",
                                              "mirrored_messages", "mirrored_uploads"};

}  // namespace

// Each case writes an older file with the sqlite3 program, opens it once with our code, and then
// reads the old rows back through the normal operations.
TEST(LocalDbMigration, EveryOlderFormGainsTheMissingColumnsAndKeepsItsRows) {
  if (!fs::exists(kSqlite3)) GTEST_SKIP() << "sqlite3 missing";
  struct Case {
    const char* name;
    std::string conversations;
    bool e2e;
  };
  const std::vector<Case> cases = {
      {"seven columns", conversations_with(""), false},
      {"mirror only", conversations_with(", mirror INTEGER NOT NULL DEFAULT 0"), false},
      {"mirror, server and copy",
       conversations_with(", mirror INTEGER NOT NULL DEFAULT 0, mirror_server TEXT, server_conversation TEXT"), false},
      {"seven columns and e2e tables", conversations_with(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "local.db";
    cli(path, "BEGIN;" + c.conversations + kMessagesAndUploads + kRows + "COMMIT;");
    std::string e2e_dump;
    if (c.e2e) {
      cli(path,
          "CREATE TABLE e2e_verified (account TEXT NOT NULL, user TEXT NOT NULL, identity_pub TEXT NOT NULL, "
          "verified INTEGER NOT NULL, at TEXT NOT NULL, PRIMARY KEY (account, user));"
          "INSERT INTO e2e_verified VALUES ('https://a', 'bob', 'K', 1, '2026-05-01T10:00:00Z');"
          "CREATE TABLE e2e_groups (id BLOB PRIMARY KEY, state BLOB);"
          "INSERT INTO e2e_groups VALUES (x'00ff', x'0102');");
      // The pattern limits the dump to tables whose names begin with e2e. It is taken before the
      // migration and compared after it, so a migration that changed those tables or their rows
      // would show.
      e2e_dump = cli(path, ".dump e2e%");
    }
    auto db = open_local_db(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(column_names(path), kAllColumns);

    auto state = get_mirror_state(*db, "C1");
    ASSERT_TRUE(state) << state.error().message;
    // A row older than the mirror columns must read like one that was never mirrored: off, no
    // server, no copy, both counters zero.
    EXPECT_EQ(*state, MirrorState{});
    auto entry = get_conversation(*db, "C1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title, "Old");
    EXPECT_EQ(entry->space, std::optional<std::string>("work"));
    EXPECT_FALSE(entry->vault);
    EXPECT_FALSE(entry->mirror);
    auto messages = list_messages(*db, "C1");
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].content, "hi");
    auto uploads = list_uploads(*db, "C1");
    ASSERT_TRUE(uploads);
    ASSERT_EQ(uploads->size(), 1u);
    EXPECT_EQ((*uploads)[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    if (c.e2e) {
      EXPECT_EQ(cli(path, ".dump e2e%"), e2e_dump);
    }
  }
}

// Columns are added one at a time and each addition stays in the file, so an interrupted migration
// leaves a form between two versions. The next opening has to continue from there and must not
// fail on columns that already exist.
TEST(LocalDbMigration, AnOpeningStoppedBetweenTwoColumnsIsCompletedByTheNext) {
  if (!fs::exists(kSqlite3)) GTEST_SKIP() << "sqlite3 missing";
  TempDir dir;
  fs::path path = dir.path() / "local.db";
  cli(path, "BEGIN;" + conversations_with("") + kMessagesAndUploads + kRows + "COMMIT;");
  // The callback gets the name of a column before that column is added. An error returned from it
  // ends the opening and comes back unchanged as the opening's result.
  auto stopped = open_local_db(path, [](std::string_view column) -> ShellResult<void> {
    if (column == "server_conversation") return tarnelo::contracts::unexpected(local_db_error("stopped"));
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "local database: stopped");
  // Seven original columns plus mirror and mirror_server make nine. The refused
  // server_conversation is missing, and so are the two that would follow it.
  EXPECT_EQ(column_names(path), std::vector<std::string>(kAllColumns.begin(), kAllColumns.begin() + 9));

  auto db = open_local_db(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(column_names(path), kAllColumns);
  EXPECT_EQ(get_mirror_state(*db, "C1").value(), MirrorState{});
}

// This file has no conversations table at all, only a table of another part of the program.
// Opening has to create the missing tables, switch the file to WAL and leave the existing row
// alone.
TEST(LocalDbMigration, AFileMadeByTheMarksCodeIsMigrated) {
  TempDir dir;
  fs::path path = dir.path() / "local.db";
  cli(path,
      "CREATE TABLE e2e_verified (account TEXT NOT NULL, user TEXT NOT NULL, identity_pub TEXT NOT NULL, "
      "verified INTEGER NOT NULL, at TEXT NOT NULL, PRIMARY KEY (account, user));"
      "INSERT INTO e2e_verified VALUES ('https://a', 'bob', 'K', 1, '2026-05-01T10:00:00Z');");
  auto db = open_local_db(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(column_names(path), kAllColumns);
  // A separate process can see this because WAL mode is kept in the file itself. The newline is
  // the one sqlite3 prints after each row.
  EXPECT_EQ(cli(path, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(cli(path, "SELECT user FROM e2e_verified;"), "bob\n");
}

// --- the lock, the pool and other connections ---

namespace {

// python3 holding the file's write lock for `seconds`; answers once it holds it.
struct PythonWriter {
  tarnelo::testing::Child child;
  PythonWriter(const fs::path& db, double seconds) {
    // With isolation_level=None Python starts no transactions itself, so BEGIN IMMEDIATE takes the
    // write lock at once, without writing a row. The flush matters: output to a pipe is buffered,
    // and "held" would otherwise arrive only when the process ends and the lock is gone.
    const std::string script =
        "import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('BEGIN IMMEDIATE')\n"
        "print('held', flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"
        "c.execute('COMMIT')\n";
    child = tarnelo::testing::start_process({"/usr/bin/python3", "-c", script, db.string(), std::to_string(seconds)});
    // Reads one byte at a time until the whole line is there. If python3 fails, the pipe closes,
    // the loop ends with less text and the check below reports it.
    std::string got;
    char ch;
    while (got != "held\n" && ::read(child.out_fd, &ch, 1) == 1) got += ch;
    EXPECT_EQ(got, "held\n");
  }
  // Waits for the process to end, so the lock is free once the object's scope closes. After the 6
  // second case this means about one more second, since the append gives up after five.
  ~PythonWriter() {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out_fd);
  }
};

}  // namespace

// The braces in this test matter: each writer has to be gone before the next step starts.
TEST(LocalDbLocking, AnotherConnectionsWriteLockIsWaitedForUpToFiveSeconds) {
  TempDir dir;
  fs::path path = dir.path() / "local.db";
  auto db = open_local_db(path);
  ASSERT_TRUE(db);
  auto id = conversation_id(*db);
  {
    PythonWriter writer(path, 1);
    auto r = append(*db, id, "after a second");
    EXPECT_TRUE(r) << r.error().message;
  }
  {
    PythonWriter writer(path, 6);
    auto r = append(*db, id, "too late");
    ASSERT_FALSE(r);
    // This is SQLite's own text for a lock that was still held when the busy timeout ran out.
    EXPECT_EQ(r.error().message, "local database: database is locked");
  }
  // A timeout must not leave the handle unusable. Unlike a body that throws, it lets the next
  // append through, and "too late" is not among the stored messages.
  ASSERT_TRUE(append(*db, id, "again"));
  auto messages = list_messages(*db, id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].content, "after a second");
  EXPECT_EQ((*messages)[1].content, "again");
}

// An exception from the body is caught and returned as an error, but the handle is then unusable:
// reads and writes alike report the lock's message. Callers that want to go on after a failure
// have to return an error from the body instead of throwing.
TEST(LocalDbLocking, ABodyThatThrowsMarksTheLockForEveryLaterOperation) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  auto id = conversation_id(*db);
  auto thrown = with_local_db<void>(*db, [](sqlite::Database&) -> ShellResult<void> {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "task: task panicked: boom");
  for (auto r : {get_conversation(*db, id).error(), append(*db, id, "x").error(), list_uploads(*db, id).error(),
                 get_mirror_state(*db, id).error()}) {
    EXPECT_EQ(r.code, tarnelo::contracts::ErrorCode::Internal);
    EXPECT_EQ(r.message, "local.db lock");
    EXPECT_EQ(r.details, nlohmann::json::object());
  }
}

// The threads share one LocalDb. How their messages interleave is left open; what must hold is
// that each thread's own messages are stored in the order it sent them, with none lost.
TEST(LocalDbLocking, EightThreadsAppendingKeepEachThreadsOrder) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  auto id = conversation_id(*db);
  std::vector<std::thread> threads;
  // Failures are only counted inside the threads and checked after the join, which keeps gtest's
  // macros on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        if (!append(*db, id, std::to_string(t) + ":" + std::to_string(i))) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto messages = list_messages(*db, id);
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 800u);
  // Holds the number expected next from each thread, starting at 0 for a thread not seen yet. For
  // "3:17" next[3] must be 17 and then becomes 18, so a gap, a repeat or a swap within a thread
  // fails here.
  std::map<int, int> next;
  for (const auto& m : *messages) {
    auto colon = m.content.find(':');
    int t = std::stoi(m.content.substr(0, colon)), i = std::stoi(m.content.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << m.content;
    next[t] = i + 1;
  }
  EXPECT_EQ(next.size(), 8u);
}

// --- crash safety ---

TEST(LocalDbCrash, KilledAtRandomMomentsLosesNothingAcknowledged) {
  fs::path helper = fs::path(TARNELO_BUILD_DIR) / "tarnelo_localdb_crash";
  ASSERT_TRUE(fs::exists(helper));
  TempDir dir;
  fs::path path = dir.path() / "local.db";
  // A fixed seed gives the same delays on each run. Where the kill lands in the helper's work
  // still varies with the machine's speed.
  std::mt19937 rng(1831);
  // Declared outside the loop because all ten rounds use the same file. A later round also checks
  // that messages acknowledged before earlier kills are still there.
  std::set<std::string> messages, uploads;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto child = tarnelo::testing::start_process({helper.string(), path.string()});
    std::string out;
    char buf[65536];
    // The random moment counts from its first acknowledgement, not from the
    // start: a slow start (a loaded machine, the sanitizer build) would
    // otherwise leave every round killed before it wrote anything.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd pfd{child.out_fd, POLLIN, 0};
      // The wait is cut into pieces of 100 ms so that the 60 second limit above is looked at even
      // when the helper prints nothing.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(child.out_fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 370)(rng)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // If the helper had already exited, the kill would have no effect and its normal exit status
    // would be reported here. That tells a helper that failed by itself from one that was killed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself";
    // Lines written just before the kill are still in the pipe. They count as acknowledged too, so
    // they are read up to the end of the stream before the pipe is closed.
    for (ssize_t n; (n = ::read(child.out_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(child.out_fd);
    // Only whole lines were acknowledged.
    out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // For a message the text after the last space is what gets compared with the content column;
      // for an upload it is all that follows "u ", compared with the id column.
      if (line.starts_with("m ")) messages.insert(line.substr(line.rfind(' ') + 1));
      if (line.starts_with("u ")) uploads.insert(line.substr(2));
    }

    // Killed before it made its file or tables (a slow start): then it
    // cannot have acknowledged anything either.
    if (!fs::exists(path)) {
      EXPECT_TRUE(messages.empty() && uploads.empty());
      continue;
    }
    // Opened with the plain SQLite wrapper and not with open_local_db, so that no migration
    // touches the file before it is checked. create = false keeps a missing file from being
    // replaced by an empty one.
    auto db = sqlite::Database::open(path, {.create = false});
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->query_text("PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
    // The kill can also land after the file was made but before both tables exist. The SELECTs
    // below would then fail, so the round ends here.
    if (db->query_int("SELECT count(*) FROM sqlite_master WHERE name IN ('messages', 'uploads')").value() !=
        std::optional<std::int64_t>(2)) {
      EXPECT_TRUE(messages.empty() && uploads.empty());
      continue;
    }
    // These sets may hold more than was acknowledged, because a kill can land between a commit and
    // the line that reports it. Hence only one direction is checked: what was acknowledged must be
    // stored.
    std::set<std::string> stored_messages, stored_uploads;
    auto st = db->prepare("SELECT content FROM messages");
    ASSERT_TRUE(st) << st.error().message;
    while (st->step().value()) stored_messages.insert(st->text(0));
    auto su = db->prepare("SELECT id FROM uploads");
    ASSERT_TRUE(su) << su.error().message;
    while (su->step().value()) stored_uploads.insert(su->text(0));
    for (const auto& m : messages) EXPECT_TRUE(stored_messages.count(m)) << "lost message " << m;
    for (const auto& u : uploads) EXPECT_TRUE(stored_uploads.count(u)) << "lost upload " << u;
    // Appending a message also sets its conversation's updated time. If a kill could separate the
    // two writes, updated would differ from the newest message's time and the count would not be
    // 0.
    auto mismatched = db->query_int(
        "SELECT count(*) FROM conversations c WHERE EXISTS (SELECT 1 FROM messages m WHERE m.conversation = c.id) "
        "AND c.updated <> (SELECT max(at) FROM messages m WHERE m.conversation = c.id)");
    EXPECT_EQ(mismatched.value(), std::optional<std::int64_t>(0));
  }
  // Rounds killed early are skipped above, so the loop alone could pass without having tested
  // anything. This makes sure that enough was written.
  EXPECT_GT(messages.size(), 10u);
}

// --- operations ---

TEST(LocalDbConversations, CreateGetListRetitleMoveDelete) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  TestClock clock(kMay1);

  auto a = insert_conversation(*db, std::nullopt, std::nullopt, "device:one", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "New conversation");
  EXPECT_EQ(a->updated_at, "2026-05-01T00:00:00Z");
  EXPECT_EQ(a->id.size(), 26u);
  EXPECT_TRUE(tarnelo::contracts::Ulid::parse(a->id));
  // Compares the exact text: keys are sorted by name, and vault and space are left out when unset
  // instead of being written as null.
  EXPECT_EQ(tarnelo::base::json::write_value(*a).dump(),
            R"({"endpoint":"device:one","id":")" + a->id +
                R"(","mirror":false,"title":"New conversation","updatedAt":"2026-05-01T00:00:00Z","where":"device"})");
  EXPECT_EQ(get_conversation(*db, a->id).value(), *a);
  // The final "11" is two IS NULL results, one for vault and one for space: the missing values are
  // stored as NULL and not as empty strings.
  EXPECT_EQ(query<std::string>(*db, "SELECT created || '|' || updated || '|' || (vault IS NULL) || (space IS NULL) FROM conversations"),
            "2026-05-01T00:00:00Z|2026-05-01T00:00:00Z|11");

  clock.seconds = kMay1 + 10;
  // An empty title is a title and is kept as it is; only nullopt gives "New conversation".
  auto b = insert_conversation(*db, "01HZVAULT0000000000000000A", "work", "device:two", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "");
  EXPECT_EQ(get_conversation(*db, b->id).value(), *b);
  // Reads the list anew at each call, so the same check can follow each change. The conversation
  // with the newest updated time comes first.
  auto ids = [&] {
    std::vector<std::string> out;
    auto list = list_conversations(*db).value();
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{b->id, a->id}));

  // A title and a message count as activity; a new endpoint does not.
  clock.seconds = kMay1 + 20;
  ASSERT_TRUE(set_conversation_title(*db, a->id, "Plans"));
  // Conversation a now has second 20 against b's 10 and moves to the top.
  EXPECT_EQ(ids(), (std::vector<std::string>{a->id, b->id}));
  clock.seconds = kMay1 + 30;
  ASSERT_TRUE(set_conversation_endpoint(*db, a->id, "device:three"));
  // Setting the value that is already there succeeds too, so an unchanged endpoint is not mistaken
  // for a missing row.
  ASSERT_TRUE(set_conversation_endpoint(*db, a->id, "device:three"));
  EXPECT_EQ(get_conversation(*db, a->id)->endpoint, "device:three");
  EXPECT_EQ(get_conversation(*db, a->id)->updated_at, "2026-05-01T00:00:20Z");
  ASSERT_TRUE(append(*db, b->id, "hi"));
  EXPECT_EQ(ids(), (std::vector<std::string>{b->id, a->id}));
  EXPECT_EQ(get_conversation(*db, b->id)->updated_at, "2026-05-01T00:00:30Z");

  // Ids without a row.
  ASSERT_TRUE(set_conversation_title(*db, "NOPE", "x"));
  for (auto e : {get_conversation(*db, "NOPE").error(), set_conversation_endpoint(*db, "NOPE", "e").error(),
                 delete_conversation(*db, "NOPE").error(), get_mirror_state(*db, "NOPE").error()}) {
    EXPECT_EQ(e.code, tarnelo::contracts::ErrorCode::NotFound);
    EXPECT_EQ(e.message, "no conversation NOPE");
    EXPECT_EQ(e.details, nlohmann::json::object());
  }

  // Deleting cascades to messages and uploads.
  ASSERT_TRUE(insert_upload(*db, "01HZ0000000000000000000002", b->id, "n", "m", {1}));
  ASSERT_TRUE(delete_conversation(*db, b->id));
  // Conversation b had one message and one upload, and a had none, so the sum is 0 only if both
  // kinds went with it.
  EXPECT_EQ(query<std::int64_t>(*db, "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM uploads)"), 0);
  EXPECT_EQ(delete_conversation(*db, b->id).error().code, tarnelo::contracts::ErrorCode::NotFound);

  // Stored values of the wrong kind fail the read.
  ASSERT_TRUE(exec(*db, "UPDATE conversations SET mirror = 'yes'"));
  // SQLite keeps 'yes' as text even in an integer column, because it cannot be converted. One such
  // row fails the whole list, not just its own entry.
  expect_database_failure(list_conversations(*db));
}

TEST(LocalDbMessages, AppendAndTheThreeReads) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  TestClock clock(kMay1);
  auto id = conversation_id(*db);
  auto other = conversation_id(*db);

  // Unknown conversation: refused by the foreign key, nothing stored, no update.
  auto refused = append(*db, "NOPE", "x");
  ASSERT_FALSE(refused);
  // The prefix is enough, since only the start of SQLite's message is relied on here.
  EXPECT_TRUE(refused.error().message.starts_with("local database: FOREIGN KEY constraint failed"))
      << refused.error().message;
  EXPECT_EQ(query<std::int64_t>(*db, "SELECT count(*) FROM messages"), 0);

  // The keys are given out of order on purpose here: vault before path, z before a. The stored
  // text must come back sorted, while raw below keeps its own order with role first.
  nlohmann::json citations = nlohmann::json::array({{{"vault", "V"}, {"path", "a.md"}}});
  nlohmann::json calls = nlohmann::json::array({{{"name", "read"}, {"id", "c1"}, {"arguments", {{"z", 1}, {"a", 2}}}}});
  Message assistant{Role::Assistant, {Text{"ok"}, tarnelo::agent::Image{"image/png", "AAAA"}}};
  clock.seconds = kMay1 + 5;
  ASSERT_TRUE(append_message(*db, id, "assistant", "ok", citations, calls, assistant));
  ASSERT_TRUE(append(*db, id, ""));  // same second
  for (int i = 3; i <= 5; ++i) ASSERT_TRUE(append(*db, id, "m" + std::to_string(i)));
  EXPECT_EQ(query<std::string>(*db, "SELECT citations || tool_calls FROM messages ORDER BY id LIMIT 1"),
            R"([{"path":"a.md","vault":"V"}][{"arguments":{"a":2,"z":1},"id":"c1","name":"read"}])");
  EXPECT_EQ(query<std::string>(*db, "SELECT raw FROM messages ORDER BY id LIMIT 1"),
            R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"image","mime":"image/png","dataBase64":"AAAA"}]})");
  // The second row has empty content, so the joined text is just its two empty arrays.
  EXPECT_EQ(query<std::string>(*db, "SELECT citations || tool_calls || content FROM messages ORDER BY id LIMIT 1 OFFSET 1"),
            "[][]");
  EXPECT_EQ(query<std::string>(*db, "SELECT group_concat(at) FROM messages"),
            "2026-05-01T00:00:05Z,2026-05-01T00:00:05Z,2026-05-01T00:00:05Z,2026-05-01T00:00:05Z,2026-05-01T00:00:05Z");

  // All five rows carry the same second, so this order can come only from the order of storing,
  // not from the time.
  auto listed = list_messages(*db, id).value();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (StoredMessage{"assistant", "ok", citations, calls}));
  EXPECT_EQ(listed[1].content, "");
  EXPECT_EQ(listed[4].content, "m5");

  struct From {
    std::int64_t offset;
    std::vector<std::string> contents;
  };
  // The offset is a number of messages to skip, not a row id. With five stored, 2 starts at m3,
  // while 5 and 99 both give an empty list and no error.
  for (const auto& f : {From{0, {"ok", "", "m3", "m4", "m5"}}, From{2, {"m3", "m4", "m5"}}, From{5, {}}, From{99, {}}}) {
    auto got = read_messages_from(*db, id, f.offset).value();
    std::vector<std::string> contents;
    for (const auto& o : got) contents.push_back(o["content"]);
    EXPECT_EQ(contents, f.contents) << f.offset;
  }
  EXPECT_EQ(read_messages_from(*db, id, 0).value()[0].dump(),
            R"({"at":"2026-05-01T00:00:05Z","citations":[{"path":"a.md","vault":"V"}],"content":"ok","role":"assistant",)"
            R"("toolCalls":[{"arguments":{"a":2,"z":1},"id":"c1","name":"read"}]})");

  // Columns that are not JSON read as []; an unreadable raw text falls back to the row's text.
  ASSERT_TRUE(exec(*db, "UPDATE messages SET citations = 'not json', tool_calls = '[1] x' WHERE content = 'm3'"));
  // This raw text is valid JSON, but its role does not read as a Message. The history then builds
  // the entry from the row's role and content, which gives user_text("m4") below.
  ASSERT_TRUE(exec(*db, "UPDATE messages SET raw = '{\"role\":\"system\",\"content\":[]}' WHERE content = 'm4'"));
  auto m3 = list_messages(*db, id).value()[2];
  EXPECT_EQ(m3.citations, nlohmann::json::array());
  // '[1] x' begins with a valid array, but the text as a whole is not JSON, so the result is []
  // and not [1].
  EXPECT_EQ(m3.tool_calls, nlohmann::json::array());
  EXPECT_EQ(read_messages_from(*db, id, 2).value()[0]["citations"], nlohmann::json::array());
  auto history = load_chat_history(*db, id).value();
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0], assistant);
  EXPECT_EQ(history[1], user_text(""));
  EXPECT_EQ(history[2], user_text("m3"));
  EXPECT_EQ(history[3], user_text("m4"));
  EXPECT_EQ(history[4], user_text("m5"));

  // A raw column that is not text costs that row its model form, not the
  // conversation its history; a row with no readable text at all is left out.
  ASSERT_TRUE(exec(*db, "UPDATE messages SET raw = x'7b7d' WHERE content = 'm5'"));
  // With raw unreadable and content a blob, nothing is left to build a message from. The history
  // drops this row, so it has four entries and m4 moves from index 3 to 2. From here on the row
  // can no longer be found by content = 'm3'.
  ASSERT_TRUE(exec(*db, "UPDATE messages SET raw = 7, content = x'ff' WHERE content = 'm3'"));
  history = load_chat_history(*db, id).value();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[2], user_text("m4"));
  EXPECT_EQ(history[3], user_text("m5"));
  // For the display and the mirror a damaged cell costs that cell: the row
  // stays, with a stand-in for what did not read.
  ASSERT_TRUE(exec(*db, "UPDATE messages SET role = x'00', citations = x'5b315d' WHERE content = 'm4'"));
  // Still five rows, where the history has four: the display must show that something was there.
  auto shown = list_messages(*db, id).value();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[2].content, kUnreadableMessageText);
  EXPECT_FALSE(shown[2].readable);
  EXPECT_EQ(shown[3].role, kUnreadableRole);
  EXPECT_EQ(shown[3].content, "m4");
  EXPECT_EQ(shown[3].citations, nlohmann::json::array());
  EXPECT_FALSE(shown[3].readable);
  EXPECT_TRUE(shown[4].readable);
  // Offset 2 still lands on the damaged third row. As no row is dropped from this read, a count of
  // messages already mirrored keeps pointing at the same place.
  auto mirrored = read_messages_from(*db, id, 2).value();
  ASSERT_EQ(mirrored.size(), 3u);
  EXPECT_EQ(mirrored[0]["content"], kUnreadableMessageText);
  EXPECT_EQ(mirrored[1]["role"], kUnreadableRole);
  EXPECT_EQ(mirrored[2]["content"], "m5");

  // Empty and unknown conversations read as empty lists.
  EXPECT_TRUE(list_messages(*db, other).value().empty());
  EXPECT_TRUE(read_messages_from(*db, "NOPE", 0).value().empty());
  EXPECT_TRUE(load_chat_history(*db, "NOPE").value().empty());
}

TEST(LocalDbMessages, AFailedUpdateStoresNoMessage) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  TestClock clock(kMay1);
  auto id = conversation_id(*db);
  // The conversation's row refuses every update after the insert succeeded.
  ASSERT_TRUE(exec(*db, "CREATE TRIGGER no_updates BEFORE UPDATE OF updated ON conversations "
                        "BEGIN SELECT RAISE(ABORT, 'updates refused'); END;"));
  // Moved on by a minute so that an update that got through would show as 00:01:00 in the last
  // check.
  clock.seconds = kMay1 + 60;
  auto r = append(*db, id, "lost together");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "local database: updates refused");
  // The insert itself had succeeded before the trigger refused the update, so a count of 0 shows
  // that both belong to one transaction and are undone together.
  EXPECT_EQ(query<std::int64_t>(*db, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(get_conversation(*db, id)->updated_at, "2026-05-01T00:00:00Z");
}

TEST(LocalDbUploads, StoredWholeListedInStorageOrder) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  // Starts two hours in, which leaves room to step the clock back later.
  TestClock clock(kMay1 + 7200);
  auto id = conversation_id(*db);
  EXPECT_TRUE(list_uploads(*db, id).value().empty());
  EXPECT_TRUE(list_uploads(*db, "NOPE").value().empty());

  // 64u << 20 is 67,108,864 bytes. The content is compared as a whole further down, after other
  // uploads were added.
  auto big_text = tarnelo::testing::random_bytes(64u << 20, 7);
  std::vector<std::uint8_t> big(big_text.begin(), big_text.end());
  auto info = insert_upload(*db, "U1", id, "größe.bin", "", big);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(*info, (UploadInfo{"U1", "größe.bin", "", 64u << 20}));
  // An empty upload must be stored as a blob of length zero. The bytes column is NOT NULL, so
  // passing NULL for empty data would be refused.
  auto empty = insert_upload(*db, "U2", id, "", "text/plain", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(query<std::string>(*db, "SELECT typeof(bytes) FROM uploads WHERE id = 'U2'"), "blob");

  // The clock steps back an hour: the list still keeps the order of storing.
  clock.seconds = kMay1 + 3600;
  ASSERT_TRUE(insert_upload(*db, "U3", id, "late", "x/y", {9}));
  clock.seconds = kMay1 + 7200;
  ASSERT_TRUE(insert_upload(*db, "U4", id, "same second", "x/y", {8}));

  // A duplicate id and an unknown conversation are refused; the first stays.
  auto dup = insert_upload(*db, "U3", id, "other", "a/b", {1, 2});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("local database: UNIQUE constraint failed")) << dup.error().message;
  auto orphan = insert_upload(*db, "U5", "NOPE", "n", "m", {1});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message.starts_with("local database: FOREIGN KEY constraint failed"));

  auto list = list_uploads(*db, id).value();
  // The two refused inserts left nothing behind. U3 has the earliest time but is third, and U1, U2
  // and U4 share a second, so sorting by time would not give this order.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "U1");
  EXPECT_EQ(list[0].name, "größe.bin");
  EXPECT_TRUE(list[0].bytes == big);
  EXPECT_EQ(list[1], (Upload{"U2", "", "text/plain", {}}));
  EXPECT_EQ(list[2], (Upload{"U3", "late", "x/y", {9}}));
  EXPECT_EQ(list[3].id, "U4");

  // A name that is not text fails the whole list.
  ASSERT_TRUE(exec(*db, "UPDATE uploads SET name = x'00' WHERE id = 'U4'"));
  expect_database_failure(list_uploads(*db, id));
}

TEST(LocalDbMirror, StateRoundTrips) {
  TempDir dir;
  auto db = open_local_db(dir.path() / "local.db");
  ASSERT_TRUE(db);
  auto id = conversation_id(*db);
  EXPECT_EQ(get_mirror_state(*db, id).value(), MirrorState{});

  // The values are server, server conversation, then the counters of messages and uploads, after
  // the on/off flag. The second state has to clear the server that the first one set, and the
  // third the server conversation, so an update that skipped missing values would be caught.
  const std::vector<MirrorState> states = {
      {true, "https://s.example", "SRV1", 3, 1},
      {false, std::nullopt, "SRV2", 0, 0},
      {true, "https://s.example", std::nullopt, 1000, 2000},
  };
  for (const auto& s : states) {
    ASSERT_TRUE(set_mirror_state(*db, id, s));
    EXPECT_EQ(get_mirror_state(*db, id).value(), s);
  }
  EXPECT_EQ(query<std::int64_t>(*db, "SELECT mirror FROM conversations"), 1);
  auto entry = get_conversation(*db, id).value();
  EXPECT_TRUE(entry.mirror);
  EXPECT_EQ(entry.server, std::optional<std::string>("https://s.example"));
  EXPECT_FALSE(entry.server_conversation);

  // Any non-zero integer reads as on; other kinds fail.
  ASSERT_TRUE(exec(*db, "UPDATE conversations SET mirror = 7"));
  // The flag is tested against zero, not compared with 1, and both operations that read it must
  // agree on that.
  EXPECT_TRUE(get_mirror_state(*db, id)->mirror);
  EXPECT_TRUE(get_conversation(*db, id)->mirror);
  ASSERT_TRUE(exec(*db, "UPDATE conversations SET mirrored_uploads = 1.5"));
  // 1.5 cannot become an integer without loss, so SQLite keeps it as a real number. The read fails
  // instead of rounding the counter.
  EXPECT_FALSE(get_mirror_state(*db, id));

  // A counter beyond the stored messages reads no messages.
  EXPECT_TRUE(read_messages_from(*db, id, 1000).value().empty());
  // Writing an id without a row succeeds and changes nothing.
  ASSERT_TRUE(set_mirror_state(*db, "NOPE", {true, "s", "c", 1, 1}));
  ASSERT_TRUE(delete_conversation(*db, id));
  // Mirror state is part of the conversation's row, so it goes with the row, and the error names
  // the id that was asked for.
  EXPECT_EQ(get_mirror_state(*db, id).error().message, "no conversation " + id);
}

// Uses a bare in-memory database, without our schema, since only the row reader is under test.
TEST(LocalDbRows, ReadTextRowsStopsAtTheFirstFailure) {
  auto db = sqlite::Database::open(":memory:");
  ASSERT_TRUE(db);
  // The column has no type on purpose: with TEXT, SQLite would turn 3 into '3' and there would be
  // nothing to fail on.
  ASSERT_TRUE(db->exec("CREATE TABLE t (v); INSERT INTO t VALUES ('a'), ('b'), (3), ('d');"));
  auto two = db->prepare("SELECT v FROM t WHERE rowid <= 2 ORDER BY rowid");
  EXPECT_EQ(read_text_rows(*two).value(), (std::vector<std::string>{"a", "b"}));
  // The third row is the integer, so 'a' and 'b' have already been read when the failure comes.
  // They are not returned: the result is either the full list or an error.
  auto all = db->prepare("SELECT v FROM t ORDER BY rowid");
  auto failed = read_text_rows(*all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "column 0 does not hold text");
}
