// The provider commands in-process against the fake server: device records
// and their keys, the provider test against the fake model endpoints, and
// the server paths against the fake's /providers.
#include "app/tests/commands/one_call_program.hpp"
#include "agent/endpoints.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/servers/endpoints.hpp"
#include "base/atomic_file.hpp"
#include "support/fake_models.hpp"
#include "support/fake_providers.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace tarnelo::app;
using tarnelo::testing::Chunking;
using tarnelo::testing::FakeModels;
using tarnelo::testing::FakeProviders;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::ModelScript;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

struct Fixture {
  TempDir dir;
  SharedState state;
  FakeServer server;
  FakeModels models{server};
  FakeProviders providers{server, "tok-123", kServerId};

  Fixture() {
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
    // A short idle time-out, so a stalled model is a time-out within a second.
    auto settings = tarnelo::platform::http::Settings::from_environment();
    settings.idle_timeout = 1000ms;
    auto client = tarnelo::platform::http::Client::create(settings);
    EXPECT_TRUE(client);
    state->agent_endpoints = std::make_shared<EndpointRegistry>(
        std::shared_ptr<const tarnelo::platform::http::Client>(std::move(*client)),
        std::make_shared<KeychainSecretSource>(state->keychain));
  }

  void add_account() {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{server.base_url(), *Ulid::parse(kServerId), "S", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + server.base_url(), "tok-123"));
  }

  ShellResult<nlohmann::json> run(std::string_view name, const nlohmann::json& args) {
    return dispatch_command(*state, name, tarnelo::base::json::from_nlohmann(args));
  }

  std::optional<std::string> key(const std::string& id) {
    auto k = keychain_get(state->keychain, "provider:" + id);
    return k ? *k : std::nullopt;
  }
  std::string prefs_text() { return tarnelo::base::read_file(dir.path() / "prefs.json").value_or(""); }
  nlohmann::json provider(const std::string& base, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json p = {{"kind", "chat"}, {"adapter", "openai"}, {"defaultModel", "m1"}, {"baseUrl", base}};
    p.update(extra);
    return p;
  }
};

std::string message_of(const ShellResult<nlohmann::json>& r) { return r ? std::string() : r.error().message; }

}  // namespace

TEST(ProvidersPut, KeyIsKeptReplacedRemovedAndARefusedPutChangesNothing) {
  Fixture f;
  f.models.require_key("sk-first");
  f.models.set_default(ModelScript::of(FakeModels::fixture("chat/text_usage.sse")));
  auto put = f.run("providers_put", {{"id", "p"}, {"provider", f.provider(f.server.base_url(), {{"apiKey", "sk-first"}})}});
  ASSERT_TRUE(put) << message_of(put);
  EXPECT_EQ(put->dump(),
            R"({"adapter":"openai","baseUrl":")" + f.server.base_url() +
                R"(","defaultModel":"m1","hasKey":true,"id":"p","kind":"chat","owner":"me@device"})");
  EXPECT_EQ(f.key("p"), "sk-first");
  EXPECT_EQ(f.prefs_text().find("sk-first"), std::string::npos);

  // The key reaches the model endpoint as the provider's bearer.
  auto tested = f.run("providers_test", {{"id", "p"}});
  ASSERT_TRUE(tested) << message_of(tested);
  EXPECT_EQ((*tested)["ok"], true) << tested->dump();
  ASSERT_EQ(f.models.requests().size(), 1u);
  EXPECT_EQ(f.models.requests()[0].header_values("authorization"), std::vector<std::string>{"Bearer sk-first"});

  // No "apiKey" (or one that is not a text) keeps the key.
  for (const nlohmann::json& extra : {nlohmann::json::object(), nlohmann::json{{"apiKey", nullptr}},
                                      nlohmann::json{{"apiKey", 7}}}) {
    auto again = f.run("providers_put", {{"id", "p"}, {"provider", f.provider(f.server.base_url(), extra)}});
    ASSERT_TRUE(again) << message_of(again);
    EXPECT_EQ((*again)["hasKey"], true) << extra.dump();
    EXPECT_EQ(f.key("p"), "sk-first");
  }

  // A refused adapter: the key, prefs.json and the endpoint stay as they were.
  const std::string before = f.prefs_text();
  auto refused = f.run("providers_put", {{"id", "p"}, {"provider", f.provider("http://x", {{"adapter", "exec"}, {"apiKey", "sk-other"}})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, tarnelo::contracts::ErrorCode::BadRequest);
  EXPECT_EQ(refused.error().message, "a device provider is openai or anthropic, not exec");
  EXPECT_EQ(f.key("p"), "sk-first");
  EXPECT_EQ(f.prefs_text(), before);
  auto still = f.run("providers_test", {{"id", "p"}});
  ASSERT_TRUE(still);
  EXPECT_EQ((*still)["ok"], true) << still->dump();
  // Nor does a refused put of a new id leave an orphan key.
  ASSERT_FALSE(f.run("providers_put", {{"id", "q"}, {"provider", {{"adapter", "exec"}, {"apiKey", "sk-q"}}}}));
  EXPECT_EQ(f.key("q"), std::nullopt);

  // "" removes it, also when none is stored.
  auto removed = f.run("providers_put", {{"id", "p"}, {"provider", f.provider(f.server.base_url(), {{"apiKey", ""}})}});
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["hasKey"], false);
  EXPECT_EQ(f.key("p"), std::nullopt);
  ASSERT_TRUE(f.run("providers_put", {{"id", "fresh"}, {"provider", {{"apiKey", ""}}}}));
  EXPECT_EQ(f.key("fresh"), std::nullopt);
}

