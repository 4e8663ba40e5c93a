// A device turn through the real program, one command a run, against the
// standalone fake: its model endpoints play the model (a read_page call,
// then the answer). The system prompt of the first request is compared with
// a golden byte for byte, the date line with python3's zoneinfo. Then turns
// that meet something odd (below), and what a turn leaves in its
// conversation: an answer whose stream ends before its end marker (in each
// wire format) is no answer; the results of one answer and the history each
// request carries stay inside their bounds; a damaged cell costs only
// itself; a turn killed mid-way has stored what its tools did; a turn runs
// only under its lock, and a stop reaches the turn it names whatever stands
// at the stop's path.
#include "agent/run.hpp"
#include "agent/tools/tools.hpp"
#include "base/atomic_file.hpp"
#include "app/localdb/messages.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

using tarnelo::testing::ChatTurn;
using tarnelo::testing::fake_control;
namespace fs = std::filesystem;

namespace {

struct ChatHeadlessTurn : tarnelo::app::testing::OwnerWithCopy {
  void SetUp() override {
    OwnerWithCopy::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& [path, text] : std::map<std::string, std::string>{
             {"a.md", "# A\nThe answer is 42.\n"},
             {"Wiki/concepts/Idea.md", "# Idea\n"},
             {"Wiki/index.md", "# Index\n"},
             {"Daily/2026-01-01.md", "- [ ] call\n"},
             {"Sources/Acme/notes.md", "raw\n"},
             {"Personal/ann/notes.md", "mine\n"},
             {".tarnelo/layout.yaml", "kind: personal\nother: [1, 2]\n"},
             {".tarnelo/agent/chat.md", "Answer briefly.\n"}}) {
      ok("fs_write", {{"vault", vault}, {"path", path}, {"text", text}});
    }
    ok("providers_put", {{"id", "p"},
                         {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
  }

  void script(const ChatTurn& turn) {
    auto r = fake_control(url, "POST", "/_fake/models/script", {{"body", turn.script().body}});
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  nlohmann::json requests() { return fake_control(url, "GET", "/_fake/models/requests"); }
  // The system message of request i.
  std::string system_prompt(std::size_t i) {
    auto all = requests();
    if (!all.is_array() || all.size() <= i) return "<no request " + std::to_string(i) + ">";
    auto body = nlohmann::json::parse(all[i]["body"].get<std::string>());
    for (const auto& message : body["messages"])
      if (message.value("role", "") == "system") return message.value("content", "");
    return "<no system message>";
  }
};

// The date line's two values as python3's zoneinfo sees them under TZ
// (unset: the zone /etc/localtime names, else /etc/timezone, else only the
// offset), as "date|zone".
std::string python_today(const std::optional<std::string>& tz) {
  static const char* script = R"(
import datetime, os, zoneinfo
names = zoneinfo.available_timezones()
def local_name():
    tz = os.environ.get('TZ')
    if tz is not None:
        t = tz.lstrip(':').strip()
        if t in names: return t
    try:
        target = os.readlink('/etc/localtime')
        if 'zoneinfo/' in target:
            t = target.split('zoneinfo/', 1)[1].strip()
            if t in names: return t
    except OSError: pass
    try:
        t = open('/etc/timezone').read().strip()
        if t in names: return t
    except OSError: pass
    return None
name = local_name()
if name:
    now = datetime.datetime.now(zoneinfo.ZoneInfo(name))
else:
    now = datetime.datetime.now().astimezone()
off = now.strftime('%z')
off = off[:3] + ':' + off[3:]
print(now.strftime('%A, %Y-%m-%d') + '|' + (f'{name} (UTC{off})' if name else 'UTC' + off))
)";
  tarnelo::testing::ProcessOptions o;
  o.env["TZ"] = tz;
  auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

std::string today_line(const std::string& python) {
  auto bar = python.find('|');
  return "Today is " + python.substr(0, bar) + "; the user's time zone is " + python.substr(bar + 1) + ".";
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

TEST_F(ChatHeadlessTurn, AModelReadsAPageAndAnswers) {
  auto started = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault}});
  const std::string id = started.value("id", "");
  ASSERT_EQ(id.size(), 26u) << started.dump();
  started.erase("updatedAt");
  EXPECT_EQ(started, nlohmann::json({{"endpoint", "device:p"}, {"id", id}, {"mirror", false}, {"title", "New conversation"},
                                     {"vault", vault}, {"where", "device"}}));

  auto upload = ok("chat_upload", {{"conversation", id}, {"name", "n.txt"}, {"mime", "text/plain"}, {"bytesBase64", "aGk="}});
  ChatTurn read;
  read.calls.push_back({"call_1", "read_page", R"({"path": "a.md"})"});
  script(read);
  ChatTurn answer;
  answer.deltas = {"It says ", "42, see [[a]]."};
  answer.input_tokens = 50;
  answer.output_tokens = 4;
  script(answer);

  owner.program.options.env["TZ"] = "Europe/Berlin";
  const std::string text = "  What does the page a.md say about the answer to everything?  ";
  auto sent = run("chat_send", {{"conversation", id},
                                {"text", text},
                                {"attachments", {{{"upload", upload["id"]}}, {{"vault", vault}, {"path", "a.md"}}}}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;

  // The steps as lines, in order, then the answer.
  std::vector<nlohmann::json> lines;
  std::istringstream out(sent.out);
  for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), nlohmann::json::object());
  lines.pop_back();
  std::vector<nlohmann::json> steps;
  for (const auto& line : lines)
    if (line.value("type", "") == "chat") {
      EXPECT_EQ(line["conversation"], id);
      steps.push_back(line["step"]);
    }
  const nlohmann::json expected_steps = {
      {{"kind", "toolCall"}, {"name", "read_page"}, {"arguments", {{"path", "a.md"}}}},
      {{"kind", "text"}, {"text", "It says "}},
      {{"kind", "text"}, {"text", "42, see [[a]]."}},
      {{"kind", "citation"}, {"vault", vault}, {"path", "a.md"}},
      {{"kind", "done"}, {"usage", {{"inputTokens", 50}, {"outputTokens", 4}}}}};
  ASSERT_EQ(steps.size(), expected_steps.size()) << sent.out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    nlohmann::json step = steps[i];
    if (step.contains("anchor") && step["anchor"] == "") step.erase("anchor");
    EXPECT_EQ(step, expected_steps[i]) << i;
  }

