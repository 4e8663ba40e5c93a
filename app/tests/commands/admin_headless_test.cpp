// The twelve administration commands through the real program, headless,
// against the standalone fake server: what each one sends (method, path,
// body, content type, bearer), the order of its checks, how answers and
// refusals come back, and that the new tunnel peer's private key reaches
// the answer but no log line.
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

using tarnelo::testing::fake_control;
using tarnelo::testing::last_json_line;
using tarnelo::testing::set_fake_fault;

namespace {

// Gives each test a logged-in owner with one vault on the fake server. The vault id and the
// session token are taken from what the program itself printed and stored, so the tests can spell
// out the exact paths and the exact Authorization header they expect.
struct AdminHeadless : tarnelo::app::testing::OwnerOnFake {
  std::string vault, token;

  void SetUp() override {
    OwnerOnFake::SetUp();
    // A skip or a fatal assertion in the base set-up returns from that function only. Without this
    // check the lines below would still run, on a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    vault = ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
    ASSERT_EQ(vault.size(), 26u);
    std::ifstream keys(dir.path() / "keys.json");
    // The token is filed under "token:" followed by the server URL as it stands in url. No such
    // entry gives "", which the next assertion turns into a failure of the set-up.
    token = nlohmann::json::parse(keys, nullptr, false).value("token:" + url, "");
    ASSERT_FALSE(token.empty());
    // Logging in already registered this device's tunnel peer; the tests
    // count what the commands send after that.
    at_start = fake_control(url, "GET", "/_fake/admin/calls").size();
  }

  // Length of the server's call log when SetUp ended. calls() drops this many entries from the
  // front, so it has to be taken after the last command SetUp sends.
  std::size_t at_start = 0;
  // Fetches the whole log and returns what came after at_start: with 2 entries at the start and 5
  // now, the last 3. An answer that is no array is handed back as it is.
  nlohmann::json calls() {
    auto all = fake_control(url, "GET", "/_fake/admin/calls");
    if (!all.is_array()) return all;
    // The min keeps the start inside the array. If the log were shorter than at_start, begin()
    // plus at_start would lie past the end; this way the result is an empty list.
    return nlohmann::json(std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(at_start, all.size())), all.end()));
  }
  std::size_t call_count() { return calls().size(); }
};

