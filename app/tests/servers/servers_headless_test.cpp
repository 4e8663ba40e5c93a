// The server commands end to end: the real program, headless, against the
// standalone fake server process, with the file keychain.
#include "base/atomic_file.hpp"
#include "http/http.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Nothing here throws on a bad file: a failed read is parsed as the text "null", and the false
// argument turns malformed text into a discarded value instead of an exception. contains() answers
// false for both, while a size check such as the one on "servers" fails.
nlohmann::json read_json_file(const fs::path& p) {
  return nlohmann::json::parse(tarnelo::base::read_file(p).value_or("null"), nullptr, false);
}

// The raw targets the fake served, in order.
std::vector<std::string> served_targets(const std::string& base) {
  // Asks the fake itself for its request log, so the checks rest on what arrived at the server and
  // not on what the program says it sent.
  auto client = *tarnelo::platform::http::Client::create();
  tarnelo::platform::http::Request r;
  r.url = base + "/_fake/requests";
  auto res = client->send(r);
  std::vector<std::string> out;
  // A failed fetch gives an empty list. The callers look for a target or count exactly one, so
  // they then fail instead of passing by accident.
  if (!res) return out;
  // Each entry becomes the method, a blank and the target with its escapes intact, such as "DELETE
  // /api/v1/devices/a%2Fb%3Fc". Decoding it here would hide whether the client escaped an id
  // properly.
  for (const auto& e : nlohmann::json::parse(res->body)) out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
  return out;
}

}  // namespace

TEST(ServersHeadless, EnrolListLoginRevokeRemove) {
  // The fake is a program of its own, so a build without it skips the test instead of failing it.
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["HOSTNAME"] = std::nullopt;
  // Each command is a separate run with its own exit code. What one leaves for the next, such as
  // the session after enrolment, has to pass through the data directory and the key file.
  auto run = [&](const std::string& name, const nlohmann::json& args) { return program.run(name, args); };
  // Stdout can hold event lines before the answer, so only the last JSON line is taken as the
  // answer.
  auto answer = [](const ProcessResult& r) { return last_json_line(r.out); };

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
  // The device id is kept out of the answer although the stored record has it, as the prefs checks
  // below show.
  EXPECT_FALSE(entry.contains("deviceId"));
  // The status event came first, on its own line.
  EXPECT_NE(enrolled.out.find("{\"server\":"), std::string::npos);

  auto prefs = read_json_file(data / "prefs.json");
  // An assertion, not an expectation, because the next line indexes the first element.
  ASSERT_EQ(prefs["servers"].size(), 1u);
  // Refers into prefs, which is the state read right after enrolment. Later commands do not change
  // it, so it can serve as the "before" value further down.
  const auto& record = prefs["servers"][0];
  EXPECT_EQ(record["url"], url);
  EXPECT_EQ(record["serverId"], fake.info()["serverId"]);
  EXPECT_EQ(record["name"], "Home");
  EXPECT_EQ(record["username"], "ann");
  EXPECT_EQ(record["deviceId"].get<std::string>().size(), 26u);
  // The server record points at its profile by id. Identity creation is the only earlier command
  // that could have made that profile.
  EXPECT_EQ(record["profile"], prefs["profiles"][0]["id"]);
  auto secrets = read_json_file(keys);
  // The keychain entry is named "token:" plus the server URL without a trailing slash. It must
  // exist before it is converted to a string, since converting a JSON null would throw.
  ASSERT_TRUE(secrets.contains("token:" + url));
  const std::string first_token = secrets["token:" + url];
  // The session token lives in the keychain only.
  EXPECT_EQ(tarnelo::base::read_file(data / "prefs.json")->find(first_token), std::string::npos);

  auto listed = run("servers_list", nlohmann::json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Listing gives the same object that enrolment answered, so the two commands must keep one shape
  // for an entry.
  EXPECT_EQ(answer(listed), nlohmann::json::array({entry}));

  // The trailing slash is deliberate: the URL has to be matched to the stored record, and the
  // answer must equal the entry, whose URL has no slash.
  auto login = run("server_login", {{"url", url + "/"}});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(answer(login), entry);
  std::string second_token = read_json_file(keys)["token:" + url];
  // Login stores a new token under the same keychain name, so the first one has to be read before
  // this point.
  EXPECT_NE(second_token, first_token);

  auto devices = run("devices_list", {{"server", url}});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  ASSERT_EQ(answer(devices).size(), 1u);
  // Still one device, with the id recorded at enrolment: a login renews the session of this device
  // and does not register a second one.
  EXPECT_EQ(answer(devices)[0]["id"], record["deviceId"]);

  // An id with '/' and '?' would split the path or start a query if sent as written. It must reach
  // the server as the single segment a%2Fb%3Fc, where it matches no device and gives not_found.
  auto revoke = run("device_revoke", {{"server", url}, {"device", "a/b?c"}});
  EXPECT_EQ(revoke.exit_code, 1);
  // Failures are reported as a JSON line on stderr, whereas answers are read from stdout.
  EXPECT_EQ(last_json_line(revoke.err)["error"]["code"], "not_found");
  auto targets = served_targets(url);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "DELETE /api/v1/devices/a%2Fb%3Fc"), targets.end());

  // The second pass removes a server that is already gone and must still exit with 0 and an empty
  // object, so removal can be repeated.
  for (int i = 0; i < 2; ++i) {
    auto removed = run("server_remove", {{"url", url}});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(answer(removed), nlohmann::json::object());
  }
  EXPECT_EQ(read_json_file(data / "prefs.json")["servers"], nlohmann::json::array());
  EXPECT_FALSE(read_json_file(keys).contains("token:" + url));
  // Fetched again because the earlier list was taken before the removals.
  targets = served_targets(url);
  // Two removals but one logout: the second pass has no session left and sends no such request.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /api/v1/auth/logout"), 1);
  auto empty = run("servers_list", nlohmann::json::object());
  EXPECT_EQ(answer(empty), nlohmann::json::array());
}