  // The first request: the vault's chat rules, the date line, the tool guide
  // and the vault's section, byte for byte; the attachments in the message.
  auto golden = tarnelo::base::read_file(fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden/chat/system_prompt.txt");
  ASSERT_TRUE(golden);
  std::string expected = *golden;
  replace_all(expected, "Today is @DATE@; the user's time zone is @ZONE@.", today_line(python_today("Europe/Berlin")));
  EXPECT_EQ(system_prompt(0), expected);
  auto all = requests();
  ASSERT_EQ(all.size(), 2u);
  const std::string first = all[0]["body"];
  EXPECT_NE(first.find("[attached page a.md]\\n# A\\nThe answer is 42.\\n"), std::string::npos) << first;
  EXPECT_NE(first.find("n.txt"), std::string::npos);

  // Four rows: the message as sent, the call, its result, the answer citing the page.
  auto got = ok("chat_get", {{"conversation", id}});
  EXPECT_EQ(got["conversation"]["title"], "What does the page a.md say about the answer to ");
  ASSERT_EQ(got["messages"].size(), 4u) << got.dump();
  const auto& rows = got["messages"];
  EXPECT_EQ(rows[0]["content"], text);
  EXPECT_EQ(rows[1]["toolCalls"], nlohmann::json::parse(R"([{"arguments":{"path":"a.md"},"id":"call_1","name":"read_page"}])"));
  EXPECT_EQ(rows[2]["role"], "tool");
  EXPECT_EQ(rows[2]["content"], "# A\nThe answer is 42.\n");
  EXPECT_EQ(rows[3]["content"], "It says 42, see [[a]].");
  EXPECT_EQ(rows[3]["citations"], nlohmann::json::array({{{"path", "a.md"}, {"vault", vault}}}));
}

// The date line follows the device's zone when the message names none.
TEST_F(ChatHeadlessTurn, TheDateLineFollowsTheDevicesZone) {
  const std::string id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault}}).value("id", "");
  const std::vector<std::optional<std::string>> zones = {":America/New_York", "Europe/Berlin", std::nullopt};
  for (std::size_t i = 0; i < zones.size(); ++i) {
    ChatTurn answer;
    answer.deltas = {"ok"};
    script(answer);
    owner.program.options.env["TZ"] = zones[i];
    auto sent = run("chat_send", {{"conversation", id}, {"text", "what day is it?"}});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    const std::string prompt = system_prompt(i);
    EXPECT_NE(prompt.find(today_line(python_today(zones[i]))), std::string::npos)
        << zones[i].value_or("(unset)") << "\n" << prompt.substr(0, 300);
  }
}

// The model's search through the real program: the copy's search index, in
// the command's own process, answers it with the page and its snippet.
TEST_F(ChatHeadlessTurn, AModelsSearchGetsTheCopysHits) {
  const std::string id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault}}).value("id", "");
  ASSERT_EQ(id.size(), 26u);
  ChatTurn search;
  search.calls.push_back({"call_1", "search", R"({"query": "answer"})"});
  script(search);
  ChatTurn answer;
  answer.deltas = {"It is 42, see [[a]]."};
  script(answer);

  auto sent = run("chat_send", {{"conversation", id}, {"text", "What is the answer?"}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  auto all = requests();
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u);
  const std::string answered = tarnelo::testing::FakeModels::tool_answer(all[1]["body"].get<std::string>());
  auto hits = nlohmann::json::parse(answered, nullptr, false);
  ASSERT_TRUE(hits.is_object()) << answered;
  ASSERT_EQ(hits["hits"].size(), 1u) << answered;
  EXPECT_EQ(hits["hits"][0]["path"], "a.md");
  EXPECT_EQ(hits["hits"][0]["snippet"], "The answer is 42.");
  EXPECT_EQ(ok("chat_get", {{"conversation", id}})["messages"].back()["content"], "It is 42, see [[a]].");
}

// --- Turns that meet something odd: a stored row they cannot read, another
// process holding their vault, conversation or local.db, a listing too large
// to send, a conversation deleted under them, a question nobody can answer,
// a layout file that does not read, a provider that never finishes.

using namespace std::chrono_literals;

namespace {

struct TurnBounds : tarnelo::app::testing::OwnerWithCopy {
  std::string id;

  void SetUp() override {
    OwnerWithCopy::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# A\nThe answer is 42.\n"}});
    ok("providers_put", {{"id", "p"},
                         {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
    id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault}}).value("id", "");
    ASSERT_EQ(id.size(), 26u);
  }

