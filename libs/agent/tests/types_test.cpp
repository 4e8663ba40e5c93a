// The model message records: their one JSON form, written and read back,
// checked against Python's json module, and the reader's edge cases.
#include "agent/providers/types.hpp"
#include "agent/tools/tools.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace tarnelo::agent;
using tarnelo::testing::TempDir;

namespace {

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                    "\x7f", "é", "日本", "😀", "\u2028", "{", "]", ",", ":", "0"};
    std::string out;
    int n = pick(12);
    for (int i = 0; i < n; ++i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return out;
  }

  nlohmann::json value(int depth_left) {
    int kind = pick(depth_left > 0 ? 9 : 6);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return pick(2000001) - 1000000;
      case 3: return (pick(2001) - 1000) / 4.0;
      case 4: return std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(pick(5));
      case 5: return text();
      case 6:
      case 7: {
        auto o = nlohmann::json::object();
        int n = pick(4);
        for (int i = 0; i < n; ++i) o[text()] = value(depth_left - 1);
        return o;
      }
      default: {
        auto a = nlohmann::json::array();
        int n = pick(4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth_left - 1));
        return a;
      }
    }
  }

  Part part() {
    switch (pick(4)) {
      case 0: return Text{text()};
      case 1: return Image{text(), text()};
      case 2: return ToolCall{text(), text(), value(4)};
      default: return ToolResult{text(), text(), pick(2) == 1};
    }
  }

  Message message() {
    Message m{static_cast<Role>(pick(3)), {}};
    int n = pick(5);
    for (int i = 0; i < n; ++i) m.content.push_back(part());
    return m;
  }

 private:
  std::mt19937 rng_;
};

// Arrays nested `levels` deep: [[[…]]].
nlohmann::json nested(int levels) {
  nlohmann::json v = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) v = nlohmann::json::array({v});
  return v;
}

}  // namespace

TEST(MessageJson, RandomMessagesReadBackEqualAndPythonWritesTheSameText) {
  Gen gen(31);
  std::vector<Message> messages;
  for (int i = 0; i < 1000; ++i) messages.push_back(gen.message());
  // At the nesting limit: message (1), content (2), part (3), then 124 levels
  // of arguments make 127.
  messages.push_back(Message{Role::Tool, {ToolCall{"deep", "d", nested(124)}}});
  messages.push_back(Message{Role::User, {ToolCall{"o", "n", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}});

  TempDir dir;
  std::ofstream lines(dir.path() / "texts");
  for (const auto& m : messages) {
    std::string text = serialize_message(m);
    ASSERT_EQ(text.find('\n'), std::string::npos);
    auto back = deserialize_message(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, m) << text;
    lines << text << '\n';
  }
  lines.close();
  EXPECT_EQ(serialize_message(messages.back()),
            R"({"role":"user","content":[{"type":"toolCall","id":"o","name":"n","arguments":{"a":{"b":3,"y":2},"z":1}}]})");

  const std::string script =
      "import json, sys\n"
      "bad = 0\n"
      "with open(sys.argv[1], encoding='utf-8', newline='\\n') as f:\n"
      "    for line in f:\n"
      "        t = line[:-1]\n"
      "        if json.dumps(json.loads(t), ensure_ascii=False, separators=(',', ':')) != t:\n"
      "            bad += 1\n"
      "            print(t)\n"
      "print('differ', bad)\n";
  auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script, (dir.path() / "texts").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "differ 0\n");
}

TEST(MessageJson, WriterForm) {
  Message m{Role::Assistant,
            {Text{"hi"}, Image{"image/png", "AAEC"}, ToolCall{"c1", "read", "plain"}, ToolResult{"c1", "done", false}}};
  EXPECT_EQ(serialize_message(m),
            R"({"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"image","mime":"image/png","dataBase64":"AAEC"},)"
            R"({"type":"toolCall","id":"c1","name":"read","arguments":"plain"},{"type":"toolResult","callId":"c1","content":"done","isError":false}]})");
  EXPECT_EQ(serialize_message(Message{Role::Tool, {}}), R"({"role":"tool","content":[]})");
}