// Every log line of every server command, at the finest level, against the
// secrets that pass through them: link tokens, session tokens and a DAV
// password. Answers may carry what the server sent (the DAV password is the
// answer's point); log lines and error texts never.
TEST(ServersHeadless, SecretsStayOutOfLogsAndErrors) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  // Long, distinct tokens, because the test searches for them as plain text. A token like the "T"
  // of the other tests would turn up in ordinary words.
  const std::string enrol_token = "enrol-LinkToken-7Q2M";
  const std::string invite_token = "invite-LinkToken-9X4K";
  const std::string unknown_token = "unknown-LinkToken-3B8N";
  FakeServerProcess fake({"--enroll-token", enrol_token, "--invite", invite_token});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["TARNELO_LOG"] = "trace";
  program.options.env["HOSTNAME"] = std::nullopt;
  std::string logs;           // every stderr
  std::string public_answers;  // stdout of the runs whose answers hold no secret by design
  // Stderr is collected from every run. Pass false for a command whose answer rightly carries a
  // secret, here the successful invite preview and the DAV token, so that only its stdout is left
  // out of the search.
  auto run = [&](const std::string& name, const nlohmann::json& args, bool answer_is_public = true) {
    auto r = program.run(name, args);
    logs += r.err;
    if (answer_is_public) public_answers += r.out;
    return r;
  };

  ASSERT_EQ(run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
  // An unknown token takes the failing path, so the error text is searched as well as the log
  // lines.
  EXPECT_EQ(run("invite_peek", {{"link", url + "/join/" + unknown_token}}).exit_code, 1);
  EXPECT_EQ(run("invite_peek", {{"link", url + "/join/" + invite_token}}, false).exit_code, 0);
  auto enrolled = run("server_enroll", {{"link", url + "/enroll/" + enrol_token}, {"username", "ann"}});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // Read now, because the login below overwrites the same keychain entry and this token has to be
  // searched for too.
  const std::string first_session = read_json_file(keys)["token:" + url];
  // The used link again: the server refuses it, and the refusal names no token.
  auto used = run("server_enroll", {{"link", url + "/enroll/" + enrol_token}, {"username", "ann"}});
  EXPECT_EQ(used.exit_code, 1);
  EXPECT_NE(used.err.find("\"code\":\"not_found\""), std::string::npos) << used.err;
  ASSERT_EQ(run("server_login", {{"url", url}}).exit_code, 0);
  const std::string second_session = read_json_file(keys)["token:" + url];
  auto devices = run("devices_list", {{"server", url}});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  const std::string device = last_json_line(devices.out)[0]["id"];
  auto dav = run("dav_token", {{"server", url}, {"device", device}}, false);
  ASSERT_EQ(dav.exit_code, 0) << dav.err;
  const std::string password = last_json_line(dav.out)["token"];
  // Removal belongs to the searched runs as well, since it handles the stored session token when
  // it logs out.
  ASSERT_EQ(run("server_remove", {{"url", url}}).exit_code, 0);

  // The lines are there to search: the HTTP layer logged each request.
  EXPECT_NE(logs.find("request done"), std::string::npos);
  for (const auto& secret : {enrol_token, invite_token, unknown_token, first_session, second_session, password}) {
    // Guards the search itself: an empty secret would be found at position 0 of any text, and a
    // very short one could match by chance.
    ASSERT_GE(secret.size(), 16u);
    EXPECT_EQ(logs.find(secret), std::string::npos) << "in a log line or error: " << secret;
    EXPECT_EQ(public_answers.find(secret), std::string::npos) << "in an answer or event: " << secret;
  }
  EXPECT_EQ(tarnelo::base::read_file(data / "prefs.json")->find(password), std::string::npos);
}

