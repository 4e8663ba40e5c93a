// Process entry: `--cmd` as the first argument runs one command headless;
// anything else starts the desktop application.
#include "app/headless.hpp"
#include "app/shell.hpp"

#include <openssl/crypto.h>

#include <string_view>

int main(int argc, char** argv) {
  // Threads (the tunnel's among them) may still use OpenSSL while the process
  // ends; its exit-time clean-up would free the algorithms under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc >= 2 && std::string_view(argv[1]) == "--cmd") return tarnelo::app::headless_main(argc, argv);
  return tarnelo::app::run_shell(argc, argv);
}
