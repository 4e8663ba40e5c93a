// capture_chat through the headless dispatch: the endpoint choice, the
// title and first message handed to the assistant chat, and what stays when
// sending fails. Conversations are made in the state's real local.db.
#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/capture/chat_calls.hpp"
#include "app/localdb/conversations.hpp"
#include "app/tests/files/files_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

namespace {

chat::EndpointOption option(std::string id, std::string kind) {
  chat::EndpointOption o;
  o.id = std::move(id);
  o.kind = std::move(kind);
  return o;
}

// The chat calls as a test gives them.
struct ScriptedChatCalls final : capture::ChatCalls {
  std::function<ShellResult<std::vector<chat::EndpointOption>>(AppState&, const std::optional<std::string>&)> list;
  std::function<ShellResult<ConversationEntry>(AppState&, const capture::ChatStart&)> create;
  std::function<ShellResult<void>(AppState&, const capture::ChatSend&)> send;
  ShellResult<std::vector<chat::EndpointOption>> list_endpoints(AppState& s,
                                                                const std::optional<std::string>& space) const override {
    return list(s, space);
  }
  ShellResult<ConversationEntry> create_conversation(AppState& s, const capture::ChatStart& start) const override {
    return create(s, start);
  }
  ShellResult<void> send_chat_message(AppState& s, const capture::ChatSend& send_args) const override {
    return send(s, send_args);
  }
};

struct CaptureChat : FilesFixture {
  ScriptedChatCalls calls;
  std::vector<chat::EndpointOption> endpoints = {option("device:local", "device")};
  std::vector<std::optional<std::string>> listed_spaces;
  std::vector<capture::ChatStart> starts;
  std::vector<capture::ChatSend> sends;
  std::optional<tarnelo::contracts::ShellError> send_failure;

  void SetUp() override {
    seams.chat_calls = &calls;
    FilesFixture::SetUp();
    calls.list = [this](AppState&, const std::optional<std::string>& space)
        -> ShellResult<std::vector<chat::EndpointOption>> {
      listed_spaces.push_back(space);
      return endpoints;
    };
    // Conversations go straight into the real local.db: the choice of endpoint
    // is what is tested here, not the chat's own checks of it.
    calls.create = [this](AppState& s, const capture::ChatStart& start) -> ShellResult<ConversationEntry> {
      starts.push_back(start);
      auto entry = insert_conversation(s.local_db, start.vault, start.space, start.endpoint, start.title);
      if (!entry) return tarnelo::contracts::unexpected(entry.error());
      return *entry;
    };
    calls.send = [this](AppState&, const capture::ChatSend& send) -> ShellResult<void> {
      sends.push_back(send);
      if (send_failure) return tarnelo::contracts::unexpected(*send_failure);
      return {};
    };
  }
  std::size_t conversation_count() { return list_conversations(state->local_db).value().size(); }
};

TEST_F(CaptureChat, EndpointChoice) {
  const auto server = option("server:s:m", "server");
  const auto owner = option("owner:s:m", "owner");
  struct Case {
    std::vector<chat::EndpointOption> list;
    std::string want;  // the endpoint id, or the command's outcome
  };
  const std::vector<Case> cases = {
      {{server, owner, option("device:d", "device"), option("device:e", "device")}, "device:d"},
      {{owner, server}, "owner:s:m"},
      {{}, "unavailable: no model endpoint is configured"},
      {{option("device:k", "Device"), server}, "device:k"},
  };
  for (const auto& c : cases) {
    endpoints = c.list;
    starts.clear();
    const std::size_t before = conversation_count();
    auto r = call("capture_chat", {{"item", {{"kind", "text"}, {"text", "hi"}}}, {"space", "work"}});
    if (r) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].endpoint, c.want) << c.want;
      EXPECT_EQ((*r)["endpoint"], c.want);
      EXPECT_EQ((*r)["space"], "work");
      EXPECT_FALSE(starts[0].vault);
    } else {
      EXPECT_EQ(outcome(r), c.want);
      EXPECT_TRUE(starts.empty());
      EXPECT_EQ(conversation_count(), before);
    }
    EXPECT_EQ(listed_spaces.back(), std::optional<std::string>("work"));
  }
}

