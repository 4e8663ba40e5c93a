// The chat commands: conversations on this device (local.db) or on a server,
// turns, confirmations, uploads, filing and the endpoint list.
//
// Bodies live in app/commands/chat.cpp (device side and dispatch by place),
// chat_server.cpp (server conversations: start, read, send) and
// chat_server_files.cpp (server uploads, filing, confirming, deleting and
// moving). Every body locates a conversation first (server_conversation_get).
#pragma once

#include "app/chat/endpoint_ids.hpp"
#include "app/chat/server_conversations.hpp"
#include "app/chat/turn.hpp"
#include "app/commands/mod.hpp"

#include <optional>
#include <string>

namespace tarnelo::app::chat {

struct StartArgs {
  std::string endpoint;
  std::optional<std::string> space;
  std::optional<std::string> vault;
  std::optional<std::string> title;
  static constexpr std::string_view json_name = "StartArgs";
  static constexpr auto json_fields() {
    namespace json = contracts::json;
    return std::tuple{json::field("endpoint", &StartArgs::endpoint), json::field("space", &StartArgs::space),
                      json::field("vault", &StartArgs::vault), json::field("title", &StartArgs::title)};
  }
};

struct ConversationArgs {
  std::string conversation;
  static constexpr std::string_view json_name = "ConversationArgs";
  static constexpr auto json_fields() {
    return std::tuple{contracts::json::field("conversation", &ConversationArgs::conversation)};
  }
};

struct EndpointSetArgs {
  std::string conversation;
  std::string endpoint;
  static constexpr std::string_view json_name = "EndpointSetArgs";
  static constexpr auto json_fields() {
    namespace json = contracts::json;
    return std::tuple{json::field("conversation", &EndpointSetArgs::conversation),
                      json::field("endpoint", &EndpointSetArgs::endpoint)};
  }
};

struct ConfirmArgs {
  std::string conversation;
  std::string confirm;
  bool allow = false;
  static constexpr std::string_view json_name = "ConfirmArgs";
  static constexpr auto json_fields() {
    namespace json = contracts::json;
    return std::tuple{json::field("conversation", &ConfirmArgs::conversation),
                      json::field("confirm", &ConfirmArgs::confirm), json::field("allow", &ConfirmArgs::allow)};
  }
};

// The entry as the commands answer it.
nlohmann::json entry_value(const ConversationEntry& entry);

// chat_start's body; also what other features start a conversation with.
ShellResult<ConversationEntry> create_conversation(AppState& state, StartArgs args);

// --- server side (chat_server.cpp) ---
ShellResult<ConversationEntry> create_server_conversation(AppState& state, const StartArgs& args);
ShellResult<nlohmann::json> get_server_conversation(AppState& state, const std::string& server, const std::string& id);

ShellResult<nlohmann::json> send_server_message(AppState& state, const std::string& server, SendArgs args);

// --- server side (chat_server_files.cpp) ---
ShellResult<nlohmann::json> confirm_server_question(AppState& state, const std::string& server, const ConfirmArgs& args);
ShellResult<nlohmann::json> delete_server_conversation(AppState& state, const std::string& server,
                                                       const std::string& id);
ShellResult<nlohmann::json> set_server_conversation_endpoint(AppState& state, const std::string& server,
                                                             const std::string& id, const std::string& endpoint_text,
                                                             const EndpointRef& endpoint);

}  // namespace tarnelo::app::chat

namespace tarnelo::app {
void register_chat_commands();
}
