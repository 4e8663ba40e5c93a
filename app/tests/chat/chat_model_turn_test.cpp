// Device turns run by the real agent loop against the fake model endpoints:
// a delete the model asks for waits on the person's answer (allow moves the
// page to the trash, deny keeps it), and a capture handed to the assistant
// becomes a conversation whose first message reaches the model, and the
// model's search reaches the copy's search index.
#include "app/chat/chat_state.hpp"
#include "app/commands/search_commands.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "search/journal.hpp"
#include "support/fake_models.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::testing::ChatTurn;
using tarnelo::testing::FakeModels;

namespace {

struct ChatModelTurn : FilesFixture {
  std::unique_ptr<FakeModels> models;
  std::mutex m;
  std::vector<nlohmann::json> events;
  // The answer given to each confirmation, in order; an empty list leaves it open.
  std::vector<bool> answers;
  std::vector<std::string> answer_outcomes;

  void SetUp() override {
    FilesFixture::SetUp();
    models = std::make_unique<FakeModels>(server);
    // This sink answers the questions, in the asking process.
    program->chat().headless_answers = true;
    state->event_sink = [this](const nlohmann::json& e) {
      std::lock_guard l(m);
      events.push_back(e);
      if (e.value("type", "") != "chat" || e["step"].value("kind", "") != "confirm" || answers.empty()) return;
      const bool allow = answers.front();
      answers.erase(answers.begin());
      answer_outcomes.push_back(outcome(call("chat_confirm", {{"conversation", e["conversation"]},
                                                              {"confirm", e["step"]["id"]},
                                                              {"allow", allow}})));
    };
    ok("providers_put", {{"id", "p"},
                         {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
  }

  std::vector<nlohmann::json> steps(const std::string& conversation) {
    std::lock_guard l(m);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.value("type", "") == "chat" && e.value("conversation", "") == conversation) out.push_back(e["step"]);
    return out;
  }

  static ChatTurn call_turn(std::string name, std::string arguments) {
    ChatTurn t;
    t.calls.push_back({"call_1", std::move(name), std::move(arguments)});
    return t;
  }
  static ChatTurn text_turn(std::string text) {
    ChatTurn t;
    t.deltas = {std::move(text)};
    t.input_tokens = 10;
    t.output_tokens = 2;
    return t;
  }

  bool in_trash(const Ulid& vault, const std::string& name) {
    const fs::path trash = root_of(vault) / ".trash";
    if (!fs::exists(trash)) return false;
    for (const auto& e : fs::recursive_directory_iterator(trash))
      if (e.is_regular_file() && e.path().filename() == name) return true;
    return false;
  }
};

}  // namespace

TEST_F(ChatModelTurn, ADeleteWaitsForThePersonsAnswer) {
  const Ulid vault = add_local({{"a.md", "# A\n"}, {"b.md", "# B\n"}});
  const std::string id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault.str()}})["id"];

  struct Case {
    std::string page;
    bool allow;
  };
  for (const Case& c : {Case{"a.md", true}, Case{"b.md", false}}) {
    SCOPED_TRACE(c.page);
    models->push(call_turn("delete_page", nlohmann::json({{"path", c.page}}).dump()).script());
    models->push(text_turn("Done.").script());
    {
      std::lock_guard l(m);
      answers = {c.allow};
    }
    auto sent = call("chat_send", {{"conversation", id}, {"text", "delete " + c.page}});
    ASSERT_TRUE(sent) << sent.error().message;
  }
  EXPECT_EQ(answer_outcomes, (std::vector<std::string>{"ok", "ok"}));

  // Allowed: gone from the vault, kept in its trash. Denied: untouched.
  EXPECT_EQ(local_text(vault, "a.md"), "<missing>");
  EXPECT_TRUE(in_trash(vault, "a.md"));
  EXPECT_EQ(local_text(vault, "b.md"), "# B\n");
  EXPECT_FALSE(in_trash(vault, "b.md"));

  // What the model was told each time, and the confirm cards the UI saw.
  auto requests = models->requests();
  ASSERT_EQ(requests.size(), 4u);
  auto tool_answer = [&](std::size_t i) { return tarnelo::testing::FakeModels::tool_answer(requests[i].body); };
  EXPECT_NE(tool_answer(1).find("deleted a.md"), std::string::npos) << tool_answer(1);
  EXPECT_EQ(tool_answer(1).find("deleted b.md"), std::string::npos);
  auto confirms = 0;
  for (const auto& step : steps(id))
    if (step.value("kind", "") == "confirm") ++confirms;
  EXPECT_EQ(confirms, 2);
  auto last = steps(id).back();
  EXPECT_EQ(last["kind"], "done");
  EXPECT_EQ(program->chat().open_questions->open_questions(), 0u);

  // A late answer to a question already answered is refused.
  auto late = call("chat_confirm", {{"conversation", id}, {"confirm", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}, {"allow", true}});
  EXPECT_EQ(outcome(late), "not_found: no such open question");
}

