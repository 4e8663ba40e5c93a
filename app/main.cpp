// Process entry: `--cmd` as the first argument runs one command headless;
// anything else starts the desktop application.
#include "app/headless.hpp"
#include "app/shell.hpp"

#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--cmd") return tarnelo::app::headless_main(argc, argv);
  return tarnelo::app::run_shell(argc, argv);
}
