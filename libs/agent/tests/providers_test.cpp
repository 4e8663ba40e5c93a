// The model clients: request bodies against golden bytes and Python's json,
// every dialect's fixture streams at every chunking, and whole calls against
// the fake model endpoints (statuses, transport failures, headers, streaming
// with back-pressure, dropping a stream, the proxy's naming and reading).
#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai.hpp"
#include "agent/providers/proxy.hpp"
#include "agent/providers/sse.hpp"
#include "provider_test_util.hpp"

#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#define TARNELO_HEAP_COUNTER_REPLACES_NEW
#include "support/heap_counter.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace tarnelo::agent;
using namespace std::chrono_literals;
namespace http = tarnelo::platform::http;
namespace fs = std::filesystem;
using tarnelo::agent::test::CollectingSink;
using tarnelo::agent::test::drain;
using tarnelo::testing::Chunking;
using tarnelo::testing::FakeModels;
using tarnelo::testing::FakeServer;
using tarnelo::testing::ModelScript;

namespace {

const fs::path kFixtures = fs::path(TARNELO_SOURCE_DIR) / "tests/fixtures";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const http::Client> client(http::Settings settings = {}) {
  auto c = http::Client::create(settings);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

constexpr ModelCapabilities kOpenAiCaps{128000, true, true};

Request rich_request(std::string system) {
  Request r;
  r.model = "m-1";
  r.system = std::move(system);
  r.max_tokens = 0;
  r.temperature = 0.7f;
  r.json_schema = nlohmann::json::parse(R"({"type":"object","properties":{"b":{"type":"number"},"a":{}}})");
  r.tools = {ToolSpec{"read_page", "", nlohmann::json::parse(R"({"type":"object","required":["path"]})")},
             ToolSpec{"search", "Find pages", nlohmann::json::object()}};
  r.messages = {
      Message{Role::User, {Text{"Hi, ünïcode 😀"}, Image{"image/png", "iVBORw0KGgo="}}},
      Message{Role::Assistant, {Text{"Sure"}, Text{""}, ToolCall{"c1", "read_page", "a string"}}},
      Message{Role::Tool, {ToolResult{"c1", "no such page", true}, Text{"dropped"}}},
      Message{Role::User, {Text{"more"}}},
      Message{Role::Assistant, {Image{"image/gif", "R0lG"}}},
      Message{Role::User, {Text{""}, ToolResult{"x", "dropped", false}}},
      Message{Role::Assistant, {ToolCall{"c2", "search", nlohmann::json::parse(R"({"z":1,"a":[null,{"y":2,"b":3}]})")}}},
      Message{Role::Tool, {ToolResult{"c2", "[]", false}}},
  };
  return r;
}

// The exact bytes, and Python's sorted-keys writer gives the same bytes.
void expect_golden(const std::string& body, const std::string& name, bool sorted) {
  fs::path golden = kFixtures / "bodies" / name;
  if (std::getenv("TARNELO_UPDATE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << body;
  }
  EXPECT_EQ(body, read_file(golden)) << name;
  if (!sorted) return;
  tarnelo::testing::ProcessOptions options;
  options.stdin_text = body;
  auto py = tarnelo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys,json; t=sys.stdin.read(); "
       "sys.stdout.write(json.dumps(json.loads(t),sort_keys=True,ensure_ascii=False,separators=(',',':')))"},
      options);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, body) << name << ": keys are not in byte order";
}

std::string dump(const nlohmann::json& v) { return provider_json::dump(v); }

std::vector<nlohmann::json> golden_events(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::unique_ptr<StreamMapper> mapper_for(const std::string& dialect) {
  if (dialect == "chat") return map_chat_completions_stream("fx");
  if (dialect == "responses") return map_responses_stream("fx");
  if (dialect == "anthropic") return map_anthropic_stream("fx");
  return map_proxy_stream("fx");
}

std::vector<nlohmann::json> run_mapper(const std::string& dialect, const std::string& body, Chunking chunking,
                                       std::uint32_t seed) {
  auto mapper = mapper_for(dialect);
  CollectingSink sink;
  AnswerReader answer("fx", *mapper, sink);
  for (const auto& piece : tarnelo::testing::split_body(body, chunking, seed))
    if (!answer.feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})) break;
  answer.end();
  return sink.items;
}

}  // namespace

TEST(ProviderBodies, GoldenBytesPerDialect) {
  for (const char* system : {"", "Be brief."}) {
    const std::string suffix = *system ? "_system.json" : ".json";
    const Request r = rich_request(system);
    expect_golden(dump(chat_completions_body(r)), "chat" + suffix, true);
    expect_golden(dump(responses_body(r)), "responses" + suffix, true);
    expect_golden(dump(anthropic_messages_body(r)), "anthropic" + suffix, true);
    expect_golden(proxy_chat_body(r), "proxy" + suffix, false);
  }
  // The proxy body keeps its declared order and its messages' one JSON form.
  const Request r = rich_request("");
  auto proxy = nlohmann::json::parse(proxy_chat_body(r));
  ASSERT_EQ(proxy["messages"].size(), r.messages.size());
  for (std::size_t i = 0; i < r.messages.size(); ++i)
    EXPECT_EQ(dump(proxy["messages"][i]), dump(nlohmann::json::parse(serialize_message(r.messages[i]))));

  // Anthropic: three cache marks with a system text, two without.
  for (const char* system : {"", "Be brief."}) {
    std::string body = dump(anthropic_messages_body(rich_request(system)));
    std::size_t marks = 0;
    for (auto at = body.find("cache_control"); at != std::string::npos; at = body.find("cache_control", at + 1)) ++marks;
    EXPECT_EQ(marks, *system ? 3u : 2u);
  }
}

