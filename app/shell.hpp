// The desktop path of the program.
#pragma once

namespace tarnelo::app {

// Runs the desktop application until it quits; answers the process exit
// code (1 without a display, non-zero when the set-up step fails).
int run_shell(int argc, char** argv);

}  // namespace tarnelo::app
