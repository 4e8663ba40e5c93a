// Model endpoint resolution, checked in the requests the fake model server
// records: where each client posts, which headers it sends, its key.
#include "agent_test_util.hpp"

#include "agent/providers/openai.hpp"
#include "agent/providers/proxy.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"

#include <gmock/gmock.h>

namespace tarnelo::agent::test {
namespace {

class MapSecrets final : public SecretSource {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> failure;
  tl::expected<std::optional<std::string>, AgentError> get(const std::string& name) override {
    if (failure) return tl::unexpected(AgentError::text(AgentErrorKind::KeyStore, *failure));
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  tl::expected<void, AgentError> set(const std::string& n, const std::string& v) override {
    values[n] = v;
    return {};
  }
  tl::expected<void, AgentError> remove(const std::string& n) override {
    values.erase(n);
    return {};
  }
};

struct EndpointFixture {
  testing::FakeServer server;
  testing::FakeModels models{server};
  std::shared_ptr<MapSecrets> secrets = std::make_shared<MapSecrets>();
  std::shared_ptr<EndpointRegistry> registry;
  EndpointFixture() {
    auto http = platform::http::Client::create();
    EXPECT_TRUE(http.has_value());
    registry = std::make_shared<EndpointRegistry>(*http, secrets);
    testing::ChatTurn t;
    t.deltas = {"ok"};
    models.set_default(t.script());
  }
  DeviceEndpoint device(std::string id, ProviderKind kind, std::map<std::string, std::string> headers = {}) {
    DeviceEndpoint d;
    d.id = std::move(id);
    d.kind = kind;
    d.base_url = server.base_url() + "//";
    d.default_model = "m";
    d.headers = std::move(headers);
    return d;
  }
  // Sends one request through the opened client; the recorded request.
  testing::FakeModels::Recorded send(const RunEndpoint& endpoint) {
    auto opened = registry->open(endpoint, ann());
    EXPECT_TRUE(opened) << agent_error_message(opened.error());
    if (!opened) return {};
    Request r;
    r.model = "m";
    r.messages = {Message{Role::User, {Text{"hi"}}}};
    r.max_tokens = 10;
    auto stream = opened->client->stream(r);
    if (stream)
      while (stream->next()) {
      }
    auto all = models.requests();
    return all.empty() ? testing::FakeModels::Recorded{} : all.back();
  }
};

bool sent_header_named(const testing::FakeModels::Recorded& r, std::string_view exact) {
  for (const auto& h : r.headers)
    if (h.name == exact) return true;
  return false;
}

TEST(Endpoints, DeviceClientsAsTheServerSeesThem) {
  EndpointFixture f;
  f.registry->put_device_endpoint(f.device("resp", ProviderKind::OpenAi, {{"x-tarnelo-api", "responses"}, {"x-extra", "1"}}));
  f.registry->put_device_endpoint(f.device("chat", ProviderKind::OpenAi, {{"x-tarnelo-api", "Responses"}}));
  f.registry->put_device_endpoint(f.device("caps", ProviderKind::OpenAi, {{"X-Tarnelo-Api", "responses"}}));
  f.registry->put_device_endpoint(f.device("anth", ProviderKind::Anthropic, {{"x-tarnelo-api", "responses"}}));

  auto resp = f.send(RunEndpoint::device("resp"));
  EXPECT_EQ(resp.target, "/v1/responses");
  EXPECT_THAT(resp.header_values("x-extra"), ::testing::ElementsAre("1"));
  EXPECT_TRUE(resp.header_values("x-tarnelo-api").empty());

  auto chat = f.send(RunEndpoint::device("chat"));
  EXPECT_EQ(chat.target, "/v1/chat/completions");
  EXPECT_TRUE(chat.header_values("x-tarnelo-api").empty());

  auto caps = f.send(RunEndpoint::device("caps"));
  EXPECT_EQ(caps.target, "/v1/chat/completions");
  EXPECT_TRUE(sent_header_named(caps, "X-Tarnelo-Api"));

  auto anth = f.send(RunEndpoint::device("anth"));
  EXPECT_EQ(anth.target, "/v1/messages");
  EXPECT_THAT(anth.header_values("x-tarnelo-api"), ::testing::ElementsAre("responses"));
}

TEST(Endpoints, KeysFromTheSecretSource) {
  EndpointFixture f;
  auto keyed = f.device("k", ProviderKind::OpenAi);
  keyed.key_name = "provider:k";
  f.registry->put_device_endpoint(keyed);
  // A key name whose secret is missing: a client without a key.
  auto bare = f.send(RunEndpoint::device("k"));
  EXPECT_TRUE(bare.header_values("authorization").empty());
  f.secrets->values["provider:k"] = "sk-1";
  auto with = f.send(RunEndpoint::device("k"));
  EXPECT_THAT(with.header_values("authorization"), ::testing::ElementsAre("Bearer sk-1"));
  f.secrets->failure = "locked";
  auto failed = f.registry->open(RunEndpoint::device("k"), ann());
  ASSERT_FALSE(failed);
  EXPECT_EQ(agent_error_message(failed.error()), "key store: locked");
}

TEST(Endpoints, RefusalsAndDefaults) {
  EndpointFixture f;
  auto emb = f.device("e", ProviderKind::Anthropic);
  emb.embedding = true;
  f.registry->put_device_endpoint(emb);
  f.registry->put_device_endpoint(f.device("x", ProviderKind::Exec));
  f.registry->put_device_endpoint(f.device("b", ProviderKind::Builtin));
  auto cc = f.device("cc", ProviderKind::ClaudeCode);
  cc.default_model = "";
  f.registry->put_device_endpoint(cc);
  const struct {
    const char* id;
    std::string open;
    std::string open_endpoint;
  } rows[] = {
      {"e", "provider e: unsupported: embedding providers are phase 2",
       "provider e: unsupported: embedding providers are phase 2"},
      {"x", "provider x: unsupported: exec providers run on servers only",
       "provider x: unsupported: exec providers run on servers only"},
      {"b", "provider b: unsupported: builtin is an embedding adapter",
       "provider b: unsupported: builtin is an embedding adapter"},
      {"cc", "provider cc: unsupported: claude-code runs on Unix servers only",
       "provider cc: unsupported: claude-code runs chats and jobs on its server only"},
      {"none", "unknown provider: none", "unknown provider: none"},
  };
  for (const auto& r : rows) {
    auto opened = f.registry->open(RunEndpoint::device(r.id), ann());
    ASSERT_FALSE(opened);
    EXPECT_EQ(agent_error_message(opened.error()), r.open);
    auto direct = f.registry->open_endpoint(RunEndpoint::device(r.id));
    ASSERT_FALSE(direct);
    EXPECT_EQ(agent_error_message(direct.error()), r.open_endpoint);
  }
  auto nameless = f.registry->open(RunEndpoint::device("e"), NamelessPrincipal{});
  EXPECT_EQ(agent_error_message(nameless.error()), "no user principal for this run");

  EXPECT_EQ(f.registry->default_model(RunEndpoint::device("cc")), std::optional<std::string>(""));
  EXPECT_EQ(f.registry->default_model(RunEndpoint::device("none")), std::nullopt);
  f.registry->put_device_endpoint(f.device("cc", ProviderKind::OpenAi));
  EXPECT_EQ(f.registry->default_model(RunEndpoint::device("cc")), std::optional<std::string>("m"));
  f.registry->remove_device_endpoint("cc");
  EXPECT_EQ(agent_error_message(f.registry->open(RunEndpoint::device("cc"), ann()).error()), "unknown provider: cc");

  DeviceEndpoint plain;
  plain.id = "d";
  EXPECT_EQ(base_address(plain, kDefaultOpenAiBase), "http://127.0.0.1:11434");
  plain.base_url = "";
  EXPECT_EQ(base_address(plain, kDefaultOpenAiBase), "");
  plain.base_url = "///";
  EXPECT_EQ(base_address(plain, kDefaultOpenAiBase), "");
}

TEST(Endpoints, ServerProxy) {
  EndpointFixture f;
  const Ulid server = Ulid::generate();
  ServerEndpoint entry;
  entry.base = f.server.base_url() + "/";
  entry.token = "tok";
  entry.default_models = {{"p1", "big"}};
  f.registry->put_server_endpoint(server, entry);

  auto sent = f.send(RunEndpoint::user_server(server, "a/b"));
  EXPECT_EQ(sent.target, "/api/v1/providers/a%2Fb/chat");
  EXPECT_THAT(sent.header_values("authorization"), ::testing::ElementsAre("Bearer tok"));
  EXPECT_TRUE(sent.header_values("x-tarnelo-api").empty());
  auto owner = f.send(RunEndpoint::owner_model(server, "p1"));
  EXPECT_EQ(owner.target, "/api/v1/providers/p1/chat");

  EXPECT_EQ(f.registry->default_model(RunEndpoint::user_server(server, "p1")), std::optional<std::string>("big"));
  EXPECT_EQ(f.registry->default_model(RunEndpoint::user_server(server, "p2")), std::nullopt);
  const Ulid unknown = Ulid::generate();
  EXPECT_EQ(f.registry->default_model(RunEndpoint::owner_model(unknown, "p1")), std::nullopt);
  auto missing = f.registry->open(RunEndpoint::owner_model(unknown, "p1"), ann());
  ASSERT_FALSE(missing);
  EXPECT_EQ(agent_error_message(missing.error()), "unknown server: " + unknown.str());

  ServerEndpoint far;
  far.base = "https://host.example:8443/base/";
  f.registry->put_server_endpoint(server, far);
  auto client = build_proxy_provider(*f.registry, server, "p1");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->name(), "p1@host.example:8443");
  EXPECT_EQ(static_cast<const ProxyClient&>(**client).chat_url(), "https://host.example:8443/base/api/v1/providers/p1/chat");
  EXPECT_EQ((*client)->capabilities(), (ModelCaps{128000, true, true}));
}

}  // namespace
}  // namespace tarnelo::agent::test
