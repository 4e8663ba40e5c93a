// Installs the pending update of a data folder as the quit does (or, with
// "back", goes back to the kept previous version), on an AppImage build, and
// kills itself (SIGKILL) once half of the new AppImage is written: the crash
// tests check what is left behind.
//
//   tarnelo_update_crash [back] <data dir>   (APPIMAGE names the file to replace)
#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/updates/back.hpp"
#include "app/updates/install.hpp"

#include <string_view>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  using namespace tarnelo::app;
  const bool back = argc == 3 && std::string_view(argv[1]) == "back";
  if (argc != 2 && !back) {
    std::fprintf(stderr, "usage: tarnelo_update_crash [back] <data dir>\n");
    return 2;
  }
  auto state = load_state(argv[argc - 1], make_memory_keychain(), {}, true);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return 1;
  }
  package_format_override() = PackageFormat::AppImage;
  install_write_hook() = [](std::size_t written, std::size_t total) {
    if (written * 2 >= total) std::raise(SIGKILL);
  };
  if (back) {
    auto done = go_back_version(**state);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  } else {
    install_pending_update(**state);
  }
  return 3;  // not reached when the install got as far as writing
}
