// The turn loop: steps and their order, the run log, every way a run ends,
// and the calls an answer holds when the run stops among them.
#include "agent_test_util.hpp"

#include "agent/providers/types.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/heap_counter.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;

// Each double sits both in a member and in env, as the same shared object. A test can therefore
// change a script through the member after construction and the run sees it. A test that replaces
// env.endpoints cuts that tie, and the scripted client then plays no part in its run.
struct RunFixture : StoreFixture {
  std::shared_ptr<RecordRules> rules = std::make_shared<RecordRules>();
  std::shared_ptr<AllowEndpoints> policy = std::make_shared<AllowEndpoints>();
  std::shared_ptr<ScriptedEndpoints> endpoints = std::make_shared<ScriptedEndpoints>();
  RunEnv env;
  UserPrincipal user = ann();

  RunFixture() {
    rules->records[vault] = AccessRecord{{""}, VaultRole::Owner};
    env.files = stores;
    env.access_rules = rules;
    env.endpoint_policy = policy;
    env.endpoints = endpoints;
  }
  // The endpoint id "p1" must match the id that fake_server_endpoints registers, or a run against
  // the fake server would not find its provider. The conversation holds one user message, which
  // the message counts below rely on.
  RunInput input(std::string question = "hi") {
    RunVault v;
    v.vault = vault;
    v.role = VaultRole::Owner;
    v.via = VaultVia::Owner;
    return new_run_input(user, RunEndpoint::device("p1"), {v}, "system",
                         {Message{Role::User, {Text{std::move(question)}}}});
  }
  // The tool factory ignores its context and hands out the same list. A test whose tool must
  // record into the ToolContext, such as a page read, has to call run_agent_turns_with itself.
  // Without a sender the run gets a null one and is judged by its outcome alone.
  tl::expected<RunOutcome, AgentError> run(RunInput in, ToolList tools, StepSender steps = nullptr) {
    return run_agent_turns_with(std::move(in), env, std::move(steps),
                                [tools](const std::shared_ptr<ToolContext>&, bool) { return tools; });
  }
};

// The device provider "p1" on the fake model server, through the real clients.
std::shared_ptr<EndpointRegistry> fake_server_endpoints(const testing::FakeServer& server, std::string model,
                                                       const std::function<void(DeviceEndpoint&)>& configure = {}) {
  auto http = platform::http::Client::create();
  EXPECT_TRUE(http.has_value());
  auto registry = std::make_shared<EndpointRegistry>(*http, nullptr);
  DeviceEndpoint config;
  config.id = "p1";
  config.base_url = server.base_url();
  config.default_model = std::move(model);
  // The hook comes after the defaults and before registration, so a caller can override a field
  // such as the headers or the provider kind and have it count.
  if (configure) configure(config);
  registry->put_device_endpoint(config);
  return registry;
}

std::vector<std::string> record_kinds(const RunLog& log) {
  std::vector<std::string> kinds;
  for (const auto& r : log.records) kinds.push_back(r.kind);
  return kinds;
}

// Folds neighbouring text steps into one entry and leaves other kinds alone, so a repeated tool
// call still shows. For example text, text, toolCall, toolCall, text gives text, toolCall,
// toolCall, text. The number of text steps is lost here and has to be checked separately.
std::vector<std::string> step_kinds(const std::vector<ChatStep>& steps) {
  std::vector<std::string> kinds;
  for (const auto& s : steps)
    if (kinds.empty() || kinds.back() != kind_word(s) || kind_word(s) != "text") kinds.push_back(kind_word(s));
  return kinds;
}

