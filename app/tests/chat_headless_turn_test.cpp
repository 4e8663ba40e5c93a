// A device turn through the real program, one command a run, against the
// standalone fake: its model endpoints play the model (a read_page call,
// then the answer). The system prompt of the first request is compared with
// a golden byte for byte, the date line with python3's zoneinfo.
#include "base/atomic_file.hpp"
#include "owner_on_fake.hpp"
#include "support/fake_models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using tarnelo::testing::ChatTurn;
using tarnelo::testing::fake_control;
namespace fs = std::filesystem;

namespace {

// Gives each test a vault with known pages and a provider whose base URL is the fake server
// itself. A test queues model replies with script(), runs one command of the program, then reads
// back through requests() what the model endpoint was sent. Replies are used up in the order they
// were queued, one per model request, so they must all be in place before the command that needs
// them starts.
struct ChatHeadlessTurn : tarnelo::app::testing::OwnerWithCopy {
  void SetUp() override {
    OwnerWithCopy::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so without this
    // check the writes below would run on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests depend on these exact texts: a.md comes back as attachment, tool result and search
    // snippet, and the chat rules in chat.md go into the system prompt that is compared with the
    // golden. The map writes them in path order, not in the order listed.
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
    // The id "p" is what the endpoint "device:p" refers to in the tests.
    ok("providers_put", {{"id", "p"},
                         {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
  }

  // The assertion leaves only this helper, so after a refused script the test still runs on,
  // already marked as failed.
  void script(const ChatTurn& turn) {
    auto r = fake_control(url, "POST", "/_fake/models/script", {{"body", turn.script().body}});
    ASSERT_TRUE(r.is_object()) << r.dump();
  }
  // The list grows over all commands of a test, so an index counts model requests since the test
  // began, not since the last command.
  nlohmann::json requests() { return fake_control(url, "GET", "/_fake/models/requests"); }
  // The system message of request i.
  std::string system_prompt(std::size_t i) {
    // Each failure returns a marker text instead of throwing, so a failed comparison shows what
    // was wrong. The recorded body is itself JSON text inside the JSON list, hence the second
    // parse.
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
  // A TZ that names no known zone falls through to the system files. Python prints the offset
  // without a colon, so "+0100" is cut after three characters and becomes "+01:00"; a whole result
  // is "Thursday, 2026-01-01|Europe/Berlin (UTC+01:00)", or "...|UTC+01:00" when no name is found.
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

// Without a bar, as when python printed nothing, npos + 1 wraps to 0 and both halves are the whole
// text, so nothing throws here.
std::string today_line(const std::string& python) {
  auto bar = python.find('|');
  return "Today is " + python.substr(0, bar) + "; the user's time zone is " + python.substr(bar + 1) + ".";
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

TEST_F(ChatHeadlessTurn, AModelReadsAPageAndAnswers) {
  auto started = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault}});
  const std::string id = started.value("id", "");
  ASSERT_EQ(id.size(), 26u) << started.dump();
  // The time differs from run to run; with it gone the rest can be compared as a whole.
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

  program->options.env["TZ"] = "Europe/Berlin";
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
  // The command's own answer is the last line, an empty object here. It is taken off so that only
  // events remain.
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
  // This has to be fatal, because the loop indexes the expected steps by the position of the
  // received ones.
  ASSERT_EQ(steps.size(), expected_steps.size()) << sent.out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    nlohmann::json step = steps[i];
    // Only an empty anchor is dropped; one with text stays and makes the comparison fail.
    if (step.contains("anchor") && step["anchor"] == "") step.erase("anchor");
    EXPECT_EQ(step, expected_steps[i]) << i;
  }

  // The first request: the vault's chat rules, the date line, the tool guide
  // and the vault's section, byte for byte; the attachments in the message.
  auto golden = tarnelo::base::read_file(fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden/chat/system_prompt.txt");
  ASSERT_TRUE(golden);
  std::string expected = *golden;
  // The whole sentence is searched for, so if its wording in the golden changes, the placeholders
  // stay in and the comparison below fails.
  replace_all(expected, "Today is @DATE@; the user's time zone is @ZONE@.", today_line(python_today("Europe/Berlin")));
  EXPECT_EQ(system_prompt(0), expected);
  auto all = requests();
  ASSERT_EQ(all.size(), 2u);
  const std::string first = all[0]["body"];
  // The body is raw JSON text, where a line break is written as a backslash and an n, so the
  // backslashes are doubled here.
  EXPECT_NE(first.find("[attached page a.md]\\n# A\\nThe answer is 42.\\n"), std::string::npos) << first;
  EXPECT_NE(first.find("n.txt"), std::string::npos);

  // Four rows: the message as sent, the call, its result, the answer citing the page.
  auto got = ok("chat_get", {{"conversation", id}});
  // The two leading spaces are trimmed before the cut to 48 characters. The last of these is the
  // space after "to", which stays, while the stored message keeps all its spaces.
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
  // The leading colon is a form TZ allows, and both sides must read it as the plain zone name. The
  // last entry leaves TZ unset.
  const std::vector<std::optional<std::string>> zones = {":America/New_York", "Europe/Berlin", std::nullopt};
  for (std::size_t i = 0; i < zones.size(); ++i) {
    ChatTurn answer;
    answer.deltas = {"ok"};
    script(answer);
    program->options.env["TZ"] = zones[i];
    auto sent = run("chat_send", {{"conversation", id}, {"text", "what day is it?"}});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // No reply calls a tool, so each turn makes exactly one model request and request i belongs to
    // zone i.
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
  // The second request carries the result of the search call back to the model, so the hits are
  // checked as the model receives them.
  const std::string answered = tarnelo::testing::FakeModels::tool_answer(all[1]["body"].get<std::string>());
  // Parsing without exceptions gives a discarded value for bad JSON, so the next check fails and
  // prints the text.
  auto hits = nlohmann::json::parse(answered, nullptr, false);
  ASSERT_TRUE(hits.is_object()) << answered;
  // The chat rules also contain the word "answer" but are not a hit. Another ordinary page with
  // that word could change this count.
  ASSERT_EQ(hits["hits"].size(), 1u) << answered;
  EXPECT_EQ(hits["hits"][0]["path"], "a.md");
  EXPECT_EQ(hits["hits"][0]["snippet"], "The answer is 42.");
  EXPECT_EQ(ok("chat_get", {{"conversation", id}})["messages"].back()["content"], "It is 42, see [[a]].");
}
