// The updater's steps in a process of their own, on an AppImage build, for
// the tests that kill them.
//
//   tarnelo_update_crash [back] <data dir>
//       installs the pending update of a data folder as the quit does (or,
//       with "back", goes back to the kept previous version) and kills
//       itself (SIGKILL) once half of the new AppImage is written
//   tarnelo_update_crash run install|back|session <data dir>
//       runs the install at quit, going back, or an automatic check followed
//       by the quit's install, whole; KILL_ARMED is set right before, for
//       tests/preload/kill_at_step.cpp to end it at one of its steps
//
// APPIMAGE names the file to replace.
#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/updates/back.hpp"
#include "app/updates/checker.hpp"
#include "app/updates/install.hpp"

#include <string_view>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace tarnelo::app;
  const bool run = argc == 4 && std::string_view(argv[1]) == "run";
  const bool back = argc == 3 && std::string_view(argv[1]) == "back";
  if (argc != 2 && !back && !run) {
    std::fprintf(stderr, "usage: tarnelo_update_crash [back] <data dir> | run install|back|session <data dir>\n");
    return 2;
  }
  StateSeams seams;
  seams.package_format = PackageFormat::AppImage;
  // A plain install or going back is killed halfway through writing.
  if (!run)
    seams.appimage_write = [](std::size_t written, std::size_t total) {
      if (written * 2 >= total) std::raise(SIGKILL);
    };
  auto state = load_state(argv[argc - 1], make_memory_keychain(), {}, true, nullptr, std::move(seams));
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message.c_str());
    return 1;
  }
  if (run) {
    const std::string_view step = argv[2];
    ::setenv("KILL_ARMED", "1", 1);
    if (step == "install") {
      install_pending_update(**state);
    } else if (step == "back") {
      if (auto done = go_back_version(**state); !done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 4;
      }
    } else if (step == "session") {
      update_checker_pass(**state);
      install_pending_update(**state);
    } else {
      return 2;
    }
    return 0;
  }
  if (back) {
    auto done = go_back_version(**state);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
  } else {
    install_pending_update(**state);
  }
  return 3;  // not reached when the install got as far as writing
}
