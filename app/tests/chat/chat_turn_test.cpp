// Device turns with a scripted run in place of the model: step order and
// back-pressure, rows stored before the last step, a row that cannot be
// stored, one turn per conversation, recovery after failures, questions.
#include "app/chat/prompt.hpp"
#include "app/chat/turn.hpp"
#include "app/chat/turn_control.hpp"
#include "app/localdb/messages.hpp"
#include "app/tests/chat/chat_fixture.hpp"
#include "support/fake_chat_import.hpp"
#include "support/test_helpers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::chat;
using namespace tarnelo::app::testing;
using tarnelo::agent::ChatStep;
using tarnelo::agent::Message;
using tarnelo::agent::Role;
using tarnelo::contracts::ErrorCode;

namespace {

using Outcome = tl::expected<tarnelo::agent::RunOutcome, tarnelo::agent::AgentError>;

// Installs a scripted run for the test's life.
struct ScriptedRun {
  ScriptedRun(ChatFixture& f, TurnRunner runner) : f(f) { f.remake_program(Seams{.turn_runner = std::move(runner), .push_service = nullptr}); }
  // The turns end before what the script holds does.
  ~ScriptedRun() { f.chat().tasks.stop_and_join(); }
  ChatFixture& f;
};

tarnelo::agent::RunOutcome ok_outcome(std::vector<Message> messages, std::string answer) {
  tarnelo::agent::RunOutcome out;
  out.messages = std::move(messages);
  out.answer = std::move(answer);
  out.status = tarnelo::contracts::RunStatus::Ok;
  return out;
}

void send_done(const tarnelo::agent::StepSender& steps) {
  tarnelo::agent::emit_step(steps, ChatStep{ChatStep::Done{{3, 4, std::nullopt}}});
}

std::string start_device(ChatFixture& f) {
  auto made = f.cmd("chat_start", {{"endpoint", "device:p"}});
  EXPECT_TRUE(made);
  return (*made)["id"];
}

}  // namespace

