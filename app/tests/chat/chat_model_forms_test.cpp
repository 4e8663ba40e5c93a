// Device conversations through the real program against the standalone
// fake's model endpoints answering as the servers users run do: Ollama's
// parallel calls, llama.cpp's streamed errors, empty and blank answers, the
// services' refusals in their own error shapes, reasoning models, images of
// other types, a base address with its own path and answers cut at the
// token cap. Every turn must end as a user expects, and the conversation
// must stay usable after it.
#include "app/tests/fixtures/devices.hpp"
#include "support/fake_models.hpp"
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <sstream>

using tarnelo::testing::ChatTurn;
using tarnelo::testing::fake_control;

namespace {

struct ChatModelForms : tarnelo::app::testing::OwnerWithCopy {
  void SetUp() override {
    OwnerWithCopy::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# A\nThe answer is 42.\n"}});
    provider("p", "openai", url, "m1");
  }

  void provider(const std::string& id, const std::string& adapter, const std::string& base, const std::string& model) {
    ok("providers_put", {{"id", id},
                         {"provider", {{"adapter", adapter}, {"baseUrl", base}, {"defaultModel", model}, {"apiKey", "k"}}}});
  }
  std::string conversation(const std::string& endpoint = "device:p") {
    std::string id = ok("chat_start", {{"endpoint", endpoint}, {"vault", vault}}).value("id", "");
    EXPECT_EQ(id.size(), 26u);
    return id;
  }
  void script(const std::string& body, int status = 200, const std::string& type = "text/event-stream") {
    auto r = fake_control(url, "POST", "/_fake/models/script", {{"body", body}, {"status", status}, {"contentType", type}});
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  nlohmann::json requests() { return fake_control(url, "GET", "/_fake/models/requests"); }
  nlohmann::json request_body(std::size_t i) {
    auto all = requests();
    if (!all.is_array() || all.size() <= i) return nullptr;
    return nlohmann::json::parse(all[i]["body"].get<std::string>());
  }

  // The chat steps chat_send printed, in order.
  std::vector<nlohmann::json> send(const std::string& id, const std::string& text,
                                   const nlohmann::json& attachments = nlohmann::json::array()) {
    nlohmann::json args = {{"conversation", id}, {"text", text}};
    if (!attachments.empty()) args["attachments"] = attachments;
    auto sent = run("chat_send", args);
    EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    std::vector<nlohmann::json> steps;
    std::istringstream out(sent.out);
    for (std::string line; std::getline(out, line);) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      if (v.is_object() && v.value("type", "") == "chat") steps.push_back(v["step"]);
    }
    return steps;
  }
  // The last step's kind and, for an error, its message.
  static std::string ending(const std::vector<nlohmann::json>& steps) {
    if (steps.empty()) return "<no step>";
    const auto& last = steps.back();
    return last.value("kind", "?") + (last.contains("message") ? ": " + last.value("message", "") : std::string());
  }
  static std::vector<std::string> calls_run(const std::vector<nlohmann::json>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps)
      if (s.value("kind", "") == "toolCall") out.push_back(s.value("name", "") + " " + s["arguments"].dump());
    return out;
  }
  nlohmann::json rows(const std::string& id) { return ok("chat_get", {{"conversation", id}})["messages"]; }
};

ChatTurn answer(std::vector<std::string> deltas) {
  ChatTurn t;
  t.deltas = std::move(deltas);
  return t;
}

}  // namespace

// Ollama sends each parallel call whole at index 0: both run, and the next
// request answers each by its id.
TEST_F(ChatModelForms, OllamasParallelCallsEachRun) {
  const std::string id = conversation();
  ChatTurn calls;
  calls.ollama = true;
  calls.calls = {{"call_x1k2", "list_dir", R"({"path":""})"}, {"call_q9w8", "read_page", R"({"path":"a.md"})"}};
  script(calls.script().body);
  script(answer({"It says 42."}).script().body);
  auto steps = send(id, "What does a.md say?");
  EXPECT_EQ(ending(steps), "done");
  EXPECT_EQ(calls_run(steps), (std::vector<std::string>{R"(list_dir {"path":""})", R"(read_page {"path":"a.md"})"}));
  auto second = request_body(1);
  ASSERT_TRUE(second.is_object());
  std::vector<std::string> answered;
  for (const auto& m : second["messages"])
    if (m["role"] == "tool") answered.push_back(m.value("tool_call_id", ""));
  EXPECT_EQ(answered, (std::vector<std::string>{"call_x1k2", "call_q9w8"}));
  EXPECT_EQ(rows(id).back()["content"], "It says 42.");
}

