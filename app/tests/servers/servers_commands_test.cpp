// The server commands in process against the loopback fake server with its
// account side: enrolment and invites, the list and its entries, login,
// tunnel status, removal, devices and DAV passwords.
#include "app/tests/commands/one_call_program.hpp"
#include "app/servers/server_calls.hpp"
#include "app/start.hpp"
#include "app/tunnel/tunnel.hpp"
#include "app/commands/mod.hpp"
#include "app/profiles/keys.hpp"
#include "app/profiles/session.hpp"
#include "app/servers/entries.hpp"
#include "app/servers/logout.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "base/atomic_file.hpp"
#include "support/fake_api.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tarnelo::app;
using namespace std::chrono_literals;
using tarnelo::contracts::ErrorCode;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
namespace json = tarnelo::base::json;

namespace {

// One device: its data directory, its state and the events it sent.
struct Device : tarnelo::app::testing::StateDevice {
  // `seams`: the calls the commands make that the test puts in place.
  explicit Device(StateSeams seams = {}) : StateDevice(Options{.seams = std::move(seams)}) {}
  // Goes through the dispatcher instead of calling a command's function, so the argument checks
  // run too. Arguments may be an object with names or an array by position; the tests use both
  // forms.
  ShellResult<nlohmann::json> call(std::string_view name, const nlohmann::json& args) {
    return dispatch_command(*state, name, json::from_nlohmann(args));
  }
  // ASSERT_TRUE returns from this helper alone: a failed creation marks the test as failed, but
  // the test body goes on.
  void create_identity() { ASSERT_TRUE(call("identity_create", {{"deviceName", "lap"}})); }
  // Returns a copy, so a test must call it again to see what a later command changed.
  Prefs prefs() { return registry_snapshot(*state); }
  // nullopt means that the keychain has no such entry; a failed read makes value() throw instead
  // of looking like a missing secret.
  std::optional<std::string> secret(const std::string& name) { return state->keychain->get(name).value(); }
  // Gives all server events so far and does not drain them, so tests compare totals, not what came
  // since the last call.
  std::vector<nlohmann::json> server_events() { return events_of("server", "server"); }
  // The identity key of profile 0 on that server, as the fake knows keys.
  std::string profile0_identity(const FakeApi& api) {
    // The key is derived from this device's keychain and the server's id, so the identity must
    // exist first. Handing the result to add_account makes the fake know this device's profile
    // before it ever enrols or logs in.
    auto keys = profile_login_keys(state->keychain, *Ulid::parse(api.server_id()), ProfileMain{0});
    EXPECT_TRUE(keys);
    return keys->identity.public_b64();
  }
  void add_record(const std::string& url, std::optional<std::string> tag = std::nullopt,
                  std::optional<std::string> profile = std::nullopt) {
    // Writes the record straight into the registry: no request is made, no token is stored and the
    // device id stays empty. Records added here share one server id and differ by URL, tag and
    // profile.
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "S", "ann", {}, tag, profile});
    }));
  }
};

// A file that cannot be read gives an empty string, in which no search finds anything.
std::string slurp(const fs::path& p) { return tarnelo::base::read_file(p).value_or(""); }

// Compares the whole message, so a change of wording in a command shows up here. If the call
// succeeded after all, the value it returned is printed.
void expect_error(const ShellResult<nlohmann::json>& r, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

constexpr const char* kUrlRule = "a server URL starts with http:// or https://";

}  // namespace

// ---- enrolment -------------------------------------------------------------

TEST(ServerEnroll, EnrolsSavesTheSessionAndStartsWhatALoginStarts) {
  // The seams replace the follow-up work with recorders that hold references to calls. That list
  // is declared before the device, so it is destroyed after it and outlives any use through the
  // state.
  StateSeams seams;
  std::vector<std::string> calls;
  seams.ensure_app_tunnel = [&](AppState&, const std::string& url) { calls.push_back("tunnel " + url); };
  seams.refresh_vault_list = [&](AppState&) { calls.push_back("refresh"); };
  seams.spawn_account_list_sync = [&](AppState&) { calls.push_back("lists"); };

  FakeServer server;
  FakeApi api(server, "Home");
  api.add_enroll_token("tok-1234567");
  Device d(seams);
  d.create_identity();
  const std::string url = server.base_url();

  // The link carries a leading space, a doubled slash and a line end, and the name has blanks
  // around it. The entry below must show the bare base URL and "ann".
  auto entry = d.call("server_enroll", {{"link", " " + url + "//enroll/tok-1234567\n"}, {"username", "  ann\t"}});
  ASSERT_TRUE(entry) << entry.error().message;
  Prefs p = d.prefs();
  ASSERT_EQ(p.servers.size(), 1u);
  ASSERT_EQ(p.profiles.size(), 1u);
  // The whole object is compared, so an extra key fails too: tag and allowUserProviders must be
  // left out while they are not known.
  EXPECT_EQ(*entry, (nlohmann::json{{"name", "Home"},
                                    {"profile", p.profiles[0].id},
                                    {"serverId", api.server_id()},
                                    {"status", "ok"},
                                    {"url", url},
                                    {"username", "ann"}}));
  // The unnamed first profile takes the account's name.
  EXPECT_EQ(p.profiles[0].name, "ann");
  const ServerRecord& record = p.servers[0];
  EXPECT_EQ(record.url, url);
  EXPECT_EQ(record.profile, p.profiles[0].id);
  ASSERT_EQ(api.sessions().size(), 1u);
  // The saved device id and the token must belong to the one session the server opened; a mismatch
  // would leave the record pointing at another device than the token does.
  EXPECT_EQ(record.device_id->str(), api.sessions()[0].device_id);
  EXPECT_EQ(d.secret("token:" + url), api.sessions()[0].token);
  // Checks the file, not the state in memory. The search text includes the space after the colon,
  // so it depends on how the writer lays out the JSON.
  EXPECT_NE(slurp(d.dir.path() / "data" / "prefs.json").find("\"serverId\": \"" + api.server_id()), std::string::npos);

  // The server saw this profile's key, a certificate it could verify, the
  // trimmed user name and no bearer.
  EXPECT_FALSE(api.enroll_token_open("tok-1234567"));
  EXPECT_EQ(api.account_by_name("ann")->identity_pub, d.profile0_identity(api));
  // Requests are looked up by the route's pattern, so {token} is written literally here and not
  // replaced by the token.
  auto posted = server.requests("POST", "/api/v1/enroll/{token}");
  ASSERT_EQ(posted.size(), 1u);
  auto body = nlohmann::json::parse(posted[0].body);
  EXPECT_EQ(body["username"], "ann");
  EXPECT_EQ(body["deviceName"], "lap");
  // The certificate must be for the very device key that is posted beside it.
  EXPECT_EQ(body["deviceCert"]["devicePub"], body["devicePub"]);
  EXPECT_FALSE(posted[0].header("Authorization"));

  // One list records all three calls, so their order is checked as well as their number: the
  // tunnel, then the vault list, then the account lists.
  EXPECT_EQ(calls, (std::vector<std::string>{"tunnel " + url, "refresh", "lists"}));
  auto events = d.server_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], *entry);
}

