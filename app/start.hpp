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
// the messaging layer, free/busy publishing; the vault list refresh, the
// account-list sync, the in-app tunnels, the messaging engines, the copy
// runtime (a copy opens only once there is an engine to run it with) and the
// file layer's write rules. No window and no folder picker (the desktop shell
// derives its own with the window's part).
class ProgramServices : public AppServices {
 public:
  void notify_new_message(AppState& state, const NewMessage& message) override;
  bool background_group_change(AppState& state, const std::string& server, const std::string& conversation,
                               const std::string& vault) override;
  void publish_free_busy(AppState& state) override;

  void refresh_vault_list(AppState& state) override;
  void spawn_account_list_sync(AppState& state) override;
  void ensure_app_tunnel(AppState& state, const std::string& url) override;
  void forget_app_tunnel(AppState& state, const std::string& url) override;
  nlohmann::json app_tunnel_status(AppState& state, const std::string& url) override;
  ShellResult<std::shared_ptr<MessagingAccount>> messaging_account(AppState& state, const std::string& url) override;
  ShellResult<void> open_local_copy(AppState& state, const VaultRecord& record) override;
  void first_sync(AppState& state, const Ulid& vault) override;
  std::optional<nlohmann::json> removed_copy_status(AppState& state, const OpenCopy& copy) override;
  bool wipe_open_copy(AppState& state, const std::shared_ptr<OpenCopy>& copy) override;
  ShellResult<void> check_vault_write(AppState& state, const Ulid& vault, std::string_view path) override;
  ShellResult<contracts::Entry> write_local_file(AppState& state, const Ulid& vault, std::string_view path,
                                                 std::string_view bytes,
                                                 std::optional<std::uint64_t> parent_rev) override;
};

// `services`: what the state hands the copies and the quit (none: a
// ProgramServices).
ShellResult<SharedState> load_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                    contracts::EventSink sink, bool headless,
                                    std::shared_ptr<AppServices> services = nullptr);

}  // namespace tarnelo::app