TEST(ProvidersPut, RecordsFromTheProviderJson) {
  Fixture f;
  struct Row {
    nlohmann::json provider;
    const char* stored;  // the prefs.json entry
  };
  const Row rows[] = {
      {42, R"({"id":"p","kind":"chat","adapter":"openai","defaultModel":"","hasKey":false})"},
      {"text", R"({"id":"p","kind":"chat","adapter":"openai","defaultModel":"","hasKey":false})"},
      {nullptr, R"({"id":"p","kind":"chat","adapter":"openai","defaultModel":"","hasKey":false})"},
      {{{"kind", "embedding"}, {"adapter", "anthropic"}, {"baseUrl", ""}, {"defaultModel", 3}},
       R"({"id":"p","kind":"embedding","adapter":"anthropic","baseUrl":"","defaultModel":"","hasKey":false})"},
      {{{"headers", {{"x-a", "1"}, {"x-b", 2}}}, {"options", {1, 2}}},
       R"({"id":"p","kind":"chat","adapter":"openai","defaultModel":"","hasKey":false})"},
      {{{"headers", nlohmann::json::object()}, {"options", {{"temperature", 0.5}}}},
       R"({"id":"p","kind":"chat","adapter":"openai","defaultModel":"","hasKey":false,"headers":{},"options":{"temperature":0.5}})"},
      {{{"headers", {{"x-a", "1"}}}, {"kind", " odd "}},
       R"({"id":"p","kind":" odd ","adapter":"openai","defaultModel":"","hasKey":false,"headers":{"x-a":"1"}})"},
  };
  for (const Row& row : rows) {
    auto put = f.run("providers_put", {{"id", "p"}, {"provider", row.provider}});
    ASSERT_TRUE(put) << row.provider.dump() << ": " << message_of(put);
    auto prefs = nlohmann::ordered_json::parse(f.prefs_text());
    ASSERT_EQ(prefs["providers"].size(), 1u);
    EXPECT_EQ(prefs["providers"][0].dump(), row.stored) << row.provider.dump();
    // The answer never shows headers or options.
    EXPECT_FALSE(put->contains("headers"));
    EXPECT_FALSE(put->contains("options"));
  }

  // A replaced provider moves to the end; the owner is the first account's id.
  ASSERT_TRUE(f.run("providers_put", {{"id", "b"}, {"provider", nlohmann::json::object()}}));
  ASSERT_TRUE(f.run("providers_put", {{"id", "p"}, {"provider", nlohmann::json::object()}}));
  f.add_account();
  auto listed = f.run("providers_list", nlohmann::json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "b");
  EXPECT_EQ((*listed)[1]["id"], "p");
  EXPECT_EQ((*listed)[1]["owner"], std::string("ann@") + kServerId);
  EXPECT_EQ(f.run("providers_list", {{"server", nullptr}}).value(), *listed);

  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b")}) {
    auto bad = f.run("providers_put", {{"id", id}, {"provider", nlohmann::json::object()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid provider id: " + id);
  }
  EXPECT_TRUE(f.run("providers_put", {{"id", std::string(64, 'z')}, {"provider", nlohmann::json::object()}}));
}

TEST(ProvidersTest, AnswersByWhatTheModelDid) {
  Fixture f;
  ASSERT_TRUE(f.run("providers_put", {{"id", "p"}, {"provider", f.provider(f.server.base_url())}}));
  const std::string text = FakeModels::fixture("chat/text_usage.sse");
  struct Row {
    const char* name;
    ModelScript script;
    std::optional<std::string> error;  // nullopt: "ok" true
  };
  ModelScript slow = ModelScript::of(text);
  slow.pause_at = 0;
  slow.pause = 300ms;
  ModelScript cut = ModelScript::of(text);
  cut.cut_at = text.size() / 2;
  cut.pause_at = 0;
  cut.pause = 200ms;
  ModelScript stall = ModelScript::of(text);
  stall.stall_at = text.size() / 2;
  ModelScript unauthorized = ModelScript::of("{}");
  unauthorized.status = 401;
  unauthorized.content_type = "application/json";
  ModelScript limited = unauthorized;
  limited.status = 429;
  const Row rows[] = {
      {"text", slow, std::nullopt},
      {"text one byte at a time", ModelScript::of(text).chunked(Chunking::OneByte), std::nullopt},
      {"tool call", ModelScript::of(FakeModels::fixture("chat/tool_calls.sse")), std::nullopt},
      {"401", unauthorized, "provider p: authentication failed"},
      {"429", limited, "provider p: rate limited"},
      {"cut after some text", cut, "provider p: the connection broke off"},
      {"stall", stall, "provider p: timed out"},
  };
  for (const Row& row : rows) {
    f.models.push(row.script);
    auto answer = f.run("providers_test", {{"id", "p"}});
    ASSERT_TRUE(answer) << row.name << ": " << message_of(answer);
    const nlohmann::json& a = *answer;
    if (row.error) {
      EXPECT_EQ(a["ok"], false) << row.name;
      ASSERT_TRUE(a.contains("error")) << row.name;
      EXPECT_EQ(a["error"].get<std::string>().rfind(*row.error, 0), 0u) << row.name << ": " << a.dump();
      EXPECT_EQ(a.dump().rfind(R"({"error":)", 0), 0u) << a.dump();
    } else {
      EXPECT_EQ(a.dump(), R"({"latencyMs":)" + a["latencyMs"].dump() + R"(,"model":"m1","ok":true})") << row.name;
    }
    if (row.script.pause_at) {
      EXPECT_GE(a["latencyMs"].get<std::uint64_t>(), static_cast<std::uint64_t>(row.script.pause.count())) << row.name;
    }
  }
  // The request the test sends.
  const auto sent = nlohmann::json::parse(f.models.requests().back().body);
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["max_tokens"], 8);
  EXPECT_EQ(sent["messages"].back()["content"], "ping");
}

TEST(ProvidersTest, UnknownAndRefusedProviders) {
  Fixture f;
  for (const std::string id : {"nope", "", "a/b"}) {
    auto missing = f.run("providers_test", {{"id", id}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, tarnelo::contracts::ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "no provider " + id);
  }
  // A stored record the start-up check refused has no endpoint.
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) { p.providers.push_back(DeviceProvider{"x", "chat", "exec", {}, "", false, {}, {}}); }));
  auto refused = f.run("providers_test", nlohmann::json::array({nullptr, "x"}));
  ASSERT_TRUE(refused) << message_of(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["error"], "unknown provider: x");
  EXPECT_EQ((*refused)["model"], "");
}