TEST(ProviderBodies, TemperaturesAndOptionalMembers) {
  Request r;
  r.model = "m";
  struct Case {
    std::optional<float> t;
    const char* vendor;  // in the vendor bodies
    const char* proxy;
  };
  const std::vector<Case> cases = {{0.7f, "0.699999988079071", "0.7"}, {1.0f, "1.0", "1.0"}, {0.0f, "0.0", "0.0"},
                                   {std::nanf(""), "null", "null"}, {INFINITY, "null", "null"}, {std::nullopt, nullptr, nullptr}};
  for (const auto& c : cases) {
    r.temperature = c.t;
    for (const auto& body : {dump(chat_completions_body(r)), dump(responses_body(r)), dump(anthropic_messages_body(r))}) {
      if (c.vendor) EXPECT_NE(body.find(std::string("\"temperature\":") + c.vendor), std::string::npos) << body;
      else EXPECT_EQ(body.find("temperature"), std::string::npos) << body;
      EXPECT_EQ(body.find("\"tools\""), std::string::npos) << body;
    }
    std::string proxy = proxy_chat_body(r);
    if (c.proxy) EXPECT_NE(proxy.find(std::string("\"temperature\":") + c.proxy + "}"), std::string::npos) << proxy;
    else EXPECT_EQ(proxy, R"({"model":"m","system":"","messages":[],"tools":[],"maxTokens":0})");
  }
  EXPECT_EQ(dump(responses_body(r)), R"({"input":[],"instructions":"","max_output_tokens":0,"model":"m","stream":true})");
  EXPECT_EQ(dump(anthropic_messages_body(r)), R"({"max_tokens":0,"messages":[],"model":"m","stream":true})");
  EXPECT_EQ(dump(chat_completions_body(r)),
            R"({"max_tokens":0,"messages":[{"content":"","role":"system"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

// What the services refuse of a history, and with it every later turn: an
// assistant message with neither text nor calls (Chat Completions), a text
// block that is empty or only white space (Messages).
TEST(ProviderBodies, NothingTheServicesRefuseIsSentBack) {
  Request r;
  r.model = "m";
  r.messages = {Message{Role::User, {Text{"q"}}},
                Message{Role::Assistant, {}},
                Message{Role::User, {Text{"again"}}},
                Message{Role::Assistant, {Text{""}}},
                Message{Role::User, {Text{"\u3000"}, Text{"third"}}},
                Message{Role::Assistant, {Text{"\n\n"}, ToolCall{"c1", "list_dir", nlohmann::json::object()}}},
                Message{Role::Tool, {ToolResult{"c1", "[]", false}}},
                Message{Role::Assistant, {Text{" \n"}}},
                Message{Role::User, {Text{"fourth"}}}};
  EXPECT_EQ(chat_completions_body(r)["messages"], nlohmann::json::parse(R"([
    {"content":"","role":"system"},
    {"content":"q","role":"user"},
    {"content":"again","role":"user"},
    {"content":"\u3000\nthird","role":"user"},
    {"content":"\n\n","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"list_dir"},"id":"c1","type":"function"}]},
    {"content":"[]","role":"tool","tool_call_id":"c1"},
    {"content":" \n","role":"assistant"},
    {"content":"fourth","role":"user"}])"));
  EXPECT_EQ(anthropic_messages_body(r)["messages"], nlohmann::json::parse(R"([
    {"content":[{"text":"q","type":"text"},{"text":"again","type":"text"},{"text":"third","type":"text"}],"role":"user"},
    {"content":[{"id":"c1","input":{},"name":"list_dir","type":"tool_use"}],"role":"assistant"},
    {"content":[{"content":"[]","is_error":false,"tool_use_id":"c1","type":"tool_result"},
                {"cache_control":{"type":"ephemeral"},"text":"fourth","type":"text"}],"role":"user"}])"));
}

// The API path goes under the base address's own path when it has one.
TEST(ProviderBodies, TheBaseAddressesPath) {
  for (const auto& [base, root] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:11434", "http://127.0.0.1:11434/v1"},
           {"http://127.0.0.1:11434///", "http://127.0.0.1:11434/v1"},
           {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1"},
           {"https://generativelanguage.googleapis.com/v1beta/openai/", "https://generativelanguage.googleapis.com/v1beta/openai"},
           {"https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/paas/v4"},
           {"https://h.example/proxy/v1", "https://h.example/proxy/v1"},
           {"localhost:8080", "localhost:8080/v1"},
           {"https://h.example?api-version=1", "https://h.example/v1?api-version=1"},
           {"https://h.example/openai/d/?api-version=1", "https://h.example/openai/d?api-version=1"}})
    EXPECT_EQ(model_api_root(base), root) << base;
  auto http = client();
  EXPECT_EQ(OpenAiClient("p", "https://a.example/openai/d?api-version=1", std::nullopt, kOpenAiCaps, http, {}).url(),
            "https://a.example/openai/d/chat/completions?api-version=1");
  EXPECT_EQ(OpenAiClient("p", "https://g.example/v1beta/openai", std::nullopt, kOpenAiCaps, http, {}).url(),
            "https://g.example/v1beta/openai/chat/completions");
  EXPECT_EQ(OpenAiClient("p", "https://g.example/", std::nullopt, kOpenAiCaps, http, {{"x-tarnelo-api", "responses"}}).url(),
            "https://g.example/v1/responses");
  EXPECT_EQ(AnthropicClient("p", "https://api.anthropic.com", std::nullopt, kOpenAiCaps, http, {}).url(),
            "https://api.anthropic.com/v1/messages");
}

TEST(ProviderBodies, ProxyTemperatureMatchesNumpyFloat32) {
  if (!fs::exists("/usr/lib/python3/dist-packages/numpy")) GTEST_SKIP() << "python3-numpy is not installed";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 2.0f);
  std::string bits, ours;
  for (int i = 0; i < 1000; ++i) {
    float t = dist(rng);
    std::uint32_t b;
    std::memcpy(&b, &t, 4);
    bits += std::to_string(b) + "\n";
    ours += proxy_temperature_text(t) + "\n";
  }
  tarnelo::testing::ProcessOptions options;
  options.stdin_text = bits;
  auto py = tarnelo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, numpy\n"
       "for l in sys.stdin.read().split():\n"
       "    print(str(numpy.array([int(l)], dtype=numpy.uint32).view(numpy.float32)[0]))\n"},
      options);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(ours, py.out);
}

