// The conversations of this device: one row of `conversations` each.
//
// The list is ordered by `updated`, newest first: creating a conversation,
// giving it a title and appending a message (messages.hpp) count as activity.
// Deleting one deletes its messages and uploads in the same statement.
#pragma once

#include "app/localdb/local_db.hpp"
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

// One conversation as the chat commands show it.
struct ConversationEntry {
  std::string id;
  std::string title;
  std::optional<std::string> vault;
  std::optional<std::string> space;
  std::string endpoint;
  std::string updated_at;
  std::string where = "device";
  std::optional<std::string> server;
  bool mirror = false;
  std::optional<std::string> server_conversation;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
  static constexpr std::string_view json_name = "ChatConversation";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("id", &ConversationEntry::id),
                      base::json::field("title", &ConversationEntry::title),
                      base::json::field("vault", &ConversationEntry::vault),
                      base::json::field("space", &ConversationEntry::space),
                      base::json::field("endpoint", &ConversationEntry::endpoint),
                      base::json::field("updatedAt", &ConversationEntry::updated_at),
                      base::json::field("where", &ConversationEntry::where),
                      base::json::field("server", &ConversationEntry::server),
                      base::json::field("mirror", &ConversationEntry::mirror),
                      base::json::field("serverConversation", &ConversationEntry::server_conversation)};
  }
};

inline constexpr std::string_view kDefaultConversationTitle = "New conversation";

ShellResult<ConversationEntry> insert_conversation(const LocalDb& db, std::optional<std::string> vault,
                                                   std::optional<std::string> space, std::string endpoint,
                                                   std::optional<std::string> title);
// not_found "no conversation <id>"
ShellResult<ConversationEntry> get_conversation(const LocalDb& db, std::string id);
ShellResult<std::vector<ConversationEntry>> list_conversations(const LocalDb& db);
// Also bumps `updated`; an id without a row changes nothing and succeeds.
ShellResult<void> set_conversation_title(const LocalDb& db, std::string id, std::string title);
// `updated` stays; not_found when no row has the id.
ShellResult<void> set_conversation_endpoint(const LocalDb& db, std::string id, std::string endpoint);
// not_found when no row has the id.
ShellResult<void> delete_conversation(const LocalDb& db, std::string id);

}  // namespace tarnelo::app
