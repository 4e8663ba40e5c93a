#include "app/capture/chat_calls.hpp"

#include "app/localdb/conversations.hpp"

namespace tarnelo::app::capture {

namespace {

ChatCalls built_in_calls() {
  ChatCalls calls;
  calls.list_endpoints = [](AppState&, const std::optional<std::string>&) -> ShellResult<nlohmann::json> {
    return nlohmann::json::array();
  };
  calls.create_conversation = [](AppState& state, const ChatStart& start) -> ShellResult<nlohmann::ordered_json> {
    auto entry = insert_conversation(state.local_db, start.vault, start.space, start.endpoint, start.title);
    if (!entry) return contracts::unexpected(entry.error());
    return conversation_entry_json(*entry);
  };
  calls.send_chat_message = [](AppState&, const ChatSend&) -> ShellResult<void> {
    return contracts::unexpected(contracts::unavailable_error("the assistant chat is not available"));
  };
  return calls;
}

}  // namespace

ChatCalls& chat_calls() {
  static ChatCalls calls = built_in_calls();
  return calls;
}

}  // namespace tarnelo::app::capture
