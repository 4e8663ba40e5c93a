// The headless face of the program: `tarnelo --cmd <name> [<json>]` runs one
// command on the data directory named by TARNELO_APP_DATA and exits.
//
//   answer        stdout: event lines, then the answer line      exit 0
//                 (the state's tasks are then ended: a sign-in session's
//                 connection closes, and its end prints nothing)
//   failure       stderr: {"error":{"code",…}}                   exit 1
//   bad JSON      stderr: "tarnelo: arguments are not JSON: …"   exit 2
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"

#include <string_view>

namespace tarnelo::app {

// Writes one event as a compact JSON line on stdout, whole.
void print_event_line(const nlohmann::json& event);
// Writes one line of text on stdout under the same lock as the event lines
// (nothing once the answer is out).
void print_stdout_line(std::string line);
// Outside text made safe for one such line: control characters (C0, DEL, C1,
// U+2028, U+2029) and the backslash written as JSON escapes, invalid UTF-8 as
// U+FFFD, so no part of it can pass for a line of its own (an event line).
std::string one_line_text(std::string_view text);

// Loads the state on TARNELO_APP_DATA, opens the copies the command can reach
// (every one but for a few commands that need none, or only the one they
// name) and runs the command; the answer as its compact JSON text. `state` keeps the loaded state, so it
// outlives the printing of the answer.
contracts::ShellResult<std::string> headless_run(std::string_view name, const base::json::Node& args,
                                                 SharedState& state);

// Writes the answer line; event lines that come after it are dropped, so the
// answer stays the last line on stdout.
void print_answer_line(std::string line);

// The whole headless path from the argument list; answers the exit code.
int headless_main(int argc, char** argv);

}  // namespace tarnelo::app