// 500 pieces through a sink that stalls: all arrive, in order, with at most
// the channel's 64 (and the one being handed over) ahead of the sink; the
// final step comes after the rows are stored.
TEST(ChatTurn, StepsArriveInOrderUnderBackPressureAndDoneFollowsTheRows) {
  ChatFixture f;
  f.add_account("https://s.example");
  std::string id = start_device(f);
  std::atomic<int> sent{0}, delivered{0}, most_ahead{0};
  std::optional<std::size_t> rows_at_done;
  auto inner = f.state->event_sink;
  f.state->event_sink = [&](const nlohmann::json& e) {
    if (e["step"]["kind"] == "text") {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++delivered;
    }
    if (e["step"]["kind"] == "done") rows_at_done = list_messages(f.state->local_db, id)->size();
    inner(e);
  };
  ScriptedRun run(f, [&](tarnelo::agent::RunInput input, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    EXPECT_EQ(input.conversation, id);
    EXPECT_EQ(input.messages.size(), 1u);
    for (int i = 0; i < 500; ++i) {
      tarnelo::agent::emit_step(steps, ChatStep{ChatStep::Text{std::to_string(i)}});
      ++sent;
      most_ahead = std::max(most_ahead.load(), sent.load() - delivered.load());
    }
    send_done(steps);
    Message call{Role::Assistant, {tarnelo::agent::ToolCall{"c1", "read_page", {{"path", "a.md"}}}}};
    Message result{Role::Tool, {tarnelo::agent::ToolResult{"c1", "page text", false}, tarnelo::agent::ToolResult{"c2", "more", false}}};
    Message last{Role::Assistant, {tarnelo::agent::Text{"  "}}};
    auto out = ok_outcome({call, result, last}, "Final answer");
    out.citations.push_back({tarnelo::contracts::VaultId{*tarnelo::contracts::Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV")}, "a.md"});
    return out;
  });
  auto sent_ok = f.cmd("chat_send", {{"conversation", id}, {"text", "  Plan the week with a title longer than forty-eight chars  "}});
  ASSERT_TRUE(sent_ok) << sent_ok.error().message;
  auto steps = f.steps(id);
  ASSERT_EQ(steps.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(steps[i]["text"], std::to_string(i));
  EXPECT_EQ(steps[500]["kind"], "done");
  EXPECT_LE(most_ahead.load(), 66);
  ASSERT_TRUE(rows_at_done);
  EXPECT_EQ(*rows_at_done, 4u);

  auto got = f.cmd("chat_get", {{"conversation", id}});
  ASSERT_TRUE(got);
  auto& rows = (*got)["messages"];
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[1]["toolCalls"], nlohmann::json::parse(R"([{"arguments":{"path":"a.md"},"id":"c1","name":"read_page"}])"));
  EXPECT_EQ(rows[1]["citations"], nlohmann::json::array());
  EXPECT_EQ(rows[2]["role"], "tool");
  EXPECT_EQ(rows[2]["content"], "page text\nmore");
  EXPECT_EQ(rows[3]["content"], "Final answer");
  EXPECT_EQ(rows[3]["citations"], nlohmann::json::parse(R"([{"path":"a.md","vault":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}])"));
  EXPECT_EQ((*got)["conversation"]["title"], "Plan the week with a title longer than forty-eig");
}

TEST(ChatTurn, ARowThatCannotBeStoredTurnsDoneIntoAnError) {
  tarnelo::testing::LogCapture log;
  ChatFixture f;
  f.add_account("https://s.example");
  std::string id = start_device(f);
  ASSERT_TRUE(tarnelo::app::detail::run_on_local_db(f.state->local_db, [](tarnelo::platform::sqlite::Database& db) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER no_assistant BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
                        "BEGIN SELECT RAISE(ABORT, 'no assistants'); END"));
  }));
  ScriptedRun run(f, [&](tarnelo::agent::RunInput, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    send_done(steps);
    return ok_outcome({Message{Role::Tool, {tarnelo::agent::ToolResult{"c", "r", false}}}}, "answer");
  });
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "q"}}));
  auto steps = f.steps(id);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["kind"], "error");
  EXPECT_EQ(steps[0]["message"], "the answer could not be saved: local database: no assistants");
  auto lines = log.lines("chat message not stored");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["role"], "assistant");
  EXPECT_EQ(lines[0]["conversation"], id);
  // The tool row went in all the same.
  auto rows = list_messages(f.state->local_db, id);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].role, "tool");
}

TEST(ChatTurn, OneTurnPerConversationAndRecoveryAfterFailures) {
  ChatFixture f(false);
  std::string id = start_device(f);
  // No account: the preparation fails and the mark goes again.
  auto no_account = f.cmd("chat_send", {{"conversation", id}, {"text", "q"}});
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().message, "this device is not enrolled on any server");
  f.add_account("https://s.example");

  std::latch release(1);
  std::atomic<int> runs{0};
  ScriptedRun run(f, [&](tarnelo::agent::RunInput, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    if (runs++ == 0) {
      release.wait();
      send_done(steps);
      return ok_outcome({}, "");
    }
    throw std::runtime_error("the run broke");
  });
  std::vector<ShellResult<nlohmann::json>> answers(8);
  {
    std::vector<std::jthread> senders;
    std::latch go(8);
    for (int i = 0; i < 8; ++i)
      senders.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = f.cmd("chat_send", {{"conversation", id}, {"text", "q"}});
      });
  }
  int ran = 0, refused = 0;
  for (const auto& a : answers) {
    if (a) {
      ++ran;
    } else if (a.error().code == ErrorCode::Conflict &&
               a.error().message == "a turn is already running in this conversation") {
      ++refused;
    }
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused, 7);
  release.count_down();
  ASSERT_TRUE(f.wait_steps(id, 1));

  // The mark is cleared once the turn task ends; then a run that throws.
  auto until_free = [&] {
    for (int i = 0; i < 400; ++i) {
      auto r = f.cmd("chat_send", {{"conversation", id}, {"text", "again"}});
      if (r || r.error().code != ErrorCode::Conflict) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return f.cmd("chat_send", {{"conversation", id}, {"text", "again"}});
  };
  ASSERT_TRUE(until_free());
  ASSERT_TRUE(f.wait_steps(id, 2));
  EXPECT_EQ(f.steps(id)[1], nlohmann::json({{"kind", "error"}, {"message", "run hook: the run broke"}}));
  ASSERT_TRUE(until_free());
  ASSERT_TRUE(f.wait_steps(id, 3));
  EXPECT_EQ(runs.load(), 3);
}