TEST(MessageJson, ReaderCases) {
  struct Case {
    const char* text;
    std::optional<Message> want;  // nullopt: the read fails
  };
  const Message hi{Role::User, {Text{"hi"}}};
  const std::vector<Case> cases = {
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]})", hi},
      {R"( { "content" : [ { "text" : "hi" , "type" : "text" } ] , "role" : "user" } )", hi},
      {"\t\r\n{\"role\":\"user\",\"content\":[{\"text\":\"hi\",\"type\":\"text\"}]}\n", hi},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]} x)", std::nullopt},
      {R"({"role":"user","content":[{"type":"text","text":"hi"}]}{})", std::nullopt},
      // Unknown keys, the keys of other cases among them, are skipped however often.
      {R"({"role":"user","extra":{"a":[1,2]},"extra":null,"content":[{"type":"text","mime":"x","text":"hi","callId":1}]})", hi},
      // Duplicates of known keys.
      {R"({"role":"user","role":"user","content":[]})", std::nullopt},
      {R"({"role":"user","content":[],"content":[]})", std::nullopt},
      {R"({"role":"user","content":[{"type":"text","type":"text","text":"hi"}]})", std::nullopt},
      {R"({"role":"user","content":[{"type":"text","text":"hi","text":"hi"}]})", std::nullopt},
      // Missing parts of the message.
      {R"({"content":[]})", std::nullopt},
      {R"({"role":"user"})", std::nullopt},
      {R"({"role":"user","content":[{"text":"hi"}]})", std::nullopt},
      // Words are exact.
      {R"({"role":"User","content":[]})", std::nullopt},
      {R"({"role":"system","content":[]})", std::nullopt},
      {R"({"role":1,"content":[]})", std::nullopt},
      {R"({"role":null,"content":[]})", std::nullopt},
      {R"({"role":["user"],"content":[]})", std::nullopt},
      {R"({"role":"user","content":[{"type":"Text","text":"hi"}]})", std::nullopt},
      {R"({"role":"user","content":[{"type":"tool_call","id":"a","name":"b","arguments":1}]})", std::nullopt},
      {R"({"role":"user","content":[{"type":1,"text":"hi"}]})", std::nullopt},
      // Content and parts of the wrong kind.
      {R"({"role":"user","content":"hi"})", std::nullopt},
      {R"({"role":"user","content":["hi"]})", std::nullopt},
      {R"({"role":"user","content":[null]})", std::nullopt},
      {R"({"role":"user","content":[]})", Message{Role::User, {}}},
      {R"("user")", std::nullopt},
      {"null", std::nullopt},
      {"12", std::nullopt},
      {"", std::nullopt},
      // toolResult: isError defaults to false, and takes only a boolean.
      {R"({"role":"tool","content":[{"type":"toolResult","callId":"c","content":"ok"}]})",
       Message{Role::Tool, {ToolResult{"c", "ok", false}}}},
      {R"({"role":"tool","content":[{"isError":true,"type":"toolResult","callId":"c","content":"ok"}]})",
       Message{Role::Tool, {ToolResult{"c", "ok", true}}}},
      {R"({"role":"tool","content":[{"type":"toolResult","callId":"c","content":"ok","isError":null}]})", std::nullopt},
      {R"({"role":"tool","content":[{"type":"toolResult","callId":"c","content":"ok","isError":0}]})", std::nullopt},
      {R"({"role":"tool","content":[{"type":"toolResult","callId":null,"content":"ok"}]})", std::nullopt},
      // toolCall: arguments any value, held unparsed; required.
      {R"({"role":"assistant","content":[{"type":"toolCall","id":"c","name":"n","arguments":"{\"a\":1}"}]})",
       Message{Role::Assistant, {ToolCall{"c", "n", "{\"a\":1}"}}}},
      {R"({"role":"assistant","content":[{"type":"toolCall","id":"c","name":"n","arguments":null}]})",
       Message{Role::Assistant, {ToolCall{"c", "n", nullptr}}}},
      {R"({"role":"assistant","content":[{"type":"toolCall","id":"c","name":"n"}]})", std::nullopt},
      {R"({"role":"assistant","content":[{"type":"toolCall","id":1,"name":"n","arguments":1}]})", std::nullopt},
      // image
      {R"({"role":"user","content":[{"dataBase64":"!!","mime":"image/png","type":"image"}]})",
       Message{Role::User, {Image{"image/png", "!!"}}}},
      {R"({"role":"user","content":[{"type":"image","mime":"image/png"}]})", std::nullopt},
      // The positional forms nothing writes.
      {R"(["tool",[["toolResult","c","ok"]]])", Message{Role::Tool, {ToolResult{"c", "ok", false}}}},
      {R"(["user",[["text","hi"]]])", hi},
      {R"({"role":{"user":null},"content":[]})", Message{Role::User, {}}},
      {R"(["user",[[]]])", std::nullopt},
      // Not JSON.
      {R"({"role":"user","content":[)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deserialize_message(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(MessageJson, NestingLimitCountsTheMessageAsTheFirstLevel) {
  auto text_with = [](int argument_levels) {
    return R"({"role":"assistant","content":[{"type":"toolCall","id":"c","name":"n","arguments":)" +
           nested(argument_levels).dump() + "}]}";
  };
  EXPECT_TRUE(deserialize_message(text_with(124)));   // 127 levels
  EXPECT_FALSE(deserialize_message(text_with(125)));  // 128 levels
}

