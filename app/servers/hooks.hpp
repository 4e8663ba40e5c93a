// What the server commands ask of subsystems built beside them: the vault
// list refresh, the account-list sync and the in-app tunnel.
//
// Each is a function slot that its own subsystem fills once at start-up,
// before the first command runs; until then the defaults below stand in:
//
//   refresh_vault_list       nothing to refresh; answers null
//   spawn_account_list_sync  starts nothing
//   ensure_app_tunnel        sets nothing up
//   forget_app_tunnel        nothing to forget
//   app_tunnel_status_json   {"carrying":false,"linked":false,"server":url,"state":"off"}
//                            (+ "reason" when TARNELO_TUNNEL=off or a status was recorded)
//
// None of them may fail their caller: the refresh's outcome is dropped, the
// others answer nothing. An empty slot counts as the default. Slots are read without a lock, so fill them before
// commands run and do not change them afterwards.
#pragma once

#include "app/state/app_state.hpp"

#include <functional>
#include <string>

namespace tarnelo::app {

struct ServerHooks {
  // Asks every account's "/auth/me", records allowUserProviders, updates the
  // vault records. The server commands wait for it and ignore its outcome.
  std::function<ShellResult<nlohmann::json>(AppState&)> refresh_vault_list;
  // Signs and writes the account lists in the background; returns at once.
  std::function<void(AppState&)> spawn_account_list_sync;
  // Sets up the server's in-app tunnel unless TARNELO_TUNNEL=off; logs its
  // own failures.
  std::function<void(AppState&, const std::string& url)> ensure_app_tunnel;
  // Stops the tunnel, drops its appTunnels entry, its "wireguard:{url}"
  // secret and its status.
  std::function<void(AppState&, const std::string& url)> forget_app_tunnel;
  // The tunnel status object of one server.
  std::function<nlohmann::json(AppState&, const std::string& url)> app_tunnel_status_json;
};

// The process-wide slots, holding the defaults until a subsystem fills them.
ServerHooks& server_hooks();

// The default tunnel status: no tunnel runs.
nlohmann::json tunnel_off_status(AppState& state, const std::string& url);

}  // namespace tarnelo::app
