// The in-app tunnel of each server account: set-up (registration of the
// device key as a tunnel peer), the running tunnels one per server, their
// reason texts, the link check that publishes the server route, and the
// status object.
//
// Locks, never two at once and none across a wait:
//   AppState::api_bases        the server route (server URL → forwarder base)
//   TunnelRegistry::running    the running tunnels
//   AppState::tunnel_statuses  the reason texts
//   TunnelRegistry::forwarders https forwarder base → server URL, for the router
//
// A server call through an https route keeps the server's own URL (SNI, Host
// and certificate name the real host) and only its connection is diverted to
// the forwarder (the HTTP client's router, installed by install_tunnel_router).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "app/state/app_state.hpp"
#include "app/state/tunnel_registry.hpp"
#include "apptunnel/forward.hpp"
#include "apptunnel/lib.hpp"
#include "base/json.hpp"

namespace tarnelo::app {


// --- the server route ---
// true when the map changed. A link check passes its stop token: once it is
// asked to stop (checked under the map's lock) it changes nothing, so a
// stopped tunnel never puts its route back.
bool set_tunnel_route(Guarded<std::map<std::string, std::string>>& routes, const std::string& server,
                      const std::optional<std::string>& base, std::stop_token unless_stopped = {});
// Whether server calls for the URL (trailing "/" ignored) go through a tunnel.
bool server_map_lookup(const Guarded<std::map<std::string, std::string>>& routes, std::string_view server);

// --- registry ---
// How long a stop, and the program's quit, wait for a tunnel's threads.
inline constexpr std::chrono::milliseconds kTunnelStopWait{2000};
// The server's tunnel is asked to stop and its route removed at once; its
// threads are given up to kTunnelStopWait to end and are then joined. A
// tunnel whose threads still run then (a driver inside a name lookup that
// does not return) is kept by the registry until they end, and joined by a
// later stop (or taken by the quit), so the caller does not wait for it.
void stop_app_tunnel(AppState& state, const std::string& server);
// The program is ending: every tunnel, the kept ones too, is asked to stop
// and its threads are given up to `limit` to end together; those that ended
// are joined. One still running then is kept, never destroyed, so the quit
// does not wait for it.
void stop_tunnels_at_exit(AppState& state, std::chrono::milliseconds limit);
void record_tunnel_status(AppState& state, const std::string& server, const std::optional<std::string>& text);
std::optional<std::string> tunnel_status_text(const AppState& state, const std::string& server);
void forget_app_tunnel(AppState& state, const std::string& server);
bool tunnel_running(AppState& state, const std::string& server);

// --- set-up and start ---
void ensure_app_tunnel(AppState& state, const std::string& server);
ShellResult<void> set_up_app_tunnel(AppState& state, const std::string& server);
void start_app_tunnel(AppState& state, const ServerRecord& server);
// Every server of the list with a saved record, unless TARNELO_TUNNEL=off.
void start_saved_tunnels(AppState& state);
// Until every running tunnel carries the server's calls (its route is set) or
// has failed (stopped, backing off, or its API not found through it), asking
// every 100 ms, and `limit` at most; with no tunnel running it answers at once.
void wait_for_saved_tunnels(AppState& state, std::chrono::milliseconds limit);

// --- link check ---
struct ApiRoute {
  apptunnel::Forwarder forwarder;
  std::string base;
  std::weak_ptr<TunnelRegistry> registry;  // https: the router's entry goes with the route
  ApiRoute() = default;
  ApiRoute(ApiRoute&&) = default;
  // Only ever assigned while empty, so no router entry is left behind.
  ApiRoute& operator=(ApiRoute&&) = default;
  ~ApiRoute();
};
// Candidate ports in the order they are tried.
std::vector<std::uint16_t> candidate_ports(const ServerRecord& server, const TunnelRecord& record);
// `st`: a stop ends the probes and identity requests at once.
std::optional<ApiRoute> find_tunnel_api(AppState& state, const ServerRecord& server,
                                        const apptunnel::TunnelHandle& tunnel, TunnelRecord& record,
                                        std::stop_token st = {});
void check_tunnel_link(std::weak_ptr<AppState> state, std::shared_ptr<apptunnel::TunnelHandle> tunnel,
                       ServerRecord server, TunnelRecord record, std::stop_token st);

// --- status ---
// How the in-app tunnel to one server stands, as the page shows it.
struct AppTunnelStatus {
  std::string server;
  std::string state = "off";
  bool carrying = false;
  bool linked = false;
  std::optional<std::string> reason;
  std::optional<std::string> tunnel_ip;
  std::optional<std::string> rendezvous;
  std::optional<std::string> endpoint;
  std::optional<std::string> last_handshake;
  std::optional<std::string> retry_at;
  static constexpr std::string_view json_name = "AppTunnel";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("server", &AppTunnelStatus::server),
                      json::field("state", &AppTunnelStatus::state),
                      json::field("carrying", &AppTunnelStatus::carrying),
                      json::field("linked", &AppTunnelStatus::linked),
                      json::field("reason", &AppTunnelStatus::reason),
                      json::field("tunnelIp", &AppTunnelStatus::tunnel_ip),
                      json::field("rendezvous", &AppTunnelStatus::rendezvous),
                      json::field("endpoint", &AppTunnelStatus::endpoint),
                      json::field("lastHandshake", &AppTunnelStatus::last_handshake),
                      json::field("retryAt", &AppTunnelStatus::retry_at)};
  }
};
AppTunnelStatus app_tunnel_status_of(AppState& state, const std::string& server);
// The same written as its value.
nlohmann::json app_tunnel_status_json(AppState& state, const std::string& server);
// "{} s" below 50 s, else "{} min" rounded up.
std::string waiting_text(std::chrono::nanoseconds left);
// RFC 3339 UTC, whole seconds; none when out of range.
std::optional<std::string> shifted_time_text(std::chrono::nanoseconds shift, bool forward);

// Routes the state's HTTP client through the tunnels' forwarders.
void install_tunnel_router(const SharedState& state);

}  // namespace tarnelo::app
