// A start of the program on its data directory: the state as build_state
// makes it, then what the servers and tunnels need before the first command
// runs (the assistant's endpoints, the saved tunnels, the profile layout).
//
// Threads: runs on the caller's thread. A headless start waits for the saved
// tunnels (10 s at most) and the profile move; the desktop's move runs on a
// task the state owns, so it ends with the state.
#pragma once

#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "contracts/events.hpp"

#include <filesystem>
#include <memory>

namespace tarnelo::app {

// `shell`: the desktop shell's window, tray and folder picker (none: no
// window); `seams`: what a test puts in place, fixed for the state's life.
// The copies' runtime is made here with the messaging layer's notifications
// and group changes for its events.
ShellResult<SharedState> load_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                    contracts::EventSink sink, bool headless,
                                    std::shared_ptr<Shell> shell = nullptr, StateSeams seams = {});

}  // namespace tarnelo::app
