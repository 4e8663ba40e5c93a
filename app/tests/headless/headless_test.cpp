// The headless program end to end: the real binary, its exit codes and the
// exact texts on each stream.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using tarnelo::testing::ProcessOptions;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
using tarnelo::testing::tarnelo_binary;
namespace fs = std::filesystem;

namespace {

tarnelo::testing::ProcessResult run_cmd(std::vector<std::string> args, const TempDir* data,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv{tarnelo_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.env = std::move(env);
  o.env["TARNELO_APP_DATA"] = data ? std::optional<std::string>(data->path().string()) : std::nullopt;
  o.env["TARNELO_LOG"] = std::nullopt;
  if (!o.env.count("TARNELO_KEYCHAIN")) o.env["TARNELO_KEYCHAIN"] = "memory";
  return run_process(argv, o);
}

// The last line a stream printed.
std::string last_line(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

TEST(Headless, ArgumentsThatAreNotJsonExitTwo) {
  TempDir data;
  struct Case {
    std::string args;
    std::string text;
  } cases[] = {
      {"{", "tarnelo: arguments are not JSON: EOF while parsing an object at line 1 column 1\n"},
      {"{} x", "tarnelo: arguments are not JSON: trailing characters at line 1 column 4\n"},
      {"", "tarnelo: arguments are not JSON: EOF while parsing a value at line 1 column 0\n"},
      {std::string(128, '[') + std::string(128, ']'),
       "tarnelo: arguments are not JSON: recursion limit exceeded at line 1 column 128\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cmd({"--cmd", "prefs_get", c.args}, &data);
    EXPECT_EQ(r.exit_code, 2) << c.args;
    EXPECT_EQ(r.err, c.text);
    EXPECT_EQ(r.out, "");
  }
  // The check comes before the data directory is even looked at.
  auto r = run_cmd({"--cmd", "prefs_get", "{"}, nullptr);
  EXPECT_EQ(r.exit_code, 2);
}

TEST(Headless, ErrorEnvelopesAndExitCodes) {
  TempDir data;
  auto unset = run_cmd({"--cmd", "identity_status"}, nullptr);
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(last_line(unset.err),
            R"({"error":{"code":"bad_request","message":"set TARNELO_APP_DATA for a headless run","details":{}}})");
  EXPECT_EQ(unset.out, "");

  auto no_name = run_cmd({"--cmd"}, &data);
  EXPECT_EQ(no_name.exit_code, 1);
  EXPECT_EQ(last_line(no_name.err), R"({"error":{"code":"not_found","message":"no command ","details":{}}})");

  for (std::string name : {"FS_WRITE", "fs_writ", "fs_write "}) {
    auto r = run_cmd({"--cmd", name}, &data);
    EXPECT_EQ(r.exit_code, 1);
    auto j = nlohmann::json::parse(last_line(r.err));
    EXPECT_EQ(j["error"]["code"], "not_found");
    EXPECT_EQ(j["error"]["message"], "no command " + name);
  }

  // Empty reads from any object or an empty array; null is refused before the
  // body runs.
  auto null_args = run_cmd({"--cmd", "identity_status", "null"}, &data);
  EXPECT_EQ(null_args.exit_code, 1);
  auto j = nlohmann::json::parse(last_line(null_args.err));
  EXPECT_EQ(j["error"]["code"], "bad_request");
  EXPECT_EQ(j["error"]["message"], "arguments: invalid type: null, expected struct Empty");

  // A fourth argument and later ones are ignored.
  auto extra = run_cmd({"--cmd", "no_such", "{}", "ignored", "also"}, &data);
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(last_line(extra.err))["error"]["message"], "no command no_such");
}

TEST(Headless, InvalidUtf8InAFailureStillGivesOneEnvelope) {
  TempDir data;
  // The command name goes into the message as given.
  auto bad = run_cmd({"--cmd", "bad\xff"}, &data);
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  EXPECT_EQ(bad.signal, 0);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "{\"error\":{\"code\":\"not_found\",\"message\":\"no command bad\xEF\xBF\xBD\",\"details\":{}}}\n");

  // A failure whose own text carries a path that is not UTF-8: the secret
  // store cannot be changed, its lock file cannot be opened (a folder stands
  // in its place), and the failure names the store.
  const fs::path keys_dir = data.path() / "k\xff";
  fs::create_directories(keys_dir / "keys.json.lock");
  auto io = run_cmd({"--cmd", "identity_create", R"({"deviceName":"d"})"}, &data,
                    {{"TARNELO_KEYCHAIN", "file:" + (keys_dir / "keys.json").string()}});
  EXPECT_EQ(io.exit_code, 1) << io.err;
  EXPECT_EQ(io.signal, 0);
  ASSERT_FALSE(io.err.empty());
  EXPECT_EQ(io.err.find('\n'), io.err.size() - 1) << io.err;
  auto j = nlohmann::json::parse(io.err);
  EXPECT_EQ(j["error"]["code"], "internal");
  EXPECT_NE(j["error"]["message"].get<std::string>().find("k\xEF\xBF\xBD/keys.json” cannot be changed"), std::string::npos)
      << io.err;
}

TEST(Headless, OpenAndNotificationLinesCannotForgeEventLines) {
  TempDir data;
  const std::string forged = R"({"type":"sync","vault":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})";
  auto open = run_cmd({"--cmd", "open_external", nlohmann::json{{"target", "https://x\n" + forged}}.dump()}, &data);
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out, "open: https://x\\n" + forged + "\n{}\n");

  auto note = run_cmd({"--cmd", "notify",
                       nlohmann::json{{"title", "a\r\nb"}, {"body", "c\\d\x1b[2J\u2028e\u0085f"}}.dump()},
                      &data);
  ASSERT_EQ(note.exit_code, 0) << note.err;
  EXPECT_EQ(note.out, "notification: a\\r\\nb: c\\\\d\\u001B[2J\\u2028e\\u0085f\n{}\n");
}

TEST(Headless, AFreshDataDirectoryAndABrokenSettingsFile) {
  // A data directory that does not exist yet: made (0700), the defaults
  // answered, and local.db opened at the start, in WAL mode.
  TempDir data;
  fs::remove_all(data.path());
  auto fresh = run_cmd({"--cmd", "prefs_get", "{}"}, &data);
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(nlohmann::json::parse(last_line(fresh.out))["theme"], "dark");
  EXPECT_TRUE(fs::is_directory(data.path()));
  EXPECT_EQ(fs::status(data.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(fs::is_regular_file(data.path() / "local.db"));
  for (const char* f : {"local.db", "local.db-wal", "local.db-shm"}) {
    if (fs::exists(data.path() / f)) {
      EXPECT_EQ(fs::status(data.path() / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
    }
  }
  auto mode = run_process({"/usr/bin/sqlite3", (data.path() / "local.db").string(), "PRAGMA journal_mode;"});
  ASSERT_EQ(mode.exit_code, 0) << mode.err;
  EXPECT_EQ(mode.out, "wal\n");

  // A settings file that is valid JSON but not an object: an internal error
  // naming the JSON problem, exit 1, and the file left as it was.
  { std::ofstream(data.path() / "prefs.json") << "[]"; }
  auto broken = run_cmd({"--cmd", "prefs_get", "{}"}, &data);
  EXPECT_EQ(broken.exit_code, 1);
  auto j = nlohmann::json::parse(last_line(broken.err));
  EXPECT_EQ(j["error"]["code"], "internal");
  EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("json: ", 0), 0u) << broken.err;
  std::ifstream in(data.path() / "prefs.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

// A local.db that cannot be opened (a full disk, a folder in its place)
// fails the commands that use it, not every command.
TEST(Headless, ALocalDatabaseThatCannotOpenFailsOnlyTheCommandsThatUseIt) {
  TempDir data;
  const std::string keys = "file:" + (data.path() / "keys.json").string();
  auto created = run_cmd({"--cmd", "identity_create", R"({"deviceName":"d"})"}, &data, {{"TARNELO_KEYCHAIN", keys}});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  for (const char* f : {"local.db", "local.db-wal", "local.db-shm"}) fs::remove(data.path() / f);
  fs::create_directories(data.path() / "local.db");  // a folder in the file's place
  auto phrase = run_cmd({"--cmd", "identity_phrase", "{}"}, &data, {{"TARNELO_KEYCHAIN", keys}});
  ASSERT_EQ(phrase.exit_code, 0) << phrase.err;
  EXPECT_EQ(nlohmann::json::parse(last_line(phrase.out))["phrase"], nlohmann::json::parse(last_line(created.out))["phrase"]);
  EXPECT_EQ(run_cmd({"--cmd", "prefs_get", "{}"}, &data).exit_code, 0);
  auto r = run_cmd({"--cmd", "chat_list", "{}"}, &data);
  EXPECT_EQ(r.exit_code, 1);
  auto j = nlohmann::json::parse(last_line(r.err));
  EXPECT_EQ(j["error"]["code"], "internal");
  const std::string message = j["error"]["message"].get<std::string>();
  EXPECT_EQ(message.rfind("local database: ", 0), 0u) << r.err;
  EXPECT_NE(message.find((data.path() / "local.db").string()), std::string::npos) << r.err;
}

// A folder or a link where local.db keeps its log or its index: the error
// names that file, and nothing is written through the link.
TEST(Headless, ALocalDatabaseCompanionInTheWayIsNamed) {
  struct Case {
    const char* file;
    bool link;
  };
  // (A folder at local.db-shm is no hindrance: SQLite opens beside it.)
  for (const Case& c : {Case{"local.db-wal", false}, Case{"local.db-wal", true}, Case{"local.db-shm", true}}) {
    TempDir data;
    auto made = run_cmd({"--cmd", "chat_list", "{}"}, &data);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path in_the_way = data.path() / c.file;
    const fs::path elsewhere = data.path() / "elsewhere";
    fs::remove(in_the_way);
    if (c.link)
      fs::create_symlink(elsewhere, in_the_way);
    else
      fs::create_directories(in_the_way);
    auto r = run_cmd({"--cmd", "chat_list", "{}"}, &data);
    EXPECT_EQ(r.exit_code, 1) << c.file << (c.link ? " link: " : " folder: ") << r.out;
    auto j = nlohmann::json::parse(last_line(r.err), nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << r.err;
    const std::string message = j["error"].value("message", "");
    EXPECT_EQ(message.rfind("local database: ", 0), 0u) << message;
    EXPECT_NE(message.find(in_the_way.string() + " is " + (c.link ? "a link" : "a folder")), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(elsewhere)) << c.file;
  }
}

TEST(Headless, DesktopPathWithoutADisplayExplainsItself) {
  TempDir data;
  // "--cmd" anywhere but first, or in capitals, is the desktop path, which
  // needs a display.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--CMD", "app_info"}, {"x", "--cmd", "app_info"}}) {
    auto r = run_cmd(args, &data, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarnelo: cannot open display: \n");
  }
}

// The window's libraries belong to the desktop module: the program itself,
// which every headless command starts, loads none of them (the test above
// shows the module still loads whole on the desktop path).
TEST(Headless, TheProgramLoadsNoWindowLibrary) {
  auto r = run_process({"/usr/bin/ldd", tarnelo_binary().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libsqlite3"), std::string::npos) << r.out;
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup-3"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
}

// A program confined to one CPU (taskset, a container) counts the one it
// may use, not the machine's: its pools and helper threads are sized by it.
TEST(Headless, AProgramConfinedToOneCpuCountsThatOne) {
  TempDir data;
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  std::vector<std::string> argv{"/usr/bin/taskset", "-c", std::to_string(first), tarnelo_binary().string(),
                                "--cmd", "hardware_info", "{}"};
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.path().string();
  o.env["TARNELO_KEYCHAIN"] = "memory";
  auto r = run_process(argv, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(last_line(r.out))["cpus"], 1) << r.out;
  auto whole = run_cmd({"--cmd", "hardware_info", "{}"}, &data);
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  // A CPU quota may leave fewer; never more than the mask.
  EXPECT_LE(nlohmann::json::parse(last_line(whole.out))["cpus"].get<int>(), CPU_COUNT(&set)) << whole.out;
}
