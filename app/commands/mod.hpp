// The command table and the two dispatchers.
//
// Every command is one name, one arguments record and one body taking the
// AppState (or, for a body that uses one of the program's services, the
// Program) and the record and answering a JSON value or a ShellError. Both
// paths serve exactly the 150 names of command_list.inc; they differ only in
// where the record comes from and how unknown names and argument faults are
// answered:
//
//                   desktop (bridge)                      headless (--cmd)
//   record          payload member "args"                 the whole JSON value
//   unknown name    "Command {name} not found"            not_found "no command {name}"
//   argument fault  "invalid args `args` for command …"   bad_request "arguments: …"
#pragma once

#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarnelo::app {

using contracts::ShellResult;

// The record could not be read from the arguments; the reader's text.
struct ArgumentFault {
  std::string text;
};
using CommandOutcome = std::variant<ArgumentFault, ShellResult<nlohmann::json>>;
using CommandHandler = CommandOutcome (*)(Program&, const base::json::Node&);

struct CommandInfo {
  std::string_view name;
  std::string_view record;  // the arguments record's name
  std::string_view group;   // the source file that owns it
};

// The 150 commands in table order.
std::span<const CommandInfo> command_list();
bool is_command_name(std::string_view name);

// Calls a body with the program, or with its state when that is all the body
// takes.
template <auto Body, class Args>
decltype(auto) call_body(Program& program, Args&& args) {
  if constexpr (std::is_invocable_v<decltype(Body), Program&, Args>)
    return Body(program, std::forward<Args>(args));
  else
    return Body(program.state(), std::forward<Args>(args));
}

// Reads Args from the arguments value and runs the body.
template <class Args, auto Body>
CommandOutcome run_command(Program& program, const base::json::Node& args) {
  auto record = base::json::read_node<Args>(args);
  if (!record) return ArgumentFault{record.error().message};
  return ShellResult<nlohmann::json>(call_body<Body>(program, std::move(*record)));
}

// Command groups register their bodies here once, before the first dispatch.
// A name outside the list is a programming error and aborts.
void register_command(std::string_view name, CommandHandler handler);

// Runs one command: the headless path's rules.
ShellResult<nlohmann::json> dispatch_command(Program& program, std::string_view name, const base::json::Node& args);

// The desktop path's rules; the plain-text failures are answered as
// DesktopFailure (the bridge rejects the call with that text).
struct DesktopFailure {
  std::string text;
};
using DesktopOutcome = std::variant<DesktopFailure, ShellResult<nlohmann::json>>;
DesktopOutcome dispatch_desktop(Program& program, std::string_view name, const base::json::Node& payload);

// The record with no members: any object, or an empty array.
struct Empty {
  static constexpr std::string_view json_name = "Empty";
  static constexpr auto json_fields() { return std::tuple{}; }
};

}  // namespace tarnelo::app
