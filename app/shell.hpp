// The desktop path of the program.
#pragma once

namespace tarnelo::app {

// Runs the desktop application; answers the process exit code.
int run_shell();

}  // namespace tarnelo::app
