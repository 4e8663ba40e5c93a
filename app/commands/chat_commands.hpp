// The chat commands: conversations on this device (local.db) or on a server,
// turns, confirmations, uploads, filing and the endpoint list.
//
// Bodies live in chat.cpp (device side and dispatch by place),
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
    namespace json = base::json;
    return std::tuple{json::field("endpoint", &StartArgs::endpoint), json::field("space", &StartArgs::space),
                      json::field("vault", &StartArgs::vault), json::field("title", &StartArgs::title)};
  }
};

struct ConversationArgs {
  std::string conversation;
  static constexpr std::string_view json_name = "ConversationArgs";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("conversation", &ConversationArgs::conversation)};
  }
};

struct EndpointSetArgs {
  std::string conversation;
  std::string endpoint;
  static constexpr std::string_view json_name = "EndpointSetArgs";
  static constexpr auto json_fields() {
    namespace json = base::json;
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
    namespace json = base::json;
    return std::tuple{json::field("conversation", &ConfirmArgs::conversation),
                      json::field("confirm", &ConfirmArgs::confirm), json::field("allow", &ConfirmArgs::allow)};
  }
};

struct UploadArgs {
  std::string conversation;
  std::string name;
  std::string mime;
  std::string bytes_base64;
  static constexpr std::string_view json_name = "UploadArgs";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("conversation", &UploadArgs::conversation), json::field("name", &UploadArgs::name),
                      json::field("mime", &UploadArgs::mime), json::field("bytesBase64", &UploadArgs::bytes_base64)};
  }
};

struct FileArgs {
  std::string conversation;
  std::string vault;
  std::string as_page;
  // A page already at that path is replaced only when the person said so;
  // without it the write is create-only and a clash is a conflict.
  bool replace = false;
  static constexpr std::string_view json_name = "FileArgs";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("conversation", &FileArgs::conversation), json::field("vault", &FileArgs::vault),
                      json::field("asPage", &FileArgs::as_page), json::field_default("replace", &FileArgs::replace)};
  }
};

// The page a filed answer becomes.
std::string filed_page_text(std::string_view date, std::string_view title, std::string_view answer);
// The last segment of the page path without its ".md" endings; "Answer" without one.
std::string filed_page_title(std::string_view path);

// Standard base64, padded or not, white space around it allowed; bad_request
// "not base64" otherwise.
ShellResult<std::vector<std::uint8_t>> decode_upload_bytes(std::string_view text);
// The one-part multipart/form-data body of a server upload: {content type, body}.
std::pair<std::string, std::string> upload_form(std::string_view name, std::string_view mime,
                                                const std::vector<std::uint8_t>& bytes);

// The entry as the commands answer it.
nlohmann::json entry_value(const ConversationEntry& entry);

// chat_start's body; also what other features start a conversation with.
ShellResult<ConversationEntry> create_conversation(AppState& state, chat::ChatState& chat, StartArgs args);

// --- server side (chat_server.cpp) ---
ShellResult<ConversationEntry> create_server_conversation(AppState& state, chat::ChatState& chat,
                                                          const StartArgs& args);
ShellResult<nlohmann::json> get_server_conversation(AppState& state, chat::ChatState& chat, const std::string& server,
                                                    const std::string& id);

ShellResult<nlohmann::json> send_server_message(AppState& state, chat::ChatState& chat, const std::string& server,
                                                SendArgs args);

// --- server side (chat_server_files.cpp) ---
ShellResult<nlohmann::json> upload_to_server_conversation(AppState& state, const std::string& server,
                                                          const UploadArgs& args, const std::vector<std::uint8_t>& bytes);
ShellResult<nlohmann::json> file_server_answer(AppState& state, const std::string& server, const FileArgs& args);
ShellResult<nlohmann::json> confirm_server_question(AppState& state, const std::string& server, const ConfirmArgs& args);
ShellResult<nlohmann::json> delete_server_conversation(AppState& state, chat::ChatState& chat,
                                                       const std::string& server, const std::string& id);
ShellResult<nlohmann::json> set_server_conversation_endpoint(AppState& state, chat::ChatState& chat,
                                                             const std::string& server, const std::string& id,
                                                             const std::string& endpoint_text,
                                                             const EndpointRef& endpoint);

}  // namespace tarnelo::app::chat

