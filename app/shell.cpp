#include "app/shell.hpp"

#include "contracts/log.hpp"

#include <cstdio>

namespace tarnelo::app {

int run_shell() {
  log::init_logging();
  // The window and tray are not part of this build yet; the same commands
  // run headless.
  std::fputs("tarnelo: the desktop window is not available in this version; run a command with "
             "tarnelo --cmd <name> [<json>] and TARNELO_APP_DATA set\n",
             stderr);
  return 1;
}

}  // namespace tarnelo::app
