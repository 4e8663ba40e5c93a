#include "app/program/program.hpp"

#include <utility>

namespace tarnelo::app {

Program::Program(SharedState state, Seams seams)
    : state_(std::move(state)),
      capture_chat_calls_(seams.chat_calls),
      push_(std::make_unique<DevicePush>(std::move(seams.push_service))),
      chat_(std::make_unique<chat::ChatState>(std::move(seams.turn_runner))) {}

Program::~Program() = default;

}  // namespace tarnelo::app
