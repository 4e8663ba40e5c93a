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

// The program's services: message notifications and group changes through
// the messaging layer, free/busy publishing; no window (the desktop shell
// derives its own with the window's part).
class ProgramServices : public AppServices {
 public:
  void notify_new_message(AppState& state, const NewMessage& message) override;
  bool background_group_change(AppState& state, const std::string& server, const std::string& conversation,
                               const std::string& vault) override;
  void publish_free_busy(AppState& state) override;
};

// `services`: what the state hands the copies and the quit (none: a
// ProgramServices).
ShellResult<SharedState> load_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                    contracts::EventSink sink, bool headless,
                                    std::shared_ptr<AppServices> services = nullptr);

}  // namespace tarnelo::app