TEST_F(CaptureChat, TitleAndFirstMessage) {
  const nlohmann::json full = {{"text", "the text"}, {"url", "https://x.example/a"}, {"name", "n.pdf"}};
  struct Case {
    nlohmann::json item;
    std::optional<std::string> note;
    std::string title;
    std::string message;
  };
  const std::vector<Case> cases = {
      {full, "  two words\u00a0", "two words", "two words\n\nthe text"},
      {{{"url", "https://example.com/a/b/c/d/e"}}, "", "https example.com a b c d", "https://example.com/a/b/c/d/e"},
      {full, "one two three four five six seven", "one two three four five six",
       "one two three four five six seven\n\nthe text"},
      {{{"name", "n.pdf"}}, "???", "", "???\n\nn.pdf"},
      {"a string", std::nullopt, "capture", ""},
      {{{"kind", "text"}}, "", "capture", ""},
      {{{"text", ""}, {"url", "https://x.example/p"}}, "", "https x.example p", ""},
      {{{"url", "u"}, {"name", "n"}}, "line 1\n\n  line 2", "line 1 line 2", "line 1\n\n  line 2\n\nu"},
  };
  for (const auto& c : cases) {
    starts.clear();
    sends.clear();
    nlohmann::json args = {{"item", c.item}};
    if (c.note) args["note"] = *c.note;
    auto r = ok("capture_chat", args);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].title);
    EXPECT_EQ(*starts[0].title, c.title) << c.item.dump();
    EXPECT_EQ(r["title"], c.title);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].text, c.message) << c.item.dump();
    EXPECT_EQ(sends[0].conversation, r["id"]);
    EXPECT_TRUE(sends[0].attachments.empty());
    EXPECT_FALSE(sends[0].time_zone);
    EXPECT_FALSE(r.contains("space"));
  }
}

TEST_F(CaptureChat, FailingSendLeavesTheConversationListed) {
  send_failure = tarnelo::contracts::unavailable_error("the server cannot be reached: refused");
  const std::size_t before = conversation_count();
  auto r = call("capture_chat", {{"item", {{"text", "about this"}}}, {"note", "why"}});
  EXPECT_EQ(outcome(r), "unavailable: the server cannot be reached: refused");
  const auto list = list_conversations(state->local_db).value();
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list.front().title, "why");
  EXPECT_EQ(list.front().endpoint, "device:local");
}

TEST_F(CaptureChat, ArgumentsAndPassedOnFailures) {
  EXPECT_EQ(outcome(call("capture_chat", {{"note", "x"}})), "bad_request: arguments: missing field `item`");
  EXPECT_EQ(outcome(call("capture_chat", {{"item", nullptr}, {"note", nullptr}})),
            "bad_request: arguments: invalid type: null, expected a string");
  EXPECT_EQ(outcome(call("capture_chat", {{"item", nullptr}, {"space", 3}})),
            "bad_request: arguments: invalid type: integer `3`, expected a string");
  // The array form: item, note, space.
  auto r = ok("capture_chat", nlohmann::json::array({{{"text", "t"}}, "n", "s"}));
  EXPECT_EQ(r["space"], "s");
  EXPECT_EQ(r["title"], "n");

  calls.list = [](AppState&, const std::optional<std::string>&) -> ShellResult<std::vector<chat::EndpointOption>> {
    return tarnelo::contracts::unexpected(tarnelo::contracts::bad_request_error("unknown space: q"));
  };
  EXPECT_EQ(outcome(call("capture_chat", {{"item", nullptr}})), "bad_request: unknown space: q");
}

// Until the assistant chat is wired in, the built-in calls list nothing.
TEST(CaptureChatBuiltIn, NoEndpointsYet) {
  tarnelo::testing::TempDir dir;
  auto s = load_state(dir.path() / "data", make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(s);
  auto r = dispatch_command(**s, "capture_chat", tarnelo::base::json::from_nlohmann({{"item", "x"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no model endpoint is configured");
}

}  // namespace
