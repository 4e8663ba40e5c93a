// Installs the pending update of a data folder as the quit does, on an
// AppImage build, and kills itself (SIGKILL) once half of the new AppImage is
// written: the install crash test checks what is left behind.
//
//   tarnelo_update_crash <data dir>        (APPIMAGE names the file to replace)
#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/updates/install.hpp"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  using namespace tarnelo::app;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnelo_update_crash <data dir>\n");
    return 2;
  }
  auto state = load_state(argv[1], make_memory_keychain(), {}, true);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return 1;
  }
  package_format_override() = PackageFormat::AppImage;
  install_write_hook() = [](std::size_t written, std::size_t total) {
    if (written * 2 >= total) std::raise(SIGKILL);
  };
  install_pending_update(**state);
  return 3;  // not reached when the install got as far as writing
}