// Runs the rows in their order and compares the one log entry each adds with the expected request.
// The order matters: tunnel_peer_remove takes away the peer added just before, run_get asks for
// the run job_run started, and rules_get reads what rules_put stored.
TEST_F(AdminHeadless, EachCommandSendsItsOneRequest) {
  // Puts the job into the fake by its admin route. jobs_list and job_run below need a job of this
  // name; without one the run is answered with not_found.
  ASSERT_TRUE(fake_control(url, "PUT", "/_fake/admin/jobs/" + vault,
                           nlohmann::json::array({{{"name", "nightly"}, {"trigger", {{"cron", "0 3 * * *"}}}}}))
                  .is_object());
  // The vault id in small letters. The grants_list row passes this form but expects the id as
  // first printed in the path, so the program has to bring it back to its usual form before
  // sending.
  const std::string lower = [&] {
    std::string v = vault;
    // tolower is undefined for a negative value, which a plain char can hold, hence the step
    // through unsigned char.
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  }();
  // The body is compared as text, so key order counts. nlohmann::json keeps keys sorted, and
  // dump() gives {"note":"x","offerModelToMembers":true} although note is written second here.
  const nlohmann::json settings = {{"offerModelToMembers", true}, {"note", "x"}};
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string method, target, body, content_type;
  };
  // The first row wraps the URL in blanks and adds two slashes, yet the target stays
  // /api/v1/settings. An empty content type means the header is absent or empty, which is also
  // expected of job_run, a POST without a body.
  const std::vector<Case> cases = {
      {"settings_get", {{"server", " " + url + "// "}}, "GET", "/api/v1/settings", "", ""},
      {"settings_put", {{"server", url}, {"settings", settings}}, "PUT", "/api/v1/settings", settings.dump(), "application/json"},
      {"tunnel_status", {{"server", url}}, "GET", "/api/v1/tunnel/status", "", ""},
      {"tunnel_peer_add", {{"server", url}, {"kind", "device"}, {"id", "lap-2@home"}}, "POST", "/api/v1/tunnel/peers",
       R"({"id":"lap-2@home","kind":"device","publicKey":""})", "application/json"},
      {"tunnel_peer_remove", {{"server", url}, {"id", "lap-2@home"}}, "DELETE", "/api/v1/tunnel/peers/lap-2@home", "", ""},
      {"groups_list", {{"server", url}}, "GET", "/api/v1/groups", "", ""},
      {"grants_list", {{"vault", lower}}, "GET", "/api/v1/vaults/" + vault + "/grants", "", ""},
      {"jobs_list", {{"vault", vault}}, "GET", "/api/v1/vaults/" + vault + "/jobs", "", ""},
      {"job_run", {{"vault", vault}, {"name", "nightly"}}, "POST", "/api/v1/vaults/" + vault + "/jobs/nightly/run", "", ""},
      {"run_get", {{"vault", vault}, {"runId", "run-1"}}, "GET", "/api/v1/jobs/runs/run-1", "", ""},
      {"rules_put", {{"vault", vault}, {"name", "chat"}, {"text", "# Chat\n\nBe brief.  "}}, "PUT",
       "/api/v1/vaults/" + vault + "/agent/rules/chat", "# Chat\n\nBe brief.  ", "text/markdown"},
      {"rules_get", {{"vault", vault}, {"name", "chat"}}, "GET", "/api/v1/vaults/" + vault + "/agent/rules/chat", "", ""},
  };
  std::map<std::string, nlohmann::json> answers;
  for (const auto& c : cases) {
    const std::size_t before = call_count();
    answers[c.command] = ok(c.command, c.args);
    const auto log = calls();
    // Fatal, because back() is read next: on an empty log there is no last entry, and with a wrong
    // count it could belong to another command.
    ASSERT_EQ(log.size(), before + 1) << c.command;
    const auto& sent = log.back();
    EXPECT_EQ(sent["method"], c.method) << c.command;
    EXPECT_EQ(sent["target"], c.target) << c.command;
    EXPECT_EQ(sent["body"], c.body) << c.command;
    EXPECT_EQ(sent["headers"].value("content-type", ""), c.content_type) << c.command;
    EXPECT_EQ(sent["headers"].value("authorization", ""), "Bearer " + token) << c.command;
  }
  EXPECT_EQ(answers["settings_put"], settings);
  // settings_get ran before settings_put, so this value is one the server already had and not one
  // the test wrote.
  EXPECT_EQ(answers["settings_get"]["modelPolicy"]["allowFreeBusy"], true);
  // Only this device's own peer, registered when it logged in.
  ASSERT_TRUE(answers["tunnel_status"]["peers"].is_array());
  // tunnel_status was asked before the tunnel_peer_add row ran, so lap-2@home is not expected in
  // this list.
  for (const auto& peer : answers["tunnel_status"]["peers"]) EXPECT_EQ(peer["kind"], "device") << peer.dump();
  EXPECT_NE(answers["tunnel_peer_add"].value("config", "").find("PrivateKey = "), std::string::npos);
  EXPECT_EQ(answers["tunnel_peer_remove"], nlohmann::json::object());
  EXPECT_EQ(answers["groups_list"][0]["members"], nlohmann::json::array({"ann", "bob"}));
  EXPECT_EQ(answers["grants_list"], nlohmann::json::array());
  EXPECT_EQ(answers["jobs_list"][0]["name"], "nightly");
  EXPECT_EQ(answers["job_run"], nlohmann::json({{"runId", "run-1"}}));
  EXPECT_EQ(answers["run_get"]["status"], "queued");
  EXPECT_EQ(answers["rules_put"], nlohmann::json::object());
  // The two blanks at the end of the text survive both the sending and the reading back; nothing
  // trims a rule text.
  EXPECT_EQ(answers["rules_get"], nlohmann::json({{"text", "# Chat\n\nBe brief.  "}}));
}

