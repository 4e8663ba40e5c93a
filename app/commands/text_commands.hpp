// Commands whose answers are written straight to their JSON text.
//
// A command whose answers can be large (thousands of items) writes them to
// their compact JSON text, the bytes base::json::dump_compact gives for
// the value, instead of building the value first. The text dispatchers pass
// such an answer on as it is and write the others; dispatch_command and
// dispatch_desktop read it back into a value for in-process callers.
#pragma once

#include "app/commands/mod.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::app {

// dispatch_command with the answer as its compact JSON text (what a headless
// run prints).
ShellResult<std::string> dispatch_command_text(Program& program, std::string_view name,
                                               const base::json::Node& args);
// dispatch_desktop with the answer or failure as the bridge sends it.
std::variant<DesktopFailure, contracts::BridgeReply> dispatch_desktop_reply(Program& program, std::string_view name,
                                                                            const base::json::Node& payload);

}  // namespace tarnelo::app
