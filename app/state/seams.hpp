// Moments of the work a test may step into, the time limits it may shorten
// and the endpoints it may point elsewhere, held by the state so every layer
// under the program reaches them; empty members do nothing. A test sets them
// on a state it built before it runs the commands that reach them.
#pragma once

#include "app/state/fetch_settings.hpp"
#include "apptunnel/driver.hpp"
#include "runtime/pool.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tarnelo::app {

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