// Many rows break several rules at once, so the message tells which check comes first. For
// tunnel_peer_add the first row has a bad kind, id and server and reports the kind; the third
// reports the id; the fourth, with only the server wrong, reports the server.
TEST_F(AdminHeadless, ChecksComeInOrderAndNothingIsSentBeforeThem) {
  const std::string rule = "bad_request: a server URL starts with http:// or https://";
  // Well formed, but the id of no vault here: it passes the format check and fails the lookup.
  // Paired with the bad name "a b" it shows that the vault is looked up before the job name is
  // checked.
  const std::string unknown = "01J00000000000000000000000";
  // One letter over the limit; the same name with 128 letters is accepted at the end of this test.
  const std::string too_long(129, 'a');
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> cases = {
      {"tunnel_peer_add", {{"server", "ftp://x"}, {"kind", "Device"}, {"id", "a b"}}, "bad_request: kind is device or server"},
      {"tunnel_peer_add", {{"server", "ftp://x"}, {"kind", "device "}, {"id", "ok"}}, "bad_request: kind is device or server"},
      {"tunnel_peer_add", {{"server", "ftp://x"}, {"kind", "server"}, {"id", "a/b"}}, "bad_request: not a valid peer id: a/b"},
      {"tunnel_peer_add", {{"server", "ftp://x"}, {"kind", "server"}, {"id", "ok"}}, rule},
      {"tunnel_peer_remove", {{"server", "http://"}, {"id", ".."}}, "bad_request: not a valid peer id: .."},
      {"tunnel_peer_remove", {{"server", "HTTP://x"}, {"id", "..."}}, rule},
      {"settings_get", {{"server", "https://"}}, rule},
      {"settings_put", {{"server", url}}, "bad_request: arguments: missing field `settings`"},
      {"grants_list", {{"vault", " " + std::string(25, '0')}}, "bad_request: not a vault id:  " + std::string(25, '0')},
      {"jobs_list", {{"vault", ""}}, "bad_request: not a vault id: "},
      {"job_run", {{"vault", "0000000000000000000000000I"}, {"name", "a b"}}, "bad_request: not a vault id: 0000000000000000000000000I"},
      {"job_run", {{"vault", unknown}, {"name", "a b"}}, "not_found: no vault " + unknown},
      {"job_run", {{"vault", vault}, {"name", too_long}}, "bad_request: not a valid job name: " + too_long},
      {"job_run", {{"vault", vault}, {"name", "caf\xC3\xA9"}}, "bad_request: not a valid job name: caf\xC3\xA9"},
      {"run_get", {{"vault", vault}, {"runId", ""}}, "bad_request: not a valid run id: "},
      {"rules_get", {{"vault", "x"}, {"name", "System"}}, "bad_request: not a vault id: x"},
      {"rules_get", {{"vault", vault}, {"name", "System"}}, "bad_request: not a rule set: System"},
      {"rules_put", {{"vault", vault}, {"name", " system"}, {"text", ""}}, "bad_request: not a rule set:  system"},
      {"rules_put", {{"vault", vault}, {"name", ""}, {"text", ""}}, "bad_request: not a rule set: "},
  };
  for (const auto& [command, args, want] : cases) EXPECT_EQ(outcome(command, args), want) << command << " " << args.dump();
  EXPECT_EQ(call_count(), 0u);
  // 128 letters pass the check and are sent (the fake has no such job).
  EXPECT_EQ(outcome("job_run", {{"vault", vault}, {"name", std::string(128, 'a')}}), "not_found: no job " + std::string(128, 'a'));
  // The request is in the log, so the not_found above was the server's answer and not a refusal by
  // the program's own name check.
  EXPECT_EQ(calls().back()["target"], "/api/v1/vaults/" + vault + "/jobs/" + std::string(128, 'a') + "/run");
}

