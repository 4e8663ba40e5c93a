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

using TextOutcome = std::variant<ArgumentFault, ShellResult<std::string>>;
using TextCommandHandler = TextOutcome (*)(Program&, const base::json::Node&);

// Reads Args from the arguments value and runs the body.
template <class Args, auto Body>
TextOutcome run_text_command(Program& program, const base::json::Node& args) {
  auto record = base::json::read_node<Args>(args);
  if (!record) return ArgumentFault{record.error().message};
  return ShellResult<std::string>(call_body<Body>(program, std::move(*record)));
}

void register_command(std::string_view name, TextCommandHandler handler);

// dispatch_command with the answer as its compact JSON text (what a headless
// run prints).
ShellResult<std::string> dispatch_command_text(Program& program, std::string_view name,
                                               const base::json::Node& args);
// dispatch_desktop with the answer or failure as the bridge sends it.
std::variant<DesktopFailure, contracts::BridgeReply> dispatch_desktop_reply(Program& program, std::string_view name,
                                                                            const base::json::Node& payload);

}  // namespace tarnelo::app