  // Queues one model answer; `extra` adds the fake's script members
  // (headDelayMs, stallAt, keepAliveMs).
  void script(const ChatTurn& turn, nlohmann::json extra = nlohmann::json::object()) {
    auto s = turn.script();
    extra["body"] = s.body;
    if (s.stall_at && !extra.contains("stallAt")) extra["stallAt"] = *s.stall_at;
    auto r = fake_control(url, "POST", "/_fake/models/script", extra);
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  static ChatTurn text_turn(std::string text) {
    ChatTurn t;
    t.deltas = {std::move(text)};
    t.input_tokens = 10;
    t.output_tokens = 2;
    return t;
  }
  static ChatTurn call_turn(std::string name, nlohmann::json arguments) {
    ChatTurn t;
    t.calls.push_back({"call_1", std::move(name), arguments.dump()});
    return t;
  }
  nlohmann::json requests() { return fake_control(url, "GET", "/_fake/models/requests"); }
  std::size_t request_count() {
    auto r = requests();
    return r.is_array() ? r.size() : 0;
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (request_count() < n)
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(50ms);
    return true;
  }
  std::string request_body(std::size_t i) {
    auto all = requests();
    if (!all.is_array() || all.size() <= i) return "";
    return all[i]["body"].get<std::string>();
  }
  // The chat steps a run printed, in order.
  static std::vector<nlohmann::json> steps_of(const std::string& out) {
    std::vector<nlohmann::json> steps;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && e.value("type", "") == "chat") steps.push_back(e["step"]);
    }
    return steps;
  }
  std::future<tarnelo::testing::ProcessResult> send_async(const std::string& text) {
    return std::async(std::launch::async, [this, text] { return run("chat_send", {{"conversation", id}, {"text", text}}); });
  }
  fs::path local_db() const { return dir.path() / "data" / "local.db"; }
};

}  // namespace