// Most answers are forced with a fault set on the fake. Each fault is cleared with nullptr before
// the next part, since one left in place would go on answering the requests that match its
// pattern.
TEST_F(AdminHeadless, AnswersAndRefusalsOfTheServer) {
  // Peer removal: {} for 200 with a body and for a bare 204; a 404 fails.
  ok("tunnel_peer_add", {{"server", url}, {"kind", "server"}, {"id", "p1"}});
  EXPECT_EQ(ok("tunnel_peer_remove", {{"server", url}, {"id", "p1"}}), nlohmann::json::object());
  EXPECT_EQ(outcome("tunnel_peer_remove", {{"server", url}, {"id", "p1"}}), "not_found: no peer p1");
  // Peer p1 is already gone, so only the forced 204 can make the next removal succeed.
  ASSERT_EQ(set_fake_fault(url, {{"method", "DELETE"}, {"pattern", "/api/v1/tunnel/peers/{id}"}, {"action", "answer"},
                                 {"status", 204}, {"body", ""}}),
            "");
  EXPECT_EQ(ok("tunnel_peer_remove", {{"server", url}, {"id", "p1"}}), nlohmann::json::object());
  set_fake_fault(url, nullptr);

  // Rule texts: never put → ""; a JSON text comes back as text; empty text is an empty body.
  EXPECT_EQ(ok("rules_get", {{"vault", vault}, {"name", "lint"}}), nlohmann::json({{"text", ""}}));
  ok("rules_put", {{"vault", vault}, {"name", "brief"}, {"text", R"({"a": 1})"}});
  EXPECT_EQ(ok("rules_get", {{"vault", vault}, {"name", "brief"}}), nlohmann::json({{"text", R"({"a": 1})"}}));
  ok("rules_put", {{"vault", vault}, {"name", "brief"}, {"text", ""}});
  EXPECT_EQ(calls().back()["body"], "");
  // An empty text is still a body with its type; only commands that send no body at all leave the
  // content type out.
  EXPECT_EQ(calls().back()["headers"]["content-type"], "text/markdown");
  EXPECT_EQ(ok("rules_get", {{"vault", vault}, {"name", "brief"}}), nlohmann::json({{"text", ""}}));

  // A bare 503: unavailable, and one server event with "unreachable"; the
  // rule commands leave the status word alone.
  ASSERT_EQ(set_fake_fault(url, {{"pattern", "/api/v1/{rest...}"}, {"action", "answer"}, {"status", 503}, {"body", ""}}), "");
  auto down = run("groups_list", {{"server", url}});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find(R"("code":"unavailable","message":"the server answered 503","details":{})"), std::string::npos)
      << down.err;
  std::size_t events = 0;
  // Counts the matches: find starts at pos, and the ++pos after a hit moves past it, so the same
  // event is not found again. The loop ends when find returns npos.
  for (std::size_t pos = 0; (pos = down.out.find(R"("type":"server")", pos)) != std::string::npos; ++pos) ++events;
  EXPECT_EQ(events, 1u) << down.out;
  EXPECT_NE(down.out.find("unreachable"), std::string::npos) << down.out;
  // Both commands get the same arguments. rules_get has no use for text, but the extra member does
  // not stop it from reaching the server.
  for (const char* command : {"rules_get", "rules_put"}) {
    auto r = run(command, {{"vault", vault}, {"name", "chat"}, {"text", "x"}});
    EXPECT_EQ(r.exit_code, 1) << command;
    EXPECT_NE(r.err.find("the server answered 503"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(R"("type":"server")"), std::string::npos) << r.out;
  }
  set_fake_fault(url, nullptr);
  ASSERT_EQ(set_fake_fault(url, {{"pattern", "/api/v1/settings"}, {"action", "answer"}, {"status", 401}, {"body", "no"}}), "");
  auto expired = run("settings_get", {{"server", url}});
  EXPECT_NE(expired.err.find(R"("code":"unauthorized")"), std::string::npos) << expired.err;
  EXPECT_NE(expired.out.find("expired"), std::string::npos) << expired.out;
  set_fake_fault(url, nullptr);
  ASSERT_EQ(set_fake_fault(url, {{"pattern", "/api/v1/groups"}, {"action", "answer"}, {"status", 200}, {"body", " \n "}}), "");
  // A 200 whose body is only white space is answered as null and is not a parse error.
  EXPECT_EQ(ok("groups_list", {{"server", url}}), nullptr);
  set_fake_fault(url, nullptr);
  ASSERT_EQ(set_fake_fault(url, {{"pattern", "/api/v1/jobs/runs/{id}"}, {"action", "answer"}, {"status", 200},
                                 {"body", "plain\n"}}),
            "");
  // A body that is not JSON comes back as a JSON string, its line break included.
  EXPECT_EQ(ok("run_get", {{"vault", vault}, {"runId", "r"}}), "plain\n");
}

TEST_F(AdminHeadless, WithoutASessionNothingIsSent) {
  const std::string other = "http://127.0.0.1:9";
  // The slash at the end of the given URL is missing from the message: the URL is cleaned before
  // the session is looked up.
  EXPECT_EQ(outcome("settings_get", {{"server", other + "/"}}), "unauthorized: no session on " + other);
  // Removing the server drops its session, so the same URL that worked in SetUp is now refused.
  // The zero count at the end covers this command as well.
  ok("server_remove", {{"url", url}});
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"settings_get", {{"server", url}}},
           {"tunnel_peer_add", {{"server", url}, {"kind", "device"}, {"id", "x"}}}}) {
    EXPECT_EQ(outcome(command, args), "unauthorized: no session on " + url) << command;
  }
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(AdminHeadless, ThePeersPrivateKeyIsInNoLogLine) {
  // Trace is set so that the run logs in detail; the searches below mean little on a quiet log.
  owner.program.options.env["TARNELO_LOG"] = "trace";
  auto added = run("tunnel_peer_add", {{"server", url}, {"kind", "device"}, {"id", "phone"}});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const auto answer = last_json_line(added.out);
  const std::string config = answer.value("config", "");
  const auto at = config.find("PrivateKey = ");
  ASSERT_NE(at, std::string::npos) << answer.dump();
  // "PrivateKey = " is 13 characters long, so the key starts at at + 13 and runs to the line's
  // end. With at = 20 and the line break at 77, the length is 77 - 20 - 13 = 44.
  const std::string key = config.substr(at + 13, config.find('\n', at) - at - 13);
  // Guards the cut above: a key cut wrongly would not be found in the log either, and the test
  // would pass for nothing.
  ASSERT_EQ(key.size(), 44u);
  EXPECT_FALSE(added.err.empty());  // the trace lines are there to look at
  EXPECT_EQ(added.err.find(key), std::string::npos);
  // The first 20 characters are searched on their own, so a key logged in shortened form is caught
  // too.
  EXPECT_EQ(added.err.find(key.substr(0, 20)), std::string::npos);
}

}  // namespace