TEST(ProviderStreams, EveryFixtureAtEveryChunking) {
  std::size_t checked = 0;
  for (const char* dialect : {"chat", "responses", "anthropic", "proxy"}) {
    for (const auto& entry : fs::directory_iterator(kFixtures / "sse" / dialect)) {
      if (entry.path().extension() != ".sse") continue;
      const std::string body = read_file(entry.path());
      auto want = golden_events(fs::path(entry.path()).replace_extension(".events"));
      const std::string what = std::string(dialect) + "/" + entry.path().filename().string();
      EXPECT_EQ(run_mapper(dialect, body, Chunking::Whole, 0), want) << what;
      EXPECT_EQ(run_mapper(dialect, body, Chunking::OneByte, 0), want) << what << " (1 byte)";
      EXPECT_EQ(run_mapper(dialect, body, Chunking::AtLineEnds, 0), want) << what << " (at CR/LF)";
      for (std::uint32_t seed = 1; seed <= 20; ++seed)
        EXPECT_EQ(run_mapper(dialect, body, Chunking::Random, seed), want) << what << " (seed " << seed << ")";
      ++checked;
    }
  }
  EXPECT_GE(checked, 25u);
}

// A failed stream of every form names the server's words cleaned and cut.
TEST(ProviderStreams, AnErrorEventKeepsNoControlAndIsBounded) {
  std::string words = "busy";
  while (words.size() < 20'000) words += "\x1b[2J\r\n\x07\xC2\x9B";
  const std::string w = nlohmann::json(words).dump();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"chat", "data: {\"error\":{\"message\":" + w + "}}\n\n"},
      {"responses", "data: {\"type\":\"error\",\"message\":" + w + "}\n\n"},
      {"responses", "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":" + w + "}}}\n\n"},
      {"anthropic", "event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":" + w + "}}\n\n"},
  };
  for (const auto& [dialect, body] : cases) {
    SCOPED_TRACE(std::string(dialect) + " " + body.substr(0, 60));
    const auto events = run_mapper(dialect, body, Chunking::Whole, 0);
    ASSERT_FALSE(events.empty());
    const std::string text = events.back().value("error", "");
    EXPECT_TRUE(text.starts_with("provider fx: protocol error: busy [2J")) << text.substr(0, 200);
    EXPECT_LE(text.size(), 400u);
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20; })) << text.substr(0, 200);
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
  }
}

// An error event is cleaned and cut where it is read, and its keys are
// taken out after, as it is queued: a key split by the cut leaves no part.
TEST(ProviderStreams, AKeyCutShortInAnErrorTextLeavesNoPartOfIt) {
  const std::vector<std::string> keys = {"sk-live-0123456789abcdef"};
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"refused sk-live-0123456789abcdef here", "refused [key] here"},
      {"refused sk-live-0123456…", "refused [key]…"},
      {"refused sk-live-0123456789abcdef…", "refused [key]…"},
      {"the end sk…", "the end sk…"},
      {"refused sk-live-0123456 and more", "refused sk-live-0123456 and more"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_secrets(c.text, keys), c.shown) << c.text;
  std::string echoed(190, 'x');
  echoed += keys[0];
  const std::string shown = without_secrets(shown_server_text(echoed), keys);
  EXPECT_EQ(shown.find("sk-live"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("[key]…")) << shown;
}

