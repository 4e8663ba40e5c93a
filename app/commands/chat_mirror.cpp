// chat_mirror: switches the server copy of a device conversation on or off.
#include "app/chat/mirror.hpp"
#include "app/commands/mod.hpp"

namespace tarnelo::app {

namespace {

struct MirrorArgs {
  std::string conversation;
  bool enabled = false;
  static constexpr std::string_view json_name = "MirrorArgs";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("conversation", &MirrorArgs::conversation),
                      base::json::field("enabled", &MirrorArgs::enabled)};
  }
};

ShellResult<MirrorAnswer> chat_mirror(Program& program, MirrorArgs args) {
  AppState& state = program.state();
  chat::ChatState& chat = program.chat();
  return set_chat_mirror(state, chat, args.conversation, args.enabled);
}

}  // namespace

TARNELO_BODY(chat_mirror, MirrorArgs, &chat_mirror);
TARNELO_ANSWER(chat_mirror, MirrorAnswer);

}  // namespace tarnelo::app
