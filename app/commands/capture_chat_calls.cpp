#include "app/commands/capture_commands.hpp"

#include "app/chat/endpoints_list.hpp"
#include "app/commands/mod.hpp"
#include "base/json.hpp"
#include "base/try.hpp"

namespace tarnelo::app::capture {

namespace {

// The chat's own commands, called as the page calls them, so a capture chat
// is started and sent exactly like any other.
ShellResult<nlohmann::json> call_command(Program& program, std::string_view name, const nlohmann::json& args) {
  auto node = base::json::parse(args.dump());
  if (!node) return contracts::unexpected(contracts::ShellError{contracts::ErrorCode::Internal, "capture: arguments not JSON"});
  return dispatch_command(program, name, *node);
}

// The calls on the program's state (the one the capture runs on).
class BuiltInChatCalls final : public ChatCalls {
 public:
  explicit BuiltInChatCalls(Program& program) : program_(program) {}

  ShellResult<std::vector<chat::EndpointOption>> list_endpoints(AppState& state, const std::optional<std::string>& space) const override {
    return chat::list_endpoints(state, space);
  }
  ShellResult<ConversationEntry> create_conversation(AppState&, const ChatStart& start) const override {
    nlohmann::json args = {{"endpoint", start.endpoint}};
    if (start.vault) args["vault"] = *start.vault;
    if (start.space) args["space"] = *start.space;
    if (start.title) args["title"] = *start.title;
    auto entry = call_command(program_, "chat_start", args);
    TARNELO_TRY(entry);
    auto read = base::json::read_value<ConversationEntry>(*entry);
    if (!read) return contracts::unexpected(contracts::internal_error("capture: chat_start answered " + read.error().message));
    return std::move(*read);
  }
  ShellResult<void> send_chat_message(AppState&, const ChatSend& send) const override {
    nlohmann::json args = {{"conversation", send.conversation}, {"text", send.text}, {"attachments", send.attachments}};
    if (send.time_zone) args["timeZone"] = *send.time_zone;
    TARNELO_TRY(call_command(program_, "chat_send", args));
    return {};
  }

 private:
  Program& program_;
};

}  // namespace

std::unique_ptr<ChatCalls> chat_commands_for_capture(Program& program) {
  return std::make_unique<BuiltInChatCalls>(program);
}

}  // namespace tarnelo::app::capture