// The answer's text, a tool call whose result the model gets back under its
// id, then 200 deltas with links: every step arrives, in order, through a
// slow receiver; the log's hash is b3sum's.
TEST(RunLoop, ToolCallThenLinkedTextInProcess) {
  RunFixture f;
  StoreFixture& store = f;
  const std::string result = "page text of Plan\n";
  std::shared_ptr<ToolContext> seen;
  auto read = std::make_shared<FuncTool>("read_page", [&](const nlohmann::json&) -> ToolAnswer { return result; });
  // The tool call makes the loop ask the model again; an answer without one ends the run. The
  // token figures differ between the two answers so that the total shows both were added: 100 +
  // 200 input tokens give the 300 checked below.
  f.endpoints->client->push({text("Looking."), call("c1", "read_page", {{"path", "Wiki/Plan.md"}}), done(100, 10)});
  std::vector<StreamItem> second;
  for (int i = 0; i < 200; ++i) second.push_back(text(i == 100 ? " see [[Plan]] " : "w"));
  second.push_back(done(200, 50));
  f.endpoints->client->push(std::move(second));

  StepCollector steps;
  steps.delay = 200us;
  steps.start();
  auto outcome = run_agent_turns_with(f.input(), f.env, steps.sender,
                                      [&](const std::shared_ptr<ToolContext>& ctx, bool) {
                                        seen = ctx;
                                        // read_page records what it returns; this stand-in does the same.
                                        return ToolList{std::make_shared<FuncTool>(
                                            "read_page", [&, ctx](const nlohmann::json& a) -> ToolAnswer {
                                              // The answer says just [[Plan]], while the expected
                                              // citation is Wiki/Plan.md. The full path comes from
                                              // this record of the read, so without it the link
                                              // would have no page to lead to.
                                              ctx->add_page_read(store.vault, a.at("path").get<std::string>());
                                              return read->call(a, RunScopes{});
                                            })};
                                      });
  ASSERT_TRUE(outcome) << agent_error_message(outcome.error());
  auto& got = steps.finish();
  EXPECT_EQ(outcome->status, RunStatus::Ok);
  EXPECT_THAT(step_kinds(got), ElementsAre("text", "toolCall", "text", "citation", "done"));
  std::size_t texts = 0;
  for (const auto& s : got) texts += kind_word(s) == "text";
  // One step for "Looking." and 200 for the second answer. The slow receiver must not cause deltas
  // to be dropped or merged, and step_kinds above would hide it if they were.
  EXPECT_EQ(texts, 201u);
  // The citation comes just before the closing done step, hence the second place from the end.
  EXPECT_EQ(std::get<ChatStep::Citation>(got[got.size() - 2].step).path, "Wiki/Plan.md");
  ASSERT_EQ(outcome->citations.size(), 1u);
  EXPECT_EQ(outcome->usage.input_tokens, 300u);

  // The second request carries the answer and the result under the call's id.
  ASSERT_EQ(f.endpoints->client->requests.size(), 2u);
  const auto& msgs = f.endpoints->client->requests[1].messages;
  // The three are the user's question, the assistant's answer with its call, and the tool message
  // holding the result.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].role, Role::Tool);
  EXPECT_EQ(std::get<agent::ToolResult>(msgs[2].content.at(0)), (agent::ToolResult{"c1", result, false}));
  // Also three, but a different three: the outcome leaves out the question and counts the answer
  // with the call, the tool result and the final answer.
  EXPECT_EQ(outcome->messages.size(), 3u);

  EXPECT_THAT(record_kinds(outcome->log), ElementsAre("run_start", "model", "turn", "usage", "tool_call", "tool_result",
                                                      "turn", "usage", "run_end"));
  // Index 5 is the tool_result in the order checked just above, as 0 is run_start and 1 is model
  // further down. A new record kind placed earlier in the log shifts these indexes.
  const auto& tr = outcome->log.records[5].data;
  EXPECT_EQ(tr["bytes"], result.size());
  testing::ProcessOptions feed;
  // With no file argument b3sum hashes its standard input, so it sees the same bytes the tool
  // returned, final newline included.
  feed.stdin_text = result;
  auto b3 = testing::run_process({"/usr/bin/b3sum", "--no-names"}, feed);
  ASSERT_EQ(b3.exit_code, 0) << b3.err;
  // b3sum ends its line with a newline, and --no-names leaves nothing else but the digest, so the
  // logged hash needs one newline added to compare equal.
  EXPECT_EQ(tr["hash"].get<std::string>() + "\n", b3.out);
  EXPECT_EQ(outcome->log.records[0].data["vaults"], nlohmann::json::array({f.vault.str()}));
  EXPECT_EQ(outcome->log.records[1].data["tools"], nlohmann::json::array({"read_page"}));
}

