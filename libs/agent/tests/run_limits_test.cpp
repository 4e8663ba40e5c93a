// What bounds a run: its time budget over every wait (the head of an answer,
// a confirmation asked late), its stop token, and the size of what a tool
// hands back to the model.
#include "agent_test_util.hpp"

#include "agent/tools/tools.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"

#include <gmock/gmock.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace tarnelo::agent::test {
namespace {

struct LimitsFixture : StoreFixture {
  std::shared_ptr<RecordRules> rules = std::make_shared<RecordRules>();
  std::shared_ptr<ScriptedEndpoints> endpoints = std::make_shared<ScriptedEndpoints>();
  RunEnv env;

  LimitsFixture() {
    rules->records[vault] = AccessRecord{{""}, VaultRole::Owner};
    env.files = stores;
    env.access_rules = rules;
    env.endpoint_policy = std::make_shared<AllowEndpoints>();
    env.endpoints = endpoints;
  }
  RunInput input() {
    RunVault v;
    v.vault = vault;
    v.role = VaultRole::Owner;
    v.via = VaultVia::Owner;
    RunInput in = new_run_input(ann(), RunEndpoint::device("p1"), {v}, "system", {Message{Role::User, {Text{"hi"}}}});
    in.conversation = "conv";
    return in;
  }
  // The device provider "p1" on a fake model server through the real
  // OpenAI-style client, with an HTTP idle time-out of `idle`.
  void use_server(const testing::FakeServer& server, std::chrono::milliseconds idle) {
    platform::http::Settings settings;
    settings.idle_timeout = idle;
    auto http = platform::http::Client::create(settings);
    ASSERT_TRUE(http.has_value());
    auto registry = std::make_shared<EndpointRegistry>(*http, nullptr);
    DeviceEndpoint config;
    config.id = "p1";
    config.base_url = server.base_url();
    config.default_model = "m";
    registry->put_device_endpoint(config);
    env.endpoints = registry;
  }
};

std::string result_text(const Message& tool_message, std::size_t i = 0) {
  return std::get<ToolResult>(tool_message.content.at(i)).content;
}

// A head that never comes ends the run at its budget as over budget, not at
// the HTTP client's idle time-out as a failed, timed-out call.
TEST(RunLimits, AHeadThatNeverComesEndsAtTheBudget) {
  LimitsFixture f;
  testing::FakeServer server;
  testing::FakeModels models{server};
  f.use_server(server, 20s);
  testing::ChatTurn late;
  late.deltas = {"late"};
  auto script = late.script();
  script.head_delay = std::chrono::hours(1);
  models.push(script);

  RunInput in = f.input();
  in.budget.seconds = 2;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_agent_turns_with(std::move(in), f.env, nullptr, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::OverBudget);
  EXPECT_EQ(outcome->error, "wall clock spent");
  EXPECT_TRUE(outcome->messages.empty());
  // Ended by the budget, not by the client's 20 s idle time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A question asked when little of the budget is left waits only for what is
// left; unanswered, the model is told so, not that the user refused.
TEST(RunLimits, ALateQuestionWaitsForTheTimeLeftAndIsNotADenial) {
  LimitsFixture f;
  f.put("a.md", "# A\n");
  RunInput in = f.input();
  in.budget.seconds = 3;
  in.confirmations = std::make_shared<ConfirmRegistry>();
  f.endpoints->client->push({call("c1", "slow"), call("c2", "delete_page", {{"path", "a.md"}}), done()});
  StepCollector steps;
  steps.start();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_agent_turns_with(std::move(in), f.env, steps.sender, [](const std::shared_ptr<ToolContext>& ctx, bool) {
    return ToolList{std::make_shared<FuncTool>("slow",
                                               [](const nlohmann::json&) -> ToolAnswer {
                                                 std::this_thread::sleep_for(2s);
                                                 return std::string("done");
                                               }),
                    make_delete_page_tool(ctx)};
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::OverBudget);
  // 2 s of the slow call and at most the second left, not 2 + 3 s.
  EXPECT_LT(took, 4500ms);
  ASSERT_EQ(outcome->messages.size(), 2u);
  EXPECT_THAT(result_text(outcome->messages[1], 1), ::testing::StartsWith("no answer in time to deleting a.md; nothing was changed"));
  EXPECT_EQ(f.text("a.md"), "# A\n");
}

// The stop token ends a run that streams, as canceled, with the last step
// telling why, and the text the answer had by then kept, marked as stopped
// (it was dropped, and the next request carried two user messages in a
// row); the calls of an answer it stops among are answered "not run".
TEST(RunLimits, AStopEndsTheRunBeforeItsNextCallAndSaysSo) {
  LimitsFixture f;
  testing::FakeServer server;
  testing::FakeModels models{server};
  f.use_server(server, 60s);
  testing::ChatTurn stalls;
  stalls.deltas = {"thinking", "more"};
  stalls.stall_after = 1;
  models.push(stalls.script());

  std::stop_source stop;
  StepSender sender = std::make_shared<StepChannel>(kStepChannelCapacity);
  std::vector<ChatStep> got;
  std::mutex got_mutex;
  std::condition_variable text_came;
  std::thread receiver([&] {
    while (auto step = sender->recv()) {
      std::lock_guard l(got_mutex);
      got.push_back(std::move(*step));
      text_came.notify_all();
    }
  });
  auto running = std::async(std::launch::async, [&] {
    return run_agent_turns_with(f.input(), f.env, sender, {}, stop.get_token());
  });
  // Stopped once the answer has said something.
  {
    std::unique_lock l(got_mutex);
    ASSERT_TRUE(text_came.wait_for(l, 30s, [&] {
      return std::any_of(got.begin(), got.end(), [](const ChatStep& s) { return std::holds_alternative<ChatStep::Text>(s.step); });
    })) << "the answer never streamed";
  }
  stop.request_stop();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto outcome = running.get();
  sender->close();
  receiver.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::Canceled);
  EXPECT_EQ(outcome->error, std::string(kStoppedText));
  ASSERT_FALSE(outcome->messages.empty());
  EXPECT_EQ(outcome->messages.back(),
            (Message{Role::Assistant, {Text{"thinking"}, Text{std::string(kStoppedAnswerMark)}}}));
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(std::holds_alternative<ChatStep::Error>(got.back().step));
  EXPECT_EQ(std::get<ChatStep::Error>(got.back().step).message, kStoppedText);
  EXPECT_TRUE(models.wait_closed(1, 5000ms));

  // Stopped while a call runs: the next call is not made.
  LimitsFixture g;
  std::stop_source stop_calls;
  g.endpoints->client->push({call("c1", "first"), call("c2", "second"), done()});
  auto second = std::make_shared<FuncTool>("second", [](const nlohmann::json&) -> ToolAnswer { return std::string("ran"); });
  auto first = std::make_shared<FuncTool>("first", [&](const nlohmann::json&) -> ToolAnswer {
    stop_calls.request_stop();
    return std::string("ran");
  });
  auto calls = run_agent_turns_with(g.input(), g.env, nullptr,
                                    [&](const std::shared_ptr<ToolContext>&, bool) { return ToolList{first, second}; },
                                    stop_calls.get_token());
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->status, RunStatus::Canceled);
  EXPECT_EQ(second->calls, 0);
  ASSERT_EQ(calls->messages.size(), 2u);
  EXPECT_EQ(result_text(calls->messages[1], 1), kNotRunText);
}

// A listing of 20,000 entries reaches the model cut to the bound, marked
// with what was left out, and stays that size in every later request.
TEST(RunLimits, AHugeToolResultIsBoundedAndMarked) {
  LimitsFixture f;
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i)
    entries.push_back({{"isDir", false}, {"modTime", "2026-01-01T00:00:00Z"}, {"path", "Notes/page-" + std::to_string(i) + ".md"}, {"size", 1234}});
  const std::string listing = nlohmann::json{{"entries", entries}}.dump();
  ASSERT_GT(listing.size(), 1'000'000u);
  auto lister = std::make_shared<FuncTool>("list_dir", [&](const nlohmann::json&) -> ToolAnswer { return listing; });
  f.endpoints->client->push({call("c1", "list_dir"), done()});
  f.endpoints->client->push({call("c2", "list_dir"), done()});
  f.endpoints->client->push({text("ok"), done()});
  auto outcome = run_agent_turns_with(f.input(), f.env, nullptr,
                                      [&](const std::shared_ptr<ToolContext>&, bool) { return ToolList{lister}; });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::Ok);
  const auto& requests = f.endpoints->client->requests;
  ASSERT_EQ(requests.size(), 3u);
  // The newest result goes whole (bounded and marked); in the third request
  // the first no longer fits beside it and is left out.
  std::vector<std::string> results;
  for (const auto& m : requests[2].messages)
    for (const auto& p : m.content)
      if (auto* r = std::get_if<ToolResult>(&p)) results.push_back(r->content);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], ::testing::MatchesRegex("left out \\([0-9]+ characters\\); read it again if needed"));
  EXPECT_LE(results[1].size(), kToolResultLimit) << "bytes, all ASCII here";
  auto shown = nlohmann::json::parse(results[1]);
  ASSERT_TRUE(shown["entries"].is_array());
  EXPECT_GT(shown["entries"].size(), 100u);
  EXPECT_EQ(shown["entries"][0]["path"], "Notes/page-0.md");
  const std::size_t left = 20000 - shown["entries"].size();
  EXPECT_EQ(shown["truncated"], std::to_string(left) + " of 20000 entries left out; ask for less at a time (a narrower folder or query)");
  // The run keeps both results as they were given.
  EXPECT_EQ(std::get<ToolResult>(outcome->messages[1].content[0]).content, results[1]);
}