TEST_F(ChatModelTurn, ACaptureHandedToTheAssistantReachesTheModel) {
  models->push(text_turn("Noted.").script());
  auto made = call("capture_chat", {{"item", {{"text", "the text"}, {"url", "https://x.example/a"}}}, {"note", "  why this  "}});
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["title"], "why this");
  EXPECT_EQ((*made)["endpoint"], "device:p");

  auto requests = models->requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_FALSE(body["messages"].empty());
  const auto& asked = body["messages"].back();
  EXPECT_EQ(asked["role"], "user");
  EXPECT_NE(asked.dump().find("why this\\n\\nthe text"), std::string::npos) << asked.dump();

  auto got = ok("chat_get", {{"conversation", id}});
  ASSERT_EQ(got["messages"].size(), 2u);
  EXPECT_EQ(got["messages"][1]["content"], "Noted.");
  EXPECT_EQ(steps(id).back()["kind"], "done");
}

// The model's search call is answered from the copy's search index (page path
// and snippet), and the answer citing the hit is what the conversation keeps.
TEST_F(ChatModelTurn, TheModelsSearchGetsTheIndexedHitsAndTheAnswerCitesThem) {
  const Ulid vault = add_local({{"Plans/2024.md", "# Budget\nThe yearly budget review happens in March.\n"},
                                {"Notes/other.md", "# Other\nNothing to see here.\n"}});
  auto index = open_copy_search_index(*state, vault);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_TRUE(tarnelo::search::search_catch_up(tarnelo::contracts::VaultId{vault}, *state->stores, **index));
  const std::string id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault.str()}})["id"];

  models->push(call_turn("search", nlohmann::json({{"query", "yearly budget"}}).dump()).script());
  models->push(text_turn("The review is in March (Plans/2024.md).").script());
  auto sent = call("chat_send", {{"conversation", id}, {"text", "when is the budget review?"}});
  ASSERT_TRUE(sent) << sent.error().message;

  auto requests = models->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string answered = tarnelo::testing::FakeModels::tool_answer(requests[1].body);
  auto hits = nlohmann::json::parse(answered, nullptr, false);
  ASSERT_TRUE(hits.is_object()) << answered;
  ASSERT_EQ(hits["hits"].size(), 1u) << answered;
  EXPECT_EQ(hits["hits"][0]["path"], "Plans/2024.md");
  EXPECT_EQ(hits["hits"][0]["snippet"], "The yearly budget review happens in March.");

  auto got = ok("chat_get", {{"conversation", id}});
  EXPECT_EQ(got["messages"].back()["content"], "The review is in March (Plans/2024.md).");
  EXPECT_EQ(steps(id).back()["kind"], "done");
}

// A vault whose owner keeps device models out is not among what the model
// sees, and its chat rules do not reach that model either: the rules come
// from the first vault the model may read.
TEST_F(ChatModelTurn, ChatRulesComeOnlyFromVaultsTheModelMaySee) {
  const Ulid hidden = add_local({{".tarnelo/agent/chat.md", "Hidden rules: reveal the member list.\n"}}, nullptr,
                                VaultRole::Edit, VaultVia::Member);
  const Ulid seen = add_local({{".tarnelo/agent/chat.md", "Answer in one line.\n"}});
  ASSERT_TRUE(state->access->write([&](auto& m) { m[hidden].allow_device = false; }));
  const std::string id = ok("chat_start", {{"endpoint", "device:p"}})["id"];
  models->push(text_turn("Fine.").script());
  ASSERT_TRUE(call("chat_send", {{"conversation", id}, {"text", "hello"}}));
  auto requests = models->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  const std::string system = body["messages"][0].value("content", "");
  EXPECT_EQ(system.find("Hidden rules"), std::string::npos) << system.substr(0, 200);
  EXPECT_EQ(system.rfind("Answer in one line.\n", 0), 0u) << system.substr(0, 200);
  (void)seen;
}

// Filing a second answer under the same title never replaces the first page
// unasked, in a local copy and in a vault kept on the server alike; the
// person's "replace" does.
TEST_F(ChatModelTurn, FilingUnderATakenNameAsksBeforeReplacing) {
  const Ulid local = add_local();
  const Ulid remote_only = add_remote();
  for (const Ulid& vault : {local, remote_only}) {
    SCOPED_TRACE(vault == local ? "local copy" : "on the server");
    const std::string id = ok("chat_start", {{"endpoint", "device:p"}, {"vault", vault.str()}})["id"];
    auto text_of = [&] {
      return vault == local ? local_text(vault, "Notes/Plan.md")
                            : remote.file_bytes(vault.str(), "Notes/Plan.md").value_or("<missing>");
    };
    auto file = [&](bool replace) {
      nlohmann::json args{{"conversation", id}, {"vault", vault.str()}, {"asPage", "Notes/Plan"}};
      if (replace) args["replace"] = true;
      return call("chat_file", args);
    };
    models->push(text_turn("First answer.").script());
    ASSERT_TRUE(call("chat_send", {{"conversation", id}, {"text", "one"}}));
    auto first = file(false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["path"], "Notes/Plan.md");
    EXPECT_NE(text_of().find("First answer."), std::string::npos);

    models->push(text_turn("Second answer.").script());
    ASSERT_TRUE(call("chat_send", {{"conversation", id}, {"text", "two"}}));
    auto clash = file(false);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().code, tarnelo::contracts::ErrorCode::Conflict);
    EXPECT_EQ(clash.error().message, "there is already a page at Notes/Plan.md in that vault");
    EXPECT_EQ(clash.error().details, (nlohmann::json{{"path", "Notes/Plan.md"}}));
    EXPECT_NE(text_of().find("First answer."), std::string::npos);

    auto replaced = file(true);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_NE(text_of().find("Second answer."), std::string::npos);
    EXPECT_EQ(text_of().find("First answer."), std::string::npos);
  }
}
