// The command table and the two dispatchers.
//
// Every command is one row of the table (table.hpp, command_list.inc): a
// name, an arguments record and one body taking the AppState (or, for a body
// that uses one of the program's services, the Program) and the record and
// answering a JSON value or a ShellError. Both paths serve exactly the
// table's names; they differ only in where the record comes from and how
// unknown names and argument faults are answered:
//
//                   desktop (bridge)                      headless (--cmd)
//   record          payload member "args"                 the whole JSON value
//   unknown name    "Command {name} not found"            not_found "no command {name}"
//   argument fault  "invalid args `args` for command …"   bad_request "arguments: …"
#pragma once

#include "app/commands/table.hpp"
#include "app/state/app_state.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::app {

// The commands in table order.
std::span<const CommandInfo> command_list();
bool is_command_name(std::string_view name);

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

// The answer with no members, written `{}`: a command that only says it
// did what was asked.
struct Done {
  static constexpr std::string_view json_name = "Done";
  static constexpr auto json_fields() { return std::tuple{}; }
};

}  // namespace tarnelo::app