// The same run through the default-dialect client against the fake model
// server: what the second request carries, as the server received it.
TEST(RunLoop, ToolCallThenTextThroughTheFakeModelServer) {
  RunFixture f;
  testing::FakeServer server;
  testing::FakeModels models{server};
  f.env.endpoints = fake_server_endpoints(server, "local-model");

  testing::ChatTurn first;
  first.deltas = {"Looking."};
  first.calls = {{"call_1", "read_page", R"({"path":"Wiki/Plan.md"})"}};
  first.input_tokens = 40;
  first.output_tokens = 4;
  testing::ChatTurn second;
  for (int i = 0; i < 200; ++i) second.deltas.push_back(i == 7 ? "[[Plan]]" : "x");
  second.input_tokens = 60;
  second.output_tokens = 200;
  models.push(first.script().chunked(testing::Chunking::Random, 7));
  // With one byte per chunk, event lines, JSON and the link are all split between reads. The
  // client has to reassemble them before parsing, and the checks below must come out as if they
  // had arrived whole.
  models.push(second.script().chunked(testing::Chunking::OneByte));

  StepCollector steps;
  steps.delay = 100us;
  steps.start();
  auto outcome = run_agent_turns_with(f.input(), f.env, steps.sender, [&](const std::shared_ptr<ToolContext>& ctx, bool) {
    return ToolList{std::make_shared<FuncTool>("read_page", [&, ctx](const nlohmann::json& a) -> ToolAnswer {
      ctx->add_page_read(f.vault, a.at("path").get<std::string>());
      return std::string("# Plan\n");
    })};
  });
  ASSERT_TRUE(outcome);
  auto& got = steps.finish();
  EXPECT_EQ(outcome->status, RunStatus::Ok) << outcome->error.value_or("");
  EXPECT_THAT(step_kinds(got), ElementsAre("text", "toolCall", "text", "citation", "done"));
  // The second answer has 199 single letters and the 8 characters of [[Plan]], 207 in all.
  // "Looking." from the first turn is not counted, so the outcome's answer is the last turn's
  // text. The usage, by contrast, sums both turns: 4 + 200.
  EXPECT_EQ(outcome->answer.size(), 199u + 8u);
  EXPECT_EQ(outcome->usage.output_tokens, 204u);

  auto sent = models.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  auto body = nlohmann::json::parse(sent[1].body);
  EXPECT_EQ(body["model"], "local-model");
  const auto& last = body["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_1");
  EXPECT_EQ(last["content"], "# Plan\n");
}