// An answer with nothing in it is stored, but never sent back as an
// assistant message without content, which strict servers refuse.
TEST_F(ChatModelForms, AnEmptyAnswerLeavesTheConversationUsable) {
  const std::string id = conversation();
  script(ChatTurn{}.script().body);
  EXPECT_EQ(ending(send(id, "hello?")), "done");
  script(answer({"Here now."}).script().body);
  EXPECT_EQ(ending(send(id, "still there?")), "done");
  auto second = request_body(1);
  ASSERT_TRUE(second.is_object());
  for (const auto& m : second["messages"]) EXPECT_FALSE(m["role"] == "assistant" && m["content"].is_null()) << m.dump();
  EXPECT_EQ(rows(id).back()["content"], "Here now.");
}

// The Messages API refuses a blank text block: "\n\n" before a call and an
// answer of " \n" are not sent back, so the turn's second call and the next
// message go through.
TEST_F(ChatModelForms, BlankTextIsNotSentToTheMessagesApi) {
  provider("a", "anthropic", url, "claude-sonnet-4-5");
  const std::string id = conversation("device:a");
  ChatTurn read;
  read.deltas = {"\n\n"};
  read.calls = {{"toolu_1", "read_page", R"({"path": "a.md"})"}};
  script(read.messages_script().body);
  script(answer({" \n"}).messages_script().body);
  auto first = send(id, "What does a.md say?");
  EXPECT_EQ(ending(first), "done");
  EXPECT_EQ(calls_run(first), std::vector<std::string>{R"(read_page {"path":"a.md"})"});
  script(answer({"It says 42."}).messages_script().body);
  EXPECT_EQ(ending(send(id, "And?")), "done");
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(rows(id).back()["content"], "It says 42.");
}

// llama.cpp's server fails a stream with an "error" field: mid-answer the
// turn fails with its message instead of storing the part as the answer;
// as the only event its message is what the user reads.
TEST_F(ChatModelForms, LlamaCppsStreamedErrorsAreTheTurnsError) {
  const std::string id = conversation();
  ChatTurn broken = answer({"The page says"});
  broken.llama_error = R"({"code":500,"message":"llama_decode: failed to decode, ret = -3","type":"server_error"})";
  script(broken.script().body);
  EXPECT_EQ(ending(send(id, "What does a.md say?")),
            "error: provider p: protocol error: the server ended the answer with an error: "
            "\u201cllama_decode: failed to decode, ret = -3\u201d");
  EXPECT_NE(rows(id).back()["content"], "The page says");

  ChatTurn refused;
  refused.llama_error =
      R"({"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"})";
  script(refused.script().body);
  EXPECT_EQ(ending(send(id, "Once more")),
            "error: provider p: protocol error: the server ended the answer with an error: "
            "\u201cthe request exceeds the available context size, try increasing it\u201d");
  script(answer({"ok"}).script().body);
  EXPECT_EQ(ending(send(id, "And now?")), "done");
}