TEST(ProviderErrors, TextsAndToolArguments) {
  struct StatusCase {
    std::uint16_t status;
    const char* text;
  };
  for (const auto& c : std::vector<StatusCase>{{401, "provider p: authentication failed"},
                                                {403, "provider p: authentication failed"},
                                                {408, "provider p: timed out"},
                                                {504, "provider p: timed out"},
                                                {429, "provider p: rate limited"},
                                                {400, "provider p: the server answered 400 Bad Request"},
                                                {404, "provider p: the server answered 404 Not Found"},
                                                {500, "provider p: the server answered 500 Internal Server Error"},
                                                {599, "provider p: the server answered 599"}})
    EXPECT_EQ(fmt_provider_error(status_error("p", c.status)), c.text);
  // In words, with the address asked but not its query or user part.
  EXPECT_EQ(fmt_provider_error(status_error("p", 404, "http://ann:pw@h.example/v1/chat/completions?key=k")),
            "provider p: the server answered 404 Not Found at http://h.example/v1/chat/completions");
  EXPECT_EQ(fmt_provider_error(transport_error("p", tarnelo::platform::http::Error{tarnelo::platform::http::ErrorKind::Other, "connection refused"}, "http://h/v1/x")),
            "provider p: cannot reach http://h/v1/x: connection refused");
  EXPECT_EQ(fmt_provider_error(ProviderError::unsupported("e", "exec providers run on servers only")),
            "provider e: unsupported: exec providers run on servers only");
  EXPECT_EQ(fmt_model_call_error({ModelCallError::Unavailable{"busy"}}), "unavailable: busy");
  EXPECT_EQ(fmt_model_call_error({ModelCallError::Other{"plain"}}), "plain");
  EXPECT_EQ(fmt_model_call_error({ProviderError::timeout("q")}), "provider q: timed out");

  EXPECT_EQ(*parse_tool_arguments("p", ""), nlohmann::json::object());
  EXPECT_EQ(*parse_tool_arguments("p", " \t\n\u3000"), nlohmann::json::object());
  EXPECT_EQ(*parse_tool_arguments("p", " [1,\"a\"] "), nlohmann::json::parse(R"([1,"a"])"));
  EXPECT_EQ(*parse_tool_arguments("p", "\"s\""), "s");
  EXPECT_EQ(*parse_tool_arguments("p", "null"), nullptr);
  auto bad = parse_tool_arguments("p", "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(fmt_provider_error(bad.error()).starts_with("provider p: protocol error: tool arguments are not JSON: "));
  // Nesting past the limit is refused, not a crash.
  EXPECT_FALSE(parse_tool_arguments("p", std::string(100000, '[') + std::string(100000, ']')));
}

// The server's own message from each shape of error body, bounded and
// without control characters; the member and code it names for a retry.
TEST(ProviderErrors, TheServersOwnWords) {
  struct Case {
    std::string body;
    bool plain;
    std::optional<ServerRefusal> want;
  };
  const std::string long_text = "line one\n\x1b[31m" + std::string(500, 'x');
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.","type":"invalid_request_error","param":"max_tokens","code":"unsupported_parameter"}})",
       false,
       ServerRefusal{"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.",
                     "max_tokens", "unsupported_parameter"}},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"messages: text content blocks must contain non-whitespace text"}})",
       false, ServerRefusal{"messages: text content blocks must contain non-whitespace text", "", ""}},
      {R"({"error":"model \"qwen3\" not found, try pulling it first"})", false,
       ServerRefusal{"model \"qwen3\" not found, try pulling it first", "", ""}},
      {R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})",
       false, ServerRefusal{"the request exceeds the available context size, try increasing it", "", ""}},
      {R"({"object":"error","message":"max_tokens must be at least 1","type":"BadRequestError","param":null,"code":400})", false,
       ServerRefusal{"max_tokens must be at least 1", "", ""}},
      {R"({"detail":"Not Found"})", false, ServerRefusal{"Not Found", "", ""}},
      {R"({"error":{"code":"unavailable","message":"the model is busy","details":{}}})", false,
       ServerRefusal{"the model is busy", "", "unavailable"}},
      {"{\"error\":{\"message\":" + nlohmann::json(long_text).dump() + "}}", false,
       ServerRefusal{"line one  [31m" + std::string(186, 'x') + "\u2026", "", ""}},
      {R"({"error":{"message":"  "}})", false, std::nullopt},
      {R"({"error":{"type":"x"}})", false, std::nullopt},
      {"<html><body>Bad Gateway</body></html>", false, std::nullopt},
      {"404 page not found\n", true, ServerRefusal{"404 page not found", "", ""}},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_refusal(c.body, c.plain), c.want) << c.body;

  ProviderError e = status_error("p", 400, "https://api.example/v1/chat/completions");
  e.refusal = ServerRefusal{"Unsupported value: 'temperature'", "temperature", "unsupported_value"};
  EXPECT_EQ(fmt_provider_error(e),
            "provider p: the server answered 400 Bad Request at https://api.example/v1/chat/completions: "
            "\u201cUnsupported value: 'temperature'\u201d");
  ProviderError limited = status_error("p", 429);
  limited.refusal = ServerRefusal{"You exceeded your current quota", "", ""};
  EXPECT_EQ(fmt_provider_error(limited), "provider p: rate limited: \u201cYou exceeded your current quota\u201d");
}

