// Conversations kept on the user's servers: where each one lives, the
// servers' conversation lists and providers as endpoint ids, and the reader
// that follows one server turn on the events socket.
//
// The index (ChatState::server_conversations) maps a conversation id to the
// account url that holds it and its endpoint id. It lives as long as the
// process; its lock is held for one lookup or one insert, never across a
// request, and a failed lock reads as empty and stores nothing.
//
// Locating (server_conversation_get): a local.db row → this device; a
// remembered id → its server; else every account in settings order is asked
// GET /chat/conversations/{id}, the first success is remembered. An empty id
// is not_found before anything is asked.
#pragma once

#include "app/chat/chat_state.hpp"
#include "app/localdb/conversations.hpp"
#include "app/state/app_state.hpp"

#include <syncclient/events_socket.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace tarnelo::app::chat {

inline constexpr std::chrono::seconds kServerListLimit{5};
inline constexpr std::chrono::seconds kServerTurnLimit{1800};
inline constexpr std::string_view kConnectionLost = "the connection to the server was lost";

std::optional<ServerConversationPlace> server_conversation_lookup(const ChatState& chat, const std::string& id);
void server_conversation_remember(ChatState& chat, const std::string& id, std::string server, std::string endpoint);
void server_conversation_forget(ChatState& chat, const std::string& id);

// The entry of one server conversation object (any JSON value).
ConversationEntry server_conversation_json(const std::string& server, const nlohmann::json& object,
                                           std::string endpoint);

// provider id → "server:…" (owned by the account's own user id) or "owner:…".
// Never fails: trouble gives the empty map.
std::map<std::string, std::string> server_providers_list(AppState& state, const ServerRecord& account);

// The account's conversations, remembered in the index. A list that takes
// longer than kServerListLimit, fails, or is not an array gives nothing.
std::vector<ConversationEntry> server_conversations_list(AppState& state, ChatState& chat, const ServerRecord& account);

struct DevicePlace {
  ConversationEntry row;
};
struct ServerPlace {
  std::string server;
};
using ConversationPlace = std::variant<DevicePlace, ServerPlace>;

ShellResult<ConversationPlace> server_conversation_get(AppState& state, ChatState& chat, const std::string& id);

// "/chat/conversations/{id}" with the id as one percent-encoded segment, and
// `tail` after it.
std::string conversation_path(std::string_view id, std::string_view tail = {});

// Forwards the chat steps of `conversation` from the open socket to the
// state's event sink until that turn's done or error (then a close frame
// without a code), a lost connection (one error step), the turn limit or
// the stop token (both silent).
void server_chat_events(std::unique_ptr<syncclient::EventsSocket> socket, contracts::ConversationId conversation,
                        contracts::EventSink sink, std::stop_token stop,
                        std::chrono::seconds limit = kServerTurnLimit);

}  // namespace tarnelo::app::chat