// A hundred listings in one answer: the results together stay within one
// result's bound (each listing cut to a share, still a listing that says
// what it left out; a short result stays whole), and so does the next request.
TEST(RunLimits, TheResultsOfOneAnswerAreBoundedTogether) {
  LimitsFixture f;
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i)
    entries.push_back({{"isDir", false}, {"path", "Notes/page-" + std::to_string(i) + ".md"}, {"size", 1234}});
  const std::string listing = nlohmann::json{{"entries", entries}}.dump();
  ASSERT_GT(listing.size(), 60'000u);
  auto lister = std::make_shared<FuncTool>("list_dir", [&](const nlohmann::json&) -> ToolAnswer { return listing; });
  auto small = std::make_shared<FuncTool>("small", [](const nlohmann::json&) -> ToolAnswer { return "small and whole"; });
  std::vector<StreamItem> calls;
  for (int i = 0; i < 100; ++i) calls.push_back(call("c" + std::to_string(i), "list_dir"));
  calls.push_back(call("s", "small"));
  calls.push_back(done());
  f.endpoints->client->push(std::move(calls));
  f.endpoints->client->push({text("ok"), done()});
  auto outcome = run_agent_turns_with(f.input(), f.env, nullptr,
                                      [&](const std::shared_ptr<ToolContext>&, bool) { return ToolList{lister, small}; });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, RunStatus::Ok);
  ASSERT_EQ(outcome->messages.size(), 3u);
  const Message& results = outcome->messages[1];
  ASSERT_EQ(results.content.size(), 101u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    const std::string& r = std::get<ToolResult>(results.content[i]).content;
    total += r.size();
    auto shown = nlohmann::json::parse(r);
    ASSERT_GT(shown["entries"].size(), 0u) << i;
    EXPECT_THAT(shown.value("truncated", ""), ::testing::StartsWith(std::to_string(1500 - shown["entries"].size()) +
                                                                     " of 1500 entries left out"));
  }
  EXPECT_EQ(std::get<ToolResult>(results.content[100]).content, "small and whole");
  EXPECT_LE(total, kAnswerResultsLimit) << "bytes, all ASCII here";
  // The request after them carries them all, whole as bounded.
  const auto& requests = f.endpoints->client->requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.back(), results);
}