// A question of a turn: the answer must name the turn's conversation, and
// each question is answered once.
TEST(ChatTurn, QuestionsAreAnsweredOnceByTheirConversation) {
  ChatFixture f;
  f.add_account("https://s.example");
  std::string id = start_device(f);
  std::string other = start_device(f);
  std::vector<ShellResult<nlohmann::json>> answers;
  std::vector<std::jthread> answering;
  f.chat().headless_answers = true;
  auto inner = f.state->event_sink;
  f.state->event_sink = [&](const nlohmann::json& e) {
    inner(e);
    if (e["step"]["kind"] != "confirm") return;
    std::string q = e["step"]["id"];
    bool allow = answers.empty();
    answers.push_back(f.cmd("chat_confirm", {{"conversation", other}, {"confirm", q}, {"allow", true}}));
    answers.push_back(f.cmd("chat_confirm", {{"conversation", id}, {"confirm", q}, {"allow", allow}}));
    answers.push_back(f.cmd("chat_confirm", {{"conversation", id}, {"confirm", q}, {"allow", true}}));
  };
  std::vector<bool> decided;
  ScriptedRun run(f, [&](tarnelo::agent::RunInput input, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token stop) -> Outcome {
    EXPECT_TRUE(input.confirmations);
    tarnelo::agent::Confirmer confirmer(steps, input.confirmations, std::chrono::seconds(20), input.conversation);
    tarnelo::agent::ConfirmRequest ask{tarnelo::contracts::VaultId{tarnelo::contracts::Ulid::generate()}, "a.md",
                                       std::nullopt, std::nullopt, tarnelo::agent::ConfirmAction::Delete};
    decided.push_back(confirmer.confirm(ask, stop));
    decided.push_back(confirmer.confirm(ask, stop));
    send_done(steps);
    return ok_outcome({}, "");
  });
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "delete a.md"}}));
  EXPECT_EQ(decided, (std::vector<bool>{true, false}));
  ASSERT_EQ(answers.size(), 6u);
  for (int i : {0, 2, 3, 5}) {
    ASSERT_FALSE(answers[i]) << i;
    EXPECT_EQ(answers[i].error().message, "no such open question");
  }
  EXPECT_TRUE(answers[1]);
  EXPECT_TRUE(answers[4]);
  EXPECT_EQ(f.chat().open_questions->open_questions(), 0u);
}

