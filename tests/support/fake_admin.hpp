// The fake server's administration API: what an owner reads and changes of
// the server (settings, tunnel, groups) and of one vault (grants, jobs and
// runs, the agent's rule texts).
//
//   FakeServer server;
//   FakeAdmin admin(server, "tok-123");   // the bearer it takes
//   … the app calls the routes below …
//   admin.calls()                          // method, target, headers, body
//
// Routes (under /api/v1; every one answers 401 without a valid bearer):
//   GET    /settings                     the settings object
//   PUT    /settings                     JSON body (application/json) kept whole → it
//   GET    /tunnel/status                {enabled, mode, subnet, endpoint, listenPort, peers}
//   POST   /tunnel/peers                 {id, kind, publicKey} exactly, three strings.
//                                        publicKey "" (a peer the owner adds): → {config,
//                                        qrPng}, config holding the new peer's PrivateKey;
//                                        an id already listed: 409.
//                                        publicKey a WireGuard key (a device registering
//                                        its own, again and again): its entry is replaced
//                                        and the device tunnel answers
//                                        {allowedIp "10.72.0.N/32", serverPublicKey,
//                                        endpoint, rendezvous, apiUrl}; while the tunnel
//                                        is off: 503 with code unavailable. Anything
//                                        else as publicKey: 400.
//   DELETE /tunnel/peers/{id}            → {"removed": id}; unknown id: 404
//   GET    /groups                       the groups table
//   GET    /vaults/{v}/grants            the vault's grants ([] when unset)
//   GET    /vaults/{v}/jobs              the vault's jobs ([] when unset)
//   POST   /vaults/{v}/jobs/{name}/run   no body; a listed job → {"runId"}, else 404
//   GET    /jobs/runs/{id}               the run → {status, usage, log}; unknown: 404
//   GET    /vaults/{v}/agent/rules/{n}   the text put last (text/markdown); never put: 404
//   PUT    /vaults/{v}/agent/rules/{n}   body as text/markdown, kept byte for byte → {}
// A rule name outside the seven sets, or a vault that is no 26-character id,
// is 404; a body of the wrong content type is 415.
//
// A test may set the answers of GET /settings and of device registrations
// outright (set_settings, set_peer_answer); fault rules of the FakeServer
// cover failures on the way.
//
// In the standalone binary: GET /_fake/admin/calls answers calls() as
// [{"method","target","headers":{lower-case name: value},"body"}],
// PUT /_fake/admin/jobs/{v} sets a vault's jobs, PUT /_fake/admin/tunnel
// sets the device tunnel from {"serverPublicKey","endpoint","rendezvous",
// "apiUrl"} (null: switched off) and GET /_fake/admin/registrations answers
// registrations().
// Thread-safe.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeAdmin {
 public:
  // With `api`, any session the FakeApi knows is let in instead of `token`.
  FakeAdmin(FakeServer& server, std::string token, const FakeApi* api = nullptr);
  FakeAdmin(const FakeAdmin&) = delete;
  FakeAdmin& operator=(const FakeAdmin&) = delete;

  void set_jobs(const std::string& vault, nlohmann::json jobs);
  void set_grants(const std::string& vault, nlohmann::json grants);
  void set_groups(nlohmann::json groups);
  void set_settings(nlohmann::json settings);

  // The server's side of the devices' in-app tunnels (none: switched off).
  struct DeviceTunnel {
    std::string server_public_key;
    std::string endpoint;
    nlohmann::json rendezvous;  // null: the member is null
    std::optional<std::string> api_url;
  };
  void set_device_tunnel(std::optional<DeviceTunnel> tunnel);
  // Every key registered from now on is added to this wireguard-go interface
  // (`wg set`) with its allowedIp.
  void use_wg_interface(std::string name);
  // Instead of wireguard-go, every key registered from now on (as sent) is
  // handed to `add` with its tunnel address ("10.72.0.5").
  void use_responder(std::function<void(const std::string& key, const std::string& address)> add);
  // A device registration answered with exactly this, whatever the tunnel.
  void set_peer_answer(nlohmann::json body, int status = 200);
  // The bodies of every device registration so far.
  std::vector<nlohmann::json> registrations() const;
  // The `wg set` runs that failed (their error output).
  std::vector<std::string> wg_errors() const;

  struct Call {
    std::string method;
    std::string target;
    std::vector<FakeHeader> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
  };
  std::vector<Call> calls() const;
  void clear_calls();
  // The private keys handed out by POST /tunnel/peers.
  std::vector<std::string> private_keys() const;

  void mount_controls(FakeServer& server);

 private:
  FakeResponse handle(const FakeRequest& request, const std::string& key);
  FakeResponse register_device(const nlohmann::json& in);

  std::string token_;
  const FakeApi* api_;
  mutable std::mutex m_;
  nlohmann::json settings_;
  nlohmann::json groups_;
  std::map<std::string, nlohmann::json> peers_;  // id → {kind, id, allowedIp, lastHandshake}
  std::map<std::string, nlohmann::json> grants_, jobs_;
  std::map<std::string, nlohmann::json> runs_;
  std::map<std::string, std::string> rules_;  // "vault/name" → text
  std::vector<std::string> private_keys_;
  std::vector<Call> calls_;
  int next_run_ = 1;
  std::optional<DeviceTunnel> tunnel_;
  std::optional<std::pair<nlohmann::json, int>> peer_answer_;
  std::vector<nlohmann::json> registrations_;
  std::map<std::string, std::string> device_ips_;  // device id → its tunnel address
  std::vector<std::string> wg_errors_;
  std::string wg_interface_;
  std::function<void(const std::string&, const std::string&)> responder_;
};

}  // namespace tarnelo::testing
