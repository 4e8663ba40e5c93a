// server_json against the loopback fake server: answers, error bodies,
// fallbacks by status, the server statuses and their events.
#include "app/start.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/api_error.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tarnelo::app;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;

namespace {

// Calls server_json on a local fake server and checks the value or error it returns, the server
// status it leaves and the events it emits. A test registers routes, builds this fixture, stores a
// session token under "token:" plus the URL, and then makes its calls. Tests that need no registry
// record store just the token, which is enough for a request to be sent. The event callback
// captures this, so a fixture must stay where it was built.
struct Fixture {
  // Members are destroyed in reverse order, so the state handle goes before the event list its
  // callback writes to and the folder it was loaded from.
  TempDir dir;
  std::vector<nlohmann::json> events;
  SharedState state;
  explicit Fixture(std::shared_ptr<Keychain> k = make_memory_keychain()) {
    auto s = load_state(dir.path(), k, [this](const nlohmann::json& e) { events.push_back(e); }, true);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
  }
  // Takes the base URL without a trailing slash and stores the token under that exact text. Calls
  // that pass the URL with one slash added still find the session.
  void add_server(const std::string& url) {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "S", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + url, "tok-123"));
  }
};

}  // namespace

// The order of the calls matters, because each status check starts from what the previous call
// left: Ok after the first answers, Expired after the 401, Unreachable after the 503, and still
// Unreachable after the 500.
TEST(ServerJson, AnswersAndErrorsByTheTable) {
  FakeServer server;
  server.route("GET", "/api/v1/empty", [](const FakeRequest&) { return FakeResponse::empty(204); });
  server.route("GET", "/api/v1/text", [](const FakeRequest&) { return FakeResponse::text("hello there"); });
  server.route("GET", "/api/v1/blank", [](const FakeRequest&) { return FakeResponse::text(" \n "); });
  server.route("GET", "/api/v1/nf", [](const FakeRequest&) {
    return FakeResponse::json({{"error", {{"code", "not_found"}, {"message", "no such vault"}}}}, 404);
  });
  server.route("GET", "/api/v1/html401", [](const FakeRequest&) {
    return FakeResponse::text("<html>login</html>", 401, "text/html");
  });
  // The code is spelled "Conflict", not "conflict", so it is not recognised: the error code and
  // message both come from the status 503 instead, and the body's "x" is dropped.
  server.route("GET", "/api/v1/odd503", [](const FakeRequest&) {
    return FakeResponse::json({{"error", {{"code", "Conflict"}, {"message", "x"}}}}, 503);
  });
  server.route("GET", "/api/v1/e500", [](const FakeRequest&) { return FakeResponse::text("", 500); });
  // With the message key given twice the body is not taken as an error object, so neither "a" nor
  // "b" is reported and the text falls back to the status.
  server.route("GET", "/api/v1/dup", [](const FakeRequest&) {
    return FakeResponse::text(R"({"error":{"code":"conflict","message":"a","message":"b"}})", 409, "application/json");
  });
  server.route("POST", "/api/v1/echo", [](const FakeRequest& r) { return FakeResponse::json(r.json()); });

  Fixture f;
  std::string url = server.base_url() + "/";
  f.add_server(server.base_url());

  // An answer without a body and one of blanks alone both become JSON null, while text that is not
  // JSON comes back as a string.
  auto empty = server_json(*f.state, url, "GET", "/empty");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(*server_json(*f.state, url, "GET", "/text"), "hello there");
  EXPECT_TRUE(server_json(*f.state, url, "GET", "/blank")->is_null());
  // Exactly one "server" event: the first outcome after start.
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0]["type"], "server");

  auto nf = server_json(*f.state, url, "GET", "/nf");
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().code, tarnelo::contracts::ErrorCode::NotFound);
  EXPECT_EQ(nf.error().message, "no such vault");
  // Details are null when the server's own error body was read without any, but an empty object
  // when the error was made up from the status, as for the 401 below.
  EXPECT_TRUE(nf.error().details.is_null());
  EXPECT_EQ(server_status(*f.state, url), ServerStatus::Ok);

  auto html = server_json(*f.state, url, "GET", "/html401");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, tarnelo::contracts::ErrorCode::Unauthorized);
  EXPECT_EQ(html.error().message, "the server answered 401");
  EXPECT_EQ(html.error().details, nlohmann::json::object());
  EXPECT_EQ(server_status(*f.state, url), ServerStatus::Expired);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["server"]["status"], "expired");
  (void)server_json(*f.state, url, "GET", "/html401");
  EXPECT_EQ(f.events.size(), 2u);  // unchanged status: no event

  auto odd = server_json(*f.state, url, "GET", "/odd503");
  EXPECT_EQ(odd.error().code, tarnelo::contracts::ErrorCode::Unavailable);
  EXPECT_EQ(odd.error().message, "the server answered 503");
  EXPECT_EQ(server_status(*f.state, url), ServerStatus::Unreachable);

  auto e500 = server_json(*f.state, url, "GET", "/e500");
  EXPECT_EQ(e500.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_EQ(e500.error().message, "the server answered 500");
  EXPECT_EQ(server_status(*f.state, url), ServerStatus::Unreachable);  // untouched

  auto dup = server_json(*f.state, url, "GET", "/dup");
  EXPECT_EQ(dup.error().message, "the server answered 409");

  auto echo = server_json(*f.state, url, "POST", "/echo", nlohmann::json{{"b", 1}, {"a", 2}});
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["a"], 2);
  auto logged = server.requests("POST", "/api/v1/echo");
  ASSERT_EQ(logged.size(), 1u);
  // The body is compared as text. nlohmann::json keeps object keys sorted, so b and a given in
  // that order go out as a, then b.
  EXPECT_EQ(logged[0].body, R"({"a":2,"b":1})");
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
}

