#include "agent/providers/types.hpp"
#include "agent/tools/tools.hpp"
#include "base/try.hpp"

#include <array>
#include <utility>

namespace tarnelo::agent {

namespace cjson = base::json;

namespace {

// The reading form of each record: the part cases carry "type" as their first
// field so that the positional form lines up ("["text","hi"]").
struct MessageWire {
  Role role = Role::User;
  std::vector<Part> content;
  static constexpr std::string_view json_name = "Message";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("role", &MessageWire::role), cjson::field("content", &MessageWire::content)};
  }
};

struct TagWire {
  std::string type;
  static constexpr std::string_view json_name = "Part";
  static constexpr auto json_fields() { return std::tuple{cjson::field("type", &TagWire::type)}; }
};

struct TextWire {
  std::string type;
  std::string text;
  static constexpr std::string_view json_name = "Text";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("type", &TextWire::type), cjson::field("text", &TextWire::text)};
  }
};

struct ImageWire {
  std::string type;
  std::string mime;
  std::string data_base64;
  static constexpr std::string_view json_name = "Image";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("type", &ImageWire::type), cjson::field("mime", &ImageWire::mime),
                      cjson::field("dataBase64", &ImageWire::data_base64)};
  }
};

struct ToolCallWire {
  std::string type;
  std::string id;
  std::string name;
  nlohmann::json arguments;
  static constexpr std::string_view json_name = "ToolCall";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("type", &ToolCallWire::type), cjson::field("id", &ToolCallWire::id),
                      cjson::field("name", &ToolCallWire::name), cjson::field("arguments", &ToolCallWire::arguments)};
  }
};

struct ToolResultWire {
  std::string type;
  std::string call_id;
  std::string content;
  bool is_error = false;
  static constexpr std::string_view json_name = "ToolResult";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("type", &ToolResultWire::type), cjson::field("callId", &ToolResultWire::call_id),
                      cjson::field("content", &ToolResultWire::content),
                      cjson::field_default("isError", &ToolResultWire::is_error)};
  }
};

constexpr std::array<std::string_view, 4> kPartWords = {"text", "image", "toolCall", "toolResult"};

std::string json_string(std::string_view text) { return cjson::dump_compact(nlohmann::json(text)); }

}  // namespace

}  // namespace tarnelo::agent

namespace tarnelo::base::json {

template <>
struct EnumWords<agent::Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::pair<std::string_view, agent::Role>, 3> words = {
      {{"user", agent::Role::User}, {"assistant", agent::Role::Assistant}, {"tool", agent::Role::Tool}}};
};

template <>
struct ReadTraits<agent::Part> {
  static bool read(const Node& node, agent::Part& out, Reader& r) {
    // The tag first, wherever it stands: the case decides which keys count.
    std::string type;
    if (node.is_object()) {
      agent::TagWire tag;
      if (!ReadTraits<agent::TagWire>::read(node, tag, r)) return false;
      type = std::move(tag.type);
    } else if (node.is_array()) {
      if (node.items.empty()) return r.invalid_length(0, "a part with its type first", node);
      if (!detail::read_string(node.items.front(), type, r)) return false;
    } else {
      return r.invalid_type(node, "a message part");
    }
    if (type == "text") {
      agent::TextWire w;
      if (!ReadTraits<agent::TextWire>::read(node, w, r)) return false;
      out = agent::Text{std::move(w.text)};
    } else if (type == "image") {
      agent::ImageWire w;
      if (!ReadTraits<agent::ImageWire>::read(node, w, r)) return false;
      out = agent::Image{std::move(w.mime), std::move(w.data_base64)};
    } else if (type == "toolCall") {
      agent::ToolCallWire w;
      if (!ReadTraits<agent::ToolCallWire>::read(node, w, r)) return false;
      out = agent::ToolCall{std::move(w.id), std::move(w.name), std::move(w.arguments)};
    } else if (type == "toolResult") {
      agent::ToolResultWire w;
      if (!ReadTraits<agent::ToolResultWire>::read(node, w, r)) return false;
      out = agent::ToolResult{std::move(w.call_id), std::move(w.content), w.is_error};
    } else {
      const Node* word = node.is_object() ? node.find("type") : &node.items.front();
      return r.unknown_variant(type, agent::kPartWords.data(), agent::kPartWords.size(), word->end);
    }
    return true;
  }
  static std::string expecting() { return "a message part"; }
};

}  // namespace tarnelo::base::json

namespace tarnelo::agent {

std::string_view role_word(Role role) {
  switch (role) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  return "user";
}

std::string serialize_message(const Message& message) {
  std::string out = "{\"role\":";
  out += json_string(role_word(message.role));
  out += ",\"content\":[";
  bool first = true;
  for (const Part& part : message.content) {
    if (!first) out += ',';
    first = false;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, Text>) {
            out += "{\"type\":\"text\",\"text\":" + json_string(p.text) + "}";
          } else if constexpr (std::is_same_v<P, Image>) {
            out += "{\"type\":\"image\",\"mime\":" + json_string(p.mime) + ",\"dataBase64\":" + json_string(p.data_base64) + "}";
          } else if constexpr (std::is_same_v<P, ToolCall>) {
            // nlohmann::json objects keep their keys sorted, nested ones too.
            out += "{\"type\":\"toolCall\",\"id\":" + json_string(p.id) + ",\"name\":" + json_string(p.name) +
                   ",\"arguments\":" + cjson::dump_compact(p.arguments) + "}";
          } else {
            out += "{\"type\":\"toolResult\",\"callId\":" + json_string(p.call_id) + ",\"content\":" + json_string(p.content) +
                   ",\"isError\":" + (p.is_error ? "true" : "false") + "}";
          }
        },
        part);
  }
  out += "]}";
  return out;
}