TEST(ServerEnroll, RefusalsComeAtTheirStep) {
  FakeServer server;
  FakeApi api(server, "Home");
  api.add_enroll_token("tok-1234567");
  const std::string link = server.base_url() + "/enroll/tok-1234567";

  // No join link, no identity: nothing reaches the server.
  Device bare;
  // This device has no identity and the link is wrong as well; BadRequest shows that the link is
  // judged first. With a good link, the missing identity is what stops the call.
  expect_error(bare.call("server_enroll", {{"link", "https://h/joins/x"}, {"username", "ann"}}), ErrorCode::BadRequest,
               "not an enrollment or invite link");
  expect_error(bare.call("server_enroll", {{"link", link}, {"username", "ann"}}), ErrorCode::NotFound,
               "create or restore an identity first");
  EXPECT_EQ(server.request_count(), 0u);

  // A blank user name on an enrolment link: refused after the server said
  // who it is, and before any profile is made.
  Device d;
  d.create_identity();
  // The profiles are emptied so that one made too early would be seen in the check after the loop.
  ASSERT_TRUE(update_registry(*d.state, [](Prefs& p) { p.profiles.clear(); }));
  // Blanks, null and an empty string count alike as no user name.
  for (nlohmann::json username : {nlohmann::json(" \t "), nlohmann::json(nullptr), nlohmann::json("")}) {
    // Clearing per round keeps the counts below at one question to the server and no enrolment for
    // each kind of blank name.
    server.clear_requests();
    expect_error(d.call("server_enroll", {{"link", link}, {"username", username}}), ErrorCode::BadRequest,
                 "an enrollment link needs a username");
    EXPECT_EQ(server.requests("GET", "/api/v1/server").size(), 1u);
    EXPECT_EQ(server.requests("POST", "/api/v1/enroll/{token}").size(), 0u);
  }
  EXPECT_TRUE(d.prefs().profiles.empty());
  // A refused attempt must leave the token usable, since the user will try the same link again
  // with a name.
  EXPECT_TRUE(api.enroll_token_open("tok-1234567"));

  Device e;
  e.create_identity();
  expect_error(e.call("server_enroll", {{"link", link}, {"username", "ann"}, {"profile", "01NOPE"}}), ErrorCode::NotFound,
               "no profile 01NOPE");

  // The server's refusal comes back as it is; a token it echoes does not.
  FakeServer plain;
  // This server knows one route, so the enrolment POST meets the fake's own 404, whose message
  // repeats the request path and with it the token.
  plain.route("GET", "/api/v1/server",
              [](const FakeRequest&) { return FakeResponse::json({{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"name", "P"}}); });
  auto echoed = e.call("server_enroll", {{"link", plain.base_url() + "/enroll/s3cret-token"}, {"username", "ann"}});
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().code, ErrorCode::NotFound);
  // The three escaped bytes are an ellipsis in UTF-8. It stands where the token was, and the rest
  // of the server's message is kept.
  EXPECT_EQ(echoed.error().message, "no route for POST /api/v1/enroll/\xE2\x80\xA6");

  // An unreachable server.
  const std::string gone_url = tarnelo::testing::kDownServerUrl;
  auto gone = e.call("server_enroll", {{"link", gone_url + "/enroll/tok-1234567"}, {"username", "ann"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::Unavailable);
  EXPECT_TRUE(gone.error().message.starts_with("the server cannot be reached: "));
  // Neither the refused enrolment nor the unreachable server may leave a record behind.
  EXPECT_TRUE(e.prefs().servers.empty());
}

TEST(ServerEnroll, OneAccountPerServerOnADevice) {
  FakeServer server;
  FakeApi api(server, "Home");
  // One token per attempt, so that a refusal cannot be put down to a token already used.
  for (auto t : {"tok-aaaaaaa1", "tok-aaaaaaa2", "tok-aaaaaaa3"}) api.add_enroll_token(t);
  Device d;
  d.create_identity();
  auto work = d.call("profile_create", {{"name", "work"}, {"phrase", "main"}});
  ASSERT_TRUE(work) << work.error().message;
  const std::string work_id = (*work)["profile"]["id"];
  const std::string link = server.base_url() + "/enroll/";

  ASSERT_TRUE(d.call("server_enroll", {{"link", link + "tok-aaaaaaa1"}, {"username", "ann"}}));
  // The record is read after the enrolment, because the refusal below names the existing account
  // by user name and this profile's tag, joined by a middle dot.
  ProfileRecord zero = d.prefs().profiles.at(0);
  expect_error(d.call("server_enroll", {{"link", link + "tok-aaaaaaa2"}, {"username", "bob"}, {"profile", work_id}}),
               ErrorCode::Conflict,
               "this device already holds an account on Home as ann\xC2\xB7" + zero.tag +
                   "; one account per server on a device for now");
  // The conflict is found before the token is sent, so the link still works elsewhere.
  EXPECT_TRUE(api.enroll_token_open("tok-aaaaaaa2"));
  // The same profile ("" counts as none: profile 0) passes the check.
  auto again = d.call("server_enroll", {{"link", link + "tok-aaaaaaa3"}, {"username", "ann"}, {"profile", ""}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["profile"], zero.id);
  // Enrolling the same profile again updates the record for this server and does not add a second
  // one.
  EXPECT_EQ(d.prefs().servers.size(), 1u);
}

TEST(ServerEnroll, InvitesSendTheTokenAsOneSegment) {
  FakeServer server;
  FakeApi api(server, "Home");
  api.add_invite("inv-abcdefgh");
  api.add_invite("a/b?c");
  api.add_invite("inv/x+12345");
  Device d;
  d.create_identity();
  // The account is entered under this device's key before the join, which is what makes the
  // identity known to the server.
  api.add_account(d.profile0_identity(api), "ann");

  // A known identity joins without a user name: none is sent.
  auto joined = d.call("server_enroll", {{"link", server.base_url() + "/join/inv-abcdefgh"}});
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ((*joined)["username"], "ann");
  auto first = server.requests("POST", "/api/v1/invites/{token}/accept");
  ASSERT_EQ(first.size(), 1u);
  // The member is absent, not null or empty; the name in the answer came from the server's
  // account.
  EXPECT_FALSE(nlohmann::json::parse(first[0].body).contains("username"));

  // A new identity gives its trimmed user name; '/' and '?' in a path-form
  // token stay inside the token's segment.
  Device other;
  // A second device has an identity of its own, which the server has not seen, so a user name has
  // to be sent this time.
  other.create_identity();
  server.clear_requests();
  auto bob = other.call("server_enroll", {{"link", server.base_url() + "/join/a/b?c"}, {"username", " bob "}});
  ASSERT_TRUE(bob) << bob.error().message;
  auto second = server.requests("POST", "/api/v1/invites/{token}/accept");
  ASSERT_EQ(second.size(), 1u);
  // Unescaped, the slash would split the token into two segments and the question mark would start
  // a query. Escaped as %2F and %3F, "a/b?c" stays one segment.
  EXPECT_EQ(second[0].target, "/api/v1/invites/a%2Fb%3Fc/accept");
  EXPECT_EQ(nlohmann::json::parse(second[0].body)["username"], "bob");
  EXPECT_EQ(api.invite("a/b?c")->accepted_by.size(), 1u);

  // The query form keeps the token's escapes as written: the server reads
  // the same token it put into the link.
  Device third;
  third.create_identity();
  server.clear_requests();
  // The server's own URL has to be percent-encoded to stand as a query value: %3A is the colon and
  // %2F the slash. The host is written out, so this relies on the fake listening on 127.0.0.1.
  std::string encoded_server = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port());
  auto carol = third.call("server_enroll", {{"link", "tarnelo://join?token=inv%2Fx%2B12345&server=" + encoded_server},
                                            {"username", "carol"}});
  ASSERT_TRUE(carol) << carol.error().message;
  // Index 1 is the second request since the clear above. The escapes must go out unchanged:
  // encoding them again would turn %2F into %252F, and the server would read another token.
  EXPECT_EQ(server.requests()[1].target, "/api/v1/invites/inv%2Fx%2B12345/accept");
  EXPECT_EQ(api.invite("inv/x+12345")->accepted_by.size(), 1u);
}

// ---- invite preview --------------------------------------------------------

TEST(InvitePeek, AsksTheLinksServerAndNamesIt) {
  FakeServer server;
  FakeApi api(server, "Home");
  // The invite names another server on purpose; the preview must show the server the link was
  // taken from.
  api.add_invite("inv-1", {{"vaultName", "Notes"}, {"role", "edit"}, {"server", "https://elsewhere"}});
  // Two answers without a usable invite: a 204 with no body, and an array where an object is
  // expected.
  server.route("GET", "/api/v1/invites/empty", [](const FakeRequest&) { return FakeResponse::empty(204); });
  server.route("GET", "/api/v1/invites/list", [](const FakeRequest&) { return FakeResponse::json({1, 2}); });
  Device d;  // no identity needed
  const std::string url = server.base_url();

  expect_error(d.call("invite_peek", {{"link", url + "/enroll/inv-1"}}), ErrorCode::BadRequest,
               "that is an enrollment link, not an invite");
  expect_error(d.call("invite_peek", {{"link", "nothing"}}), ErrorCode::BadRequest, "not an enrollment or invite link");
  // Both links were turned down by their form, before any traffic.
  EXPECT_EQ(server.request_count(), 0u);

  auto peek = d.call("invite_peek", {{"link", url + "///join/inv-1"}});
  ASSERT_TRUE(peek) << peek.error().message;
  EXPECT_EQ((*peek)["server"], url);
  EXPECT_EQ((*peek)["vaultName"], "Notes");
  EXPECT_EQ((*peek)["role"], "edit");
  // The preview works without an account, so the request must carry no Authorization header.
  EXPECT_FALSE(server.requests()[0].header("Authorization"));

  auto empty = d.call("invite_peek", {{"link", url + "/join/empty"}});
  ASSERT_TRUE(empty) << empty.error().message;
  // An empty answer is no error: the preview then holds the server's URL and nothing else.
  EXPECT_EQ(*empty, (nlohmann::json{{"server", url}}));
  auto list = d.call("invite_peek", {{"link", url + "/join/list"}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, ErrorCode::Internal);
  expect_error(d.call("invite_peek", {{"link", url + "/join/gone-12345"}}), ErrorCode::NotFound,
               "this invite is unknown or expired");
  (void)d.call("invite_peek", {{"link", url + "/join/.."}});
  // A bare ".." could be resolved as a path step and lead out of the invites path, so its dots are
  // escaped. The result is ignored because the target sent is the point.
  EXPECT_EQ(server.requests().back().target, "/api/v1/invites/%2E%2E");
  EXPECT_TRUE(d.prefs().servers.empty());
}

// ---- entries and the list ---------------------------------------------------

TEST(ServerEntries, KeysIdsStatusAndEvents) {
  Device d;
  // The last three fields, device id, tag and profile, are unset, and the entry must leave tag and
  // profile out instead of writing null. The zero id is still written in full, as 26 zeros.
  ServerRecord bare{"https://a.example", Ulid(), "A", "ann", {}, {}, {}};
  auto entry = server_entry_json(*d.state, bare);
  EXPECT_EQ(entry, (nlohmann::json{{"name", "A"},
                                   {"serverId", "00000000000000000000000000"},
                                   {"status", "ok"},
                                   {"url", "https://a.example"},
                                   {"username", "ann"}}));
  // All 128 bits are set here. 26 characters of 5 bits give room for 130, so the first one carries
  // 3 bits and cannot exceed 7, hence 7ZZZ. The tag is empty but set, so its key stays in the
  // entry, unlike an unset one.
  ServerRecord full{"https://b.example", Ulid(~0ull, ~0ull), "B", "bob", Ulid(1, 2), "", "P1"};
  (void)d.state->providers_allowed.write([](auto& m) { m["https://b.example"] = false; });
  auto b = server_entry_json(*d.state, full);
  // Comparing the dumped text fixes the order of the keys as well as their values. The device id
  // is not part of an entry.
  EXPECT_EQ(b.dump(),
            R"({"allowUserProviders":false,"name":"B","profile":"P1","serverId":"7ZZZZZZZZZZZZZZZZZZZZZZZZZ","status":"ok","tag":"","url":"https://b.example","username":"bob"})");

  // A status change sends one event with the account's whole entry; a URL
  // without an account sends none.
  d.add_record("https://b.example", "TG01");
  // The trailing slash must not stop the record from being found. Of these three calls one sends
  // an event: the second repeats the status already held, and the third has no account.
  set_server_status(*d.state, "https://b.example/", ServerStatus::Expired);
  set_server_status(*d.state, "https://b.example/", ServerStatus::Expired);
  set_server_status(*d.state, "https://nobody.example", ServerStatus::Unreachable);
  auto events = d.server_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the status it announces, whichever way the URL was written.
  EXPECT_EQ(events[0]["status"], "expired");
  // The tag and the provider flag were set elsewhere, so their presence shows that the event is a
  // full entry, not just the new status.
  EXPECT_EQ(events[0]["tag"], "TG01");
  EXPECT_EQ(events[0]["allowUserProviders"], false);
  // The URL as stored wins over another spelling of it.
  set_server_status(*d.state, "https://b.example", ServerStatus::Unreachable);
  EXPECT_EQ(d.server_events().back()["status"], "unreachable");
  EXPECT_EQ(d.server_events().size(), 2u);
}

TEST(ServersList, RefreshesOnlyWhileAServerIsUnknown) {
  StateSeams seams;
  int refreshes = 0;
  seams.refresh_vault_list = [&](AppState& s) {
    ++refreshes;
    (void)s.providers_allowed.write([](auto& m) { m["https://a.example"] = false; });
  };
  Device empty(seams);
  EXPECT_EQ(*empty.call("servers_list", nlohmann::json::object()), nlohmann::json::array());
  // An empty array is accepted as no arguments, the same as an empty object.
  EXPECT_EQ(*empty.call("servers_list", nlohmann::json::array()), nlohmann::json::array());
  EXPECT_EQ(refreshes, 0);

  Device d(seams);
  d.add_record("https://a.example");
  d.add_record("https://b.example", "T");
  auto list = d.call("servers_list", {{"ignored", 1}});
  ASSERT_TRUE(list);
  // Two unknown servers cost one refresh, not one each.
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["url"], "https://a.example");
  // The flag written by the refresh is already in this answer, so the list is built after the
  // refresh has run.
  EXPECT_EQ((*list)[0]["allowUserProviders"], false);
  EXPECT_FALSE((*list)[1].contains("allowUserProviders"));  // still unknown
  EXPECT_EQ((*list)[1]["tag"], "T");
  // b.example is still unknown but has been asked about once, so there is no new refresh. Without
  // such a mark, a server that never answers would cause one on each listing.
  ASSERT_TRUE(d.call("servers_list", nlohmann::json::object()));
  EXPECT_EQ(refreshes, 1);
  // A server added later is asked about once more.
  d.add_record("https://c.example");
  ASSERT_TRUE(d.call("servers_list", nlohmann::json::object()));
  ASSERT_TRUE(d.call("servers_list", nlohmann::json::object()));
  // c.example brings the count from 1 to 2 on the first of these calls; the second call adds
  // nothing.
  EXPECT_EQ(refreshes, 2);
  // A new state knows nothing of the old one's marks.
  Device fresh(seams);
  fresh.add_record("https://b.example");
  ASSERT_TRUE(fresh.call("servers_list", nlohmann::json::object()));
  EXPECT_EQ(refreshes, 3);
}

// ---- login -----------------------------------------------------------------

TEST(ServerLoginCommand, NormalisesTheUrlAndLogsInAgain) {
  StateSeams seams;
  int refreshes = 0;
  seams.refresh_vault_list = [&](AppState&) { ++refreshes; };
  FakeServer server;
  FakeApi api(server, "Home");
  Device d(seams);
  d.create_identity();
  api.add_account(d.profile0_identity(api), "ann", "TG01");
  const std::string url = server.base_url();

  for (std::string bad : {"HTTP://h.example", "ftp://h.example", "http://", "  https:// ", "h.example"})
    expect_error(d.call("server_login", {{"url", bad}}), ErrorCode::BadRequest, kUrlRule);
  EXPECT_EQ(server.request_count(), 0u);
  expect_error(d.call("server_login", {{"url", url}, {"profile", "01NOPE"}}), ErrorCode::NotFound, "no profile 01NOPE");

  // The empty profile counts as none given, so the login uses profile 0, whose key the account was
  // entered with.
  auto first = d.call("server_login", {{"url", " \t" + url + "//"}, {"profile", ""}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["url"], url);
  EXPECT_EQ((*first)["tag"], "TG01");
  EXPECT_EQ((*first)["status"], "ok");
  EXPECT_EQ(refreshes, 1);
  // A known account logs in again with its own profile, whatever `profile` says.
  auto again = d.call("server_login", nlohmann::json::array({url + "/", "not-a-profile"}));
  ASSERT_TRUE(again) << again.error().message;
  // The entries are equal although the second call named a profile that does not exist; for a
  // server not yet known, such a name is an error, as shown above.
  EXPECT_EQ(*again, *first);
  // The second call did log in at the server; it did not just answer from the saved session.
  EXPECT_EQ(api.logins(), 2u);
  EXPECT_EQ(d.prefs().servers.size(), 1u);
  // The stored token must open a live session, and the device saved in the record must be that
  // session's device. Saving one without the other would break this.
  auto session = api.session(d.secret("token:" + url).value_or(""));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->device_id, d.prefs().servers[0].device_id->str());
}

TEST(ServerLoginCommand, ConcurrentLoginsShareOneSession) {
  FakeServer server;
  FakeApi api(server, "Home");
  Device d;
  d.create_identity();
  api.add_account(d.profile0_identity(api), "ann");
  // A first login stores the account, so the three below are repeated logins; before then takes
  // this one out of the count.
  ASSERT_TRUE(d.call("server_login", {{"url", server.base_url()}}));
  const std::size_t before = api.logins();
  // Slow logins, so the calls meet at the gate.
  server.add_fault("POST", "/api/v1/auth/login", Fault::delay_by(400ms));
  // The results are sized before the threads start, and each thread writes its own slot, so they
  // need no lock.
  std::vector<ShellResult<nlohmann::json>> results(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = d.call("server_login", {{"url", server.base_url()}}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, *results[0]);
  }
  // The calls that waited take the result of the one login that ran. Separate logins would each
  // make a new token, and the last one stored would win.
  EXPECT_EQ(api.logins(), before + 1);
  EXPECT_TRUE(api.session(d.secret("token:" + server.base_url()).value_or("")));
}

// A sync engine's session: several requests refused at once renew the token
// with one challenge login, and every one of them gets that login's token.
TEST(ServerSessionRenewal, ConcurrentRefusalsShareOneLogin) {
  FakeServer server;
  FakeApi api(server, "Home");
  Device d;
  d.create_identity();
  api.add_account(d.profile0_identity(api), "ann");
  // The session starts with a token the server never issued. The callback names profile 0, whose
  // key the account holds, so the challenge login can succeed.
  auto session = std::make_shared<ServerSession>(
      ServerSession::Options{server.base_url(), *Ulid::parse(api.server_id()), "lap", d.state->keychain,
                             d.state->http_client, nullptr, [] { return ProfileRef(ProfileMain{0}); }, nullptr},
      "stale-token");
  server.add_fault("POST", "/api/v1/auth/login", Fault::delay_by(300ms));
  // Three outcomes are told apart: an error text, no token, or a token. The check below therefore
  // looks at the result and then at the optional inside it.
  std::vector<tl::expected<std::optional<std::string>, std::string>> renewed(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < renewed.size(); ++i)
    threads.emplace_back([&, i] { renewed[i] = session->renew_token("stale-token"); });
  for (auto& t : threads) t.join();
  // All four threads name the same refused token, yet one login serves them all, also a thread
  // that arrives once the renewal is done.
  EXPECT_EQ(api.logins(), 1u);
  for (const auto& r : renewed) {
    ASSERT_TRUE(r && *r) << (r ? "no token" : r.error());
    EXPECT_EQ(**r, session->current_token());
  }
  EXPECT_TRUE(api.session(session->current_token()));
  // The new token is written to the keychain too, so code that reads the stored token does not go
  // on with the refused one.
  EXPECT_EQ(d.secret("token:" + server.base_url()), session->current_token());
}

// ---- tunnel status ---------------------------------------------------------

TEST(AppTunnelStatus, OneObjectPerSelectedAccount) {
  Device d;
  d.add_record("https://a.example");
  d.add_record("https://b.example");
  ::unsetenv("TARNELO_TUNNEL");
  // A missing server and a null one both select all accounts.
  for (nlohmann::json args : {nlohmann::json::object(), nlohmann::json{{"server", nullptr}}}) {
    auto all = d.call("app_tunnel_status", args);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    // The answers keep the order of the records, so index 1 is b.example.
    EXPECT_EQ((*all)[1], (nlohmann::json{{"carrying", false},
                                         {"linked", false},
                                         {"reason", "not set up; log in to the server again to set it up"},
                                         {"server", "https://b.example"},
                                         {"state", "off"}}));
  }
  ::setenv("TARNELO_TUNNEL", "off", 1);
  // The answer is stored and the variable removed again before the first check: an ASSERT leaves
  // the test at once and would keep it set for the tests that follow in this process.
  auto one = d.call("app_tunnel_status", {{"server", " https://a.example// "}});
  ::unsetenv("TARNELO_TUNNEL");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["server"], "https://a.example");
  EXPECT_EQ((*one)[0]["reason"], "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)");
  // The message names the URL in its normalised form, without the slash that was typed.
  expect_error(d.call("app_tunnel_status", {{"server", "https://c.example/"}}), ErrorCode::NotFound,
               "not enrolled on https://c.example");
  expect_error(d.call("app_tunnel_status", {{"server", "c.example"}}), ErrorCode::BadRequest, kUrlRule);
}

// ---- removal ---------------------------------------------------------------

namespace {
// Three ids that differ in the last character. In the removal test the first and third lie on the
// server that goes, the second on the one that stays.
const Ulid kV1 = *Ulid::parse("01H0000000000000000000000A");
const Ulid kV2 = *Ulid::parse("01H0000000000000000000000B");
const Ulid kV3 = *Ulid::parse("01H0000000000000000000000C");
}  // namespace

TEST(ServerRemove, ForgetsTheServerAndEverythingOnIt) {
  StateSeams seams;
  std::vector<std::string> forgotten_tunnels;
  int list_syncs = 0;
  // Records each URL, so the test can see that two records with the same URL still drop one
  // tunnel.
  seams.forget_app_tunnel = [&](AppState&, const std::string& url) { forgotten_tunnels.push_back(url); };
  seams.spawn_account_list_sync = [&](AppState&) { ++list_syncs; };
  FakeServer server;
  FakeApi api(server, "Home");
  api.add_enroll_token("tok-1234567");
  Device d(seams);
  d.create_identity();
  const std::string u = server.base_url();
  ASSERT_TRUE(d.call("server_enroll", {{"link", u + "/enroll/tok-1234567"}, {"username", "ann"}}));
  // Enrolling started a sync of its own; resetting the count leaves just what the removal starts.
  list_syncs = 0;

  // Vaults on this server and on another, an open copy, access entries, a
  // second record with the same URL, account lists.
  ASSERT_TRUE(update_vault_records(*d.state, [&](std::vector<VaultRecord>& v) {
    v.push_back(VaultRecord{kV1, u, {}, false, false, nullptr});
    v.push_back(VaultRecord{kV2, "https://other.example", {}, false, false, nullptr});
    v.push_back(VaultRecord{kV3, u, {}, false, false, nullptr});
  }));
  // The test keeps its own pointer to the copy, so it can still look at the stop flag after the
  // state has let go of it.
  auto copy = std::make_shared<OpenCopy>();
  copy->vault = kV1;
  (void)d.state->copies.write([&](auto& m) { m[kV1] = copy; });
  (void)d.state->access->write([&](auto& m) {
    m[kV1] = VaultAccess{};
    m[kV2] = VaultAccess{};
  });
  d.add_record("https://other.example");
  d.add_record(u);
  // List "a" does not have the server yet and must gain it; list "b" has it already and must not
  // get it twice.
  ASSERT_TRUE(update_registry(*d.state, [&](Prefs& p) {
    p.account_lists["a"].forgotten = {"vault:X"};
    p.account_lists["b"].forgotten = {"server:" + u};
  }));

  auto removed = d.call("server_remove", {{"url", "  " + u + "// "}});
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, nlohmann::json::object());

  EXPECT_EQ(api.logouts(), 1u);
  EXPECT_TRUE(api.sessions().empty());
  EXPECT_EQ(d.secret("token:" + u), std::nullopt);
  EXPECT_EQ(forgotten_tunnels, std::vector<std::string>{u});
  // Taking the copy out of the map is not enough: code that still holds a pointer learns from this
  // flag that it has to stop.
  EXPECT_TRUE(copy->stop.get());
  EXPECT_EQ(open_copy(*d.state, kV1), nullptr);
  EXPECT_FALSE(vault_access(*d.state->access, kV1));
  EXPECT_TRUE(vault_access(*d.state->access, kV2));
  // Vaults and preferences are read back from their files, to show that the removal was written
  // and not just made in memory.
  auto vaults = read_vault_records(slurp(d.dir.path() / "data" / "vaults.json"));
  ASSERT_TRUE(vaults);
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].id, kV2);
  auto prefs = read_registry(slurp(d.dir.path() / "data" / "prefs.json"));
  ASSERT_TRUE(prefs);
  ASSERT_EQ(prefs->servers.size(), 1u);
  EXPECT_EQ(prefs->servers[0].url, "https://other.example");
  // The server's entry comes before "vault:X", although the vault was there first.
  EXPECT_EQ(prefs->account_lists["a"].forgotten, (std::vector<std::string>{"server:" + u, "vault:X"}));
  EXPECT_EQ(prefs->account_lists["b"].forgotten, std::vector<std::string>{"server:" + u});
  EXPECT_EQ(prefs->profiles.size(), 1u);  // profiles stay
  EXPECT_EQ(list_syncs, 1);

  // Again: nothing left to end or forget, and still {}.
  auto twice = d.call("server_remove", nlohmann::json::array({u}));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(*twice, nlohmann::json::object());
  // The token went with the first removal, so there is no session left to end and the count of
  // logouts stays at 1.
  EXPECT_EQ(api.logouts(), 1u);
  EXPECT_EQ(read_registry(slurp(d.dir.path() / "data" / "prefs.json"))->account_lists["a"].forgotten.size(), 2u);

  expect_error(d.call("server_remove", {{"url", "https://"}}), ErrorCode::BadRequest, kUrlRule);
}

