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
  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

ShellResult<void> append_message(const LocalDb& db, std::string conversation, std::string role, std::string content,
                                 const nlohmann::json& citations, const nlohmann::json& tool_calls,
                                 const agent::Message& message);

ShellResult<std::vector<StoredMessage>> list_messages(const LocalDb& db, std::string conversation);

// The messages after the first `offset`, each as {"at","citations","content",
// "role","toolCalls"} (keys sorted), in id order.
ShellResult<std::vector<nlohmann::json>> read_messages_from(const LocalDb& db, std::string conversation,
                                                            std::int64_t offset);

// The model messages, oldest first: a row whose model form does not read
// falls back to its text, and every tool call is paired with its result
// (agent::decode_chat_history).
ShellResult<std::vector<agent::Message>> load_chat_history(const LocalDb& db, std::string conversation);

}  // namespace tarnelo::app
