// The headless face of the program: `tarnelo --cmd <name> [<json>]` runs one
// command on the data directory named by TARNELO_APP_DATA and exits.
//
//   answer        stdout: event lines, then the answer line      exit 0
//                 (the state's tasks are then ended: a sign-in session's
//                 connection closes, and its end prints nothing)
//   failure       stderr: {"error":{"code",…}}                   exit 1
//   bad JSON      stderr: "tarnelo: arguments are not JSON: …"   exit 2
#pragma once

#include "app/commands/table.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "app/stdout_lines.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"

#include <memory>
#include <string_view>

namespace tarnelo::app {

// Loads the state on TARNELO_APP_DATA, opens the copies the command can reach
// (every one but for a few commands that need none, or only the one they
// name) and runs the command; the answer as its compact JSON text. `program`
// keeps the program made around the loaded state, so it outlives the
// printing of the answer.
contracts::ShellResult<std::string> headless_run(std::string_view name, const base::json::Node& args,
                                                 std::unique_ptr<Program>& program);

// Which copies a run opens for a command before it runs: its row's copies
// column; EveryCopy for a name the table does not hold. A NamedCopy command
// whose "vault" names no recorded vault is given every copy.
CopyNeed headless_copies(std::string_view name);

// The whole headless path from the argument list; answers the exit code.
int headless_main(int argc, char** argv);

}  // namespace tarnelo::app
