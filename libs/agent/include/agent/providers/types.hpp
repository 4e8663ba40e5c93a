// The provider-neutral records of a model conversation and their one JSON form.
//
// A Message is a role and a list of parts; a part is text, an image, a tool
// call the model made, or the result of one. The JSON form is what local.db
// keeps in messages.raw and what the server proxy is sent:
//
//   {"role":"assistant","content":[{"type":"text","text":"Hi"},
//    {"type":"toolCall","id":"c1","name":"read","arguments":{"a":1,"b":[]}}]}
//
// Writing keeps the declared member order ("type" first in every part) and
// writes the objects inside `arguments` with sorted keys, no whitespace.
// Reading is strict where it matters and lenient elsewhere: "type" may stand
// anywhere in a part, a known key given twice refuses the message, unknown keys
// are skipped, words are case-sensitive, and arrays and objects nest at most
// 127 levels (the message object counts as the first). Positional forms (a
// message or part as an array of its values in field order) read too; nothing
// writes them.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include "base/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::agent {

enum class Role : std::uint8_t { User, Assistant, Tool };

// "user", "assistant", "tool"
std::string_view role_word(Role role);

// A call of a tool the model asked for; `arguments` is any JSON value, held as read.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// The base64 text is carried as given, never decoded here.
struct Image {
  std::string mime;
  std::string data_base64;
  friend bool operator==(const Image&, const Image&) = default;
};

struct ToolResult {
  std::string call_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

using Part = std::variant<Text, Image, ToolCall, ToolResult>;

struct Message {
  Role role = Role::User;
  std::vector<Part> content;
  friend bool operator==(const Message&, const Message&) = default;
};

// A tool offered to the model; `schema` is the JSON Schema of its arguments.
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json schema;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// One request to a model; each client builds its own body from it.
struct Request {
  std::string model;
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::optional<nlohmann::json> json_schema;
  std::uint32_t max_tokens = 0;
  std::optional<float> temperature;
  friend bool operator==(const Request&, const Request&) = default;
};

// The compact JSON text of the message. Cannot fail (invalid UTF-8 is
// written as U+FFFD).
std::string serialize_message(const Message& message);

// The message a text holds, or the reader's error; no partial message.
tl::expected<Message, base::json::ReadError> deserialize_message(std::string_view text);

// The stored texts of one conversation, oldest first: the messages that read,
// in the same order. A text that does not read is left out without a word.
std::vector<Message> decode_chat_history(const std::vector<std::string>& texts);

// The diagnostic text form, for log lines: every field by name, nothing
// left out ("Message { role: User, content: [Text { text: \"hi\" }] }").
std::string debug_text(Role role);
std::string debug_text(const ToolCall& call);
std::string debug_text(const Part& part);
std::string debug_text(const Message& message);
std::string debug_text(const ToolSpec& spec);
std::string debug_text(const Request& request);

}  // namespace tarnelo::agent

template <class T>
  requires(std::is_same_v<T, tarnelo::agent::Role> || std::is_same_v<T, tarnelo::agent::ToolCall> ||
           std::is_same_v<T, tarnelo::agent::Part> || std::is_same_v<T, tarnelo::agent::Message> ||
           std::is_same_v<T, tarnelo::agent::ToolSpec> || std::is_same_v<T, tarnelo::agent::Request>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnelo::agent::debug_text(value), ctx);
  }
};
