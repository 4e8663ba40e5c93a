/*
 * Checks which log lines pass the filter, how a line is laid out as JSON, and how the log file is
 * created, appended to and rotated. The file tests share process-wide state in the logger: the
 * filter, the stderr switch, the size limit and the installed file. They therefore work in a fresh
 * temporary folder, configure the logger before install_log_file, and afterwards detach the file
 * and put the switches back for the next test.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tlog = tarnelo::log;
namespace fs = std::filesystem;

// A directive applies to its target and the targets below it, and the more specific one wins:
// vaultstore::store=error silences a warning that vaultstore=debug would let through. A name
// without a level lets even trace lines pass. The websocket target stays silent even at error
// level with its own trace directive.
TEST(LogFilter, Directives) {
  struct Case {
    const char* env;  // nullptr: unset
    tlog::Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {nullptr, tlog::Level::Info, "tarnelo_lib::vaults", true},
      {nullptr, tlog::Level::Debug, "tarnelo_lib::vaults", false},
      {"debug", tlog::Level::Debug, "vaultstore::store", true},
      {"debug,websocket=trace", tlog::Level::Debug, "websocket", false},
      {"debug,websocket=trace", tlog::Level::Error, "websocket::stream", false},
      {"debug,nonsense=verbose", tlog::Level::Debug, "x", false},  // whole value discarded → info
      {"debug,nonsense=verbose", tlog::Level::Info, "x", true},
      {",,warn,", tlog::Level::Warn, "x", true},
      {",,warn,", tlog::Level::Info, "x", false},
      {"", tlog::Level::Error, "x", false},
      {"warn,vaultstore=debug", tlog::Level::Debug, "vaultstore::store", true},
      {"warn,vaultstore=debug,vaultstore::store=error", tlog::Level::Warn, "vaultstore::store", false},
      {"warn,vaultstore=debug", tlog::Level::Debug, "syncclient", false},
      {"syncclient", tlog::Level::Trace, "syncclient::client", true},
      {"4", tlog::Level::Debug, "x", true},
      {"off", tlog::Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    auto f = tlog::Filter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << (c.env ? c.env : "(unset)") << " " << c.target;
  }
}

TEST(LogLine, ExactKeysInOrder) {
  // The timestamp is passed in, which makes the whole line predictable. Comparing text and not
  // parsed values is what pins the order: message first, then the fields as given, with target
  // after them and a line break at the end.
  std::string line = tlog::format_line("2026-05-01T08:30:00.250000Z", tlog::Level::Info, "tarnelo_lib::vaults",
                                      "copy opened", {{"vault", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"n", 3}, {"ok", true}});
  EXPECT_EQ(line,
            R"({"timestamp":"2026-05-01T08:30:00.250000Z","level":"INFO","fields":{"message":"copy opened","vault":"01ARZ3NDEKTSV4RRFFQ69G5FAV","n":3,"ok":true},"target":"tarnelo_lib::vaults"})"
            "\n");
}

namespace {
// mkdtemp writes the chosen name into its argument, so the template has to be a writable array.
// The folder goes with the object, including whatever the test put there.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tarnelo-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
// A missing file reads as an empty string, so a search for expected text then fails as it should.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(LogFile, RotatesAtTheLimitAndKeepsFive) {
  TempDir dir;
  tlog::set_filter(*tlog::Filter::parse("info"));
  tlog::set_stderr_enabled_for_tests(false);
  // A line in the form checked above takes about 100 bytes, so 400 bytes hold three or so. The 40
  // lines below therefore need more files than are kept, and the oldest must be dropped.
  tlog::set_log_size_limit_for_tests(400);
  tlog::install_log_file(dir.path);
  fs::path folder = dir.path / "logs";
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "tarnelo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int k = 0; k < 40; ++k) tlog::info("t", "line " + std::to_string(k));
  EXPECT_TRUE(fs::exists(folder / "tarnelo.log.1"));
  EXPECT_TRUE(fs::exists(folder / "tarnelo.log.4"));
  // Five files in all: the current one and .1 to .4. A .5 would mean that the oldest was shifted
  // on and not replaced.
  EXPECT_FALSE(fs::exists(folder / "tarnelo.log.5"));
  // Every line in the files is whole JSON; the newest is in the current file.
  for (int n = 0; n < 5; ++n) {
    std::istringstream in(slurp(tlog::rotated_log_path(folder, n)));
    std::string l;
    while (std::getline(in, l)) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
    // file_size throws for a missing file, so this also proves that the five paths exist. The
    // limit holds for the finished file, which means rotation comes before a line that would go
    // past it.
    EXPECT_LE(fs::file_size(tlog::rotated_log_path(folder, n)), 400u);
  }
  EXPECT_NE(slurp(folder / "tarnelo.log").find("line 39"), std::string::npos);
  // These settings outlast the test, and a later one in the same process would otherwise run with
  // the tiny limit or a folder already deleted.
  tlog::remove_log_file();
  tlog::set_log_size_limit_for_tests(0);
  tlog::set_stderr_enabled_for_tests(true);
}

TEST(LogFile, FailedRotationKeepsLinesAndOlderFiles) {
  TempDir dir;
  fs::path folder = dir.path / "logs";
  // A folder with something in it blocks the slot: a file cannot be renamed onto it, and a plain
  // remove cannot clear it.
  fs::create_directories(folder / "tarnelo.log.4");
  { std::ofstream(folder / "tarnelo.log.4" / "keep") << "x"; }
  { std::ofstream(folder / "tarnelo.log.3") << "three\n"; }
  { std::ofstream(folder / "tarnelo.log.2") << "two\n"; }
  tlog::set_filter(*tlog::Filter::parse("info"));
  tlog::set_stderr_enabled_for_tests(false);
  tlog::set_log_size_limit_for_tests(300);
  tlog::install_log_file(dir.path);
  // The shift of .3 onto the non-empty folder .4 fails every time.
  for (int k = 0; k < 12; ++k) tlog::info("t", "line " + std::to_string(k));
  // Detaches the logger but leaves the file on disk, so it can still be read below.
  tlog::remove_log_file();
  tlog::set_log_size_limit_for_tests(0);
  tlog::set_stderr_enabled_for_tests(true);
  std::string current = slurp(folder / "tarnelo.log");
  for (int k = 0; k < 12; ++k) EXPECT_NE(current.find("line " + std::to_string(k) + "\""), std::string::npos) << k;
  // The failed shift has to end the rotation: had .2 moved on regardless, it would have replaced
  // the contents of .3.
  EXPECT_EQ(slurp(folder / "tarnelo.log.3"), "three\n");
  EXPECT_EQ(slurp(folder / "tarnelo.log.2"), "two\n");
}

TEST(LogFile, AFailedRotationIsNotRetriedOnTheNextLine) {
  TempDir dir;
  fs::path folder = dir.path / "logs";
  fs::create_directories(folder / "tarnelo.log.4");
  { std::ofstream(folder / "tarnelo.log.4" / "keep") << "x"; }
  { std::ofstream(folder / "tarnelo.log.3") << "three\n"; }
  tlog::set_filter(*tlog::Filter::parse("info"));
  tlog::set_stderr_enabled_for_tests(false);
  tlog::set_log_size_limit_for_tests(300);
  tlog::install_log_file(dir.path);
  // Write until the file passes the limit: that line's rotation was tried and failed.
  int k = 0;
  while (fs::file_size(folder / "tarnelo.log") <= 300 && k < 50) tlog::info("t", "line " + std::to_string(k++));
  // Proves that the loop ended because the file grew past the limit, not because it ran out of
  // tries.
  ASSERT_LT(k, 50);
  EXPECT_EQ(slurp(folder / "tarnelo.log.3"), "three\n");
  // The obstacle gone, the next short line is within the fresh count: no
  // rotation yet, so nothing shifts.
  fs::remove_all(folder / "tarnelo.log.4");
  // If the count still stood above the limit, this line would start a rotation that can now
  // succeed, and .3 would turn up as .4.
  tlog::info("t", "after");
  tlog::remove_log_file();
  tlog::set_log_size_limit_for_tests(0);
  tlog::set_stderr_enabled_for_tests(true);
  EXPECT_EQ(slurp(folder / "tarnelo.log.3"), "three\n");
  EXPECT_FALSE(fs::exists(folder / "tarnelo.log.4"));
  EXPECT_NE(slurp(folder / "tarnelo.log").find("after"), std::string::npos);
}

TEST(LogFile, AppendsToAnExistingFile) {
  TempDir dir;
  fs::create_directories(dir.path / "logs");
  { std::ofstream(dir.path / "logs" / "tarnelo.log") << "old line\n"; }
  tlog::set_filter(*tlog::Filter::parse("info"));
  tlog::set_stderr_enabled_for_tests(false);
  tlog::install_log_file(dir.path);
  tlog::info("t", "new line");
  tlog::remove_log_file();
  tlog::set_stderr_enabled_for_tests(true);
  std::string text = slurp(dir.path / "logs" / "tarnelo.log");
  // rfind with position 0 can match only at the very start, so this checks that the old text is
  // still in front.
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find("new line"), std::string::npos);
}

TEST(LogFile, AFreshDataDirectoryIsMadePrivate) {
  TempDir dir;
  // Two levels are missing on purpose: the parent folder made along the way has to be private as
  // well, not just the last one.
  const fs::path data = dir.path / "new" / "data";
  tlog::set_stderr_enabled_for_tests(false);
  tlog::install_log_file(data);
  tlog::remove_log_file();
  tlog::set_stderr_enabled_for_tests(true);
  for (const fs::path& p : {data.parent_path(), data, data / "logs"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(data / "logs" / "tarnelo.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}
