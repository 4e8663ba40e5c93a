// What capture_chat needs of the assistant chat, in one place: the endpoint
// list, creating a conversation and sending its first message. The command
// takes them from the program's seams (chat_calls); where those give none,
// the chat's own commands serve (chat_commands_for_capture, with the
// commands), called as the page calls them. A test makes its program with
// seams that give its own.
#pragma once

#include "app/chat/endpoints_list.hpp"
#include "app/localdb/conversations.hpp"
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

class ChatCalls {
 public:
  virtual ~ChatCalls() = default;
  // The endpoints the user can chat with in `space`, in the chat view's order.
  virtual ShellResult<std::vector<chat::EndpointOption>> list_endpoints(AppState& state, const std::optional<std::string>& space) const = 0;
  // The new conversation's entry, as chat_start answers it.
  virtual ShellResult<ConversationEntry> create_conversation(AppState& state, const ChatStart& start) const = 0;
  // Returns once the assistant's turn has started.
  virtual ShellResult<void> send_chat_message(AppState& state, const ChatSend& send) const = 0;
};


}  // namespace tarnelo::app::capture
