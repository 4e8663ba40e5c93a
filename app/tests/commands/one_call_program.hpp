// Commands run on a state a test built itself, each through a program made
// for that one call: for commands that keep nothing in the program's
// services from one call to the next (the chat tests keep a program of their
// own, as the entry points do).
#pragma once

#include "app/commands/mod.hpp"
#include "app/commands/text_commands.hpp"
#include "app/program/program.hpp"

namespace tarnelo::app {

inline ShellResult<nlohmann::json> dispatch_command(AppState& state, std::string_view name,
                                                    const base::json::Node& args) {
  Program program(state.shared_from_this());
  return dispatch_command(program, name, args);
}

inline ShellResult<std::string> dispatch_command_text(AppState& state, std::string_view name,
                                                      const base::json::Node& args) {
  Program program(state.shared_from_this());
  return dispatch_command_text(program, name, args);
}

inline DesktopOutcome dispatch_desktop(AppState& state, std::string_view name, const base::json::Node& payload) {
  Program program(state.shared_from_this());
  return dispatch_desktop(program, name, payload);
}

inline std::variant<DesktopFailure, contracts::BridgeReply> dispatch_desktop_reply(AppState& state,
                                                                                   std::string_view name,
                                                                                   const base::json::Node& payload) {
  Program program(state.shared_from_this());
  return dispatch_desktop_reply(program, name, payload);
}

}  // namespace tarnelo::app
