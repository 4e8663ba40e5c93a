// The request frame: URL forming and path encoding (against Python's
// urllib), the token and its one renewal, and the reading of error bodies.
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;
using tarnelo::contracts::ErrorCode;

namespace {

// What Python answers for urllib.parse.quote(name, safe="/"), one line per name.
std::vector<std::string> python_quote(const std::vector<std::string>& names) {
  // The names travel as one JSON array on standard input, so tabs, quotes and non-ASCII characters
  // need no shell or line escaping.
  std::string input = nlohmann::json(names).dump();
  auto r = tarnelo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys,urllib.parse\n"
       "for n in json.load(sys.stdin): print(urllib.parse.quote(n, safe='/'))"},
      {.env = {}, .stdin_text = input, .cwd = std::nullopt, .timeout_seconds = 60, .address_space_bytes = std::nullopt});
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  // quote() escapes line breaks, so each name gives exactly one line. The empty name gives an
  // empty line, which getline keeps as ""; the final newline adds no entry.
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(VaultPathEncoding, MatchesPythonQuoteWithSlashSafe) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const std::vector<std::string> names = {
      "Notes/Café menu.md", "a b/c%d",         "x/ü",           "a//b",           "-._~",
      "+",                  "日本語/ノート.md", "emoji 😀.md",    "semi;colon,=&$.md", "q?x#frag",
      "100%",               "tab\there",        "'quotes'\"",    "a/b/",           "",
      "[brackets]{}|^`",    "Ünïcödé/Straße",   ".tarnelo/x.yaml", "@at:colon!*()"};
  auto expected = python_quote(names);
  // Must stop the test: the loop indexes the expected list by the positions of the names, and a
  // script that failed leaves fewer lines.
  ASSERT_EQ(expected.size(), names.size()) << "python printed something else";
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(encode_vault_path(names[k]), expected[k]) << names[k];
  // Within one segment the slash is data and is escaped as %2F, while encode_vault_path keeps
  // slashes as separators.
  EXPECT_EQ(encode_path_segment("a/b c"), "a%2Fb%20c");
}

TEST(RequestFrame, TrailingSlashesOfBaseAndRouteGiveTheSameUrls) {
  ServerFixture f;
  auto with_slashes = std::make_shared<HttpSyncServer>(f.client, f.server.base_url() + "///", f.vault,
                                                       make_token_source([&] { return f.token; }, {}));
  EXPECT_EQ(with_slashes->base(), f.server.base_url());
  EXPECT_EQ(with_slashes->api_url("rename"), f.server.base_url() + "/api/v1/vaults/" + f.vault_text + "/rename");

  std::string routed_to;
  // The route is handed the base already without its slashes, and its own answer is trimmed as
  // well: the two slashes added here are gone from effective_base().
  with_slashes->set_route([&](const std::string& base) {
    routed_to = base;
    return base + "//";
  });
  // routed_to is filled when the route is called, so the effective base is asked for before
  // routed_to is compared.
  EXPECT_EQ(with_slashes->effective_base(), f.server.base_url());
  EXPECT_EQ(routed_to, f.server.base_url());

  f.files.put_file(f.vault_text, "Notes/Café menu.md", "hello");
  auto remote = with_slashes->get_remote_file("Notes/Café menu.md");
  ASSERT_TRUE(remote && *remote) << text(remote);
  auto logged = f.requests(VaultEndpoint::GetFile);
  ASSERT_EQ(logged.size(), 1u);
  // Space becomes %20 and "é" its two UTF-8 bytes, %C3%A9; the slash between folder and file
  // stays.
  EXPECT_EQ(logged[0].target, "/api/v1/vaults/" + f.vault_text + "/files/Notes/Caf%C3%A9%20menu.md");
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer " + f.token);
}

TEST(RequestFrame, A401IsRenewedOnceAndTheSecondAnswerStands) {
  ServerFixture f;
  // The script holds the token handed out first, the answer to a renewal, and a count of renewals.
  // "old" is not the fixture's token, so the server refuses it with 401.
  auto script = std::make_shared<TokenScript>();
  script->current = "old";
  script->answer = std::optional<std::string>(f.token);
  HttpSyncServer sync(f.client, f.server.base_url(), f.vault, scripted_source(script));
  EXPECT_EQ(sync.sync_server_token(), "old");

  // The old token is refused, the renewed one works: one resend, token kept.
  auto missing = sync.find_missing_chunks({tarnelo::contracts::hash_hex("x")});
  ASSERT_TRUE(missing) << text(missing);
  EXPECT_EQ(script->renewals.load(), 1);
  EXPECT_EQ(sync.sync_server_token(), f.token);
  auto logged = f.requests(VaultEndpoint::MissingChunks);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(logged[1].header("Authorization"), "Bearer " + f.token);
  // The resend has to carry the same body as the refused request, under the new token.
  EXPECT_EQ(logged[0].body, logged[1].body);

  // 401 twice: one renewal, then the second 401 is the answer (with the
  // server's body, or "HTTP 401" without one).
  f.server.add_fault("*", FakeVaultFiles::pattern(VaultEndpoint::GetFile), Fault::answer(401, "<html>no</html>", "text/html"));
  // Counting starts afresh, so the 1 below belongs to this call alone. It is not reset again,
  // which is why the next call brings it to 2.
  script->renewals = 0;
  auto twice = sync.get_remote_file("a.md");
  ASSERT_FALSE(twice);
  EXPECT_EQ(script->renewals.load(), 1);
  EXPECT_EQ(text(twice), "server answered 401 (no error code): HTTP 401");
  f.server.clear_faults();
  f.server.add_fault("*", FakeVaultFiles::pattern(VaultEndpoint::GetFile),
                     Fault::answer(401, R"({"error":{"code":"unauthorized","message":"token expired"}})"));
  auto coded = sync.get_remote_file("a.md");
  EXPECT_EQ(text(coded), "server answered 401 unauthorized: token expired");
  EXPECT_EQ(script->renewals.load(), 2);
}

