// The server commands end to end: the real program, headless, against the
// standalone fake server process, with the file keychain.
#include "contracts/atomic_file.hpp"
#include "http/http.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

// Drives the real program through one server account's life, from enrolment to removal, and checks
// each step from outside. A child process plays the server and announces its address as one JSON
// line on stdout. Each command is a separate run of the program, so state passes between commands
// only through the data directory and the keychain file. The test therefore compares three views:
// the program's answers, those two files, and the fake's own log of requests. The order of steps
// matters, since later checks reuse the entry, device id and token saved after enrolment.
extern char** environ;

using tarnelo::testing::ProcessOptions;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path fake_server_binary() { return fs::path(TARNELO_BUILD_DIR) / "tarnelo_fake_server"; }

// build/tarnelo_fake_server as a child: it serves while its stdin is open.
class FakeServerProcess {
 public:
  // Returns only after the child's first output line, its end of output, or a timeout. A failure
  // leaves info_ without a base URL, which ok() reports.
  explicit FakeServerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; only the dup2 copies on 0 and 1
    // survive there. If the child inherited the write end of its own stdin, it would never see end
    // of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), fake_server_binary().string());
    std::vector<char*> argv;
    // The pointers refer into args, so args must not change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, a child that died early
    // would give no end of file, and the read below would wait for its timeout.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) {
      // posix_spawn leaves the pid unspecified on failure, so it is reset to keep the destructor
      // from waiting on it.
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char ch;
    // The ten seconds apply to each byte, not to the whole line. Timeout, end of file and newline
    // all end the loop.
    pollfd pfd{out[0], POLLIN, 0};
    while (poll(&pfd, 1, 10'000) > 0 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    // With exceptions off, an empty or cut-off line becomes a discarded value, which is not an
    // object.
    info_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~FakeServerProcess() {
    // Closing stdin is the signal to stop, so it must come before the wait. The wait polls up to
    // 100 times, 50 ms apart, about five seconds in all.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
  }
  bool ok() const { return info_.is_object() && info_.contains("baseUrl"); }
  // Call only after ok() is true: a const lookup needs the key to exist.
  std::string base_url() const { return info_["baseUrl"]; }
  const nlohmann::json& info() const { return info_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json info_;
};

// Drops one final newline, then takes what follows the last one left: "a\nb\n" gives "b", and text
// without a newline comes back whole.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A missing file reads as JSON null and a malformed one as a discarded value, so neither throws
// here.
nlohmann::json read_json_file(const fs::path& p) {
  return nlohmann::json::parse(tarnelo::contracts::read_file(p).value_or("null"), nullptr, false);
}

// The raw targets the fake served, in order.
std::vector<std::string> served_targets(const std::string& base) {
  auto client = *tarnelo::platform::http::Client::create();
  tarnelo::platform::http::Request r;
  r.url = base + "/_fake/requests";
  auto res = client->send(r);
  std::vector<std::string> out;
  // A failed request gives an empty list, the same as a server that served nothing.
  if (!res) return out;
  for (const auto& e : nlohmann::json::parse(res->body)) out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  return out;
}

}  // namespace

TEST(ServersHeadless, EnrolListLoginRevokeRemove) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  o.env["TARNELO_LOG"] = "off";
  o.env["HOSTNAME"] = std::nullopt;
  o.timeout_seconds = 60;
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    // The command's JSON arguments travel as a single argv element, so no shell quoting is
    // involved.
    return run_process({bin, "--cmd", name, args.dump()}, o);
  };
  // Status events may come before the answer on stdout, so only the last line is parsed.
  auto answer = [&](const ProcessResult& r) { return nlohmann::json::parse(last_line(r.out), nullptr, false); };

  auto created = run("identity_create", {{"deviceName", "lap"}});
  ASSERT_EQ(created.exit_code, 0) << created.err;

  // An enrolment link given to the invite preview is refused before any request.
  auto peek = run("invite_peek", {{"link", url + "/enroll/T"}});
  EXPECT_EQ(peek.exit_code, 1);
  EXPECT_NE(peek.err.find("that is an enrollment link, not an invite"), std::string::npos);

  auto enrolled = run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  auto entry = answer(enrolled);
  EXPECT_EQ(entry["status"], "ok");
  EXPECT_EQ(entry["url"], url);
  EXPECT_EQ(entry["username"], "ann");
  EXPECT_EQ(entry["name"], "Home");
  EXPECT_EQ(entry["serverId"], fake.info()["serverId"]);
  // The device id is kept in prefs.json but stays out of the answer.
  EXPECT_FALSE(entry.contains("deviceId"));
  // The status event came first, on its own line.
  EXPECT_NE(enrolled.out.find("{\"server\":"), std::string::npos);

  auto prefs = read_json_file(data / "prefs.json");
  ASSERT_EQ(prefs["servers"].size(), 1u);
  // A reference into the copy of prefs.json read just now; later commands rewrite the file but not
  // this record.
  const auto& record = prefs["servers"][0];
  EXPECT_EQ(record["url"], url);
  EXPECT_EQ(record["serverId"], fake.info()["serverId"]);
  EXPECT_EQ(record["name"], "Home");
  EXPECT_EQ(record["username"], "ann");
  EXPECT_EQ(record["deviceId"].get<std::string>().size(), 26u);
  EXPECT_EQ(record["profile"], prefs["profiles"][0]["id"]);
  auto secrets = read_json_file(keys);
  ASSERT_TRUE(secrets.contains("token:" + url));
  const std::string first_token = secrets["token:" + url];
  // The session token lives in the keychain only.
  EXPECT_EQ(tarnelo::contracts::read_file(data / "prefs.json")->find(first_token), std::string::npos);

  auto listed = run("servers_list", nlohmann::json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(answer(listed), nlohmann::json::array({entry}));

  // The trailing slash must not make a second account: the answer equals the enrolled entry, and
  // the token is still filed under the URL without the slash.
  auto login = run("server_login", {{"url", url + "/"}});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(answer(login), entry);
  std::string second_token = read_json_file(keys)["token:" + url];
  EXPECT_NE(second_token, first_token);

  auto devices = run("devices_list", {{"server", url}});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  // Still one device after enrolment and login, with the id saved at enrolment, so the login did
  // not register another.
  ASSERT_EQ(answer(devices).size(), 1u);
  EXPECT_EQ(answer(devices)[0]["id"], record["deviceId"]);

  // The slash and question mark would split the path and start a query if sent raw. The fake's log
  // shows them as %2F and %3F, inside one path segment.
  auto revoke = run("device_revoke", {{"server", url}, {"device", "a/b?c"}});
  EXPECT_EQ(revoke.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(last_line(revoke.err))["error"]["code"], "not_found");
  auto targets = served_targets(url);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "DELETE /api/v1/devices/a%2Fb%3Fc"), targets.end());

  // Removing twice must succeed both times with the same empty answer, while the log below shows
  // just one logout.
  for (int i = 0; i < 2; ++i) {
    auto removed = run("server_remove", {{"url", url}});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(answer(removed), nlohmann::json::object());
  }
  EXPECT_EQ(read_json_file(data / "prefs.json")["servers"], nlohmann::json::array());
  EXPECT_FALSE(read_json_file(keys).contains("token:" + url));
  targets = served_targets(url);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /api/v1/auth/logout"), 1);
  auto empty = run("servers_list", nlohmann::json::object());
  EXPECT_EQ(answer(empty), nlohmann::json::array());
}