TEST(ChatTurn, AttachmentsAndTheSystemPrompt) {
  ChatFixture f;
  f.add_account("https://s.example");
  std::string id = start_device(f);
  auto upload = f.cmd("chat_upload", {{"conversation", id}, {"name", "n.txt"}, {"mime", "text/plain"}, {"bytesBase64", "aGk="}});
  ASSERT_TRUE(upload);
  tarnelo::agent::RunInput seen;
  ScriptedRun run(f, [&](tarnelo::agent::RunInput input, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    seen = input;
    send_done(steps);
    return ok_outcome({}, "");
  });
  auto vault = tarnelo::contracts::Ulid::generate().str();
  struct Bad {
    nlohmann::json attachment;
    std::string message;
  };
  std::vector<Bad> bad = {{{{"vault", "bad"}, {"path", "a.md"}}, "not a vault id: bad"},
                          {{{"vault", vault}, {"path", "../a.md"}}, ""},
                          {{{"vault", vault}, {"path", "a.md"}}, "no file a.md"}};
  for (const auto& b : bad) {
    auto r = f.cmd("chat_send", {{"conversation", id}, {"text", "q"}, {"attachments", {b.attachment}}});
    ASSERT_FALSE(r) << b.attachment.dump();
    if (!b.message.empty()) {
      EXPECT_EQ(r.error().message, b.message);
    }
  }
  // Readable to the user, but not for this model, or another member's own folder.
  auto readable = *tarnelo::contracts::Ulid::parse(vault);
  ASSERT_TRUE(f.state->access->write([&](auto& m) {
    VaultAccess a;
    a.readable_prefixes = {""};
    a.via = VaultVia::Member;
    a.allow_device = false;
    m[readable] = a;
  }));
  auto not_for_model = f.cmd("chat_send", {{"conversation", id}, {"text", "q"}, {"attachments", {{{"vault", vault}, {"path", "a.md"}}}}});
  ASSERT_FALSE(not_for_model);
  EXPECT_EQ(not_for_model.error().code, ErrorCode::NotFound);
  EXPECT_EQ(not_for_model.error().message, "no file a.md");
  ASSERT_TRUE(f.state->access->write([&](auto& m) { m[readable].allow_device = true; }));
  auto others_own = f.cmd("chat_send", {{"conversation", id}, {"text", "q"}, {"attachments", {{{"vault", vault}, {"path", "Personal/bob/x.md"}}}}});
  ASSERT_FALSE(others_own);
  EXPECT_EQ(others_own.error().message, "no file Personal/bob/x.md");
  EXPECT_TRUE(list_messages(f.state->local_db, id)->empty());
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id},
                                  {"text", "q"},
                                  {"attachments", {{{"upload", (*upload)["id"]}}, {{"upload", "nope"}}, 7, {{"upload", 1}}}},
                                  {"timeZone", "Europe/Berlin"}}));
  ASSERT_EQ(seen.uploads.size(), 1u);
  EXPECT_EQ(seen.uploads[0].bytes, "hi");
  EXPECT_EQ(seen.time_zone, "Europe/Berlin");
  EXPECT_EQ(seen.system.rfind(std::string(kBuiltInPrompt) + "\n\n## Today\n\nToday is ", 0), 0u);
  EXPECT_NE(seen.system.find("Europe/Berlin (UTC+0"), std::string::npos);
  EXPECT_TRUE(seen.system.ends_with(kToolGuide));
}

