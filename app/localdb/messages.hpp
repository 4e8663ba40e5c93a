// The messages of the device's conversations, one row of `messages` each.
//
// Rows are only appended; their order is `id` (insertion), also when two
// share one `at` second. Appending sets the conversation's `updated` to the
// message's `at` in the same transaction, so a crash never leaves a stored
// message beside an older `updated`.
//
// `raw` holds the model Message in its one JSON form; `citations` and
// `tool_calls` hold compact JSON, read back as [] when they do not parse.
#pragma once

#include "agent/providers/types.hpp"
#include "app/localdb/local_db.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnelo::app {

// The display form of one stored message.
struct StoredMessage {
  std::string role;
  std::string content;
  nlohmann::json citations;
  nlohmann::json tool_calls;
  // false when the role or the content could not be read (list_messages)
  bool readable = true;
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

ShellResult<void> append_message(const LocalDb& db, std::string conversation, std::string role, std::string content,
                                 const nlohmann::json& citations, const nlohmann::json& tool_calls,
                                 const agent::Message& message);

// Every row of the conversation, in id order. A cell that cannot be read as
// text (damaged, not UTF-8) is shown as what stands in for it: the content
// as kUnreadableMessageText, the role as kUnreadableRole, citations and tool
// calls as []; the row stays.
ShellResult<std::vector<StoredMessage>> list_messages(const LocalDb& db, std::string conversation);
inline constexpr std::string_view kUnreadableMessageText = "this message could not be read";
inline constexpr std::string_view kUnreadableRole = "assistant";

// The messages after the first `offset`, each as {"at","citations","content",
// "role","toolCalls"} (keys sorted), in id order, unreadable cells as in
// list_messages.
ShellResult<std::vector<nlohmann::json>> read_messages_from(const LocalDb& db, std::string conversation,
                                                            std::int64_t offset);

// The model messages, oldest first: a row whose model form does not read
// falls back to its text, and every tool call is paired with its result
// (agent::decode_chat_history).
ShellResult<std::vector<agent::Message>> load_chat_history(const LocalDb& db, std::string conversation);

}  // namespace tarnelo::app