// A stored tool result of a kind this version cannot read: the next turn's
// request still answers the call (a placeholder), so the model API takes it
// and the conversation goes on. The fake refuses, as both APIs do, a call
// without its result.
TEST_F(TurnBounds, AnUnreadableStoredRowDoesNotEndTheConversation) {
  script(call_turn("read_page", {{"path", "a.md"}}));
  script(text_turn("It says 42."));
  auto first = run("chat_send", {{"conversation", id}, {"text", "what does a.md say?"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(steps_of(first.out).back().value("kind", ""), "done") << first.out;
  {
    auto db = tarnelo::platform::sqlite::Database::open(local_db().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(std::string("UPDATE messages SET raw = '{\"role\":\"tool\",\"content\":[{\"type\":\"toolOutput\","
                         "\"callId\":\"call_1\",\"parts\":[]}]}' WHERE role = 'tool'")));
  }
  script(text_turn("Still here."));
  auto second = run("chat_send", {{"conversation", id}, {"text", "and now?"}});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto steps = steps_of(second.out);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().value("kind", ""), "done") << second.out;
  const std::string body = request_body(2);
  EXPECT_NE(body.find("the result of this call could not be read back"), std::string::npos) << body;
  EXPECT_EQ(ok("chat_get", {{"conversation", id}})["messages"].back()["content"], "Still here.");
}

// A tool result stored whole (as a build before results were bounded kept
// it) goes to the model bounded with every later turn, not whole again.
TEST_F(TurnBounds, AStoredHugeResultGoesOutBounded) {
  script(call_turn("read_page", {{"path", "a.md"}}));
  script(text_turn("It says 42."));
  auto first = run("chat_send", {{"conversation", id}, {"text", "what does a.md say?"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  {
    auto db = tarnelo::platform::sqlite::Database::open(local_db().string());
    ASSERT_TRUE(db);
    const std::string whole = R"({"role":"tool","content":[{"type":"toolResult","callId":"call_1","content":")" +
                              std::string(900'000, 'y') + R"(","isError":false}]})";
    ASSERT_TRUE(db->exec("UPDATE messages SET raw = '" + whole + "' WHERE role = 'tool'"));
  }
  script(text_turn("Still here."));
  auto second = run("chat_send", {{"conversation", id}, {"text", "and now?"}});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(steps_of(second.out).back().value("kind", ""), "done") << second.out;
  const std::string body = request_body(2);
  EXPECT_LT(body.size(), 400'000u);
  EXPECT_NE(body.find("more characters left out]"), std::string::npos);
}

// While another process (the desktop, here the test holding the copy's
// engine lock) has the vault's copy, a headless turn does not answer as if
// the vault were empty: it fails, naming the other process, and stores
// nothing.
TEST_F(TurnBounds, BesideAProcessHoldingTheCopyTheTurnFailsClearly) {
  const fs::path lock = dir.path() / "data" / "vaults" / vault / "sync.db.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  script(text_turn("The vault is empty."));
  const std::string failed = outcome("chat_send", {{"conversation", id}, {"text", "what is in my vault?"}});
  ::close(fd);
  EXPECT_EQ(failed,
            "unavailable: the copy of \xE2\x80\x9CNotes\xE2\x80\x9D is open in another Tarnelo process; ask there, or quit "
            "that one and ask again");
  EXPECT_EQ(request_count(), 0u);
  EXPECT_TRUE(ok("chat_get", {{"conversation", id}})["messages"].empty());
}

// 8,000 files listed in one call (over twice the bound): the model gets a
// bounded listing marked with what was left out, and the later requests that
// carry it stay small. Fewer files would not pass the bound; more only make
// the first sync slow on a small machine.
TEST_F(TurnBounds, AnEightThousandFileListingReachesTheModelBounded) {
  const fs::path folder = copy_folder(vault) / "Archive";
  fs::create_directories(folder);
  for (int i = 0; i < 8000; ++i) std::ofstream(folder / ("note-" + std::to_string(i) + ".md")) << "n\n";
  // Written by another program: the copy learns of them at its next sync,
  // which uploads 8,000 files (slow under the sanitizers on a busy machine).
  owner.program.options.timeout_seconds = 300;
  ok("sync_now", {{"vault", vault}});
  owner.program.options.timeout_seconds = 60;
  script(call_turn("list_dir", {{"path", "Archive"}, {"recursive", true}}));
  script(text_turn("Many notes."));
  auto sent = run("chat_send", {{"conversation", id}, {"text", "list everything"}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  script(text_turn("Still many."));
  ASSERT_EQ(run("chat_send", {{"conversation", id}, {"text", "and again"}}).exit_code, 0);
  ASSERT_EQ(request_count(), 3u);
  const std::string answered = tarnelo::testing::FakeModels::tool_answer(request_body(1));
  auto listing = nlohmann::json::parse(answered, nullptr, false);
  ASSERT_TRUE(listing.is_object()) << answered.substr(0, 300);
  ASSERT_TRUE(listing["entries"].is_array());
  EXPECT_GT(listing["entries"].size(), 100u);
  EXPECT_LT(listing["entries"].size(), 8000u);
  EXPECT_NE(listing.value("truncated", "").find(" of 8000 entries left out"), std::string::npos) << listing.value("truncated", "");
  // The bound is 200,064 characters; the rest of a request is small.
  EXPECT_LT(request_body(1).size(), 400'000u);
  EXPECT_LT(request_body(2).size(), 400'000u);
}

// chat_delete during a running turn (another process) ends the turn before
// its next tool call and answers only once it has ended: the write_page the
// model asks for after the delete never reaches the vault, and no record of
// the turn is left.
TEST_F(TurnBounds, ADeleteStopsTheRunningTurnAndNothingIsWrittenAfterIt) {
  script(call_turn("write_page", {{"path", "late.md"}, {"content", "# Late\n"}}), {{"headDelayMs", 8000}});
  script(text_turn("Written."));
  auto turn = send_async("write a page");
  ASSERT_TRUE(wait_for_requests(1));
  auto deleted = run("chat_delete", {{"conversation", id}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  auto ended = turn.get();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  auto steps = steps_of(ended.out);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), (nlohmann::json{{"kind", "error"}, {"message", "the turn was stopped"}})) << ended.out;
  // The turn's program has exited: nothing of it writes later, whenever the
  // delayed answer would have come.
  EXPECT_FALSE(fs::exists(copy_folder(vault) / "late.md"));
  EXPECT_EQ(outcome("fs_read", {{"vault", vault}, {"path", "late.md"}}).rfind("not_found", 0), 0u);
  EXPECT_EQ(outcome("chat_get", {{"conversation", id}}), "not_found: no conversation " + id);
  EXPECT_EQ(request_count(), 1u);
}

// One turn per conversation across processes: a second chat_send while the
// first waits on the model is refused; the chat view's stop, sent from a
// third process, ends the first; then a new turn runs.
TEST_F(TurnBounds, ASecondTurnIsRefusedAndAStopFromAnotherProcessEndsTheFirst) {
  ChatTurn hangs;
  hangs.deltas = {"thinking", "more"};
  hangs.stall_after = 1;
  script(hangs);
  auto first = send_async("first question");
  ASSERT_TRUE(wait_for_requests(1));
  EXPECT_EQ(outcome("chat_send", {{"conversation", id}, {"text", "second question"}}),
            "conflict: a turn is already running in this conversation");
  EXPECT_EQ(outcome("chat_confirm", {{"conversation", id}, {"confirm", "stop"}, {"allow", false}}), "ok");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto ended = first.get();
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(steps_of(ended.out).back(), (nlohmann::json{{"kind", "error"}, {"message", "the turn was stopped"}}));
  // Nothing runs now: a stop has nothing to stop, and a new turn goes ahead.
  EXPECT_EQ(outcome("chat_confirm", {{"conversation", id}, {"confirm", "stop"}, {"allow", false}}),
            "not_found: no turn is running in this conversation");
  script(text_turn("Answered."));
  auto again = run("chat_send", {{"conversation", id}, {"text", "second question"}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(steps_of(again.out).back().value("kind", ""), "done");
  // The refused question was never stored. The stopped answer is kept,
  // marked, when its first words had come in by the stop (the stop may also
  // beat them): either way no two questions follow each other unanswered
  // unless nothing had been said.
  std::vector<std::string> roles;
  const auto got = ok("chat_get", {{"conversation", id}});
  for (const auto& m : got["messages"]) roles.push_back(m["role"]);
  if (roles.size() == 4) {
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"})) << got.dump();
    EXPECT_EQ(got["messages"][1].value("content", ""), "thinking\n[stopped here; the answer is not complete]") << got.dump();
  } else {
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant"})) << got.dump();
  }
}

// A headless turn has nobody to answer its questions: a delete the model asks
// for is refused at once (not after 300 s), and the model is told this
// client cannot ask, not that the user said no.
TEST_F(TurnBounds, AQuestionNobodyCanAnswerIsRefusedAtOnce) {
  script(call_turn("delete_page", {{"path", "a.md"}}));
  script(text_turn("I could not delete it."));
  const auto start = std::chrono::steady_clock::now();
  auto sent = run("chat_send", {{"conversation", id}, {"text", "delete a.md"}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const std::string told = tarnelo::testing::FakeModels::tool_answer(request_body(1));
  EXPECT_EQ(told,
            "deleting a.md needs the user's confirmation and this client cannot ask; tell the user what you would "
            "change instead");
  EXPECT_EQ(ok("fs_read", {{"vault", vault}, {"path", "a.md"}}).value("text", ""), "# A\nThe answer is 42.\n");
}

// Another process holds local.db's write lock past the 5 s busy timeout just
// as the turn stores its answer: the answer waits and is stored. The model's
// answer is held at the fake until the lock is taken, so the turn cannot
// have stored it before.
TEST_F(TurnBounds, AnAnswerOutwaitsAnotherProcessHoldingLocalDb) {
  script(text_turn("Kept."));
  ASSERT_EQ(tarnelo::testing::set_fake_fault(
                url, {{"method", "POST"}, {"pattern", "/v1/chat/completions"}, {"action", "delay"}, {"hold", true}, {"nth", 1}}),
            "");
  auto turn = send_async("hold on");
  {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (tarnelo::testing::fake_held(url).value_or(0) < 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(tarnelo::testing::fake_held(url).value_or(0), 1u) << "the model's request never reached the fake";
  }
  {
    auto db = tarnelo::platform::sqlite::Database::open(local_db().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(tarnelo::testing::release_fake_held(url).value_or(0), 1u);
    std::this_thread::sleep_for(9s);
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  ASSERT_EQ(turn.wait_for(120s), std::future_status::ready);
  auto ended = turn.get();
  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(steps_of(ended.out).back().value("kind", ""), "done") << ended.out;
  EXPECT_EQ(ok("chat_get", {{"conversation", id}})["messages"].back()["content"], "Kept.");
}

// A layout file that does not read costs the vault its layout, not every
// turn: the default layout stands in.
TEST_F(TurnBounds, AMalformedLayoutFileFallsBackToTheDefault) {
  ok("fs_write", {{"vault", vault}, {"path", ".tarnelo/layout.yaml"}, {"text", "kind: [organization\n"}});
  script(text_turn("Fine."));
  auto sent = run("chat_send", {{"conversation", id}, {"text", "hello"}});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(steps_of(sent.out).back().value("kind", ""), "done") << sent.out;
  EXPECT_EQ(request_count(), 1u);
}

// providers_test has a bound of its own: an endpoint that sends one delta and
// then only keep-alives answers "timed out" after 30 s. Meanwhile the
// command holds no copy (the desktop may sync it).
TEST_F(TurnBounds, AProviderTestEndsWithinItsBoundAndHoldsNoCopy) {
  ChatTurn trickle;
  trickle.deltas = {"O", "K"};
  trickle.stall_after = 1;
  script(trickle, {{"keepAliveMs", 500}});
  auto tested = std::async(std::launch::async, [this] { return run("providers_test", {{"id", "p"}}); });
  ASSERT_TRUE(wait_for_requests(1));
  // The copy's engine lock is free while the test runs.
  const fs::path lock = dir.path() / "data" / "vaults" / vault / "sync.db.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the copy is held by providers_test";
  ::close(fd);
  ASSERT_EQ(tested.wait_for(120s), std::future_status::ready);
  auto r = tested.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = tarnelo::testing::last_json_line(r.out);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "provider p: timed out");
  EXPECT_GE(answer.value("latencyMs", 0), 29000);
}

// --- What a turn leaves in its conversation.

namespace {

const std::string kBrokenMark(tarnelo::agent::kBrokenAnswerMark);

struct TurnRecords : TurnBounds {
  void SetUp() override {
    TurnBounds::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    provider("r", {{"adapter", "openai"}, {"headers", {{"x-tarnelo-api", "responses"}}}});
    provider("a", {{"adapter", "anthropic"}});
  }
  void provider(const std::string& name, nlohmann::json config) {
    config["baseUrl"] = url;
    config["defaultModel"] = "m1";
    config["apiKey"] = "k";
    ok("providers_put", {{"id", name}, {"provider", config}});
  }
  std::string conversation(const std::string& endpoint = "device:p") {
    std::string made = ok("chat_start", {{"endpoint", endpoint}, {"vault", vault}}).value("id", "");
    EXPECT_EQ(made.size(), 26u);
    return made;
  }
  void script_body(const std::string& body, nlohmann::json extra = nlohmann::json::object()) {
    extra["body"] = body;
    auto r = fake_control(url, "POST", "/_fake/models/script", extra);
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done())
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(20ms);
    return true;
  }
  static std::string ending(const std::vector<nlohmann::json>& steps) {
    if (steps.empty()) return "<no step>";
    const auto& last = steps.back();
    return last.value("kind", "?") + (last.contains("message") ? ": " + last.value("message", "") : std::string());
  }
  std::vector<nlohmann::json> send(const std::string& conversation, const std::string& text) {
    auto sent = run("chat_send", {{"conversation", conversation}, {"text", text}});
    EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    return steps_of(sent.out);
  }
  nlohmann::json rows(const std::string& conversation) {
    return ok("chat_get", {{"conversation", conversation}})["messages"];
  }
  fs::path turn_file(const std::string& conversation, const char* ext) const {
    return owner.data / "turns" / (conversation + ext);
  }
  // Whether another process holds the conversation's turn lock.
  bool lock_held(const std::string& conversation) const {
    const int fd = ::open(turn_file(conversation, ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  std::future<tarnelo::testing::ProcessResult> send_with(const tarnelo::testing::HeadlessProgram& program,
                                                         const std::string& conversation, const std::string& text) {
    return std::async(std::launch::async, [program, conversation, text] {
      return program.run("chat_send", {{"conversation", conversation}, {"text", text}});
    });
  }
};

// A body cut just before its first event that holds `needle`.
std::string cut_before_event(const std::string& body, const std::string& needle) {
  const std::size_t at = body.find(needle);
  EXPECT_NE(at, std::string::npos) << needle;
  const std::size_t start = body.rfind("\n\n", at);
  return body.substr(0, start == std::string::npos ? 0 : start + 2);
}

std::string responses_sse_event(const nlohmann::json& data) {
  return "event: " + data.value("type", "") + "\ndata: " + data.dump() + "\n\n";
}

ChatTurn scripted_turn(std::vector<std::string> deltas, std::vector<ChatTurn::Call> calls = {}) {
  ChatTurn t;
  t.deltas = std::move(deltas);
  t.calls = std::move(calls);
  return t;
}

}  // namespace

// An answer whose stream ends before the end marker of its format is not
// stored or shown as a whole answer: the turn ends with "the connection
// broke off", no call of it runs (a whole one as little as a cut one), and
// its text is kept only with the mark that it broke off. The conversation
// goes on: the next request carries the marked part, and the strict fake
// takes it.
TEST_F(TurnRecords, AnAnswerWithoutItsEndIsNoAnswer) {
  const std::string three = "The three steps are: ";
  const std::string cut = "first, back up the vault; second, ";
  const ChatTurn::Call half_call{"call_1", "write_page", R"({"path": "note.md", "content": "# No)"};
  const ChatTurn::Call whole_call{"call_1", "write_page", R"({"path": "note.md", "content": "# Note\n"})"};
  const std::string done_responses =
      responses_sse_event({{"type", "response.output_text.delta"}, {"delta", "Fine."}}) +
      responses_sse_event({{"type", "response.completed"},
                       {"response", {{"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}});
  struct Row {
    const char* name;
    std::string endpoint;
    std::string body;
    std::string kept;  // the text of the answer before its mark
    std::string next;  // a whole answer in the same format
  };
  const Row rows_of[] = {
      {"Chat Completions: no finish_reason, no [DONE]", "device:p",
       cut_before_event(scripted_turn({three, cut}).script().body, "\"finish_reason\":\"stop\""), three + cut,
       scripted_turn({"Fine."}).script().body},
      {"Chat Completions: a call cut in its arguments", "device:p",
       cut_before_event(scripted_turn({"Saving your note now."}, {half_call}).script().body, "\"finish_reason\":\"tool_calls\""),
       "Saving your note now.", scripted_turn({"Fine."}).script().body},
      {"Responses: a whole call, then no response.completed", "device:r",
       responses_sse_event({{"type", "response.output_text.delta"}, {"delta", "Saving your note now."}}) +
           responses_sse_event({{"type", "response.output_item.done"},
                            {"item",
                             {{"type", "function_call"},
                              {"call_id", "call_1"},
                              {"name", "write_page"},
                              {"arguments", whole_call.arguments}}}}),
       "Saving your note now.", done_responses},
      {"Messages: no message_stop", "device:a",
       cut_before_event(scripted_turn({three, cut}).messages_script().body, "content_block_stop"), three + cut,
       scripted_turn({"Fine."}).messages_script().body},
      {"Messages: a tool_use cut in its input", "device:a",
       cut_before_event(scripted_turn({"Saving your note now."}, {half_call}).messages_script().body,
                         R"({"index":1,"type":"content_block_stop"})"),
       "Saving your note now.", scripted_turn({"Fine."}).messages_script().body},
  };
  for (const Row& row : rows_of) {
    SCOPED_TRACE(row.name);
    const std::string id = conversation(row.endpoint);
    const std::size_t before = request_count();
    script_body(row.body);
    auto steps = send(id, "What are the three steps? Then save a note.");
    const std::string provider = row.endpoint.substr(row.endpoint.find(':') + 1);
    EXPECT_EQ(ending(steps), "error: provider " + provider + ": the connection broke off");
    for (const auto& s : steps) EXPECT_NE(s.value("kind", ""), "toolCall") << s.dump();
    EXPECT_FALSE(fs::exists(copy_folder(vault) / "note.md"));
    auto stored = rows(id);
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[1]["role"], "assistant");
    EXPECT_EQ(stored[1]["content"], row.kept + "\n" + kBrokenMark);
    EXPECT_EQ(stored[1]["toolCalls"], nlohmann::json::array());

    script_body(row.next);
    EXPECT_EQ(ending(send(id, "And now?")), "done");
    const std::string next = request_body(before + 1);
    EXPECT_NE(next.find("the answer broke off here"), std::string::npos) << next.substr(0, 400);
    EXPECT_EQ(rows(id).back()["content"], "Fine.");
  }
}

// One answer of 100 recursive listings: the listings together stay inside
// one result's bound (each cut to a share and saying so), and the next turn
// goes through with a request under the history's bound. A 6 MB page the
// model wrote is not sent again with every later request either.
TEST_F(TurnRecords, OneAnswersResultsAndEachRequestStayBounded) {
  const fs::path folder = copy_folder(vault) / "Archive";
  fs::create_directories(folder);
  // Long names make each listing large with few files to sync.
  for (int i = 0; i < 200; ++i) std::ofstream(folder / (std::string(200, 'n') + "-" + std::to_string(i) + ".md")) << "n\n";
  ok("sync_now", {{"vault", vault}});
  const std::string id = conversation();
  ChatTurn listings;
  for (int i = 0; i < 100; ++i)
    listings.calls.push_back({"call_" + std::to_string(i), "list_dir", R"({"path": "Archive", "recursive": true})"});
  script_body(listings.script().body);
  script_body(scripted_turn({"Many notes."}).script().body);
  ASSERT_EQ(ending(send(id, "List the archive, a hundred times.")), "done");
  // A listing is about 60,000 characters: 100 of them were 6 MB in every request.
  const auto after_calls = nlohmann::json::parse(request_body(1));
  std::size_t results = 0, listed = 0;
  for (const auto& m : after_calls["messages"])
    if (m["role"] == "tool") {
      ++results;
      const std::string text = m["content"];
      listed += text.size();
      auto listing = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(listing.is_object()) << text.substr(0, 200);
      EXPECT_NE(listing.value("truncated", "").find(" of 200 entries left out"), std::string::npos);
    }
  EXPECT_EQ(results, 100u);
  EXPECT_LE(listed, tarnelo::agent::kToolResultLimit);

  script_body(scripted_turn({"Still many."}).script().body);
  ASSERT_EQ(ending(send(id, "And the next turn?")), "done");
  EXPECT_LT(request_body(2).size(), 400'000u);

  const std::string page(6'000'000, 'w');
  ChatTurn write;
  write.calls.push_back({"call_w", "write_page", nlohmann::json({{"path", "big.md"}, {"content", page}}).dump()});
  script_body(write.script().body);
  script_body(scripted_turn({"Written."}).script().body);
  owner.program.options.timeout_seconds = 120;
  ASSERT_EQ(ending(send(id, "Write the big page.")), "done");
  EXPECT_EQ(fs::file_size(copy_folder(vault) / "big.md"), page.size());
  script_body(scripted_turn({"Yes."}).script().body);
  ASSERT_EQ(ending(send(id, "Is it there?")), "done");
  ASSERT_EQ(request_count(), 6u);
  // The request right after the write, and the next turn's.
  EXPECT_LT(request_body(4).size(), 400'000u);
  EXPECT_LT(request_body(5).size(), 400'000u);
  EXPECT_NE(request_body(5).find("left out ("), std::string::npos);
}

// A stored cell that is not text (bytes that are not UTF-8, a blob) costs
// that cell: the conversation still opens, the cell shows as "this message
// could not be read", filing takes the last answer that reads, and the next
// turn goes on.
TEST_F(TurnRecords, ADamagedCellCostsOnlyThatCell) {
  const std::string id = conversation();
  script_body(scripted_turn({"first answer"}).script().body);
  ASSERT_EQ(ending(send(id, "one")), "done");
  script_body(scripted_turn({"second answer"}).script().body);
  ASSERT_EQ(ending(send(id, "two")), "done");
  {
    auto db = tarnelo::platform::sqlite::Database::open(local_db().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE messages SET content = CAST(X'6669727374A0616E73776572' AS TEXT) "
                         "WHERE content = 'second answer'"));
    ASSERT_TRUE(db->exec("UPDATE messages SET citations = X'00FF' WHERE content = 'first answer'"));
  }
  auto got = rows(id);
  ASSERT_EQ(got.size(), 4u) << got.dump();
  EXPECT_EQ(got[1]["content"], "first answer");
  EXPECT_EQ(got[1]["citations"], nlohmann::json::array());
  EXPECT_EQ(got[3]["role"], "assistant");
  EXPECT_EQ(got[3]["content"], std::string(tarnelo::app::kUnreadableMessageText));
  auto filed = ok("chat_file", {{"conversation", id}, {"vault", vault}, {"asPage", "Answer"}});
  EXPECT_EQ(filed["path"], "Answer.md");
  std::ifstream in(copy_folder(vault) / "Answer.md");
  std::stringstream page;
  page << in.rdbuf();
  EXPECT_NE(page.str().find("first answer"), std::string::npos) << page.str();
  script_body(scripted_turn({"third answer"}).script().body);
  EXPECT_EQ(ending(send(id, "three")), "done");
  EXPECT_EQ(rows(id).back()["content"], "third answer");
}

// A turn killed (SIGKILL) after its tool changed the vault has stored the
// call and its result: the conversation says what was done, and the next
// turn's model is told.
TEST_F(TurnRecords, AKilledTurnLeavesARecordOfWhatItsToolsDid) {
  const std::string id = conversation();
  script_body(scripted_turn({"Saving it."}, {{"call_1", "write_page", R"({"path": "kept.md", "content": "# Kept\n"})"}}).script().body);
  script_body(scripted_turn({"Saved."}).script().body, {{"headDelayMs", 60000}});
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (const auto& [name, value] : owner.program.options.env)
    if (value) vars[name] = *value;
    else vars.erase(name);
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  const int pid = tarnelo::testing::spawn_child(
      {tarnelo::testing::tarnelo_binary().string(), "--cmd", "chat_send",
       nlohmann::json({{"conversation", id}, {"text", "Save a page."}}).dump()},
      {tarnelo::testing::kDevNull, tarnelo::testing::kDevNull, tarnelo::testing::kDevNull}, &env);
  // The second request is sent once the results are in.
  const bool asked_again = wait_for([&] { return request_count() >= 2; }, 60s);
  tarnelo::testing::kill_child(pid);
  ASSERT_TRUE(asked_again);
  EXPECT_TRUE(fs::exists(copy_folder(vault) / "kept.md"));
  auto stored = rows(id);
  ASSERT_EQ(stored.size(), 3u) << stored.dump();
  EXPECT_EQ(stored[1]["toolCalls"][0]["name"], "write_page");
  EXPECT_EQ(stored[2]["role"], "tool");
  EXPECT_NE(stored[2]["content"].get<std::string>().find("kept.md"), std::string::npos) << stored[2].dump();

  script_body(scripted_turn({"It is there."}).script().body);
  EXPECT_EQ(ending(send(id, "Did you save it?")), "done");
  const std::string told = tarnelo::testing::FakeModels::tool_answer(request_body(2));
  EXPECT_NE(told.find("kept.md"), std::string::npos) << told;
}

// A turn whose lock cannot be taken does not run unmarked (where another
// process could neither see nor stop it): it is refused as unavailable,
// nothing is stored or sent, and once the lock can be taken turns run.
TEST_F(TurnRecords, ATurnRunsOnlyUnderItsLock) {
  const fs::path turns = owner.data / "turns";
  const fs::path elsewhere = dir.path() / "elsewhere.lock";
  struct Row {
    const char* name;
    std::function<void(const fs::path& lock)> make;
    const char* reason;
  } rows_of[] = {
      {"turns is a file", [&](const fs::path&) { std::ofstream(turns) << "x"; }, "Not a directory"},
      {"the lock is a link",
       [&](const fs::path& lock) {
         fs::create_directories(turns);
         std::ofstream(elsewhere) << "";
         fs::create_symlink(elsewhere, lock);
       },
       "Too many levels of symbolic links"},
      {"the lock is a FIFO",
       [&](const fs::path& lock) {
         fs::create_directories(turns);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       "Invalid argument"},
  };
  for (const Row& row : rows_of) {
    SCOPED_TRACE(row.name);
    const std::string id = conversation();
    std::error_code ec;
    fs::remove_all(turns, ec);
    row.make(turn_file(id, ".lock"));
    script_body(scripted_turn({"Answered."}).script().body);
    const std::size_t before = request_count();
    auto refused = owner.refused("chat_send", {{"conversation", id}, {"text", "hello"}});
    EXPECT_EQ(refused.value("code", ""), "unavailable") << refused.dump();
    EXPECT_EQ(refused.value("message", ""), "the turn cannot start: its lock in " + turns.string() + " cannot be taken (" +
                                                row.reason + "); nothing was sent");
    EXPECT_EQ(request_count(), before);
    EXPECT_TRUE(rows(id).empty());
    // With the lock in order again the turn runs (on the answer scripted for the refused one).
    fs::remove_all(turns, ec);
    EXPECT_EQ(ending(send(id, "hello")), "done");
  }
}

// A stop names the turn it is for: a delete that comes while a turn of
// another process has just taken its lock (that process held up there)
// reaches that turn, instead of being cleared away by it.
TEST_F(TurnRecords, ADeleteReachesATurnHeldUpRightAfterItsLock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's interceptors stand in the way of LD_PRELOAD";
#endif
  const fs::path shim = fs::path(TARNELO_BUILD_DIR) / "libtarnelo_slow_lock.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  script_body(scripted_turn({}, {{"call_1", "write_page", R"({"path": "late.md", "content": "# Late\n"})"}}).script().body,
              {{"headDelayMs", 8000}});
  auto slowed = owner.program;
  slowed.options.env["LD_PRELOAD"] = shim.string();
  slowed.options.env["SLOW_LOCK_DIR"] = "/turns";
  slowed.options.env["SLOW_LOCK_MS"] = "1500";
  auto sending = send_with(slowed, id, "write a page");
  ASSERT_TRUE(wait_for([&] { return lock_held(id); }));
  auto deleted = run("chat_delete", {{"conversation", id}});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
  auto sent = sending.get();
  EXPECT_EQ(ending(steps_of(sent.out)), "error: the turn was stopped") << sent.out << sent.err;
  // The turn's process has ended: nothing of it can come later.
  EXPECT_FALSE(fs::exists(copy_folder(vault) / "late.md"));
  EXPECT_EQ(outcome("chat_get", {{"conversation", id}}), "not_found: no conversation " + id);
}

// A FIFO at the stop's path holds no delete up: the stop for the turn of
// another process (here the test, holding its lock and naming it) is written
// in its place, and the delete goes ahead once that turn has ended.
TEST_F(TurnRecords, AStopIsWrittenInPlaceOfAFifo) {
  fs::create_directories(owner.data / "turns");
  const std::string turn_id = tarnelo::contracts::Ulid::generate().str();
  const int held = ::open(turn_file(id, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(held, turn_id.data(), turn_id.size()), static_cast<ssize_t>(turn_id.size()));
  const fs::path stop = turn_file(id, ".stop");
  ASSERT_EQ(::mkfifo(stop.c_str(), 0600), 0);
  auto deleting = std::async(std::launch::async, [&] { return run("chat_delete", {{"conversation", id}}); });
  const bool named = wait_for([&] {
    struct stat st {};
    if (::lstat(stop.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(stop);
    std::string text;
    std::getline(in, text);
    return text == turn_id;
  });
  // The turn ends.
  ::close(held);
  EXPECT_TRUE(named);
  ASSERT_EQ(deleting.wait_for(90s), std::future_status::ready);
  auto deleted = deleting.get();
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(outcome("chat_get", {{"conversation", id}}), "not_found: no conversation " + id);
}