TEST(ServerRemove, AStalledOrVanishedServerDoesNotHoldItUp) {
  FakeServer stalled;
  stalled.route("POST", "/api/v1/auth/logout", [](const FakeRequest&) { return FakeResponse::json({}); });
  // The fake holds the answer back for 60 s, while the state's limit for a logout is 300 ms.
  stalled.add_fault("POST", "/api/v1/auth/logout", Fault::delay_by(60s));
  const std::string gone = tarnelo::testing::kDownServerUrl;
  StateSeams seams;
  seams.logout_limit = 300ms;
  Device d(std::move(seams));
  for (const auto& url : {stalled.base_url(), gone}) {
    d.add_record(url);
    // A token has to be stored, as without a session there would be no logout to stall.
    ASSERT_TRUE(d.state->keychain->set("token:" + url, "t"));
    auto start = std::chrono::steady_clock::now();
    auto r = d.call("server_remove", {{"url", url}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    // 20 s is generous for a slow machine but well under the 60 s delay, so waiting for the
    // stalled answer would fail.
    EXPECT_LT(took, 20s) << url;
    EXPECT_EQ(server_status(*d.state, url), ServerStatus::Unreachable);
    // The local token goes even though the server never confirmed the logout.
    EXPECT_EQ(d.secret("token:" + url), std::nullopt);
  }
  EXPECT_TRUE(d.prefs().servers.empty());
  // One logout was tried at the stalled server and not repeated.
  EXPECT_EQ(stalled.requests("POST", "/api/v1/auth/logout").size(), 1u);
}

TEST(ServerRemove, FailedWritesAreReportedAndARetryFinishes) {
  const std::string u = tarnelo::testing::kDownServerUrl;
  Device d;
  d.add_record(u);
  d.add_record("https://other.example");
  ASSERT_TRUE(d.state->keychain->set("token:" + u, "t"));
  ASSERT_TRUE(update_vault_records(*d.state, [&](std::vector<VaultRecord>& v) {
    v.push_back(VaultRecord{kV1, u, {}, false, false, nullptr});
  }));
  const fs::path data = d.dir.path() / "data";
  // A folder where the writer's temporary file goes makes the write fail.
  auto block = [&](const char* name) {
    // The extra folder "x" keeps the blocking folder from being empty, so it can be neither opened
    // as a file nor removed as an empty folder.
    fs::create_directories(data / name / "x");
  };

  block("vaults.json.tmp");
  auto r = d.call("server_remove", {{"url", u}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_TRUE(r.error().message.starts_with("io: ")) << r.error().message;
  EXPECT_TRUE(vault_records(*d.state).empty());             // gone from memory
  EXPECT_NE(slurp(data / "vaults.json").find(kV1.str()), std::string::npos);  // still on disk
  // Both records are still there: the vault file is written first, and its failure ends the
  // command before the registry is touched.
  EXPECT_EQ(d.prefs().servers.size(), 2u);
  fs::remove_all(data / "vaults.json.tmp");

  block("prefs.json.tmp");
  // The vault step can pass now, so this attempt gets as far as the registry and fails there.
  r = d.call("server_remove", {{"url", u}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("io: ")) << r.error().message;
  // Memory has already dropped the record while the file still names it; after a restart from that
  // file the server would be back.
  EXPECT_EQ(d.prefs().servers.size(), 1u);
  EXPECT_NE(slurp(data / "prefs.json").find(u), std::string::npos);
  fs::remove_all(data / "prefs.json.tmp");

  // Memory holds nothing more to remove, yet the command must still write. Skipping the write
  // because nothing changed would leave the old record in the file.
  ASSERT_TRUE(d.call("server_remove", {{"url", u}}));
  // The URL may be absent altogether because this device has no account lists; with one, it would
  // be kept there as a forgotten server.
  EXPECT_EQ(slurp(data / "prefs.json").find(u), std::string::npos);
  EXPECT_EQ(slurp(data / "vaults.json").find(kV1.str()), std::string::npos);

  // A failed lock is named.
  d.state->prefs.mark_failed();
  expect_error(d.call("server_remove", {{"url", u}}), ErrorCode::Internal, "prefs lock");
}

// ---- devices and DAV passwords ----------------------------------------------

TEST(Devices, ListRevokeAndDavPasswords) {
  FakeServer server;
  FakeApi api(server, "Home");
  api.add_enroll_token("tok-1234567");
  Device d;
  d.create_identity();
  const std::string u = server.base_url();
  ASSERT_TRUE(d.call("server_enroll", {{"link", u + "/enroll/tok-1234567"}, {"username", "ann"}}));

  auto list = d.call("devices_list", {{"server", u + "/"}});
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  // The server's id for this device, used below for the DAV password and for the revocation.
  const std::string mine = (*list)[0]["id"];
  EXPECT_EQ((*list)[0]["name"], "lap");

  // The DAV password reaches the caller once and is kept nowhere.
  auto dav = d.call("dav_token", {{"server", u}, {"device", mine}});
  ASSERT_TRUE(dav) << dav.error().message;
  ASSERT_EQ(api.dav_passwords().size(), 1u);
  const std::string password = api.dav_passwords()[0].password;
  // The address is the server's URL with "/dav/" added, and the password comes back under the key
  // "token".
  EXPECT_EQ(*dav, (nlohmann::json{{"davUrl", u + "/dav/"}, {"username", "ann"}, {"token", password}}));
  EXPECT_EQ(slurp(d.dir.path() / "data" / "prefs.json").find(password), std::string::npos);

  // Outside values stay one path segment.
  for (auto [device, target] : {std::pair{"a/b?c", "/api/v1/devices/a%2Fb%3Fc"}, std::pair{"..", "/api/v1/devices/%2E%2E"},
                                std::pair{"x y#z", "/api/v1/devices/x%20y%23z"}}) {
    auto r = d.call("device_revoke", {{"server", u}, {"device", device}});
    // The server's own "no such device" shows that the request reached the device route with the
    // whole id.
    expect_error(r, ErrorCode::NotFound, "no such device");
    EXPECT_EQ(server.requests().back().target, target);
    EXPECT_EQ(server.requests().back().method, "DELETE");
  }
  (void)d.call("dav_token", nlohmann::json::array({u, "a/b"}));
  // Here the id stands in the middle of the path, so an unescaped slash would shift the segments
  // after it.
  EXPECT_EQ(server.requests().back().target, "/api/v1/devices/a%2Fb/dav-token");

  // Revoking this very device answers {} and ends its session.
  auto revoked = d.call("device_revoke", nlohmann::json::array({u, mine}));
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(*revoked, nlohmann::json::object());
  auto after = d.call("devices_list", {{"server", u}});
  ASSERT_FALSE(after);
  // The revocation left the old token in use on this side; the next request is refused with it,
  // and that refusal sets the status to Expired.
  EXPECT_EQ(after.error().code, ErrorCode::Unauthorized);
  EXPECT_EQ(server_status(*d.state, u), ServerStatus::Expired);
  // Its key signs in no more: the login is refused and no new device is made.
  const auto logins = api.logins();
  auto again = d.call("server_login", {{"url", u}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::Forbidden) << again.error().message;
  EXPECT_TRUE(api.devices().empty());
  // The refused attempt is not counted as a login, so no session was opened for it.
  EXPECT_EQ(api.logins(), logins);

  // No session: nothing is sent.
  server.clear_requests();
  // No token is stored for this URL, so the call ends before it connects, and the error names the
  // URL without its slash.
  expect_error(d.call("devices_list", {{"server", "http://127.0.0.1:1/"}}), ErrorCode::Unauthorized,
               "no session on http://127.0.0.1:1");
  expect_error(d.call("device_revoke", {{"server", "mailto:x"}, {"device", "d"}}), ErrorCode::BadRequest, kUrlRule);
  EXPECT_EQ(server.request_count(), 0u);
  // Records the dispatch refuses before the body runs.
  for (auto args : {nlohmann::json::array({u}), nlohmann::json{{"server", u}}, nlohmann::json{{"server", u}, {"device", 5}}}) {
    auto bad = d.call("device_revoke", args);
    ASSERT_FALSE(bad) << args;
    EXPECT_EQ(bad.error().code, ErrorCode::BadRequest);
    EXPECT_TRUE(bad.error().message.starts_with("arguments: ")) << bad.error().message;
  }
}