TEST(ProvidersDelete, KeyRecordAndEndpointGo) {
  Fixture f;
  ASSERT_TRUE(f.run("providers_put", {{"id", "p"}, {"provider", f.provider(f.server.base_url(), {{"apiKey", "sk"}})}}));
  ASSERT_TRUE(f.run("providers_put", {{"id", "keep"}, {"provider", nlohmann::json::object()}}));
  // Two records of one id, as a hand-edited file may hold.
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) { p.providers.push_back(p.providers.front()); }));
  auto deleted = f.run("providers_delete", {{"id", "p"}});
  ASSERT_TRUE(deleted) << message_of(deleted);
  EXPECT_EQ(*deleted, nlohmann::json::object());
  EXPECT_EQ(f.key("p"), std::nullopt);
  auto prefs = nlohmann::json::parse(f.prefs_text());
  ASSERT_EQ(prefs["providers"].size(), 1u);
  EXPECT_EQ(prefs["providers"][0]["id"], "keep");
  auto gone = f.run("providers_test", {{"id", "p"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no provider p");
  EXPECT_FALSE(f.state->agent_endpoints->default_model(tarnelo::agent::RunEndpoint::device("p")));
  // A later put starts without a key.
  auto again = f.run("providers_put", {{"id", "p"}, {"provider", nlohmann::json::object()}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["hasKey"], false);

  const std::string before = f.prefs_text();
  auto unknown = f.run("providers_delete", {{"id", "nobody"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(f.prefs_text()), nlohmann::json::parse(before));
  auto bad = f.run("providers_delete", {{"id", "a b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid provider id: a b");
}

TEST(ProvidersServer, PathsAndRefusalsBeforeSending) {
  Fixture f;
  f.add_account();
  const std::string base = f.server.base_url();
  struct Command {
    const char* name;
    const char* method;
    const char* tail;
  };
  const Command commands[] = {{"providers_put", "PUT", ""},
                              {"providers_test", "POST", "/test"},
                              {"providers_delete", "DELETE", ""},
                              {"providers_logout", "POST", "/logout"}};
  f.providers.add({{"id", "cc"}, {"adapter", "claude-code"}, {"owner", std::string("ann@") + kServerId}});
  for (const Command& c : commands) {
    for (const std::string& server : {base, "  " + base + "//", base + "/"}) {
      f.server.clear_requests();
      nlohmann::json args = {{"server", server}, {"id", "cc"}};
      if (std::string(c.name) == "providers_put")
        args["provider"] = {{"adapter", "claude-code"}, {"apiKey", "sk-server"}, {"defaultModel", "m"}};
      auto answer = f.run(c.name, args);
      ASSERT_TRUE(answer) << c.name << " " << server << ": " << message_of(answer);
      auto sent = f.server.requests();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].method, c.method);
      EXPECT_EQ(sent[0].target, std::string("/api/v1/providers/cc") + c.tail);
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-123");
      if (std::string(c.name) == "providers_delete")
        f.providers.add({{"id", "cc"}, {"adapter", "claude-code"}, {"owner", std::string("ann@") + kServerId}});
    }
  }
  // The server keeps the key; the device keeps nothing.
  EXPECT_EQ(f.key("cc"), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(f.prefs_text())["providers"], nlohmann::json::array());

  f.server.clear_requests();
  const std::string long_id(65, 'a');
  for (const Command& c : commands) {
    for (const std::string& id : {std::string(), long_id, std::string("a/b"), std::string("a?b")}) {
      auto refused = f.run(c.name, {{"server", base}, {"id", id}, {"provider", nlohmann::json::object()}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "invalid provider id: " + id);
    }
    for (const char* server : {"", "ftp://127.0.0.1/"}) {
      auto refused = f.run(c.name, {{"server", server}, {"id", "a/b"}, {"provider", nlohmann::json::object()}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "a server URL starts with http:// or https://") << c.name;
    }
  }
  for (const char* server : {"", "ftp://127.0.0.1/"}) {
    auto refused = f.run("providers_list", {{"server", server}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a server URL starts with http:// or https://");
  }
  EXPECT_EQ(f.server.request_count(), 0u);
  // ".." obeys the id rule and still names a provider, not the path above.
  auto dots = f.run("providers_delete", {{"server", base}, {"id", ".."}});
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message, "no provider ..");
  ASSERT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.server.requests()[0].target, "/api/v1/providers/%2E%2E");
  auto logout = f.run("providers_logout", {{"id", "cc"}});
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error().message, "only a server's claude-code provider signs out");
}

TEST(ProvidersServer, AnswersPassThroughOrBecomeEmpty) {
  Fixture f;
  f.add_account();
  const std::string base = f.server.base_url();
  f.providers.add({{"id", "mine"}, {"owner", std::string("ann@") + kServerId}, {"adapter", "openai"}});
  f.providers.add({{"id", "theirs"}, {"owner", std::string("bo@") + kServerId}, {"adapter", "openai"}, {"extra", 1}});
  auto listed = f.run("providers_list", {{"server", base}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1]["extra"], 1);

  const FakeResponse answers[] = {FakeResponse::json({{"ok", false}, {"model", "m"}, {"latencyMs", 4}, {"error", "e"}, {"more", true}}),
                                  FakeResponse::json(nullptr), FakeResponse::text("plain words"), FakeResponse::empty(200)};
  const nlohmann::json passed[] = {{{"ok", false}, {"model", "m"}, {"latencyMs", 4}, {"error", "e"}, {"more", true}},
                                   nullptr, "plain words", nullptr};
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    for (const char* route : {"list", "put", "test", "delete", "logout"}) f.providers.script(route, answers[i]);
    EXPECT_EQ(f.run("providers_list", {{"server", base}}).value(), passed[i]);
    EXPECT_EQ(f.run("providers_put", {{"server", base}, {"id", "mine"}, {"provider", 1}}).value(), passed[i]);
    EXPECT_EQ(f.run("providers_test", {{"server", base}, {"id", "mine"}}).value(), passed[i]);
    EXPECT_EQ(f.run("providers_delete", {{"server", base}, {"id", "mine"}}).value(), nlohmann::json::object());
    EXPECT_EQ(f.run("providers_logout", {{"server", base}, {"id", "mine"}}).value(), nlohmann::json::object());
  }
  f.providers.clear_scripts();
  // The server's refusals come back as its own errors.
  auto other = f.run("providers_logout", {{"server", base}, {"id", "theirs"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, tarnelo::contracts::ErrorCode::Forbidden);
  auto missing = f.run("providers_test", {{"server", base}, {"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, tarnelo::contracts::ErrorCode::NotFound);
  auto no_session = f.run("providers_list", {{"server", "http://127.0.0.1:1"}});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message, "no session on http://127.0.0.1:1");
}