tl::expected<Message, cjson::ReadError> deserialize_message(std::string_view text) {
  auto wire = cjson::read_text<MessageWire>(text);
  TARNELO_TRY(wire);
  return Message{wire->role, std::move(wire->content)};
}

std::vector<Message> decode_chat_history(const std::vector<std::string>& texts) {
  std::vector<Message> out;
  out.reserve(texts.size());
  for (const auto& text : texts)
    if (auto m = deserialize_message(text)) out.push_back(std::move(*m));
  return pair_tool_results(std::move(out));
}

namespace {

std::optional<Role> role_of_word(std::string_view word) {
  if (word == "user") return Role::User;
  if (word == "assistant") return Role::Assistant;
  if (word == "tool") return Role::Tool;
  return std::nullopt;
}

std::vector<const ToolCall*> calls_of(const Message& message) {
  std::vector<const ToolCall*> out;
  for (const auto& part : message.content)
    if (auto* call = std::get_if<ToolCall>(&part)) out.push_back(call);
  return out;
}

// The results for `calls`, taken from the tool message `answers` (when there
// is one), in call order; placeholders for those it lacks. Each result
// answers one call: calls that share an id (an endpoint that gave none) get
// theirs in turn, not the first one twice.
Message results_for(const std::vector<const ToolCall*>& calls, const Message* answers) {
  Message out{Role::Tool, {}};
  std::vector<bool> used(answers ? answers->content.size() : 0, false);
  for (const ToolCall* call : calls) {
    const ToolResult* found = nullptr;
    for (std::size_t k = 0; k < used.size() && !found; ++k)
      if (auto* r = std::get_if<ToolResult>(&answers->content[k]); r && !used[k] && r->call_id == call->id) {
        found = r;
        used[k] = true;
      }
    if (!found) {
      out.content.push_back(ToolResult{call->id, std::string(kUnreadableResultText), true});
      continue;
    }
    // A result stored whole before results were bounded is bounded here,
    // or it would go out again, whole, with every later request.
    ToolResult kept = *found;
    kept.content = bound_tool_result(std::move(kept.content));
    out.content.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

std::vector<Message> decode_chat_history(const std::vector<StoredHistoryRow>& rows) {
  std::vector<Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.raw)
      if (auto m = deserialize_message(*row.raw)) {
        out.push_back(std::move(*m));
        continue;
      }
    auto role = role_of_word(row.role);
    if (!role || row.content.empty()) continue;
    // Its text is what the user saw; its calls and results are lost, and the
    // pairing below makes up for them.
    out.push_back(Message{*role, {Text{row.content}}});
  }
  return pair_tool_results(std::move(out));
}

std::vector<Message> pair_tool_results(std::vector<Message> messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    // A tool message here answers no call before it (those are taken with
    // their assistant message): its results go with it.
    if (m.role == Role::Tool) continue;
    const auto calls = m.role == Role::Assistant ? calls_of(m) : std::vector<const ToolCall*>{};
    if (calls.empty()) {
      out.push_back(std::move(m));
      continue;
    }
    const Message* answers = i + 1 < messages.size() && messages[i + 1].role == Role::Tool ? &messages[i + 1] : nullptr;
    Message results = results_for(calls, answers);
    out.push_back(std::move(m));
    out.push_back(std::move(results));
    if (answers) ++i;
  }
  return out;
}

// --- the diagnostic form ---

namespace {

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  return out + "]";
}

std::string value_text(const nlohmann::json& value) { return cjson::dump_compact(value); }

}  // namespace

std::string debug_text(Role role) {
  switch (role) {
    case Role::User:
      return "User";
    case Role::Assistant:
      return "Assistant";
    case Role::Tool:
      return "Tool";
  }
  return "User";
}

std::string debug_text(const ToolCall& call) {
  return "ToolCall { id: " + json_string(call.id) + ", name: " + json_string(call.name) +
         ", arguments: " + value_text(call.arguments) + " }";
}

std::string debug_text(const Part& part) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Text>) {
          return "Text { text: " + json_string(p.text) + " }";
        } else if constexpr (std::is_same_v<P, Image>) {
          return "Image { mime: " + json_string(p.mime) + ", data_base64: " + json_string(p.data_base64) + " }";
        } else if constexpr (std::is_same_v<P, ToolCall>) {
          return "ToolCall(" + debug_text(p) + ")";
        } else {
          return "ToolResult { call_id: " + json_string(p.call_id) + ", content: " + json_string(p.content) +
                 ", is_error: " + (p.is_error ? "true" : "false") + " }";
        }
      },
      part);
}

std::string debug_text(const Message& message) {
  return "Message { role: " + debug_text(message.role) +
         ", content: " + list_text(message.content, [](const Part& p) { return debug_text(p); }) + " }";
}

std::string debug_text(const ToolSpec& spec) {
  return "ToolSpec { name: " + json_string(spec.name) + ", description: " + json_string(spec.description) +
         ", schema: " + value_text(spec.schema) + " }";
}

std::string debug_text(const Request& request) {
  std::string out = "Request { model: " + json_string(request.model) + ", system: " + json_string(request.system);
  out += ", messages: " + list_text(request.messages, [](const Message& m) { return debug_text(m); });
  out += ", tools: " + list_text(request.tools, [](const ToolSpec& t) { return debug_text(t); });
  out += ", json_schema: " + (request.json_schema ? "Some(" + value_text(*request.json_schema) + ")" : std::string("None"));
  out += ", max_tokens: " + std::to_string(request.max_tokens);
  out += ", temperature: " + (request.temperature ? "Some(" + fmt::format("{}", *request.temperature) + ")" : std::string("None"));
  return out + " }";
}

}  // namespace tarnelo::agent