// What each request carries of the conversation: the newest long parts
// whole while they fit, every older long part as a stand-in (results,
// arguments, texts), short parts and the newest question always whole,
// and the shape the model APIs need kept (calls, their results, objects).
TEST(RunLimits, EachRequestCarriesTheHistoryBounded) {
  const std::string big(250'000, 'r');
  const std::string huge_text = "[attached page a.md]\n" + std::string(40'000, 't');
  const nlohmann::json write = {{"content", std::string(6'000'000, 'w')}, {"path", "big.md"}};
  const std::vector<Message> history = {
      Message{Role::User, {Text{huge_text}}},
      Message{Role::Assistant, {Text{"Writing."}, ToolCall{"w", "write_page", write}}},
      Message{Role::Tool, {ToolResult{"w", "wrote big.md", false}}},
      Message{Role::Assistant, {ToolCall{"l", "list_dir", nlohmann::json::object()}}},
      Message{Role::Tool, {ToolResult{"l", big, false}}},
      Message{Role::User, {Text{std::string(40'000, 'q')}}},
      Message{Role::Assistant, {ToolCall{"n", "list_dir", nlohmann::json::object()}}},
      Message{Role::Tool, {ToolResult{"n", std::string(200'000, 'n'), false}}},
  };
  // Within the bound: as it is.
  EXPECT_EQ(bound_history({history[2], history[3]}), (std::vector<Message>{history[2], history[3]}));

  const auto sent = bound_history(history);
  ASSERT_EQ(sent.size(), history.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].role, history[i].role) << i;
    EXPECT_EQ(sent[i].content.size(), history[i].content.size()) << i;
  }
  // The newest result and the newest question whole.
  EXPECT_EQ(sent[7], history[7]);
  EXPECT_EQ(sent[5], history[5]);
  // Older: the result, the arguments and the long text as stand-ins.
  EXPECT_EQ(std::get<ToolResult>(sent[4].content[0]),
            (ToolResult{"l", "left out (250000 characters); read it again if needed", false}));
  EXPECT_EQ(std::get<ToolCall>(sent[1].content[1]),
            (ToolCall{"w", "write_page", nlohmann::json{{"leftOut", "left out (6000030 characters)"}}}));
  const std::string& head = std::get<Text>(sent[0].content[0]).text;
  EXPECT_EQ(head, huge_text.substr(0, kHistoryTextHeadBytes) + "\n[the rest left out (" +
                      std::to_string(huge_text.size() - kHistoryTextHeadBytes) + " characters)]");
  // Short parts whole.
  EXPECT_EQ(sent[1].content[0], history[1].content[0]);
  EXPECT_EQ(sent[2], history[2]);
  EXPECT_EQ(sent[3], history[3]);
  // Characters, not bytes: 150,000 two-byte characters fit beside 100,000 more.
  std::string wide;
  for (int i = 0; i < 150'000; ++i) wide += "\xC3\xA9";
  const std::vector<Message> accented = {Message{Role::User, {Text{"q"}}},
                                         Message{Role::Assistant, {ToolCall{"a", "read_page", nlohmann::json::object()}}},
                                         Message{Role::Tool, {ToolResult{"a", wide, false}}},
                                         Message{Role::Assistant, {ToolCall{"b", "read_page", nlohmann::json::object()}}},
                                         Message{Role::Tool, {ToolResult{"b", std::string(100'000, 'b'), false}}}};
  EXPECT_EQ(bound_history(accented), accented);
}

// However long the conversation and however many short results its answers
// held, a request stays within the two bounds: past them the oldest
// messages are not sent, from a user message on, and the request says how
// many were left out; every call it sends keeps its result.
TEST(RunLimits, EachRequestStaysWithinItsBoundHoweverLongTheConversation) {
  auto chars = [](const std::vector<Message>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages)
      for (const auto& p : m.content) {
        if (auto* t = std::get_if<Text>(&p)) n += t->text.size();
        if (auto* r = std::get_if<ToolResult>(&p)) n += r->content.size();
        if (auto* c = std::get_if<ToolCall>(&p)) n += c->arguments.dump().size();
      }
    return n;
  };
  // 40,000 rows of short turns: every part below the stand-in's length.
  std::vector<Message> rows;
  for (int i = 0; rows.size() < 40'000; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back(Message{Role::User, {Text{"question " + n}}});
    rows.push_back(Message{Role::Assistant, {ToolCall{"c" + n, "read_page", nlohmann::json{{"path", n + ".md"}}}}});
    rows.push_back(Message{Role::Tool, {ToolResult{"c" + n, std::string(100, 'r'), false}}});
    rows.push_back(Message{Role::Assistant, {Text{std::string(100, 'a')}}});
  }
  // Then answers of 256 calls with short results (the most an answer holds,
  // each bounded to its share), as a run of twenty turns makes them.
  std::vector<Message> run = rows;
  run.push_back(Message{Role::User, {Text{"list everything"}}});
  for (int turn = 0; turn < 20; ++turn) {
    Message calls{Role::Assistant, {}}, results{Role::Tool, {}};
    for (int c = 0; c < 256; ++c) {
      const std::string id = "t" + std::to_string(turn) + "-" + std::to_string(c);
      calls.content.push_back(ToolCall{id, "list_dir", nlohmann::json{{"path", std::string(100, 'p')}}});
      results.content.push_back(ToolResult{id, std::string(780, 'l'), false});
    }
    run.push_back(std::move(calls));
    run.push_back(std::move(results));
  }
  struct Case {
    const char* name;
    const std::vector<Message>& history;
    std::size_t most;  // characters
  } cases[] = {
      {"40,000 short rows", rows, kHistoryLimit + kHistoryLeftOutLimit + 1'024},
      // After the newest question one stand-in or short part per part.
      {"twenty answers of 256 calls", run, kHistoryLimit + kHistoryLeftOutLimit + 20 * 256 * 2 * kHistoryShortPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = bound_history(c.history);
    EXPECT_LE(chars(sent), c.most);
    ASSERT_LT(sent.size(), c.history.size());
    // The newest messages go as they are; the first is a user message that says what was left out.
    EXPECT_EQ(sent.back(), c.history.back());
    ASSERT_EQ(sent.front().role, Role::User);
    const std::size_t dropped = c.history.size() - sent.size();
    EXPECT_EQ(std::get<Text>(sent.front().content[0]).text,
              "[" + std::to_string(dropped) + " earlier messages left out]");
    EXPECT_EQ(c.history[dropped].role, Role::User);
    EXPECT_EQ(std::vector<Part>(sent.front().content.begin() + 1, sent.front().content.end()),
              c.history[dropped].content);
    // Every call sent is answered in the message after it.
    for (std::size_t i = 0; i < sent.size(); ++i)
      for (const auto& p : sent[i].content)
        if (auto* call = std::get_if<ToolCall>(&p)) {
          ASSERT_LT(i + 1, sent.size());
          EXPECT_TRUE(std::any_of(sent[i + 1].content.begin(), sent[i + 1].content.end(), [&](const Part& q) {
            auto* r = std::get_if<ToolResult>(&q);
            return r && r->call_id == call->id;
          })) << call->id;
        }
  }
  // The run's own answers: the newest whole, older ones as stand-ins, none dropped.
  const auto sent = bound_history(run);
  const std::size_t question = sent.size() - 41;
  EXPECT_EQ(std::get<Text>(sent[question].content.back()).text, "list everything");
  EXPECT_EQ(sent[sent.size() - 1], run.back());
  EXPECT_EQ(std::get<ToolResult>(sent[question + 2].content[0]).content,
            "left out (780 characters); read it again if needed");
  EXPECT_EQ(std::get<ToolCall>(sent[question + 1].content[0]).arguments,
            (nlohmann::json{{"leftOut", "left out (111 characters)"}}));
}

TEST(RunLimits, BoundsOfTextsAndOtherShapes) {
  struct Case {
    const char* what;
    std::string text;
    bool cut;
  };
  const std::string long_text(kToolResultLimit + 10, 'x');
  // Characters count, not bytes: 200,000 two-byte characters stay whole.
  std::string wide;
  for (std::size_t i = 0; i < kReadPageLimit; ++i) wide += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"short", "hello", false},
      {"wide characters within the bound", wide, false},
      {"a long text", long_text, true},
      {"a long JSON string", nlohmann::json(long_text).dump(), true},
  };
  for (const auto& c : cases) {
    const std::string bounded = bound_tool_result(c.text);
    if (!c.cut) {
      EXPECT_EQ(bounded, c.text) << c.what;
      continue;
    }
    EXPECT_LT(bounded.size(), c.text.size()) << c.what;
    EXPECT_THAT(bounded, ::testing::EndsWith("more characters left out]")) << c.what;
  }
  EXPECT_THAT(bound_tool_result(long_text), ::testing::EndsWith("\n[truncated: 74 more characters left out]"));
}

}  // namespace
}  // namespace tarnelo::agent::test