TEST(RequestFrame, A401WithoutANewTokenSendsNothingMore) {
  ServerFixture f;
  auto script = std::make_shared<TokenScript>();
  script->current = "stale";
  HttpSyncServer none(f.client, f.server.base_url(), f.vault, scripted_source(script));
  auto r = none.get_chunk(tarnelo::contracts::hash_hex("x"));
  // The script's answer was left unset, so there is no token to try. The error then is about the
  // token itself and not the server's 401, and the request is not repeated with the stale one.
  EXPECT_EQ(text(r), "unauthorized: device token refused and cannot be renewed");
  EXPECT_EQ(f.requests(VaultEndpoint::GetChunk).size(), 1u);

  // A renewal that cannot reach the server is that failure, unchanged.
  script->answer = tl::unexpected(SyncError::offline("the server cannot be reached: could not connect"));
  auto offline = none.get_chunk(tarnelo::contracts::hash_hex("x"));
  EXPECT_EQ(text(offline), "offline: the server cannot be reached: could not connect");
  // One request from the call before and one from this: the failed renewal led to no resend.
  EXPECT_EQ(f.requests(VaultEndpoint::GetChunk).size(), 2u);
}

TEST(RequestFrame, NoAnswerIsOfflineWithoutTheUrl) {
  const std::string base = tarnelo::testing::kDownServerUrl;
  auto client = *tarnelo::platform::http::Client::create();
  // The path in the base gives the test something to look for: neither the host nor "secret-path"
  // may show up in the error text.
  HttpSyncServer sync(client, base + "/secret-path", *tarnelo::contracts::VaultId::parse("01MYC8XHOJFAF5JIKZR12K9UOW"),
                      make_token_source([] { return "tok"; }, {}));
  auto r = sync.fetch_manifest(0);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<SyncError::Offline>()) << text(r);
  EXPECT_EQ(text(r).find("127.0.0.1"), std::string::npos) << text(r);
  EXPECT_EQ(text(r).find("secret-path"), std::string::npos) << text(r);
}

TEST(ErrorBodies, ReadByTheTable) {
  struct Case {
    int status;
    std::string body;
    std::string shown;
  };
  // A body counts as a whole or not at all. The code must be a known word in exact case and the
  // message a string given once, with nothing after the object; otherwise the text falls back to
  // the status, as in "HTTP 409". Unknown extra keys do no harm. In the last case the two control
  // characters vanish and \r and \n turn into one space each, hence the double space in "stale
  // now".
  const Case cases[] = {
      {409, R"({"error":{"code":"conflict","message":"stale"}})", "server answered 409 conflict: stale"},
      {409, R"({"error":{"code":"Conflict","message":"stale"}})", "server answered 409 (no error code): HTTP 409"},
      {400, R"({"error":{"code":"nope","message":"x"}})", "server answered 400 (no error code): HTTP 400"},
      {422, R"({"x":1,"error":{"code":"ignored","message":"m","details":[1,2],"extra":true}})",
       "server answered 422 ignored: m"},
      {500, "", "server answered 500 (no error code): HTTP 500"},
      {500, "<html><body>Internal Server Error</body></html>", "server answered 500 (no error code): HTTP 500"},
      {502, R"({"error":{"code":"internal"}})", "server answered 502 (no error code): HTTP 502"},
      {403, R"({"error":{"code":"forbidden","message":7}})", "server answered 403 (no error code): HTTP 403"},
      {409, R"({"error":{"code":"conflict","message":"a","message":"b"}})",
       "server answered 409 (no error code): HTTP 409"},
      {429, R"({"error":{"code":"rate_limited","message":"slow down"}} trailing)",
       "server answered 429 (no error code): HTTP 429"},      // The server's words without its escapes and line breaks.
      {409, R"({"error":{"code":"conflict","message":"\u001b[2Jstale\r\nnow\u009b"}})",
       "server answered 409 conflict: [2Jstale  now"},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_error_text(parse_sync_api_error(c.status, c.body)), c.shown) << c.body;

  auto kept = read_error_body(R"({"error":{"code":"missing_chunks","message":"m","details":{"missing":["a"]}}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->code, ErrorCode::MissingChunks);
  // The inner braces make a one-element array, so this is {"missing":["a"]}: details are handed on
  // as JSON for the caller to read.
  EXPECT_EQ(kept->details, nlohmann::json({{"missing", {"a"}}}));
  auto no_details = read_error_body(R"({"error":{"code":"conflict","message":"m"}})");
  ASSERT_TRUE(no_details);
  EXPECT_TRUE(no_details->details.is_null());

  // 100 KB of words: the first 300 characters and "…".
  auto huge = read_error_body(nlohmann::json{{"error", {{"code", "conflict"}, {"message", std::string(100'000, 'w')}}}}.dump());
  ASSERT_TRUE(huge);
  // The mark "…" is one character of three UTF-8 bytes, so the kept text is 303 bytes long.
  EXPECT_EQ(huge->message, std::string(300, 'w') + "\xE2\x80\xA6");
}
