// Moments of the work a test may step into, calls it puts in place of the
// program's own, the time limits it may shorten and the endpoints it may
// point elsewhere, held by the state so every layer under the program
// reaches them; empty members do nothing (or leave the program's own call).
// A test gives them when it loads the state; they stay as given while the
// state lives.
#pragma once

#include "app/state/fetch_settings.hpp"
#include "apptunnel/driver.hpp"
#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "runtime/pool.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarnelo::vaultstore {
class StoreOps;
}

namespace tarnelo::app {

struct AppState;
struct OpenCopy;
struct VaultRecord;

// How this copy of the program was installed, as the package marker records
// it (app/updates/status.hpp).
enum class PackageFormat : std::uint8_t { Deb, Rpm, AppImage, Msi, Nsis, None };

// What the in-app tunnel needs of the outside world (tunnel/tunnel.hpp).
struct TunnelSettings {
  // The drivers' name lookup; empty: the system's.
  apptunnel::Resolver resolver;
  // Called by a link check just before it publishes a route.
  std::function<void(const std::string& server)> before_route;
};

// A provider sign-in's callback listener (signin/callback.hpp): how long a
// browser's request head may take, and how long the pane has to answer it.
struct SigninTiming {
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds reply_deadline{40'000};
};

// How a provider sign-in starts its relay task (signin/open.hpp).
using RelaySpawner = std::function<void(platform::runtime::TaskGroup&, std::function<void(std::stop_token)>)>;

struct StateSeams {
  // After each piece of a new AppImage is written (bytes so far, total),
  // before the fsync and the rename: the install's and going back's.
  std::function<void(std::size_t written, std::size_t total)> appimage_write;
  // A rename's relink: between the planning and the move (another writer's
  // edit at that moment), and before each rewritten page's write (its new
  // path; a writer that keeps changing it).
  std::function<void()> relink_after_planning;
  std::function<void(const std::string& new_path)> relink_before_page_write;
  // A folder import: between the scan and the first file read.
  std::function<void()> import_after_folder_scan;
  // A calendar or contacts item: between its look-up and its write or delete.
  std::function<void(const std::string& path)> before_item_write;
  // The whole-request limit of a logout (servers/logout.hpp).
  std::chrono::milliseconds logout_limit{10'000};
  // How long the quit waits for the copies' cycles, and past that, once
  // their server requests are cancelled, how much longer (vaults/background.hpp).
  std::chrono::milliseconds quit_limit{60'000};
  std::chrono::milliseconds quit_after_cancel{3'000};

  // In place of the vault list's refresh from the servers
  // (vaults/refresh.hpp), of the account lists' background sync
  // (profiles/account_lists.hpp) and of the busy times' publishing
  // (freebusy/freebusy.hpp).
  std::function<void(AppState&)> refresh_vault_list;
  std::function<void(AppState&)> spawn_account_list_sync;
  std::function<void(AppState&)> publish_free_busy;
  // In place of a server's in-app tunnel set-up and its forgetting, as the
  // server and profile commands ask them (tunnel/tunnel.hpp).
  std::function<void(AppState&, const std::string& url)> ensure_app_tunnel;
  std::function<void(AppState&, const std::string& url)> forget_app_tunnel;
  // In place of a command's open of a copy it attached and of that copy's
  // first sync (vaults/runtime.hpp: open_attached_copy, start_first_sync).
  std::function<contracts::ShellResult<void>(AppState&, const VaultRecord&)> open_attached_copy;
  std::function<void(AppState&, const contracts::Ulid& vault)> first_sync;
  // In place of the runtime's last word on a removed copy and of its wipe of
  // an open copy whose membership is gone (last_copy_status,
  // wipe_runtime_copy): for copies a test opened itself.
  std::function<std::optional<nlohmann::json>(AppState&, const OpenCopy&)> removed_copy_status;
  std::function<bool(AppState&, const std::shared_ptr<OpenCopy>&)> wipe_open_copy;
  // The store operations tasks_list reads through, in place of the state's
  // stores; and a moment between task_set's read of a file and its write.
  std::function<vaultstore::StoreOps&(AppState&)> task_files;
  std::function<void(const contracts::Ulid& vault, std::string_view path)> before_task_write;

  // A device link's wait for the other device, and its poll between asks.
  std::chrono::milliseconds link_wait_limit{300'000};
  std::chrono::milliseconds link_poll_interval{500};
  TunnelSettings tunnel;
  FetchSettings fetch;
  SigninTiming signin;
  // Empty: the relay is spawned in the state's sign-in tasks.
  RelaySpawner relay_spawner;
  // The install kind the updater acts on in place of the recorded one.
  std::optional<PackageFormat> package_format;
};

}  // namespace tarnelo::app