namespace {

// An empty string from the helper means the fake took the rule. Any other text is shown as the
// failure.
void set_fault(const std::string& base, const nlohmann::json& rule) {
  EXPECT_EQ(tarnelo::testing::set_fake_fault(base, rule), "");
}

}  // namespace

// What a misbehaving server does reaches the commands as the user should see
// it: its own error body, the fallback by status, a dropped connection with
// no URL in the text; and a removal finishes whatever the logout meets.
TEST(ServersHeadless, ServerFaultsReachTheCommands) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["HOSTNAME"] = std::nullopt;
  ASSERT_EQ(program.run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
  auto enrolled = program.run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // Fetched before any fault is set, because the first two rows break this very route.
  const std::string device = last_json_line(program.run("devices_list", {{"server", url}}).out)[0]["id"];

  struct Row {
    std::string name;
    // The rule handed to the fake before the command runs.
    nlohmann::json fault;
    std::string command;
    nlohmann::json args;
    std::string code;
    std::string message;  // exact, or the start when it ends in ": "
  };
  // The first row pairs status 404 with the code "forbidden", so a code derived from the status
  // would show up: the server's own body wins. The 503 row has no body, so code and message come
  // from the status. The last two rows break the transport, and an answer cut after it began
  // counts as unreachable too.
  const std::vector<Row> rows = {
      {"error body",
       {{"method", "GET"}, {"pattern", "/api/v1/devices"}, {"action", "answer"}, {"status", 404},
        {"body", {{"error", {{"code", "forbidden"}, {"message", "only admins see devices"}}}}}},
       "devices_list", {{"server", url}}, "forbidden", "only admins see devices"},
      {"bare 503",
       {{"method", "GET"}, {"pattern", "/api/v1/devices"}, {"action", "answer"}, {"status", 503}},
       "devices_list", {{"server", url}}, "unavailable", "the server answered 503"},
      {"closed connection",
       {{"method", "POST"}, {"pattern", "/api/v1/devices/{device}/dav-token"}, {"action", "close"}},
       "dav_token", {{"server", url}, {"device", device}}, "unavailable", "the server cannot be reached: "},
      {"cut answer",
       {{"method", "GET"}, {"pattern", "/api/v1/invites/{token}"}, {"action", "truncate"}, {"at", 3}},
       "invite_peek", {{"link", url + "/join/T"}}, "unavailable", "the server cannot be reached: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The null rule goes in first so that a row does not run under the fault of the row before it.
    set_fault(url, nullptr);
    set_fault(url, row.fault);
    auto r = program.run(row.command, row.args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto error = last_json_line(r.err)["error"];
    EXPECT_EQ(error["code"], row.code) << r.err;
    const std::string message = error.value("message", "");
    // The ending of the expected text picks the comparison. "the server answered 503" must match
    // exactly, while after "the server cannot be reached: " comes a reason that is not pinned
    // down, except that it must not contain the fake's address.
    if (row.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(row.message)) << message;
      EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, row.message);
    }
  }

  // The logout's connection dropped: the device forgets the server all the same.
  set_fault(url, nullptr);
  set_fault(url, {{"method", "POST"}, {"pattern", "/api/v1/auth/logout"}, {"action", "close"}});
  auto removed = program.run("server_remove", {{"url", url}});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(last_json_line(removed.out), nlohmann::json::object());
  EXPECT_EQ(read_json_file(data / "prefs.json")["servers"], nlohmann::json::array());
  EXPECT_FALSE(read_json_file(keys).contains("token:" + url));
  auto targets = served_targets(url);
  // The logout did reach the fake before the connection closed, and it was not sent a second time.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "POST /api/v1/auth/logout"), 1);
}