TEST(ProxyClient, NamesUrlsAndTheEventReader) {
  struct NameCase {
    const char* base;
    const char* id;
    const char* name;
    const char* url;
  };
  for (const auto& c : std::vector<NameCase>{
           {"https://https://h.example/x", "p", "p@h.example", "https://https://h.example/x/api/v1/providers/p/chat"},
           {"h.example:8443/base///", "p", "p@h.example:8443", "h.example:8443/base/api/v1/providers/p/chat"},
           {"http://127.0.0.1:9/", "a/b", "a/b@127.0.0.1:9", "http://127.0.0.1:9/api/v1/providers/a%2Fb/chat"},
           {"https://s", "../x?y#", "../x?y#@s", "https://s/api/v1/providers/..%2Fx%3Fy%23/chat"},
           // Dot segments would be resolved away by the HTTP client.
           {"https://s", "..", "..@s", "https://s/api/v1/providers/%2E%2E/chat"},
           {"https://s", ".", ".@s", "https://s/api/v1/providers/%2E/chat"},
       }) {
    EXPECT_EQ(proxy_client_name(c.base, c.id), c.name);
    EXPECT_EQ(proxy_chat_url(c.base, c.id), c.url);
  }
  struct ReadCase {
    const char* data;
    nlohmann::json want;  // an event as item_json writes it, or {"why": text}
  };
  auto read = [](const char* data) -> nlohmann::json {
    auto e = read_proxy_event(data);
    if (!e) return {{"why", e.error()}};
    return test::item_json(StreamItem(*e));
  };
  const std::vector<ReadCase> cases = {
      {R"({"type":"text","data":""})", R"({"text":""})"_json},
      {R"( ["text","x"] )", R"({"text":"x"})"_json},
      {R"({"type":"done","data":{"inputTokens":4294967295,"outputTokens":0,"costUsd":null}})",
       R"({"done":{"inputTokens":4294967295,"outputTokens":0}})"_json},
      {R"({"type":"done","data":[1,2]})", R"({"done":{"inputTokens":1,"outputTokens":2}})"_json},
      {R"({"type":"done","data":[1,2,3]})", R"({"done":{"inputTokens":1,"outputTokens":2,"costUsd":3.0}})"_json},
      {R"({"type":"toolCall","data":{"arguments":"s","name":"n","id":"i","x":1}})",
       R"({"toolCall":{"id":"i","name":"n","arguments":"s"}})"_json},
      {R"({"type":"Text","data":"x"})", {{"why", "event is not JSON: missing field `error` at line 1 column 26"}}},
      {R"({"type":"text","type":"text","data":"x"})", {{"why", "event is not JSON: missing field `error` at line 1 column 40"}}},
      {R"({"type":"text"})", {{"why", "event is not JSON: missing field `error` at line 1 column 15"}}},
      {R"({"type":"done","data":{"inputTokens":1.0,"outputTokens":0}})", {{"why", "event is not JSON: missing field `error` at line 1 column 59"}}},
      {R"({"type":"done","data":{"inputTokens":1e0,"outputTokens":0}})", {{"why", "event is not JSON: missing field `error` at line 1 column 59"}}},
      {R"({"type":"done","data":{"inputTokens":4294967296,"outputTokens":0}})", {{"why", "event is not JSON: missing field `error` at line 1 column 66"}}},
      {R"({"type":"toolCall","data":{"id":"i","name":"n"}})", {{"why", "event is not JSON: missing field `error` at line 1 column 48"}}},
      {R"({"type":"text","data":"x"} x)", {{"why", "event is not JSON: trailing characters at line 1 column 28"}}},
      {"", {{"why", "event is not JSON: EOF while parsing a value at line 1 column 0"}}},
      {R"({"error":{"code":"unavailable","message":"busy"}})", {{"why", "busy"}}},
      {R"({"error":{"code":"rate_limited","message":"","details":[1]},"x":2})", {{"why", ""}}},
      {R"({"error":{"code":"nope","message":"busy"}})",
       {{"why", "event is not JSON: unknown variant `nope`, expected one of `bad_request`, `invalid_path`, `unauthorized`, `forbidden`, `not_found`, `conflict`, `policy_unsupported`, `ignored`, `missing_chunks`, `rate_limited`, `over_budget`, `scope_violation`, `unavailable`, `internal` at line 1 column 23"}}},
      {R"({"error":{"message":"busy"}})", {{"why", "event is not JSON: missing field `code` at line 1 column 27"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.data), c.want) << c.data;
}

// ---------------------------------------------------------------------------
// Whole calls against the fake endpoints.

namespace {

struct Endpoint {
  FakeServer server;
  FakeModels models{server};
};

Request small_request() {
  Request r;
  r.model = "m";
  r.system = "s";
  r.max_tokens = 64;
  r.messages = {Message{Role::User, {Text{"hi"}}}};
  return r;
}

std::string sse_text(const std::string& text) {
  return "data: " + dump({{"choices", {{{"delta", {{"content", text}}}}}}}) + "\n\n";
}

std::uint16_t refused_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace

TEST(ProviderCalls, StatusesAndTransportFailures) {
  Endpoint e;
  auto http = client();
  OpenAiClient c("fx", e.server.base_url(), "k", kOpenAiCaps, http, {});
  // The server's own message goes with every refusal.
  for (int status : {401, 403, 408, 504, 429, 400, 404, 500, 503}) {
    auto script = ModelScript::of(R"({"error":{"message":"the server's own text"}})");
    script.status = status;
    script.content_type = "application/json";
    e.models.push(script);
    auto s = c.stream(small_request());
    ASSERT_FALSE(s) << status;
    ProviderError want = status_error("fx", static_cast<std::uint16_t>(status), c.url());
    want.refusal = ServerRefusal{"the server's own text", "", ""};
    EXPECT_EQ(s.error(), want);
  }
  // A huge error body is read no further than its first 64 KiB.
  auto huge = ModelScript::of(std::string(8u << 20, 'x'));
  huge.status = 502;
  huge.content_type = "text/plain";
  e.models.push(huge);
  const auto closed = e.models.closed_at().size();
  auto s502 = c.stream(small_request());
  ASSERT_FALSE(s502);
  EXPECT_EQ(fmt_provider_error(s502.error()), "provider fx: the server answered 502 Bad Gateway at " + c.url() + ": \u201c" +
                                                  std::string(200, 'x') + "\u2026\u201d");
  EXPECT_TRUE(e.models.wait_closed(closed + 1, 10s));
  // A server that echoes the key it refuses does not put it into the text.
  auto echo = ModelScript::of(R"({"error":{"message":"Incorrect API key provided: sk-test-0123456789."}})");
  echo.status = 401;
  for (bool anthropic : {false, true}) {
    e.models.push(echo);
    auto refused = anthropic ? AnthropicClient("fx", e.server.base_url(), "sk-test-0123456789", kOpenAiCaps, http, {}).stream(small_request())
                             : OpenAiClient("fx", e.server.base_url(), "sk-test-0123456789", kOpenAiCaps, http, {}).stream(small_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_provider_error(refused.error()), "provider fx: authentication failed: \u201cIncorrect API key provided: [key].\u201d");
  }
  // A 3xx is not followed, and a 200 holding JSON is no event stream.
  auto redirect = ModelScript::of("");
  redirect.status = 302;
  redirect.headers = {{"location", e.server.base_url() + "/elsewhere"}};
  e.models.push(redirect);
  auto s302 = c.stream(small_request());
  ASSERT_FALSE(s302);
  EXPECT_EQ(fmt_provider_error(s302.error()),
            "provider fx: the server answered 302 Found at " + e.server.base_url() + "/v1/chat/completions");
  auto json200 = ModelScript::of(R"({"id":"x","choices":[]})");
  json200.content_type = "application/json";
  e.models.push(json200);
  auto s200 = c.stream(small_request());
  ASSERT_TRUE(s200);
  EXPECT_EQ(drain(*s200), std::vector<nlohmann::json>{R"({"error":"provider fx: protocol error: the answer is not an event stream"})"_json});
  // An empty 204: nothing to read, no finished empty answer either.
  auto empty = ModelScript::of("");
  empty.status = 204;
  e.models.push(empty);
  auto s204 = c.stream(small_request());
  ASSERT_TRUE(s204);
  EXPECT_EQ(drain(*s204).at(0)["error"], "provider fx: protocol error: the answer is not an event stream");

  // Nothing listening.
  const std::string nowhere_url = "http://127.0.0.1:" + std::to_string(refused_port());
  OpenAiClient nowhere("fx", nowhere_url, std::nullopt, kOpenAiCaps, http, {});
  auto refused = nowhere.stream(small_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::Http);
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_THAT(fmt_provider_error(refused.error()),
              ::testing::StartsWith("provider fx: cannot reach " + nowhere_url + "/v1/chat/completions"));

  // A header that cannot be sent fails before anything reaches the server.
  const auto before = e.models.requests().size();
  OpenAiClient bad_header("fx", e.server.base_url(), std::nullopt, kOpenAiCaps, http, {{"x-note", "a\nb"}});
  auto lf = bad_header.stream(small_request());
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error().kind, ProviderErrorKind::Http);
  EXPECT_EQ(lf.error().status, 0);
  EXPECT_EQ(e.models.requests().size(), before);

  // A stall after one event, with a 1 s idle limit: the event, then Timeout.
  auto stall = ModelScript::of(sse_text("first") + sse_text("never"));
  stall.stall_at = sse_text("first").size();
  e.models.push(stall);
  OpenAiClient impatient("fx", e.server.base_url(), "k", kOpenAiCaps, client({.idle_timeout = 1000ms}), {});
  auto started = std::chrono::steady_clock::now();
  auto stalled = impatient.stream(small_request());
  ASSERT_TRUE(stalled);
  EXPECT_EQ(drain(*stalled), (std::vector<nlohmann::json>{R"({"text":"first"})"_json, R"({"error":"provider fx: timed out"})"_json}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // A cut after two events: those two, then Http 0, and no done.
  auto cut = ModelScript::of(sse_text("a") + sse_text("b") + sse_text("c") + "data: [DONE]\n\n");
  cut.cut_at = 2 * sse_text("a").size();
  e.models.push(cut);
  auto broken = c.stream(small_request());
  ASSERT_TRUE(broken);
  EXPECT_EQ(drain(*broken), (std::vector<nlohmann::json>{R"({"text":"a"})"_json, R"({"text":"b"})"_json,
                                                        R"({"error":"provider fx: the connection broke off"})"_json}));
}

// A reasoning model refuses "max_tokens" and a temperature in the documented
// way: the request goes once more in the form it takes, and that form is
// kept for the endpoint and model.
TEST(ProviderCalls, AReasoningModelGetsTheMembersItTakes) {
  Endpoint e;
  e.models.set_reasoning_models({"o3"});
  auto http = client();
  const std::string ok_stream = sse_text("OK") + "data: [DONE]\n\n";
  auto sent_members = [&](std::size_t from) {
    std::vector<std::string> out;
    auto all = e.models.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      auto body = nlohmann::json::parse(all[i].body);
      std::string members;
      for (const char* m : {"max_tokens", "max_completion_tokens", "max_output_tokens", "temperature"})
        if (body.contains(m)) members += std::string(members.empty() ? "" : " ") + m;
      out.push_back(members);
    }
    return out;
  };
  Request r = small_request();
  r.model = "o3";
  r.temperature = 0.0f;
  e.models.push(ModelScript::of(ok_stream));
  OpenAiClient c("reason", e.server.base_url(), "k", kOpenAiCaps, http, {});
  auto first = c.stream(r);
  ASSERT_TRUE(first) << fmt_provider_error(first.error());
  EXPECT_EQ(drain(*first).front(), R"({"text":"OK"})"_json);
  EXPECT_EQ(sent_members(0), (std::vector<std::string>{"max_tokens temperature", "max_completion_tokens temperature",
                                                       "max_completion_tokens"}));
  // Learned: a client built anew for the endpoint sends that form at once,
  // another model of it the common one.
  e.models.push(ModelScript::of(ok_stream));
  OpenAiClient again("reason", e.server.base_url(), "k", kOpenAiCaps, http, {});
  ASSERT_TRUE(again.stream(r));
  EXPECT_EQ(sent_members(3), std::vector<std::string>{"max_completion_tokens"});
  Request other = r;
  other.model = "gpt-4o";
  e.models.push(ModelScript::of(ok_stream));
  ASSERT_TRUE(again.stream(other));
  EXPECT_EQ(sent_members(4), std::vector<std::string>{"max_tokens temperature"});
  // The Responses dialect takes max_output_tokens; only the temperature goes.
  e.models.push(ModelScript::of("event: response.output_text.delta\ndata: {\"delta\":\"OK\"}\n\n"));
  OpenAiClient responses("reason-r", e.server.base_url(), "k", kOpenAiCaps, http, {{"x-tarnelo-api", "responses"}});
  ASSERT_TRUE(responses.stream(r));
  EXPECT_EQ(sent_members(5), (std::vector<std::string>{"max_output_tokens temperature", "max_output_tokens"}));
  // Any other refusal is the answer, with no second request.
  auto refusal = ModelScript::of(R"({"error":{"message":"Invalid 'messages': empty array.","type":"invalid_request_error","param":"messages","code":"empty_array"}})");
  refusal.status = 400;
  e.models.push(refusal);
  OpenAiClient plain("plain", e.server.base_url(), "k", kOpenAiCaps, http, {});
  auto refused = plain.stream(small_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal->message, "Invalid 'messages': empty array.");
  EXPECT_EQ(e.models.requests().size(), 8u);
}

TEST(ProviderCalls, EachDialectEndToEndWithHeaders) {
  Endpoint e;
  auto http = client();
  struct Case {
    std::shared_ptr<ModelProvider> provider;
    const char* fixture;
    const char* target;
  };
  const std::map<std::string, std::string> extra = {{"accept", "application/json"}, {"x-org", "o1"}, {"X-Tarnelo-Api", "kept"}};
  auto with_switch = extra;
  with_switch["x-tarnelo-api"] = "responses";
  auto other_value = extra;
  other_value["x-tarnelo-api"] = "Responses";
  const std::vector<Case> cases = {
      // An address given with its "/v1", as services print it, is not doubled.
      {std::make_shared<OpenAiClient>("fx", e.server.base_url() + "/v1//", "k1", kOpenAiCaps, http, other_value),
       "chat/tool_calls.sse", "/v1/chat/completions"},
      {std::make_shared<OpenAiClient>("fx", e.server.base_url() + "/", std::nullopt, kOpenAiCaps, http, with_switch),
       "responses/text_and_calls.sse", "/v1/responses"},
      {std::make_shared<AnthropicClient>("fx", e.server.base_url() + "/v1", "k2", ModelCapabilities{200000, true, true},
                                         http, extra),
       "anthropic/tools_interleaved.sse", "/v1/messages"},
      {std::make_shared<ProxyClient>(e.server.base_url() + "/", "a/b", "", kOpenAiCaps, http), "proxy/events.sse",
       "/api/v1/providers/a%2Fb/chat"},
      {std::make_shared<ProxyClient>(e.server.base_url(), "..", "", kOpenAiCaps, http), "proxy/events.sse",
       "/api/v1/providers/%2E%2E/chat"},
  };
  for (const auto& c : cases) {
    e.models.push(ModelScript::of(FakeModels::fixture(c.fixture)).chunked(Chunking::OneByte));
    auto s = c.provider->stream(rich_request("sys"));
    ASSERT_TRUE(s) << c.fixture << ": " << fmt_provider_error(s.error());
    EXPECT_EQ(drain(*s), golden_events(kFixtures / "sse" / std::string(c.fixture).replace(std::string(c.fixture).size() - 4, 4, ".events")))
        << c.fixture;
    auto sent = e.models.requests().back();
    EXPECT_EQ(sent.target, c.target);
    // curl writes Host first; of the headers the client sets, "accept" leads.
    ASSERT_GE(sent.headers.size(), 2u);
    EXPECT_EQ(sent.headers[0].name, "Host");
    EXPECT_EQ(sent.headers[1].name, "accept");
    EXPECT_EQ(sent.headers[1].value, "text/event-stream");
    EXPECT_TRUE(sent.header_values("x-tarnelo-api").empty() ||
                sent.header_values("x-tarnelo-api") == std::vector<std::string>{"kept"});
    EXPECT_EQ(sent.header_values("content-type"), std::vector<std::string>{"application/json"});
  }
  auto sent = e.models.requests();
  ASSERT_EQ(sent.size(), 5u);
  // Chat Completions: the bearer, the repeated accept, the case-different switch sent as an ordinary header.
  EXPECT_EQ(sent[0].header_values("authorization"), std::vector<std::string>{"Bearer k1"});
  EXPECT_EQ(sent[0].header_values("accept"), (std::vector<std::string>{"text/event-stream", "application/json"}));
  EXPECT_EQ(sent[0].header_values("x-org"), std::vector<std::string>{"o1"});
  EXPECT_EQ(sent[0].header_values("X-Tarnelo-Api"), std::vector<std::string>{"kept"});
  EXPECT_EQ(sent[0].body, dump(chat_completions_body(rich_request("sys"))));
  // Responses: no key, no authorization.
  EXPECT_TRUE(sent[1].header_values("authorization").empty());
  EXPECT_EQ(sent[1].body, dump(responses_body(rich_request("sys"))));
  // Anthropic: the version and the key header.
  EXPECT_EQ(sent[2].header_values("anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(sent[2].header_values("x-api-key"), std::vector<std::string>{"k2"});
  EXPECT_EQ(sent[2].body, dump(anthropic_messages_body(rich_request("sys"))));
  // The proxy: the bearer always, an empty token too ("Bearer " on the wire;
  // a server drops the trailing blank as optional white space).
  EXPECT_EQ(sent[3].header_values("authorization"), std::vector<std::string>{"Bearer"});
  EXPECT_EQ(sent[3].body, proxy_chat_body(rich_request("sys")));
}

TEST(ProviderStreaming, TextArrivesWhileTheRestIsHeldBack) {
  Endpoint e;
  auto script = ModelScript::of(sse_text("first") + sse_text("second") + "data: [DONE]\n\n");
  script.pause_at = sse_text("first").size();
  script.pause = 2000ms;
  e.models.push(script);
  OpenAiClient c("fx", e.server.base_url(), std::nullopt, kOpenAiCaps, client(), {});
  auto started = std::chrono::steady_clock::now();
  auto s = c.stream(small_request());
  ASSERT_TRUE(s);
  auto first = s->next();
  auto first_at = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(test::item_json(*first), R"({"text":"first"})"_json);
  EXPECT_LT(first_at, 1500ms);
  auto rest = drain(*s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_EQ(rest.size(), 2u);
}

TEST(ProviderStreaming, ASlowConsumerHoldsAtMost64AndLosesNothing) {
  Endpoint e;
  std::string body;
  constexpr int kEvents = 50000;
  for (int i = 0; i < kEvents; ++i) body += sse_text(std::to_string(i));
  body += "data: [DONE]\n\n";
  e.models.push(ModelScript::of(body).chunked(Chunking::Random, 3));
  OpenAiClient c("fx", e.server.base_url(), std::nullopt, kOpenAiCaps, client({.idle_timeout = 1000ms}), {});
  auto s = c.stream(small_request());
  ASSERT_TRUE(s);
  auto first = s->next();
  ASSERT_TRUE(first && *first);
  // Idle for longer than the client's idle limit: the reader waits on the
  // full queue, which is not the server falling silent.
  std::size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, s->queued());
  }
  EXPECT_EQ(most, kEventQueueCapacity);
  int expect = 1;
  std::size_t items = 1;
  while (auto item = s->next()) {
    ASSERT_TRUE(*item) << fmt_provider_error(item->error());
    ++items;
    if (const auto* t = std::get_if<TextDelta>(&**item)) {
      ASSERT_EQ(t->text, std::to_string(expect));
      ++expect;
    }
    most = std::max(most, s->queued());
  }
  EXPECT_EQ(expect, kEvents);
  EXPECT_EQ(items, static_cast<std::size_t>(kEvents) + 1);
  EXPECT_LE(most, kEventQueueCapacity);
  EXPECT_TRUE(s->ended());
}

TEST(ProviderStreaming, DroppingTheStreamClosesTheConnection) {
  Endpoint e;
  // Silent after the first event: only the client can end this answer.
  auto script = ModelScript::of(sse_text("one") + sse_text("two"));
  script.stall_at = sse_text("one").size();
  e.models.push(script);
  OpenAiClient c("fx", e.server.base_url(), std::nullopt, kOpenAiCaps, client(), {});
  {
    auto s = c.stream(small_request());
    ASSERT_TRUE(s);
    auto one = s->next();
    ASSERT_TRUE(one && *one);
    auto dropped = std::chrono::steady_clock::now();
    s = tl::unexpected(ProviderError{});  // drops the stream
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 500ms);
    ASSERT_TRUE(e.models.wait_closed(1, 1000ms));
    EXPECT_LT(e.models.closed_at().at(0) - dropped, 1000ms);
  }
  // The proxy stops reading at the server's done, though the socket stays open.
  auto open = ModelScript::of(FakeModels::fixture("proxy/events.sse"));
  open.keep_open = true;
  e.models.push(open);
  ProxyClient proxy(e.server.base_url(), "p", "t", kOpenAiCaps, client());
  auto started = std::chrono::steady_clock::now();
  auto s = proxy.stream(small_request());
  ASSERT_TRUE(s);
  auto items = drain(*s);
  EXPECT_EQ(items.back(), R"({"done":{"costUsd":0.0004,"inputTokens":12,"outputTokens":3}})"_json);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(e.models.wait_closed(2, 1000ms));
}

TEST(ProviderStreaming, AHugeLineEndsTheAnswerWithoutHoldingIt) {
  Endpoint e;
  // 64 MiB of one line without LF, produced piece by piece.
  e.server.route("POST", "/v1/chat/completions", [](const tarnelo::testing::FakeRequest&) {
    auto res = tarnelo::testing::FakeResponse::text("", 200, "text/event-stream");
    auto sent = std::make_shared<std::size_t>(0);
    res.stream = [sent](std::string& out) {
      if (*sent >= (64u << 20)) return false;
      out.assign(1 << 16, 'x');
      if (*sent == 0) out.replace(0, 6, "data: ");
      *sent += out.size();
      return true;
    };
    return res;
  });
  // What the client holds on the heap at most, not the resident set (which
  // the sanitizer build inflates): the 16 MiB event limit, its buffers and
  // the fake server's pieces, always less than the 64 MiB line itself.
  const std::int64_t before = tarnelo::testing::heap::live();
  tarnelo::testing::heap::reset_peak();
  OpenAiClient c("fx", e.server.base_url(), std::nullopt, kOpenAiCaps, client(), {});
  auto s = c.stream(small_request());
  ASSERT_TRUE(s);
  EXPECT_EQ(drain(*s), std::vector<nlohmann::json>{R"({"error":"provider fx: protocol error: an event is larger than 16 MiB"})"_json});
  EXPECT_LT(tarnelo::testing::heap::peak() - before, std::int64_t{64} << 20) << "bytes held at most";
}