// An error event in the middle of a stream is the server's words too: a
// 100 KB one full of terminal escapes ends the turn bounded and without
// controls, from the chat and the messages forms alike.
TEST_F(ChatModelForms, AStreamedErrorEventIsShownBoundedAndWithoutControls) {
  std::string words = "overloaded";
  while (words.size() < 100'000) words += "\x1b[2J\x1b]0;owned\x07\r\n\xC2\x9B" "31m";
  const std::string chunk = nlohmann::json{{"error", {{"message", words}}}}.dump();
  const std::string event = nlohmann::json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", words}}}}.dump();
  provider("a", "anthropic", url, "claude");
  struct Case {
    const char* name;
    std::string endpoint, body;
  } cases[] = {{"chat chunk", "device:p", "data: " + chunk + "\n\n"},
               {"messages event", "device:a", "event: error\ndata: " + event + "\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = conversation(c.endpoint);
    script(c.body);
    const std::string end = ending(send(id, "hi"));
    EXPECT_TRUE(end.starts_with("error: provider ")) << end.substr(0, 300);
    EXPECT_NE(end.find("overloaded [2J ]0;owned"), std::string::npos) << end.substr(0, 300);
    EXPECT_LT(end.size(), 1000u) << "the server's words were repeated whole";
    EXPECT_TRUE(std::none_of(end.begin(), end.end(), [](unsigned char ch) { return ch < 0x20; })) << end.substr(0, 300);
    EXPECT_EQ(end.find("\xC2\x9B"), std::string::npos);
  }
}

// A refusal names the server's own reason.
TEST_F(ChatModelForms, ARefusalShowsTheServersMessage) {
  const std::string id = conversation();
  script(R"({"error":{"message":"This model's maximum context length is 8192 tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
         400, "application/json");
  EXPECT_EQ(ending(send(id, "hi")), "error: provider p: the server answered 400 Bad Request at " + url +
                                        "/v1/chat/completions: \u201cThis model's maximum context length is 8192 tokens.\u201d");
  provider("a", "anthropic", url, "claude");
  const std::string other = conversation("device:a");
  script(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529, "application/json");
  EXPECT_EQ(ending(send(other, "hi")),
            "error: provider a: the server answered 529 at " + url + "/v1/messages: \u201cOverloaded\u201d");
}

// A reasoning model refuses "max_tokens" and temperature 0: the test and a
// conversation both get through, in the form it takes.
TEST_F(ChatModelForms, AReasoningModelCanBeUsed) {
  ASSERT_TRUE(fake_control(url, "POST", "/_fake/models/reasoning", {{"models", {"o3"}}}).is_object());
  provider("r", "openai", url, "o3");
  script(answer({"OK"}).script().body);
  auto tested = ok("providers_test", {{"id", "r"}});
  EXPECT_EQ(tested.value("ok", false), true) << tested.dump();
  const std::size_t before = requests().size();
  const std::string id = conversation("device:r");
  script(answer({"Thought it through."}).script().body);
  EXPECT_EQ(ending(send(id, "think")), "done");
  auto all = requests();
  ASSERT_GT(all.size(), before);
  auto last = nlohmann::json::parse(all.back()["body"].get<std::string>());
  EXPECT_TRUE(last.contains("max_completion_tokens")) << last.dump().substr(0, 300);
  EXPECT_FALSE(last.contains("max_tokens"));
}

// The form a reasoning model took is kept with the provider: the next turn,
// in a process of its own, sends it at once instead of paying the refusal
// again.
TEST_F(ChatModelForms, AReasoningModelsFormIsKeptForTheNextRun) {
  ASSERT_TRUE(fake_control(url, "POST", "/_fake/models/reasoning", {{"models", {"o3"}}}).is_object());
  provider("r", "openai", url, "o3");
  const std::string id = conversation("device:r");
  auto bodies_from = [&](std::size_t first) {
    std::vector<nlohmann::json> out;
    auto all = requests();
    for (std::size_t i = first; all.is_array() && i < all.size(); ++i)
      out.push_back(nlohmann::json::parse(all[i]["body"].get<std::string>()));
    return out;
  };
  const std::size_t start = requests().size();
  script(answer({"First."}).script().body);
  EXPECT_EQ(ending(send(id, "one")), "done");
  auto first = bodies_from(start);
  ASSERT_GE(first.size(), 2u);
  EXPECT_TRUE(first.front().contains("max_tokens")) << "the first turn tries the common form";
  EXPECT_TRUE(first.back().contains("max_completion_tokens"));

  const std::size_t between = requests().size();
  script(answer({"Second."}).script().body);
  EXPECT_EQ(ending(send(id, "two")), "done");
  auto second = bodies_from(between);
  ASSERT_EQ(second.size(), 1u) << "no refused request before the answer";
  EXPECT_TRUE(second.front().contains("max_completion_tokens")) << second.front().dump().substr(0, 300);
  EXPECT_FALSE(second.front().contains("max_tokens"));
}

// A kept form the server refuses later (the address now reaches a server
// that reads only "max_tokens") is sent once more in the other form: what
// works then is kept, so the next turn sends it at once; when neither form
// works the kept one is forgotten and the next turn starts from the common
// form.
TEST_F(ChatModelForms, AKeptFormThatIsRefusedLaterIsMendedOrForgotten) {
  provider("r", "openai", url, "o3");
  const std::string id = conversation("device:r");
  auto serve = [&](const std::vector<std::string>& reasoning, const std::vector<std::string>& plain) {
    ASSERT_TRUE(fake_control(url, "POST", "/_fake/models/reasoning", {{"models", reasoning}}).is_object());
    ASSERT_TRUE(fake_control(url, "POST", "/_fake/models/plain", {{"models", plain}}).is_object());
  };
  // The token member of each request one turn sent, and how the turn ended.
  auto turn = [&](const std::string& text) {
    const std::size_t first = requests().size();
    script(answer({"Fine."}).script().body);
    const std::string ended = ending(send(id, text));
    std::vector<std::string> sent;
    auto all = requests();
    for (std::size_t i = first; all.is_array() && i < all.size(); ++i) {
      auto body = nlohmann::json::parse(all[i]["body"].get<std::string>());
      sent.push_back(body.contains("max_completion_tokens") ? "max_completion_tokens"
                     : body.contains("max_tokens")          ? "max_tokens"
                                                            : "none");
    }
    return std::pair{ended.substr(0, ended.find(':')), sent};
  };
  auto kept = [&]() -> nlohmann::json {
    auto prefs = nlohmann::json::parse(tarnelo::base::read_file(dir.path() / "data" / "prefs.json").value_or("{}"));
    if (!prefs.contains("requestForms")) return nullptr;
    return prefs["requestForms"];
  };
  using Outcome = std::pair<std::string, std::vector<std::string>>;

  serve({"o3"}, {});
  EXPECT_EQ(turn("one"), (Outcome{"done", {"max_tokens", "max_completion_tokens"}}));
  EXPECT_EQ(kept(), (nlohmann::json{{"r", {{"o3", {"max_completion_tokens"}}}}}));

  // The server changes: the kept form is refused, the common one works.
  serve({}, {"o3"});
  EXPECT_EQ(turn("two"), (Outcome{"done", {"max_completion_tokens", "max_tokens"}}));
  EXPECT_EQ(kept(), nullptr) << "the common form needs nothing kept";
  EXPECT_EQ(turn("three"), (Outcome{"done", {"max_tokens"}})) << "the accepted form at once";

  // Back to a reasoning model: learned and kept again.
  serve({"o3"}, {});
  EXPECT_EQ(turn("four"), (Outcome{"done", {"max_tokens", "max_completion_tokens"}}));
  EXPECT_EQ(turn("five"), (Outcome{"done", {"max_completion_tokens"}}));

  // Neither form is taken: one retry, then the kept form is forgotten.
  serve({"o3"}, {"o3"});
  EXPECT_EQ(turn("six"), (Outcome{"error", {"max_completion_tokens", "max_tokens"}}));
  EXPECT_EQ(kept(), nullptr);
  serve({"o3"}, {});
  EXPECT_EQ(turn("seven"), (Outcome{"done", {"max_tokens", "max_completion_tokens"}}))
      << "the next turn starts from the common form";
}

// A kept form is forgotten only when the server refuses its token cap both
// ways: a request mended for another part (the test's temperature) that then
// meets a failing server keeps it, and the next turn sends it at once.
TEST_F(ChatModelForms, AFailureAfterAnotherMendKeepsTheForm) {
  ASSERT_TRUE(fake_control(url, "POST", "/_fake/models/reasoning", {{"models", {"o3"}}}).is_object());
  provider("r", "openai", url, "o3");
  const std::string id = conversation("device:r");
  script(answer({"First."}).script().body);
  EXPECT_EQ(ending(send(id, "one")), "done");
  auto kept = [&]() -> nlohmann::json {
    auto prefs = nlohmann::json::parse(tarnelo::base::read_file(dir.path() / "data" / "prefs.json").value_or("{}"));
    return prefs.contains("requestForms") ? prefs["requestForms"] : nlohmann::json();
  };
  const nlohmann::json learned = {{"r", {{"o3", {"max_completion_tokens"}}}}};
  ASSERT_EQ(kept(), learned);

  // The test's temperature 0 is refused and mended; the server then fails.
  const std::size_t before = requests().size();
  script(R"({"error":{"message":"overloaded","type":"server_error"}})", 503, "application/json");
  auto tested = ok("providers_test", {{"id", "r"}});
  EXPECT_EQ(tested.value("ok", true), false) << tested.dump();
  EXPECT_EQ(requests().size() - before, 2u);
  EXPECT_EQ(kept(), learned);

  const std::size_t between = requests().size();
  script(answer({"Second."}).script().body);
  EXPECT_EQ(ending(send(id, "two")), "done");
  auto all = requests();
  ASSERT_EQ(all.size() - between, 1u) << "no refused request before the answer";
  EXPECT_TRUE(nlohmann::json::parse(all.back()["body"].get<std::string>()).contains("max_completion_tokens"));
}

// Both APIs refuse images other than PNG, JPEG, GIF and WebP: such an upload
// reaches the model as a line naming it, an SVG as its text.
TEST_F(ChatModelForms, ImagesOfOtherTypesDoNotSinkTheTurn) {
  provider("a", "anthropic", url, "claude");
  for (const std::string endpoint : {"device:p", "device:a"}) {
    SCOPED_TRACE(endpoint);
    const std::string id = conversation(endpoint);
    auto heic = ok("chat_upload", {{"conversation", id}, {"name", "IMG_0001.heic"}, {"mime", "image/heic"}, {"bytesBase64", "AAAAGGZ0eXBoZWlj"}});
    auto svg = ok("chat_upload", {{"conversation", id}, {"name", "logo.svg"}, {"mime", "image/svg+xml"}, {"bytesBase64", "PHN2Zy8+"}});
    const std::size_t before = requests().size();
    script(endpoint == "device:p" ? answer({"A photo."}).script().body : answer({"A photo."}).messages_script().body);
    EXPECT_EQ(ending(send(id, "What is in these?", {{{"upload", heic["id"]}}, {{"upload", svg["id"]}}})), "done");
    auto all = requests();
    ASSERT_EQ(all.size(), before + 1);
    const std::string body = all.back()["body"];
    EXPECT_NE(body.find("[attached image IMG_0001.heic (image/heic, 12 bytes): not shown"), std::string::npos) << body;
    EXPECT_NE(body.find("[attached file logo.svg]\\n<svg/>"), std::string::npos) << body;
  }
}

// An OpenAI-style address with a path of its own (Gemini's "/v1beta/openai")
// takes the API path under it.
TEST_F(ChatModelForms, ABaseAddressWithItsOwnPath) {
  provider("g", "openai", url + "/v1beta/openai/", "gemini-2.5-flash");
  const std::string id = conversation("device:g");
  script(answer({"Hello from another path."}).script().body);
  EXPECT_EQ(ending(send(id, "hi")), "done");
  auto all = requests();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["target"], "/v1beta/openai/chat/completions");
}

// An answer cut at the token cap says so: the text it got is kept, a call it
// was making is neither run nor reported as broken JSON.
TEST_F(ChatModelForms, AnAnswerCutAtTheTokenCapSaysSo) {
  const std::string cut = "error: the model's answer reached the token cap of 4096 tokens and was cut off";
  const std::string id = conversation();
  ChatTurn call = answer({"Writing the page"});
  call.calls = {{"call_w", "write_page", R"({"path": "b.md", "text": "# Lo)"}};
  call.at_token_cap = true;
  script(call.script().body);
  auto steps = send(id, "Write b.md");
  EXPECT_EQ(ending(steps), cut);
  EXPECT_TRUE(calls_run(steps).empty());
  EXPECT_EQ(rows(id).back()["content"], "Writing the page");

  provider("a", "anthropic", url, "claude");
  const std::string other = conversation("device:a");
  call.deltas = {"Half an answer"};
  script(call.messages_script().body);
  EXPECT_EQ(ending(send(other, "Write b.md")), cut);
  EXPECT_EQ(rows(other).back()["content"], "Half an answer");
  script(answer({"Done now."}).messages_script().body);
  EXPECT_EQ(ending(send(other, "go on")), "done");
}

// A server that echoes the key it was sent, in whatever JSON spelling, in a
// refusal or in a stream's error field, never gets it into the text shown.
TEST_F(ChatModelForms, AnEchoedKeyIsNeverShown) {
  const std::string key = "sk-test-Secret/0123456789";
  ok("providers_put", {{"id", "p"},
                       {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", key}}}});
  struct Case {
    std::string body;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Incorrect API key provided: sk-test-Secret\/0123456789."}})", 401, "application/json"},
      {R"({"error":{"message":"no access for \u0073k-test-\u0053ecret/0123456789"}})", 400, "application/json"},
      {std::string(R"({"error":{"message":")") + std::string(190, 'x') + R"( sk-test-Secret\/0123456789"}})", 400,
       "application/json"},
      {"error: {\"message\":\"key sk-test-Secret/0123456789 is over its quota\"}\n\n", 200, "text/event-stream"},
      {"error: {\"message\":\"key sk-test-\\u0053ecret/0123456789 is over its quota\"}\n\n", 200, "text/event-stream"},
      {"data: {\"error\":{\"message\":\"key sk-test-\\u0053ecret/0123456789 is over its quota\"}}\n\n", 200,
       "text/event-stream"},
  };
  const std::string id = conversation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(c.body, c.status, c.type);
    const std::string shown = ending(send(id, "hi"));
    EXPECT_EQ(shown.rfind("error: provider p: ", 0), 0u) << shown;
    EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sk-test-S"), std::string::npos) << shown;
  }
}

// A base address with a query (as Azure's "?api-version=") keeps it after
// the API path.
TEST_F(ChatModelForms, ABaseAddressWithAQuery) {
  provider("q", "openai", url + "/v1beta/openai?api-version=2024-10-21", "m1");
  const std::string id = conversation("device:q");
  script(answer({"Hello with a query."}).script().body);
  EXPECT_EQ(ending(send(id, "hi")), "done");
  auto all = requests();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["target"], "/v1beta/openai/chat/completions?api-version=2024-10-21");
}