// A mirrored device conversation through real turns: each turn's rows reach
// the server copy once, "from" counting what it already holds.
TEST(ChatTurn, AMirroredConversationSendsEachTurnOnce) {
  // The server and its routes outlive the fixture, whose mirror may still be
  // sending when the test ends.
  FakeServer server;
  tarnelo::testing::FakeChatImport copies{server, "tok"};
  ChatFixture f;
  f.add_account(server.base_url());
  std::string id = start_device(f);
  int turn = 0;
  ScriptedRun run(f, [&](tarnelo::agent::RunInput, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    ++turn;
    send_done(steps);
    return ok_outcome({Message{Role::Assistant, {tarnelo::agent::Text{"answer " + std::to_string(turn)}}}},
                      "answer " + std::to_string(turn));
  });
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "first"}}));
  auto on = f.cmd("chat_mirror", {{"conversation", id}, {"enabled", true}});
  ASSERT_TRUE(on) << on.error().message;
  const std::string copy = copies.copy_ids().at(0);
  EXPECT_EQ(copies.copy(copy)->endpoint, "p");
  ASSERT_EQ(copies.copy(copy)->messages.size(), 2u);

  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "second"}}));
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "third"}}));
  auto bodies = copies.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].json["from"], 2);
  EXPECT_EQ(bodies[2].json["from"], 4);
  std::vector<std::string> texts;
  const auto held_copy = copies.copy(copy);
  ASSERT_TRUE(held_copy);
  for (const auto& m : held_copy->messages) texts.push_back(m.value("content", ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "answer 1", "second", "answer 2", "third", "answer 3"}));

  // A conversation the device does not hold cannot be mirrored: a copy on the
  // server is refused as such, an unknown id is not found.
  copies.hold("01ARZ3NDEKTSV4RRFFQ69G5FAX");
  auto held = f.cmd("chat_mirror", {{"conversation", "01ARZ3NDEKTSV4RRFFQ69G5FAX"}, {"enabled", true}});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, ErrorCode::BadRequest);
  auto unknown = f.cmd("chat_mirror", {{"conversation", "01ARZ3NDEKTSV4RRFFQ69G5FAY"}, {"enabled", true}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
}

// An import server that never answers holds a turn's last step for the
// mirror's limit and no longer: the time-out is logged, then "done" arrives.
TEST(ChatTurn, AHangingMirrorServerHoldsDoneOnlyForTheLimit) {
  tarnelo::testing::LogCapture log;
  // The server and its routes outlive the fixture, whose mirror may still be
  // sending when the test ends.
  FakeServer server;
  tarnelo::testing::FakeChatImport copies{server, "tok"};
  ChatFixture f;
  f.add_account(server.base_url());
  std::string id = start_device(f);
  ScriptedRun run(f, [&](tarnelo::agent::RunInput, const tarnelo::agent::RunEnv&, tarnelo::agent::StepSender steps,
                      std::stop_token) -> Outcome {
    send_done(steps);
    return ok_outcome({Message{Role::Assistant, {tarnelo::agent::Text{"answer"}}}}, "answer");
  });
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "first"}}));
  ASSERT_TRUE(f.wait_steps(id, 1));
  ASSERT_TRUE(f.cmd("chat_mirror", {{"conversation", id}, {"enabled", true}}));

  copies.hang(true);
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> done_at;
  std::size_t timed_out_before_done = 0;
  auto inner = f.state->event_sink;
  f.state->event_sink = [&](const nlohmann::json& e) {
    if (e.value("type", "") == "chat" && e["step"]["kind"] == "done") {
      std::lock_guard l(m);
      done_at = std::chrono::steady_clock::now();
      timed_out_before_done = log.lines("chat mirror timed out").size();
    }
    inner(e);
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.cmd("chat_send", {{"conversation", id}, {"text", "second"}}));
  ASSERT_TRUE(f.wait_steps(id, 2, kMirrorLimit + std::chrono::seconds(20)));
  EXPECT_EQ(f.steps(id)[1]["kind"], "done");
  {
    std::lock_guard l(m);
    ASSERT_TRUE(done_at);
    EXPECT_GE(*done_at - started, kMirrorLimit);
    EXPECT_EQ(timed_out_before_done, 1u);
  }
  copies.hang(false);
  // The rows of the held turn are stored all the same.
  EXPECT_EQ(list_messages(f.state->local_db, id)->size(), 4u);
}

// Another process's turn is seen by its lock file under turns/, which a
// turn takes only when it is a file of its own (never through a link). A
// link there, to a file someone else holds, is no turn: asking it to stop
// finds nothing and leaves no stop file, as for no lock file at all.
TEST(ChatTurn, OnlyAHeldLockFileOfItsOwnIsATurnInAnotherProcess) {
  namespace fs = std::filesystem;
  ChatFixture f(false);
  const std::string id = start_device(f);
  const fs::path turns = f.state->data_dir / "turns";
  fs::create_directories(turns);
  const fs::path lock = turns / (id + ".lock"), stop = turns / (id + ".stop");
  const fs::path elsewhere = f.dir.path() / "held-elsewhere";
  struct Case {
    const char* name;
    bool link;       // the lock file is a link to `elsewhere`, else a file of its own
    bool running;    // a stop is asked of a turn
  } cases[] = {{"a held file of its own", false, true}, {"a link to a held file", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(lock, ec);
    fs::remove(stop, ec);
    const fs::path held_path = c.link ? elsewhere : lock;
    const int held = ::open(held_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    if (c.link) fs::create_symlink(elsewhere, lock);
    auto asked = f.cmd("chat_confirm", {{"conversation", id}, {"confirm", std::string(kStopTurnAnswer)}, {"allow", false}});
    ::close(held);
    EXPECT_EQ(static_cast<bool>(asked), c.running);
    if (!asked) {
      EXPECT_EQ(asked.error().message, "no turn is running in this conversation");
    }
    EXPECT_EQ(fs::exists(stop), c.running);
  }
}