// A second server that gives the first one's id at enrolment is refused and
// stored nowhere: the first keeps its endpoints, vaults and logins.
TEST(ServersHeadless, AServerGivingAnotherServersIdIsNotEnrolled) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  // Two servers with tokens of their own, so each link can only enrol at its own server.
  FakeServerProcess first({"--name", "Home", "--enroll-token", "T"});
  FakeServerProcess second({"--name", "Other", "--enroll-token", "U"});
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string first_id = first.info()["serverId"];
  // From here on the second server describes itself with the first one's id. The rule has to be in
  // place before the program contacts it.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(second.base_url(),
                                             {{"method", "GET"},
                                              {"pattern", "/api/v1/server"},
                                              {"action", "answer"},
                                              {"status", 200},
                                              {"body", nlohmann::json({{"id", first_id}, {"name", "Home"}}).dump()}}),
            "");
  TempDir dir;
  HeadlessProgram program(dir.path() / "data", dir.path() / "keys.json");
  ASSERT_EQ(program.run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
  // The first server must be enrolled beforehand, as the conflict arises only against an id this
  // device already holds.
  ASSERT_EQ(program.run("server_enroll", {{"link", first.base_url() + "/enroll/T"}, {"username", "ann"}}).exit_code, 0);

  auto taken = program.run("server_enroll", {{"link", second.base_url() + "/enroll/U"}, {"username", "ann"}});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("\"code\":\"conflict\""), std::string::npos) << taken.err;
  // The message names the URL of the server that holds the id, so the user can tell which entry is
  // in the way.
  EXPECT_NE(taken.err.find("gives the id of " + first.base_url() + ", another server of this device"), std::string::npos)
      << taken.err;
  const auto prefs = read_json_file(dir.path() / "data" / "prefs.json");
  ASSERT_EQ(prefs["servers"].size(), 1u) << prefs.dump();
  EXPECT_EQ(prefs["servers"][0]["url"], first.base_url());
  // The refused attempt must also leave the stored state readable for the next command.
  auto listed = program.run("servers_list", nlohmann::json::object());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
}