TEST(MessageJson, HistoryKeepsTheReadableInOrder) {
  std::vector<std::string> texts = {serialize_message({Role::User, {Text{"one"}}}), "not json",
                                    serialize_message({Role::Assistant, {Text{"three"}}}),
                                    R"({"role":"system","content":[]})",
                                    serialize_message({Role::User, {Text{"five"}}})};
  auto history = decode_chat_history(texts);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], (Message{Role::User, {Text{"one"}}}));
  EXPECT_EQ(history[1], (Message{Role::Assistant, {Text{"three"}}}));
  EXPECT_EQ(history[2], (Message{Role::User, {Text{"five"}}}));
  EXPECT_TRUE(decode_chat_history({"", "[", "{}"}).empty());
}

// Rebuilding a history from stored rows: a row whose model form does not
// read falls back to its text, and every call leaves with exactly one result
// right after it, whatever was lost.
TEST(MessageJson, HistoryRowsFallBackAndEveryCallKeepsOneResult) {
  const ToolCall c1{"c1", "read_page", {{"path", "a.md"}}};
  const ToolCall c2{"c2", "list_dir", nlohmann::json::object()};
  const std::string placeholder(kUnreadableResultText);
  auto row = [](std::string role, std::string content, std::optional<Message> m) {
    return StoredHistoryRow{std::move(role), std::move(content),
                            m ? std::optional<std::string>(serialize_message(*m)) : std::nullopt};
  };
  auto raw_row = [](std::string role, std::string content, std::string raw) {
    return StoredHistoryRow{std::move(role), std::move(content), std::move(raw)};
  };
  const Message user{Role::User, {Text{"q"}}};
  const Message asks{Role::Assistant, {Text{"let me look"}, c1}};
  const Message answered{Role::Tool, {ToolResult{"c1", "# A", false}}};
  const Message later{Role::User, {Text{"q2"}}};
  // A result part of a kind this version does not know.
  const std::string newer = R"({"role":"tool","content":[{"type":"toolOutput","callId":"c1","parts":[]}]})";
  struct Case {
    const char* what;
    std::vector<StoredHistoryRow> rows;
    std::vector<Message> history;
  };
  const std::vector<Case> cases = {
      {"whole rows stay as they are",
       {row("user", "q", user), row("assistant", "let me look", asks), row("tool", "# A", answered)},
       {user, asks, answered}},
      {"an unreadable result becomes the placeholder",
       {row("user", "q", user), row("assistant", "let me look", asks), raw_row("tool", "# A", newer), row("user", "q2", later)},
       {user, asks, Message{Role::Tool, {ToolResult{"c1", placeholder, true}}}, later}},
      {"a call whose result row is missing gets the placeholder",
       {row("user", "q", user), row("assistant", "let me look", asks), row("user", "q2", later)},
       {user, asks, Message{Role::Tool, {ToolResult{"c1", placeholder, true}}}, later}},
      {"an unreadable call goes to its text and its result goes with it",
       {row("user", "q", user), raw_row("assistant", "let me look", "{\"role\":\"assistant\""), row("tool", "# A", answered)},
       {user, Message{Role::Assistant, {Text{"let me look"}}}}},
      {"results come in call order; one answering no call is dropped",
       {row("assistant", "", Message{Role::Assistant, {c1, c2}}),
        row("tool", "x", Message{Role::Tool, {ToolResult{"zz", "stray", false}, ToolResult{"c2", "[]", false}}})},
       {Message{Role::Assistant, {c1, c2}},
        Message{Role::Tool, {ToolResult{"c1", placeholder, true}, ToolResult{"c2", "[]", false}}}}},
      {"calls sharing an id (an endpoint that numbers none) keep their own results, in order",
       {row("assistant", "", Message{Role::Assistant, {ToolCall{"call_0", "read_page", {{"path", "a.md"}}},
                                                       ToolCall{"call_0", "read_page", {{"path", "b.md"}}}}}),
        row("tool", "x", Message{Role::Tool, {ToolResult{"call_0", "# A", false}, ToolResult{"call_0", "# B", false}}})},
       {Message{Role::Assistant, {ToolCall{"call_0", "read_page", {{"path", "a.md"}}},
                                  ToolCall{"call_0", "read_page", {{"path", "b.md"}}}}},
        Message{Role::Tool, {ToolResult{"call_0", "# A", false}, ToolResult{"call_0", "# B", false}}}}},
      {"rows with nothing readable are left out",
       {raw_row("user", "", "7"), StoredHistoryRow{"system", "hello", std::nullopt}, row("user", "q", user)},
       {user}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chat_history(c.rows), c.history) << c.what;

  // A result stored whole (by a build that did not bound results) goes out
  // bounded like a new one, not again with every later request.
  const std::string huge(kToolResultLimit * 3, 'x');
  auto rebuilt = decode_chat_history(std::vector<StoredHistoryRow>{
      row("assistant", "", Message{Role::Assistant, {c1}}), row("tool", "x", Message{Role::Tool, {ToolResult{"c1", huge, false}}})});
  ASSERT_EQ(rebuilt.size(), 2u);
  ASSERT_EQ(rebuilt[1].content.size(), 1u);
  const auto& kept = std::get<ToolResult>(rebuilt[1].content[0]);
  EXPECT_EQ(kept.content, bound_tool_result(huge));
  EXPECT_LE(kept.content.size(), kToolResultLimit);
}

TEST(MessageJson, DiagnosticFormNamesEveryField) {
  Request request{"m1", "be brief",
                  {Message{Role::Tool, {Image{"image/png", "QUJD"}, ToolResult{"c", "out", true}}}},
                  {ToolSpec{"read", "reads", {{"type", "object"}}}}, std::nullopt, 512, 0.5f};
  EXPECT_EQ(fmt::format("{}", request),
            R"(Request { model: "m1", system: "be brief", messages: [Message { role: Tool, content: [Image { mime: "image/png", )"
            R"(data_base64: "QUJD" }, ToolResult { call_id: "c", content: "out", is_error: true }] }], tools: [ToolSpec { )"
            R"(name: "read", description: "reads", schema: {"type":"object"} }], json_schema: None, max_tokens: 512, temperature: Some(0.5) })");
  EXPECT_EQ(fmt::format("{}", Part{ToolCall{"c", "n", {{"b", 1}, {"a", 2}}}}),
            R"(ToolCall(ToolCall { id: "c", name: "n", arguments: {"a":2,"b":1} }))");
  EXPECT_EQ(fmt::format("{}", Role::Assistant), "Assistant");
}