// An answer over the API's bound came from a server that was reached: the
// error says the answer was too large, and the server is not marked
// unreachable.
TEST(ServerJson, AnAnswerOverTheBoundSaysSoAndLeavesTheStatus) {
  FakeServer server;
  server.route("GET", "/api/v1/small", [](const FakeRequest&) { return FakeResponse::json({{"ok", true}}); });
  server.route("GET", "/api/v1/big", [](const FakeRequest&) {
    // The body is the bound plus 11 bytes: blanks followed by a 1. Read whole it would be valid
    // JSON, so its size is the one reason to refuse it.
    return FakeResponse::text(std::string(tarnelo::contracts::kApiAnswerBytes + 10, ' ') + "1", 200, "application/json");
  });
  Fixture f;
  f.add_server(server.base_url());
  // Brings the status to Ok first, so that a change to Unreachable by the large answer would show.
  ASSERT_TRUE(server_json(*f.state, server.base_url(), "GET", "/small"));
  EXPECT_EQ(server_status(*f.state, server.base_url()), ServerStatus::Ok);
  auto big = server_json(*f.state, server.base_url(), "GET", "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_EQ(big.error().message,
            "the server's answer is larger than " + std::to_string(tarnelo::contracts::kApiAnswerBytes) + " bytes");
  EXPECT_EQ(server_status(*f.state, server.base_url()), ServerStatus::Ok);
}

TEST(ServerJson, NoSessionSendsNothing) {
  FakeServer server;
  Fixture f;
  std::string url = server.base_url() + "//";
  auto r = server_json(*f.state, url, "GET", "/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Unauthorized);
  // The message repeats the URL as the caller wrote it, here with both slashes.
  EXPECT_EQ(r.error().message, "no session on " + url);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(f.events.empty());
}

TEST(ServerJson, UnreachableServerNamesNoUrl) {
  const std::string url = tarnelo::testing::kDownServerUrl;
  Fixture f;
  // Without a token the call would stop at the missing session and never try to connect.
  ASSERT_TRUE(f.state->keychain->set("token:" + url, "t"));
  auto r = server_json(*f.state, url, "GET", "/server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Unavailable);
  // Searching backwards from position 0 tests for a prefix. The reason after it may vary, but must
  // not contain the address.
  EXPECT_EQ(r.error().message.rfind("the server cannot be reached: ", 0), 0u);
  EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos);
  // A token that cannot stand in a header fails without touching the network.
  FakeServer server;
  ASSERT_TRUE(f.state->keychain->set("token:" + server.base_url(), "bad\ntoken"));
  auto bad = server_json(*f.state, server.base_url(), "GET", "/x");
  EXPECT_EQ(bad.error().code, tarnelo::contracts::ErrorCode::Unavailable);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ServerJson, SelfSignedHttpsOnlyWithExactlyOne) {
  FakeServer server({.tls = true});
  server.route("GET", "/api/v1/server", [](const FakeRequest&) { return FakeResponse::json({{"id", "x"}}); });
  // Only the exact text "1" turns the certificate check off; " 1" shows that blanks are not
  // trimmed. Each value needs a new fixture, because the setting is taken while the state is
  // built: in the last case the variable is already unset when the call is made, and the call
  // still succeeds.
  for (const char* value : {"", "true", "0", " 1"}) {
    ::setenv("TARNELO_INSECURE_TLS", value, 1);
    Fixture f;
    ASSERT_TRUE(f.state->keychain->set("token:" + server.base_url(), "t"));
    auto r = server_json(*f.state, server.base_url(), "GET", "/server");
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Unavailable);
  }
  ::setenv("TARNELO_INSECURE_TLS", "1", 1);
  Fixture f;
  ::unsetenv("TARNELO_INSECURE_TLS");
  ASSERT_TRUE(f.state->keychain->set("token:" + server.base_url(), "t"));
  auto ok = server_json(*f.state, server.base_url(), "GET", "/server");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["id"], "x");
}

TEST(ServerJson, TunnelBaseIsUsedWhileSet) {
  FakeServer server, tunnel;
  server.route("GET", "/api/v1/who", [](const FakeRequest&) { return FakeResponse::text("server"); });
  tunnel.route("GET", "/api/v1/who", [](const FakeRequest&) { return FakeResponse::text("tunnel"); });
  Fixture f;
  // The token is stored under the server's own URL alone, so the session is looked up by that URL
  // even while the request goes to the tunnel.
  ASSERT_TRUE(f.state->keychain->set("token:" + server.base_url(), "t"));
  (void)f.state->api_bases->write([&](auto& m) { m[server.base_url()] = tunnel.base_url(); });
  EXPECT_EQ(*server_json(*f.state, server.base_url() + "/", "GET", "/who"), "tunnel");
  (void)f.state->api_bases->write([&](auto& m) { m.clear(); });
  // The same state reaches the server again once the map is cleared, so the base is looked up for
  // each call and not remembered from the one before.
  EXPECT_EQ(*server_json(*f.state, server.base_url() + "/", "GET", "/who"), "server");
}
