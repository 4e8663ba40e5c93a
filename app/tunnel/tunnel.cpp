#include "app/tunnel/tunnel.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "app/profiles/login.hpp"
#include "app/servers/endpoints.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tunnel/record.hpp"
#include "base/codec.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::app {

namespace {

constexpr std::string_view kTunnelLog = "tarnelo_lib::tunnel";
constexpr auto kProbeTimeout = std::chrono::seconds(4);
const platform::netstack::Ipv4 kDefaultServerTunnelIp = platform::netstack::Ipv4::of(10, 72, 0, 1);

bool tunnel_switched_off() {
  const char* env = std::getenv("TARNELO_TUNNEL");
  return env && std::strcmp(env, "off") == 0;
}

std::string key_entry(std::string_view server) { return "wireguard:" + trim_trailing_slashes(server); }

TunnelRegistry& registry_of(AppState& state) { return *state.tunnels; }

// Up to `limit` for letting go of the tunnel to wait for nothing.
bool wait_tunnel_threads(const RunningTunnel& tunnel, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!tunnel.ended_for_caller()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The kept tunnels whose threads have ended, out of the registry: the caller
// lets go of them (and so joins them) after the lock.
std::vector<RunningTunnel> take_ended_tunnels(TunnelRegistry& registry) {
  std::vector<RunningTunnel> ended;
  (void)registry.stopping.write([&](std::vector<RunningTunnel>& kept) {
    std::vector<RunningTunnel> all;
    all.swap(kept);
    for (auto& t : all) (t.ended() ? ended : kept).push_back(std::move(t));
  });
  return ended;
}

// Lets go of a tunnel asked to stop, waiting for its threads within
// kTunnelStopWait; one still running then (a driver stuck in getaddrinfo)
// is kept in the registry until it ends, so the caller, a command or a
// start, is not held for as long as the lookup takes. Never under a lock.
void let_go_of_tunnel(AppState& state, RunningTunnel gone, const std::string& server) {
  (void)take_ended_tunnels(registry_of(state));
  if (wait_tunnel_threads(gone, kTunnelStopWait)) return;
  log::debug(kTunnelLog, "tunnel threads still running after the stop; kept until they end", {{"server", server}});
  (void)registry_of(state).stopping.write([&](auto& kept) { kept.push_back(std::move(gone)); });
}

}  // namespace

// --- the server route ---

bool set_tunnel_route(Guarded<std::map<std::string, std::string>>& routes, const std::string& server,
                      const std::optional<std::string>& base, std::stop_token unless_stopped) {
  auto r = routes.write([&](std::map<std::string, std::string>& m) {
    if (unless_stopped.stop_requested()) return false;
    if (!base) return m.erase(server) > 0;
    auto it = m.find(server);
    if (it != m.end() && it->second == *base) return false;
    m[server] = *base;
    return true;
  });
  return r && *r;
}

bool server_map_lookup(const Guarded<std::map<std::string, std::string>>& routes, std::string_view server) {
  std::string trimmed = trim_trailing_slashes(server);
  auto r = routes.read([&](const auto& m) { return m.count(trimmed) > 0; });
  return r && *r;
}

// --- registry ---

// The link check is asked to stop before the route goes: it publishes a route
// only under the route map's lock and while not asked to stop, so once the
// route is removed here no stopped check puts it back. The tunnel is let go
// (and waited for, within kTunnelStopWait) after the lock.
void stop_app_tunnel(AppState& state, const std::string& server) {
  std::optional<RunningTunnel> gone;
  (void)registry_of(state).running.write([&](auto& m) {
    auto it = m.find(server);
    if (it == m.end()) return;
    gone = std::move(it->second);
    m.erase(it);
    gone->request_stop();
  });
  set_tunnel_route(*state.api_bases, server, std::nullopt);
  if (gone)
    let_go_of_tunnel(state, std::move(*gone), server);
  else
    (void)take_ended_tunnels(registry_of(state));
}

void stop_tunnels_at_exit(AppState& state, std::chrono::milliseconds limit) {
  std::map<std::string, RunningTunnel> gone;
  std::vector<RunningTunnel> kept;
  (void)registry_of(state).running.write([&](auto& m) { gone.swap(m); });
  (void)registry_of(state).stopping.write([&](auto& v) { kept.swap(v); });
  for (auto& [server, running] : gone) running.request_stop();
  for (const auto& [server, running] : gone) set_tunnel_route(*state.api_bases, server, std::nullopt);
  if (apptunnel::wait_for_tasks(limit)) return;
  log::debug(kTunnelLog, "tunnel threads still running at exit", {});
  // Joining a driver stuck in getaddrinfo would hold the quit for as long as
  // the lookup takes; the process ends with it instead, so these belong to
  // the process (never torn down), not to the state they outlive.
  static auto* left_running = new Guarded<std::vector<RunningTunnel>>{"tunnels left at exit lock"};
  auto leave = [&](RunningTunnel& running) {
    if (!running.ended()) (void)left_running->write([&](auto& v) { v.push_back(std::move(running)); });
  };
  for (auto& [server, running] : gone) leave(running);
  for (auto& running : kept) leave(running);
}

void record_tunnel_status(AppState& state, const std::string& server, const std::optional<std::string>& text) {
  (void)state.tunnel_statuses.write([&](auto& m) {
    if (text)
      m[server] = *text;
    else
      m.erase(server);
  });
}

std::optional<std::string> tunnel_status_text(const AppState& state, const std::string& server) {
  auto r = state.tunnel_statuses.read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(server);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  return r ? *r : std::nullopt;
}

bool tunnel_running(AppState& state, const std::string& server) {
  auto r = registry_of(state).running.read([&](const auto& m) { return m.count(server) > 0; });
  return r && *r;
}

void forget_app_tunnel(AppState& state, const std::string& server) {
  if (state.seams.forget_app_tunnel) return state.seams.forget_app_tunnel(state, server);
  stop_app_tunnel(state, server);
  update_registry_or_log(state, "tunnel forgotten", [&](Prefs& p) { p.app_tunnels.erase(server); });
  (void)keychain_delete(state.keychain, key_entry(server));
  record_tunnel_status(state, server, std::nullopt);
}

// --- set-up ---

namespace {

ShellResult<void> tunnel_off_branch(AppState& state, const std::string& server) {
  set_server_status(state, server, ServerStatus::Ok);
  stop_app_tunnel(state, server);
  auto saved = update_registry(state, [&](Prefs& p) { p.app_tunnels.erase(server); });
  TARNELO_TRY(saved);
  record_tunnel_status(state, server, std::string("the server's tunnel is off; using the server's address"));
  return {};
}

std::optional<std::string> settings_rendezvous(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto server = answer.find("server");
  if (server == answer.end() || !server->is_object()) return std::nullopt;
  auto rv = server->find("rendezvous");
  if (rv == server->end() || !rv->is_string()) return std::nullopt;
  std::string text = rv->get<std::string>();
  if (base::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

ShellResult<void> set_up_app_tunnel(AppState& state, const std::string& given) {
  // Everything is kept under the server record's URL: a record under another
  // spelling ("…/") would never start with the program, carry server calls or
  // be forgotten with the server.
  const std::string server = trim_trailing_slashes(given);
  auto snapshot = registry_snapshot(state);
  const ServerRecord* record = nullptr;
  for (const auto& s : snapshot.servers)
    if (s.url == server) record = &s;
  if (!record) return contracts::unexpected(contracts::not_found_error("not enrolled on that server"));
  if (!record->device_id) return contracts::unexpected(contracts::not_found_error("no device id for that server"));

  auto stored = keychain_get(state.keychain, key_entry(server));
  TARNELO_TRY(stored);
  platform::wireguard::Key secret{};
  bool have = false;
  if (*stored) {
    auto bytes = base::base64url_decode(**stored);
    if (!bytes) return contracts::unexpected(contracts::bad_request_error("not base64url"));
    if (bytes->size() == 32) {
      std::copy(bytes->begin(), bytes->end(), secret.begin());
      have = true;
    }
    sodium_memzero(bytes->data(), bytes->size());
  }
  if (!have) {
    randombytes_buf(secret.data(), secret.size());
    std::string text = base::base64url_encode(secret);
    auto set = keychain_set(state.keychain, key_entry(server), text);
    sodium_memzero(text.data(), text.size());
    if (!set) {
      platform::wireguard::wipe(secret);
      return contracts::unexpected(set.error());
    }
  }
  auto public_key = platform::wireguard::x25519_public(secret);
  platform::wireguard::wipe(secret);

  nlohmann::json body = {{"kind", "device"},
                         {"id", record->device_id->str()},
                         {"publicKey", base::base64url_encode(public_key)}};
  CallEnd end = CallEnd::Answer;
  auto answer = server_json(state, server, "POST", "/tunnel/peers", body, {}, &end);
  if (!answer) {
    // Only the server itself saying its tunnel is off counts: a server that
    // cannot be reached keeps its record and running tunnel.
    if (answer.error().code == contracts::ErrorCode::Unavailable && end == CallEnd::ServerError)
      return tunnel_off_branch(state, server);
    return contracts::unexpected(answer.error());
  }

  const nlohmann::json& a = *answer;
  std::optional<std::string> address;
  if (a.is_object())
    if (auto it = a.find("allowedIp"); it != a.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      while (text.size() >= 3 && text.ends_with("/32")) text.resize(text.size() - 3);
      if (parse_dotted_quad(text)) address = text;
    }
  if (!address) return contracts::unexpected(contracts::internal_error("the server gave no tunnel address"));
  auto key_it = a.find("serverPublicKey");
  if (key_it == a.end() || !key_it->is_string() || !decode_tunnel_key(key_it->get<std::string>()))
    return contracts::unexpected(contracts::internal_error("the server gave no tunnel key"));

  TunnelRecord fresh;
  fresh.address = *address;
  fresh.server_public_key = key_it->get<std::string>();
  if (auto it = a.find("endpoint"); it != a.end() && it->is_string()) fresh.endpoint = it->get<std::string>();
  auto previous_of = [&](const Prefs& p) -> std::optional<TunnelRecord> {
    auto it = p.app_tunnels.find(server);
    if (it == p.app_tunnels.end()) return std::nullopt;
    return it->second;
  };
  if (auto it = a.find("rendezvous"); it != a.end()) {
    if (it->is_string() && !base::trim_unicode(it->get<std::string>()).empty())
      fresh.rendezvous = it->get<std::string>();
  } else {
    auto settings = server_json(state, server, "GET", "/settings");
    if (settings)
      fresh.rendezvous = settings_rendezvous(*settings);
    else if (auto prev = previous_of(registry_snapshot(state)))
      fresh.rendezvous = prev->rendezvous;
  }
  if (auto it = a.find("apiUrl"); it != a.end() && it->is_string() && parse_api_url(it->get<std::string>()))
    fresh.api_url = it->get<std::string>();

  auto previous = previous_of(registry_snapshot(state));
  if (previous && previous->address == fresh.address && previous->server_public_key == fresh.server_public_key) {
    fresh.api_port = previous->api_port;
    fresh.api_https = previous->api_https;
  }
  bool changed = !previous || !(*previous == fresh);
  auto saved = update_registry(state, [&](Prefs& p) { p.app_tunnels[server] = fresh; });
  TARNELO_TRY(saved);
  record_tunnel_status(state, server, std::nullopt);
  log::info(kTunnelLog, "in-app tunnel set up",
            {{"server", given},
             {"address", fresh.address},
             {"endpoint", fresh.endpoint},
             {"rendezvous", fresh.rendezvous.value_or("none")}});
  if (changed || !tunnel_running(state, server)) start_app_tunnel(state, *record);
  return {};
}

void ensure_app_tunnel(AppState& state, const std::string& server) {
  if (state.seams.ensure_app_tunnel) return state.seams.ensure_app_tunnel(state, server);
  if (tunnel_switched_off()) return;
  auto r = set_up_app_tunnel(state, server);
  if (r) return;
  log::info(kTunnelLog, "in-app tunnel not set up", {{"server", server}, {"error", r.error().message}});
  record_tunnel_status(state, trim_trailing_slashes(server), r.error().message);
}

// --- start ---

void start_app_tunnel(AppState& state, const ServerRecord& server_record) {
  const std::string server = server_record.url;
  stop_app_tunnel(state, server);
  auto prefs = registry_snapshot(state);
  auto it = prefs.app_tunnels.find(server);
  if (it == prefs.app_tunnels.end()) return;
  const TunnelRecord record = it->second;

  std::optional<TunnelKey> secret;
  if (auto stored = keychain_get(state.keychain, key_entry(server)); stored && *stored) {
    secret = decode_device_key(**stored);
    sodium_memzero((*stored)->data(), (*stored)->size());
  }
  auto server_key = decode_tunnel_key(record.server_public_key);
  auto device = parse_dotted_quad(record.address);
  // A broadcast, multicast or unspecified address cannot be the stack's own.
  if (!secret || !server_key || !device || !is_unicast(*device)) {
    if (secret) platform::wireguard::wipe(*secret);
    record_tunnel_status(state, server, std::string("the tunnel's key or address is missing; log in again"));
    return;
  }
  apptunnel::TunnelConfig config;
  config.device_address = *device;
  config.secret_key = *secret;
  platform::wireguard::wipe(*secret);
  config.server_key = *server_key;
  config.server_tunnel_ip = kDefaultServerTunnelIp;
  if (record.api_url)
    if (auto ip = url_ipv4_host(*record.api_url)) config.server_tunnel_ip = *ip;
  if (!record.endpoint.empty()) config.endpoint = record.endpoint;
  config.rendezvous = record.rendezvous;
  config.backoff_base = std::chrono::seconds(60);
  config.resolver = state.seams.tunnel.resolver;
  auto handle = apptunnel::start_tunnel(std::move(config));
  if (!handle) {
    auto text = handle.error().text();
    log::warn(kTunnelLog, "in-app tunnel did not start", {{"server", server}, {"error", text}});
    record_tunnel_status(state, server, text);
    return;
  }
  RunningTunnel running;
  running.record = record;
  running.handle = *handle;
  running.link_task = apptunnel::spawn_task(
      [weak = state.weak_from_this(), tunnel = *handle, server_record, record](std::stop_token st) mutable {
        check_tunnel_link(std::move(weak), std::move(tunnel), std::move(server_record), std::move(record), st);
      });
  std::optional<RunningTunnel> replaced;
  (void)registry_of(state).running.write([&](auto& m) {
    // An older entry of the same server goes, after the lock.
    if (auto it = m.find(server); it != m.end()) {
      replaced = std::move(it->second);
      replaced->request_stop();
      it->second = std::move(running);
    } else {
      m.emplace(server, std::move(running));
    }
  });
  // Another start of the same server got in between this one's stop and here.
  if (replaced) let_go_of_tunnel(state, std::move(*replaced), server);
}

void start_saved_tunnels(AppState& state) {
  if (tunnel_switched_off()) return;
  auto prefs = registry_snapshot(state);
  for (const auto& s : prefs.servers)
    if (prefs.app_tunnels.count(s.url)) start_app_tunnel(state, s);
}

void wait_for_saved_tunnels(AppState& state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Copied out: no lock is held across the lookups or the sleep.
    std::vector<std::pair<std::string, std::shared_ptr<apptunnel::TunnelHandle>>> running;
    (void)registry_of(state).running.read([&](const auto& m) {
      for (const auto& [server, tunnel] : m) running.emplace_back(server, tunnel.handle);
    });
    bool settled = true;
    for (const auto& [server, handle] : running) {
      if (server_map_lookup(*state.api_bases, server) || !tunnel_running(state, server)) continue;
      // Failed: it waits before trying again, or its link check found no API
      // through it (the one reason recorded for a tunnel that runs).
      if (handle && apptunnel::status_snapshot(*handle).backoff_left) continue;
      if (tunnel_status_text(state, server)) continue;
      settled = false;
      break;
    }
    if (settled || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// --- link check ---

ApiRoute::~ApiRoute() {
  if (auto r = registry.lock()) (void)r->forwarders.write([&](auto& m) { m.erase(base); });
}

std::vector<std::uint16_t> candidate_ports(const ServerRecord& server, const TunnelRecord& record) {
  std::vector<std::uint16_t> out;
  auto add = [&](std::optional<std::uint16_t> p) {
    if (p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  };
  auto p = url_port(server.url);
  add(record.api_port);
  if (p && *p != 80 && *p != 443) add(p);
  add(8787);
  add(p);
  return out;
}

namespace {

bool identity_matches(const std::string& body, const ServerRecord& server) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  auto id = parsed.find("id");
  return id != parsed.end() && id->is_string() && id->get<std::string>() == server.server_id.str();
}

void remember_port(AppState& state, const ServerRecord& server, TunnelRecord& record, std::uint16_t port, bool https) {
  if (record.api_port == port && record.api_https == https) return;
  record.api_port = port;
  record.api_https = https;
  update_registry_or_log(state, "tunnel port", [&](Prefs& p) {
    auto it = p.app_tunnels.find(server.url);
    if (it == p.app_tunnels.end()) return;
    it->second.api_port = port;
    it->second.api_https = https;
  });
}

// A forwarder to `port` and its base; https bases are known to the router
// from here on, so requests through them name the server's own host.
std::optional<ApiRoute> open_route(AppState& state, const ServerRecord& server, const apptunnel::TunnelHandle& tunnel,
                                   std::uint16_t port, bool https) {
  auto fwd = apptunnel::start_forwarder(tunnel, port);
  if (!fwd) return std::nullopt;
  ApiRoute route;
  route.base = std::string(https ? "https" : "http") + "://" + fwd->local_address.text();
  route.forwarder = std::move(*fwd);
  if (https) {
    route.registry = state.tunnels;
    std::string bare = trim_trailing_slashes(server.url);
    (void)state.tunnels->forwarders.write([&](auto& m) { m[route.base] = bare; });
  }
  return route;
}

bool https_identity_matches(AppState& state, const ServerRecord& server, const ApiRoute& route, std::stop_token st) {
  auto identity = fetch_server_identity(*state.http_client, route.base, st);
  return identity && identity->id == server.server_id;
}

}  // namespace

std::optional<ApiRoute> find_tunnel_api(AppState& state, const ServerRecord& server,
                                        const apptunnel::TunnelHandle& tunnel, TunnelRecord& record,
                                        std::stop_token st) {
  using K = apptunnel::ProbeOutcome::Kind;
  if (record.api_url)
    if (auto api = parse_api_url(*record.api_url)) {
      auto [port, https] = *api;
      if (auto route = open_route(state, server, tunnel, port, https)) {
        bool ok = https ? https_identity_matches(state, server, *route, st) : [&] {
          auto probe = apptunnel::probe_api(tunnel, port, kProbeTimeout, st);
          return probe.kind == K::Answer && identity_matches(probe.body, server);
        }();
        if (ok && !st.stop_requested()) {
          remember_port(state, server, record, port, https);
          return route;
        }
      }
    }
  for (auto port : candidate_ports(server, record)) {
    if (st.stop_requested()) return std::nullopt;
    auto probe = apptunnel::probe_api(tunnel, port, kProbeTimeout, st);
    bool https;
    if (probe.kind == K::Answer && identity_matches(probe.body, server))
      https = false;
    else if (probe.kind == K::Unrecognized)
      https = true;
    else
      continue;
    auto route = open_route(state, server, tunnel, port, https);
    if (!route) continue;
    if (https && !https_identity_matches(state, server, *route, st)) continue;
    if (st.stop_requested()) return std::nullopt;
    remember_port(state, server, record, port, https);
    return route;
  }
  return std::nullopt;
}

void check_tunnel_link(std::weak_ptr<AppState> weak, std::shared_ptr<apptunnel::TunnelHandle> tunnel,
                       ServerRecord server, TunnelRecord record, std::stop_token st) {
  auto status = tunnel->status();
  std::optional<ApiRoute> route;
  const std::string server_url = server.url;
  while (!st.stop_requested()) {
    auto [value, seen] = status->get_versioned();
    auto state = weak.lock();
    if (!state) break;
    if (!value.path_kind) {
      route.reset();
    } else if (!route) {
      log::debug(kTunnelLog, "in-app tunnel link up; checking the API through it",
                 {{"server", server_url}, {"link", apptunnel::path_kind_text(*value.path_kind)}});
      route = find_tunnel_api(*state, server, *tunnel, record, st);
      if (st.stop_requested()) break;
      if (!route)
        record_tunnel_status(*state, server_url,
                             std::string("the tunnel is up, but the server's API does not answer on its tunnel address"));
    }
    auto now = apptunnel::status_snapshot(*tunnel);
    bool changed;
    // Both changes are made only while not asked to stop (see stop_app_tunnel).
    if (!now.carrying || !route) {
      changed = set_tunnel_route(*state->api_bases, server.url, std::nullopt, st);
      if (changed)
        log::info(kTunnelLog, "in-app tunnel has no path; using the server's address", {{"server", server_url}});
    } else {
      if (const auto& hook = state->seams.tunnel.before_route) hook(server.url);
      changed = set_tunnel_route(*state->api_bases, server.url, route->base, st);
      if (changed) {
        record_tunnel_status(*state, server_url, std::nullopt);
        log::info(kTunnelLog, "server traffic goes through the in-app tunnel",
                  {{"server", server_url}, {"via", route->base}, {"path", apptunnel::path_kind_text(*now.carrying)}});
      }
    }
    if (changed) refresh_agent_endpoints(*state);
    state.reset();
    status->wait_changed(seen, st);
    if (status->closed() && status->version() == seen) break;
  }
}

// --- status ---

std::string waiting_text(std::chrono::nanoseconds left) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  if (s < 50) return std::to_string(s == 0 ? 1 : s) + " s";
  return std::to_string((s + 59) / 60) + " min";
}

std::optional<std::string> shifted_time_text(std::chrono::nanoseconds shift, bool forward) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(shift).count();
  auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t at;
  if (forward ? __builtin_add_overflow(now_ms, ms, &at) : __builtin_sub_overflow(now_ms, ms, &at)) return std::nullopt;
  std::int64_t secs = at >= 0 ? at / 1000 : (at - 999) / 1000;
  // Years 0 to 9999 only.
  if (secs < -62167219200LL || secs > 253402300799LL) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf);
}

AppTunnelStatus app_tunnel_status_of(AppState& state, const std::string& server) {
  AppTunnelStatus out;
  out.server = server;
  if (tunnel_switched_off()) {
    out.reason = "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)";
    return out;
  }
  std::optional<std::pair<apptunnel::TunnelStatus, TunnelRecord>> copy;
  (void)registry_of(state).running.read([&](const auto& m) {
    auto it = m.find(server);
    if (it != m.end()) copy.emplace(apptunnel::status_snapshot(*it->second.handle), it->second.record);
  });
  if (!copy) {
    auto prefs = registry_snapshot(state);
    if (auto it = prefs.app_tunnels.find(server); it != prefs.app_tunnels.end()) out.tunnel_ip = it->second.address;
    out.reason = tunnel_status_text(state, server).value_or("not set up; log in to the server again to set it up");
    return out;
  }
  auto& [status, record] = *copy;
  out.tunnel_ip = record.address;
  if (record.rendezvous) out.rendezvous = *record.rendezvous;
  if (status.carrying) out.state = apptunnel::path_kind_text(*status.carrying);
  if (status.endpoint) out.endpoint = status.endpoint->text();
  if (status.handshake_age)
    if (auto t = shifted_time_text(*status.handshake_age, false)) out.last_handshake = *t;
  bool carrying = server_map_lookup(*state.api_bases, server);
  out.carrying = carrying;
  out.linked = status.path_kind.has_value() && !status.carrying.has_value();
  if (status.backoff_left) {
    if (auto t = shifted_time_text(*status.backoff_left, true)) out.retry_at = *t;
    out.reason = status.reason.value_or("the tunnel failed") + "; using the server's address, next try in " +
                 waiting_text(*status.backoff_left);
  } else if (status.path_kind && !status.carrying) {
    out.reason = tunnel_status_text(state, server)
                     .value_or("WireGuard is up (" + std::string(apptunnel::path_kind_text(*status.path_kind)) +
                               "), but the server's API has not answered through it yet");
  } else if (status.carrying) {
    if (!carrying) out.reason = tunnel_status_text(state, server).value_or("connected; finding the server's API");
  } else if (status.reason) {
    out.reason = "connecting again after: " + *status.reason + "; using the server's address meanwhile";
  } else {
    out.reason = "connecting; using the server's address meanwhile";
  }
  return out;
}

nlohmann::json app_tunnel_status_json(AppState& state, const std::string& server) {
  return base::json::write_value(app_tunnel_status_of(state, server));
}

// --- the router ---

void install_tunnel_router(const SharedState& state) {
  if (!state || !state->http_client) return;
  std::weak_ptr<TunnelRegistry> registry = state->tunnels;
  state->http_client->set_router([registry](const std::string& url) -> std::optional<platform::http::Routed> {
    if (!url.starts_with("https://127.0.0.1:")) return std::nullopt;
    auto reg = registry.lock();
    if (!reg) return std::nullopt;
    auto end = url.find('/', std::strlen("https://"));
    std::string base = url.substr(0, end);
    auto server = reg->forwarders.read([&](const auto& m) -> std::optional<std::string> {
      auto it = m.find(base);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
    if (!server || !*server) return std::nullopt;
    const std::string& s = **server;
    auto sep = s.find("://");
    std::string authority = s.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string host = authority;
    if (auto close = authority.rfind(']'); authority.starts_with('[') && close != std::string::npos)
      host = authority.substr(0, close + 1);
    else if (auto colon = authority.rfind(':'); colon != std::string::npos)
      host = authority.substr(0, colon);
    auto port = url_port(s).value_or(443);
    std::string rest = end == std::string::npos ? "" : url.substr(end);
    return platform::http::Routed{s + rest, host + ":" + std::to_string(port) + ":127.0.0.1:" +
                                                 base.substr(std::strlen("https://127.0.0.1:"))};
  });
}

}  // namespace tarnelo::app