// Hostile endpoints that stream without end, through the real clients and
// loop: the answer ends with an error step once what it holds passes its
// bound, long before the gigabyte, and memory stays flat. Tool calls of a
// few bytes each count by their number, since each costs far more to hold
// than its bytes: Responses items done one by one, Messages blocks opened
// and never stopped.
TEST(RunLoop, AnAnswerThatNeverStopsGrowingEndsWithAnErrorStep) {
  // 64 KiB, chosen against the bounds in the table: 128 pieces make 8 MiB and 256 make 16 MiB.
  const std::string piece(64 << 10, 'x');
  // One server-sent event: a data line closed by a blank line. The doubled braces matter, since
  // they make choices an array with one object in it; with one pair fewer nlohmann::json would
  // build a plain object.
  auto chunk = [](const nlohmann::json& delta) {
    return "data: " + nlohmann::json{{"choices", {{{"delta", delta}}}}}.dump() + "\n\n";
  };
  // The Responses and Messages streams also name each event on a line of its own, ahead of the
  // data.
  auto named = [](const std::string& type, const nlohmann::json& data) {
    return "event: " + type + "\ndata: " + data.dump() + "\n\n";
  };
  auto responses = [](DeviceEndpoint& c) { c.headers = std::map<std::string, std::string>{{"x-tarnelo-api", "responses"}}; };
  auto messages = [](DeviceEndpoint& c) { c.kind = ProviderKind::Anthropic; };
  struct Row {
    std::string name;
    std::function<void(DeviceEndpoint&)> configure;  // none: Chat Completions
    std::string path;
    // The n-th event of the stream.
    std::function<std::string(std::size_t)> event;
    std::string error;
  } rows[] = {
      {"one call's arguments", {}, "/v1/chat/completions",
       [&](std::size_t n) {
         nlohmann::json call{{"index", 0}, {"function", {{"arguments", piece}}}};
         // The first event alone carries the id and the name. Later ones repeat index 0 with more
         // arguments, so they extend the same call: 128 pieces fill 8 MiB exactly and the next one
         // passes it.
         if (n == 0) call = {{"index", 0}, {"id", "c"}, {"function", {{"name", "read_page"}, {"arguments", piece}}}};
         return chunk({{"tool_calls", {call}}});
       },
       "provider p1: protocol error: a tool call passed 8 MiB"},
      {"many calls", {}, "/v1/chat/completions",
       [&](std::size_t n) {
         // The index wraps at 256, so the number of calls stays within the 256 allowed and the
         // byte bound must be the one that trips. After n = 255 each call holds one 64 KiB piece,
         // together 16 MiB.
         return chunk({{"tool_calls",
                        {{{"index", n % 256}, {"id", "c"}, {"function", {{"name", "read_page"}, {"arguments", piece}}}}}}});
       },
       "provider p1: protocol error: the tool calls of one answer passed 16 MiB"},
      {"text", {}, "/v1/chat/completions", [&](std::size_t) { return chunk({{"content", piece}}); },
       "the model's answer passed 16 MiB of text"},
      {"many small Responses calls", responses, "/v1/responses",
       [&](std::size_t) {
         // Empty arguments and one-letter names keep the byte total tiny, so a bound on bytes
         // alone would let this stream run on for a long time. The 257th item has to end it by
         // count.
         return named("response.output_item.done",
                      {{"item", {{"type", "function_call"}, {"name", "x"}, {"arguments", ""}, {"call_id", "c"}}}});
       },
       "the model's answer holds more than 256 tool calls"},
      {"huge Responses call ids", responses, "/v1/responses",
       [&](std::size_t) {
         // The arguments are empty here and the weight is in the id, so ids must count towards the
         // byte bound. 256 ids of 64 KiB already make 16 MiB, which is why the byte error is
         // expected and not the one for more than 256 calls.
         return named("response.output_item.done",
                      {{"item", {{"type", "function_call"}, {"name", "x"}, {"arguments", ""}, {"call_id", piece}}}});
       },
       "provider p1: protocol error: the tool calls of one answer passed 16 MiB"},
      {"Messages blocks never stopped", messages, "/v1/messages",
       [&](std::size_t n) {
         // A new index each time opens another block, and no stop event follows. A count taken
         // when blocks finish would stay at zero, so open blocks have to be counted as well.
         return named("content_block_start",
                      {{"type", "content_block_start"}, {"index", n}, {"content_block", {{"type", "tool_use"}}}});
       },
       "provider p1: protocol error: an answer holds more than 256 tool calls"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f;
    testing::FakeServer server;
    f.env.endpoints = fake_server_endpoints(server, "m", row.configure);
    auto sent = std::make_shared<std::size_t>(0);
    server.route("POST", row.path, [&row, sent](const testing::FakeRequest&) {
      auto res = testing::FakeResponse::text("", 200, "text/event-stream");
      res.stream = [&row, sent, n = std::size_t{0}](std::string& out) mutable {
        // A backstop: if no bound took effect, the stream would still end after 1 GiB and the
        // checks below would fail, where an endless one would hang the test.
        if (*sent >= (std::size_t{1} << 30)) return false;  // 1 GiB
        out = row.event(n++);
        *sent += out.size();
        return true;
      };
      return res;
    });
    // Bytes held on the heap, not the resident set: it means the same in the
    // sanitizer build, whose shadow memory and quarantine inflate the latter.
    const std::int64_t before = tarnelo::testing::heap::live();
    // Clears the peak left by the rows before, which would otherwise be held against this row's
    // starting level.
    tarnelo::testing::heap::reset_peak();
    StepCollector steps;
    steps.start();
    auto outcome = f.run(f.input(), {}, steps.sender);
    ASSERT_TRUE(outcome);
    auto& got = steps.finish();
    EXPECT_EQ(outcome->status, RunStatus::Failed);
    EXPECT_EQ(outcome->error.value_or(""), row.error);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(kind_word(got.back()), "error");
    // 256 MiB is a quarter of what the route is ready to send, so staying below it shows that the
    // run ended the stream. It leaves wide room above the 16 MiB bounds for JSON framing and for
    // data already on its way.
    EXPECT_LT(*sent, std::size_t{256} << 20);
    EXPECT_LT(tarnelo::testing::heap::peak() - before, std::int64_t{100} << 20) << "bytes held at most";
  }
}

// One row per way a run ends before or between turns.
TEST(RunLoop, EndTable) {
  struct Row {
    std::string name;
    std::function<void(RunFixture&, RunInput&)> setup;
    RunStatus status;
    std::string message;
    // How many requests the scripted client must have received. Zero means the run ended before it
    // asked the model at all.
    std::size_t requests;
  };
  const std::vector<Row> rows = {
      {"open fails",
       [](RunFixture& f, RunInput&) {
         f.endpoints->open_error = AgentError::text(AgentErrorKind::UnknownProvider, "p1");
       },
       RunStatus::Failed, "unknown provider: p1", 0},
      {"no default model", [](RunFixture& f, RunInput&) { f.endpoints->model.reset(); }, RunStatus::Failed,
       "provider scripted has no default model", 0},
      {"empty default model", [](RunFixture& f, RunInput&) { f.endpoints->model = ""; }, RunStatus::Failed,
       "provider scripted has no default model", 0},
      {"turns 0", [](RunFixture&, RunInput& in) { in.budget.turns = 0; }, RunStatus::OverBudget, "turn cap 0 reached",
       0},
      {"turns 3",
       [](RunFixture& f, RunInput& in) {
         in.budget.turns = 3;
         // Four answers are scripted for a cap of three, and each asks for a tool so that the loop
         // has reason to go on. The run must stop at the cap with an answer left over, not because
         // the script ran dry.
         for (int i = 0; i < 4; ++i) f.endpoints->client->push({call("c" + std::to_string(i), "echo"), done()});
       },
       RunStatus::OverBudget, "turn cap 3 reached", 3},
      {"tokens 0", [](RunFixture&, RunInput& in) { in.budget.tokens = 0; }, RunStatus::OverBudget,
       "token or time budget spent", 0},
      {"seconds 0", [](RunFixture&, RunInput& in) { in.budget.seconds = 0; }, RunStatus::OverBudget,
       "token or time budget spent", 0},
      {"300k per turn against 400k",
       [](RunFixture& f, RunInput&) {
         // Each turn costs 250000 + 50000 tokens. After the first, 300k is under 400k and the run
         // goes on; after the second, 600k is over, so the third scripted answer is never
         // requested.
         for (int i = 0; i < 3; ++i) f.endpoints->client->push({call("c" + std::to_string(i), "echo"), done(250000, 50000)});
       },
       RunStatus::OverBudget, "token or time budget spent", 2},
      {"provider error mid-stream",
       [](RunFixture& f, RunInput&) {
         f.endpoints->client->push({text("par"), StreamItem(tl::unexpected(ProviderError::rate_limited("scripted")))});
       },
       RunStatus::Failed, "provider scripted: rate limited", 1},
      {"no tool calls", [](RunFixture& f, RunInput&) { f.endpoints->client->push({done()}); }, RunStatus::Ok, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f;
    RunInput in = f.input();
    // The setup may change both the fixture and the input, so it has to come after both exist and
    // before the input is moved into the run.
    row.setup(f, in);
    StepCollector steps;
    steps.start();
    auto echo = std::make_shared<FuncTool>("echo", [](const nlohmann::json&) -> ToolAnswer { return "ok"; });
    auto outcome = f.run(std::move(in), {echo}, steps.sender);
    ASSERT_TRUE(outcome);
    auto& got = steps.finish();
    EXPECT_EQ(outcome->status, row.status);
    EXPECT_EQ(outcome->error.value_or(""), row.message);
    EXPECT_EQ(f.endpoints->client->requests.size(), row.requests);
    ASSERT_FALSE(got.empty());
    if (row.status == RunStatus::Ok) {
      EXPECT_EQ(kind_word(got.back()), "done");
    } else {
      EXPECT_EQ(std::get<ChatStep::Error>(got.back().step).message, row.message);
      EXPECT_EQ(outcome->log.records.back().kind, "run_end");
      // The record just before run_end carries the same message as the error step and the outcome,
      // so the log, the receiver and the caller agree on why the run ended.
      EXPECT_EQ(outcome->log.records[outcome->log.records.size() - 2].data["message"], row.message);
    }
    // A failed or refused turn adds no answer: what streamed of one that
    // failed is kept only with the mark that it broke off.
    for (const auto& m : outcome->messages) {
      if (m.role != Role::Assistant) continue;
      // Passes over answers that do not start with the text "par", which leaves the row that fails
      // mid-stream. The emptiness test must come first, because content[0] on an empty message
      // would be out of bounds.
      if (m.content.empty() || !std::holds_alternative<Text>(m.content[0]) || std::get<Text>(m.content[0]).text != "par")
        continue;
      EXPECT_EQ(m, (Message{Role::Assistant, {Text{"par"}, Text{std::string(kBrokenAnswerMark)}}}));
    }
  }
}

// An answer cut at the token cap keeps the text it got and says why it
// stopped; the calls it was making are not run.
TEST(RunLoop, AnAnswerCutAtTheTokenCapSaysSo) {
  RunFixture f;
  RunInput in = f.input();
  in.max_tokens = 64;
  // The true in Done marks the answer as cut at the cap. The call before it came whole, yet it
  // must neither run nor stay in the kept message, where it would be a call without a result.
  f.endpoints->client->push({text("half of it"), call("c1", "echo"), Event{Done{Usage{10, 64, std::nullopt}, true}}});
  StepCollector steps;
  steps.start();
  auto echo = std::make_shared<FuncTool>("echo", [](const nlohmann::json&) -> ToolAnswer { return "ok"; });
  auto outcome = f.run(std::move(in), {echo}, steps.sender);
  ASSERT_TRUE(outcome);
  auto& got = steps.finish();
  const std::string cut = "the model's answer reached the token cap of 64 tokens and was cut off";
  EXPECT_EQ(outcome->status, RunStatus::Failed);
  EXPECT_EQ(outcome->error, cut);
  EXPECT_EQ(echo->calls, 0);
  ASSERT_EQ(outcome->messages.size(), 1u);
  EXPECT_EQ(outcome->messages[0], (Message{Role::Assistant, {Text{"half of it"}}}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<ChatStep::Error>(got.back().step).message, cut);
}

// The conversation a run leaves behind answers every call: a denied or
// over-budget call ends the run, the calls after it get the not-run result.
// An answer that breaks off as it streams is no answer: the run fails with
// the client's error, none of its calls runs (not even one that came
// whole), and its text is kept only with the mark. The caller is handed
// every message as the run adds it, in order.
TEST(RunLoop, AnAnswerThatBreaksOffIsKeptOnlyAsAMarkedPart) {
  RunFixture f;
  RunInput in = f.input();
  std::vector<Message> handed;
  in.on_message = [&](const Message& m) { handed.push_back(m); };
  f.endpoints->client->push({call("c1", "echo"), done()});
  // c2 has fully arrived when the error follows, so the test can tell running calls as they stream
  // from running them once the answer is complete. Only c1 of the first answer may count in
  // echo->calls and among the toolCall steps.
  f.endpoints->client->push(
      {text("Saving your note now."), call("c2", "echo"), StreamItem(tl::unexpected(ProviderError::http("scripted", 0)))});
  auto echo = std::make_shared<FuncTool>("echo", [](const nlohmann::json&) -> ToolAnswer { return "ok"; });
  StepCollector steps;
  steps.start();
  auto outcome = f.run(std::move(in), {echo}, steps.sender);
  ASSERT_TRUE(outcome);
  auto& got = steps.finish();
  EXPECT_EQ(outcome->status, RunStatus::Failed);
  EXPECT_EQ(outcome->error, "provider scripted: the connection broke off");
  EXPECT_EQ(echo->calls, 1);
  // The first answer with its call, the result of c1, and the marked part of the second answer.
  ASSERT_EQ(outcome->messages.size(), 3u);
  EXPECT_EQ(outcome->messages[2],
            (Message{Role::Assistant, {Text{"Saving your note now."}, Text{std::string(kBrokenAnswerMark)}}}));
  EXPECT_EQ(handed, outcome->messages);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(std::get<ChatStep::Error>(got.back().step).message, "provider scripted: the connection broke off");
  std::size_t shown = 0;
  for (const auto& s : got) shown += kind_word(s) == "toolCall";
  EXPECT_EQ(shown, 1u);
}

// The middle of three calls ends the run. Model APIs refuse a conversation in which a tool call
// has no result, so the tool message must still hold three results, in call order, for the
// conversation to be continued later.
TEST(RunLoop, EveryCallOfTheLastAnswerGetsAResult) {
  struct Row {
    std::string name;
    ToolAnswer second;
    RunStatus status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"denied", tl::unexpected(ToolError::denied("write X:a.md")), RunStatus::ScopeViolation,
       "two: out of scope: write X:a.md"},
      {"over budget", tl::unexpected(ToolError::over_budget()), RunStatus::OverBudget, "over budget"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunFixture f;
    auto one = std::make_shared<FuncTool>("one", [](const nlohmann::json&) -> ToolAnswer { return "1"; });
    auto two = std::make_shared<FuncTool>("two", [&](const nlohmann::json&) -> ToolAnswer { return row.second; });
    auto three = std::make_shared<FuncTool>("three", [](const nlohmann::json&) -> ToolAnswer { return "3"; });
    f.endpoints->client->push({call("a", "one"), call("b", "two"), call("c", "three"), done()});
    auto outcome = f.run(f.input(), {one, two, three});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->status, row.status);
    EXPECT_EQ(outcome->error.value_or(""), row.message);
    EXPECT_EQ(three->calls, 0);
    ASSERT_EQ(outcome->messages.size(), 2u);
    const auto& results = outcome->messages[1].content;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(std::get<agent::ToolResult>(results[0]), (agent::ToolResult{"a", "1", false}));
    EXPECT_TRUE(std::get<agent::ToolResult>(results[1]).is_error);
    EXPECT_EQ(std::get<agent::ToolResult>(results[2]),
              (agent::ToolResult{"c", std::string(kNotRunText), true}));
    std::size_t calls_logged = 0;
    // The calls "a" and "b" were started and are logged; "c" gets a result in the conversation but
    // no tool_call record, since it never ran.
    for (const auto& r : outcome->log.records) calls_logged += r.kind == "tool_call";
    EXPECT_EQ(calls_logged, 2u);
  }
}

// A call that outlasts the time budget: the calls after it are not run.
TEST(RunLoop, ACallSleepingPastTheBudgetStopsTheRest) {
  RunFixture f;
  RunInput in = f.input();
  in.budget.seconds = 1;
  auto slow = std::make_shared<FuncTool>("slow", [](const nlohmann::json&) -> ToolAnswer {
    // Outlasts the one-second budget by 100 ms. The call itself is not interrupted and returns
    // normally, so the stop has to come from a check of the time before the next call.
    std::this_thread::sleep_for(1100ms);
    return "late";
  });
  auto fast = std::make_shared<FuncTool>("fast", [](const nlohmann::json&) -> ToolAnswer { return "x"; });
  f.endpoints->client->push({call("a", "slow"), call("b", "fast"), call("c", "fast"), done()});
  auto outcome = f.run(std::move(in), {slow, fast});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::OverBudget);
  EXPECT_EQ(outcome->error, "token or time budget spent");
  EXPECT_EQ(fast->calls, 0);
  ASSERT_EQ(outcome->messages.size(), 2u);
  EXPECT_EQ(outcome->messages[1].content.size(), 3u);
  EXPECT_EQ(std::get<agent::ToolResult>(outcome->messages[1].content[2]).content, kNotRunText);
}

// A model that stalls mid-answer: the run ends at its own deadline, well
// before the HTTP client's idle time-out, and the connection closes.
TEST(RunLoop, AStallingModelEndsAtTheWallClock) {
  RunFixture f;
  testing::FakeServer server;
  testing::FakeModels models{server};
  f.env.endpoints = fake_server_endpoints(server, "m");
  testing::ChatTurn turn;
  turn.deltas = {"a", "b", "c"};
  // The server sends "a" and "b" and then goes quiet with the answer unfinished, so no further
  // data arrives that could prompt the loop to look at the time.
  turn.stall_after = 2;
  models.push(turn.script());

  RunInput in = f.input();
  in.budget.seconds = 2;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = f.run(std::move(in), {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::OverBudget);
  EXPECT_EQ(outcome->error, "wall clock spent");
  // The lower limit shows that the run waited for its two-second deadline and did not fail early
  // for another reason; 100 ms are allowed for timing differences.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  // Unlike an answer whose connection breaks off, the text that came before the deadline is not
  // kept, not even as a marked part.
  EXPECT_TRUE(outcome->messages.empty());
  // The server may notice the closed connection a little after the run returns, so the test waits
  // up to five seconds for it.
  EXPECT_TRUE(models.wait_closed(1, 5000ms));
}

TEST(RunLoop, UploadsAndStartFailures) {
  // Before a log exists the run's error is returned itself.
  RunFixture f;
  RunInput nameless = f.input();
  nameless.principal = NamelessPrincipal{};
  auto refused = f.run(std::move(nameless), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(agent_error_message(refused.error()), "no user principal for this run");

  // The user message is not the last one here, which shows that attachments go to the user's
  // message and not simply to the end of the conversation.
  std::vector<Message> conv{Message{Role::User, {Text{"q"}}}, Message{Role::Assistant, {Text{"a"}}}};
  const std::vector<Upload> uploads{{"u1", "a.png", "image/png", "\x89PNG"},
                                    {"u2", "n.txt", "text/plain", "ok \xFF!"},
                                    {"u3", "x.bin", "application/octet-stream", "x"},
                                    {"u4", "d.json", "application/json", "{}"}};
  auto no_images = conv;
  // The returned ids are the uploads the model does not get. Without image support that is the PNG
  // as well as the binary file; the text and the JSON join the question, which makes three content
  // parts.
  EXPECT_THAT(encode_attachments(no_images, uploads, false), ElementsAre("u1", "u3"));
  ASSERT_EQ(no_images[0].content.size(), 3u);
  // The byte FF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, bytes EF BF
  // BD, and the text around it survives.
  EXPECT_EQ(std::get<Text>(no_images[0].content[1]).text, "[attached file n.txt]\nok \xEF\xBF\xBD!");
  auto images = conv;
  EXPECT_THAT(encode_attachments(images, uploads, true), ElementsAre("u3"));
  // The four bytes 89 50 4E 47 in base64: three give "iVBO", the last gives "Rw" and two padding
  // signs.
  EXPECT_EQ(std::get<Image>(images[0].content[1]).data_base64, "iVBORw==");
  std::vector<Message> none{Message{Role::Assistant, {}}};
  // With no user message there is nothing to attach to, so all four ids come back, the text files
  // included.
  EXPECT_EQ(encode_attachments(none, uploads, true).size(), 4u);

  // The model APIs take PNG, JPEG, GIF and WebP images and refuse the turn
  // for others: an SVG goes as its text, a HEIC or TIFF as a line naming it.
  const std::vector<Upload> odd{{"s", "logo.svg", "image/svg+xml", "<svg/>"},
                                {"h", "IMG_1.heic", "image/heic", std::string(1234, 'h')},
                                {"t", "scan.tiff", "image/tiff", "II*"},
                                {"w", "w.webp", "image/webp", "RIFF"}};
  auto with_odd = conv;
  // The HEIC and the TIFF are reported as not delivered although each leaves a line in the
  // message. Hence five parts: the question and one for each of the four uploads, in upload order.
  EXPECT_THAT(encode_attachments(with_odd, odd, true), ElementsAre("h", "t"));
  ASSERT_EQ(with_odd[0].content.size(), 5u);
  EXPECT_EQ(std::get<Text>(with_odd[0].content[1]).text, "[attached file logo.svg]\n<svg/>");
  EXPECT_EQ(std::get<Text>(with_odd[0].content[2]).text,
            "[attached image IMG_1.heic (image/heic, 1234 bytes): not shown, only PNG, JPEG, GIF and WebP images reach the model]");
  EXPECT_EQ(std::get<Text>(with_odd[0].content[3]).text,
            "[attached image scan.tiff (image/tiff, 3 bytes): not shown, only PNG, JPEG, GIF and WebP images reach the model]");
  EXPECT_EQ(std::get<Image>(with_odd[0].content[4]).mime, "image/webp");
}

TEST(RunLoop, WikiLinksAndCitations) {
  // The target ends at "|" or "#" and is trimmed; an empty one is dropped, as in [[]] and [[ |
  // t]]. Repeats stay, so Plan appears twice. A link runs from its opening to the first "]]",
  // which gives "a [[b", and the unclosed [[open is ignored.
  EXPECT_THAT(wiki_links("[[Notes/Plan|the plan]] [[Plan#Goals]] [[ Plan ]] [[]] [[ | t]] [[a [[b]] [[open"),
              ElementsAre("Notes/Plan", "Plan", "Plan", "a [[b"));
  PageMap pages;
  const VaultId v{Ulid::generate()};
  register_read_page(pages, v, "Wiki/Plan.md");
  register_read_page(pages, v, "Other/Plan.MD");
  RunOutcome outcome;
  // Both pages read are called Plan and differ in folder and in the case of the extension. Four
  // links give two citations, so a link to a page already cited adds no second entry, and the
  // exact case in [[Plan.MD]] is what singles out the other page.
  outcome.answer = "[[Plan]] [[Notes/Plan]] [[Plan.md]] [[Plan.MD]]";
  cite_answer_links(outcome, pages, nullptr);
  ASSERT_EQ(outcome.citations.size(), 2u);
  EXPECT_EQ(outcome.citations[0].second, "Wiki/Plan.md");
  EXPECT_EQ(outcome.citations[1].second, "Other/Plan.MD");
}

}  // namespace
}  // namespace tarnelo::agent::test
