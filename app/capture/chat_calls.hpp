// What capture_chat needs of the assistant chat, in one place: the endpoint
// list, creating a conversation and sending its first message. chat_calls()
// holds the functions the command uses; tests put their own in.
//
// Until the assistant chat's commands are part of the program, the list is
// empty (so capture_chat answers "no model endpoint is configured"), a
// conversation is created in this device's local.db, and sending answers
// unavailable.
#pragma once

#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app::capture {

using contracts::ShellResult;

// The start arguments of a conversation.
struct ChatStart {
  std::string endpoint;
  std::optional<std::string> vault;
  std::optional<std::string> space;
  std::optional<std::string> title;  // absent: the chat's default title
};

// The send arguments of a message.
struct ChatSend {
  std::string conversation;
  std::string text;
  std::vector<nlohmann::json> attachments;
  std::optional<std::string> time_zone;
};

struct ChatCalls {
  // The endpoints the user can chat with in `space`: a JSON array of objects
  // with "id" and "kind", in the chat view's order.
  std::function<ShellResult<nlohmann::json>(AppState&, const std::optional<std::string>& space)> list_endpoints;
  // The new conversation's entry (the chat's conversation entry JSON).
  std::function<ShellResult<nlohmann::ordered_json>(AppState&, const ChatStart&)> create_conversation;
  // Returns once the assistant's turn has started.
  std::function<ShellResult<void>(AppState&, const ChatSend&)> send_chat_message;
};

// The functions capture_chat calls; set once at start (or by a test) before
// the command runs.
ChatCalls& chat_calls();

}  // namespace tarnelo::app::capture
