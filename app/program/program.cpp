#include "app/program/program.hpp"

#include "app/start.hpp"
#include "base/try.hpp"

#include <utility>

namespace tarnelo::app {

ShellResult<std::unique_ptr<Program>> Program::load(const std::filesystem::path& data_dir,
                                                    std::shared_ptr<Keychain> keychain, contracts::EventSink sink,
                                                    bool headless, std::shared_ptr<Shell> shell, Seams seams,
                                                    StateSeams state_seams) {
  auto state = load_state(data_dir, std::move(keychain), std::move(sink), headless, std::move(shell),
                          std::move(state_seams));
  TARNELO_TRY(state);
  return std::make_unique<Program>(std::move(*state), std::move(seams));
}

Program::Program(SharedState state, Seams seams)
    : state_(std::move(state)),
      capture_chat_calls_(seams.chat_calls),
      push_(std::make_unique<DevicePush>(std::move(seams.push_service))),
      chat_(std::make_unique<chat::ChatState>(std::move(seams.turn_runner))) {}

Program::~Program() = default;

}  // namespace tarnelo::app
