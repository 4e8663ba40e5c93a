/*
 * Plays the administration routes of a server from in-memory JSON. The constructor seeds settings
 * and groups and binds each route to handle, which takes m_, records the request, checks the
 * bearer and then picks the branch by a "METHOD pattern" key. A peer POST that carries a key goes
 * on to register_device, which works under the lock handle already holds. The setters change the
 * same state under the same mutex, and mount_controls offers some of them, along with the recorded
 * calls and registrations, over HTTP.
 */
#include "support/fake_admin.hpp"

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "qr/qr.hpp"
#include "support/process.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tarnelo::testing {

namespace {

// The rule names the two rules routes accept; handle answers 404 for others before it looks at the
// content type or the text.
constexpr std::array<std::string_view, 7> kRuleSets = {"system", "chat", "ingest", "index", "delegated", "brief", "lint"};

// The lambda takes unsigned char because isalnum is undefined for negative char values, which
// bytes above 127 can be.
bool is_vault_id(const std::string& v) {
  return v.size() == 26 && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Parameters are allowed after a semicolon: "application/json; charset=utf-8" matches,
// "application/jsonx" does not. The comparison is case-sensitive.
bool content_type_is(const FakeRequest& r, std::string_view type) {
  auto h = r.header("Content-Type");
  return h && (*h == type || h->starts_with(std::string(type) + ";"));
}

// Gives 32 random bytes as 44 characters of padded base64. libsodium must be initialised first,
// which the FakeAdmin constructor sees to.
std::string new_key() {
  std::array<std::uint8_t, 32> b{};
  randombytes_buf(b.data(), b.size());
  return base::base64_encode(std::span<const std::uint8_t>(b.data(), b.size()));
}

// A WireGuard public key as devices send it: 32 bytes in base64url without
// padding, or standard base64.
bool is_wireguard_key(const std::string& text) {
  // Standard base64 is tried only when the text does not decode as base64url; either way the
  // length of the decoded bytes decides.
  auto bytes = base::base64url_decode(text);
  if (!bytes) bytes = base::base64_decode(text);
  return bytes && bytes->size() == 32;
}

// The text must have passed is_wireguard_key: the second decode is dereferenced without a check.
// Both helpers decode in the same order, so they read a key as the same bytes.
std::string standard_base64(const std::string& text) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) bytes = base::base64_decode(text);
  return base::base64_encode(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
}

}  // namespace

// Header names match in any letter case, and the first of several equal names wins.
std::optional<std::string> FakeAdmin::Call::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

FakeAdmin::FakeAdmin(FakeServer& server, std::string token, const FakeApi* api) : token_(std::move(token)), api_(api) {
  // sodium_init returns 1 when the library is already running, so a second FakeAdmin in one
  // process is fine and only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  settings_ = {{"agent", {{"profiles", {{"fast", {{"providerId", "p1"}, {"model", "small"}}},
                                         {"main", {{"providerId", "p1"}, {"model", "medium"}}},
                                         {"deep", {{"providerId", "p1"}, {"model", "large"}}}}}}},
               {"offerModelToMembers", false},
               {"modelPolicy", {{"allowDeviceModels", true}, {"allowUserProviders", true}, {"allowPeers", false},
                                {"allowMemberServers", false}, {"allowFreeBusy", true}}}};
  // The explicit array() makes the outer value a list, so GET /groups gives an array even with a
  // single group in it.
  groups_ = nlohmann::json::array({{{"id", "g1"}, {"name", "Family"}, {"members", {"ann", "bob"}}}});
  const std::string base = "/api/v1";
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/settings"},
           {"PUT", "/settings"},
           {"GET", "/tunnel/status"},
           {"POST", "/tunnel/peers"},
           {"DELETE", "/tunnel/peers/{id}"},
           {"GET", "/groups"},
           {"GET", "/vaults/{vault}/grants"},
           {"GET", "/vaults/{vault}/jobs"},
           {"POST", "/vaults/{vault}/jobs/{name}/run"},
           {"GET", "/jobs/runs/{id}"},
           {"GET", "/vaults/{vault}/agent/rules/{name}"},
           {"PUT", "/vaults/{vault}/agent/rules/{name}"}}) {
    // The key holds the route pattern, not the requested path, so handle can compare it with fixed
    // strings. It is captured by value because the loop's strings are gone when a request arrives.
    const std::string key = method + " " + route;
    server.route(method, base + route, [this, key](const FakeRequest& r) { return handle(r, key); });
  }
}

void FakeAdmin::set_jobs(const std::string& vault, nlohmann::json jobs) {
  std::lock_guard l(m_);
  jobs_[vault] = std::move(jobs);
}

void FakeAdmin::set_grants(const std::string& vault, nlohmann::json grants) {
  std::lock_guard l(m_);
  grants_[vault] = std::move(grants);
}

void FakeAdmin::set_groups(nlohmann::json groups) {
  std::lock_guard l(m_);
  groups_ = std::move(groups);
}

void FakeAdmin::set_settings(nlohmann::json settings) {
  std::lock_guard l(m_);
  settings_ = std::move(settings);
}

void FakeAdmin::set_device_tunnel(std::optional<DeviceTunnel> tunnel) {
  std::lock_guard l(m_);
  tunnel_ = std::move(tunnel);
}

void FakeAdmin::set_peer_answer(nlohmann::json body, int status) {
  std::lock_guard l(m_);
  peer_answer_.emplace(std::move(body), status);
}

// The callback runs inside register_device while m_ is held, so it must not call back into this
// object: the mutex is not recursive.
void FakeAdmin::use_responder(std::function<void(const std::string&, const std::string&)> add) {
  std::lock_guard l(m_);
  responder_ = std::move(add);
}

void FakeAdmin::use_wg_interface(std::string name) {
  std::lock_guard l(m_);
  wg_interface_ = std::move(name);
}

std::vector<nlohmann::json> FakeAdmin::registrations() const {
  std::lock_guard l(m_);
  return registrations_;
}

std::vector<std::string> FakeAdmin::wg_errors() const {
  std::lock_guard l(m_);
  return wg_errors_;
}

// Called from handle with m_ held, so it must not lock again or use the public setters. The caller
// has already proven that id, kind and publicKey are strings.
FakeResponse FakeAdmin::register_device(const nlohmann::json& in) {
  const std::string id = in["id"];
  const std::string key = in["publicKey"];
  if (!is_wireguard_key(key)) return FakeResponse::error(400, "bad_request", "publicKey is not a WireGuard key");
  // Recorded once the key is accepted but before the tunnel is looked at, so a registration
  // answered with 503 shows up in registrations() and in the peer list too.
  registrations_.push_back(in);
  auto ip = device_ips_.find(id);
  if (ip == device_ips_.end()) ip = device_ips_.emplace(id, "10.72.0." + std::to_string(device_ips_.size() + 5)).first;
  peers_[id] = {{"kind", in["kind"]}, {"id", id}, {"allowedIp", ip->second + "/32"}, {"lastHandshake", ""}};
  nlohmann::json answer;
  int status = 200;
  // A set answer goes before the tunnel check, so it is used even while the tunnel is off.
  if (peer_answer_) {
    std::tie(answer, status) = *peer_answer_;
  } else if (!tunnel_) {
    return FakeResponse::error(503, "unavailable", "the tunnel is off on this server");
  } else {
    answer = {{"allowedIp", ip->second + "/32"},
              {"serverPublicKey", tunnel_->server_public_key},
              {"endpoint", tunnel_->endpoint},
              {"rendezvous", tunnel_->rendezvous}};
    // Without an API URL the member is left out of the answer altogether, unlike rendezvous, which
    // is then present as null.
    if (tunnel_->api_url) answer["apiUrl"] = *tunnel_->api_url;
  }
  // With any status other than 200 the device counts as refused, so its key is not passed on to
  // the responder or the interface.
  if (status == 200 && (!wg_interface_.empty() || responder_)) {
    std::string allowed = answer.is_object() ? answer.value("allowedIp", ip->second) : ip->second;
    while (allowed.ends_with("/32")) allowed.resize(allowed.size() - 3);
    // A responder takes the place of the interface: when both are set, wg is not run.
    if (responder_) {
      responder_(key, allowed);
      return FakeResponse::json(answer, status);
    }
    // The interface knows the key in standard base64; no shell on the way.
    auto r = run_process({"/usr/bin/wg", "set", wg_interface_, "peer", standard_base64(key), "allowed-ips",
                          allowed + "/32"});
    // A failed wg run is only noted for wg_errors(); the device still gets its normal answer.
    if (r.exit_code != 0) wg_errors_.push_back(r.err);
  }
  return FakeResponse::json(answer, status);
}

std::vector<FakeAdmin::Call> FakeAdmin::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

void FakeAdmin::clear_calls() {
  std::lock_guard l(m_);
  calls_.clear();
}

std::vector<std::string> FakeAdmin::private_keys() const {
  std::lock_guard l(m_);
  return private_keys_;
}

// Holds m_ for the whole request, so each request sees and changes the state as one step. The
// branches below must therefore work on the members directly, not through the locking methods.
FakeResponse FakeAdmin::handle(const FakeRequest& r, const std::string& key) {
  std::lock_guard l(m_);
  // Recorded before the bearer check, so calls() also lists requests that were answered with 401.
  calls_.push_back(Call{r.method, r.target, r.headers, r.body});
  // With a FakeApi its sessions alone decide and token_ is not looked at. Otherwise the header
  // must equal "Bearer " plus the token exactly.
  const bool allowed = api_ ? api_->authorize(r).has_value() : r.header("Authorization") == "Bearer " + token_;
  if (!allowed) return FakeResponse::error(401, "unauthorized", "no valid session");
  const bool json_body = content_type_is(r, "application/json");

  if (key == "GET /settings") return FakeResponse::json(settings_);
  if (key == "PUT /settings") {
    if (!json_body) return FakeResponse::error(415, "bad_request", "settings are JSON");
    // The false argument makes broken JSON come back as a discarded value instead of an exception,
    // which the next line turns into a 400.
    nlohmann::json in = nlohmann::json::parse(r.body, nullptr, false);
    if (in.is_discarded()) return FakeResponse::error(400, "bad_request", "settings are JSON");
    settings_ = std::move(in);
    return FakeResponse::json(settings_);
  }
  if (key == "GET /tunnel/status") {
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& [_, p] : peers_) peers.push_back(p);
    return FakeResponse::json({{"enabled", true}, {"mode", "server"}, {"subnet", "10.77.0.0/24"},
                               {"endpoint", "vpn.example:51820"}, {"listenPort", 51820}, {"peers", peers}});
  }
  if (key == "POST /tunnel/peers") {
    if (!json_body) return FakeResponse::error(415, "bad_request", "a peer is JSON");
    nlohmann::json in = nlohmann::json::parse(r.body, nullptr, false);
    // Three members in total and all three names present means there is no room for an extra one.
    if (!in.is_object() || in.size() != 3 || !in.contains("id") || !in.contains("kind") || !in.contains("publicKey") ||
        !in["id"].is_string() || !in["kind"].is_string() || !in["publicKey"].is_string())
      return FakeResponse::error(400, "bad_request", "a peer is {id, kind, publicKey}");
    const std::string id = in["id"];
    if (in["kind"] != "device" && in["kind"] != "server")
      return FakeResponse::error(400, "bad_request", "kind is device or server");
    // A non-empty key takes the registration path for either kind, before the duplicate check, so
    // the same id may register repeatedly. Only the path for an empty key answers 409.
    if (!in["publicKey"].get<std::string>().empty()) return register_device(in);
    if (peers_.count(id)) return FakeResponse::error(409, "conflict", "peer " + id + " exists");
    const std::string private_key = new_key();
    private_keys_.push_back(private_key);
    const std::string ip = "10.77.0." + std::to_string(peers_.size() + 2);
    peers_[id] = {{"kind", in["kind"]}, {"id", id}, {"allowedIp", ip + "/32"}, {"lastHandshake", ""}};
    // The [Peer] key is fresh random data for each config and has no link to the server key in
    // tunnel_.
    const std::string config = "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + ip +
                               "/32\n\n[Peer]\nPublicKey = " + new_key() +
                               "\nEndpoint = vpn.example:51820\nAllowedIPs = 10.77.0.0/24\n";
    auto png = platform::qr::png(config);
    // If no QR image could be made, qrPng is an empty string and the config is still delivered.
    return FakeResponse::json({{"config", config}, {"qrPng", png ? base::base64_encode(*png) : ""}});
  }
  if (key == "DELETE /tunnel/peers/{id}") {
    // erase returns the number of entries removed, so 0 means an unknown id. The address in
    // device_ips_ stays, and a device that registers again gets the same one.
    if (!peers_.erase(r.param("id"))) return FakeResponse::error(404, "not_found", "no peer " + r.param("id"));
    return FakeResponse::json({{"removed", r.param("id")}});
  }
  if (key == "GET /groups") return FakeResponse::json(groups_);

  const std::string vault = r.param("vault");
  // An empty vault is let through because GET /jobs/runs/{id} also passes here and its pattern
  // names no vault.
  if (!vault.empty() && !is_vault_id(vault)) return FakeResponse::error(404, "not_found", "no vault " + vault);
  auto table = [](const std::map<std::string, nlohmann::json>& m, const std::string& v) {
    auto it = m.find(v);
    return it == m.end() ? nlohmann::json::array() : it->second;
  };
  if (key == "GET /vaults/{vault}/grants") return FakeResponse::json(table(grants_, vault));
  if (key == "GET /vaults/{vault}/jobs") return FakeResponse::json(table(jobs_, vault));
  if (key == "POST /vaults/{vault}/jobs/{name}/run") {
    if (!r.body.empty()) return FakeResponse::error(400, "bad_request", "a run takes no body");
    const nlohmann::json jobs = table(jobs_, vault);
    // set_jobs takes any JSON, so entries that are not objects are skipped; value() would throw on
    // them.
    const bool listed = std::any_of(jobs.begin(), jobs.end(), [&](const nlohmann::json& j) {
      return j.is_object() && j.value("name", "") == r.param("name");
    });
    if (!listed) return FakeResponse::error(404, "not_found", "no job " + r.param("name"));
    // Run ids count up across all vaults, starting with "run-1". A run stays "queued" with zero
    // usage, since nothing changes it after this.
    const std::string run = "run-" + std::to_string(next_run_++);
    runs_[run] = {{"status", "queued"},
                  {"usage", {{"inputTokens", 0}, {"outputTokens", 0}}},
                  {"log", nlohmann::json::array({{{"kind", "queued"}, {"at", "2026-01-01T00:00:00Z"}, {"detail", r.param("name")}}})}};
    return FakeResponse::json({{"runId", run}});
  }
  if (key == "GET /jobs/runs/{id}") {
    auto it = runs_.find(r.param("id"));
    if (it == runs_.end()) return FakeResponse::error(404, "not_found", "no run " + r.param("id"));
    return FakeResponse::json(it->second);
  }
  // Only the two rules routes get this far, so the name and the storage key are worked out once
  // for both.
  const std::string name = r.param("name");
  if (std::find(kRuleSets.begin(), kRuleSets.end(), name) == kRuleSets.end())
    return FakeResponse::error(404, "not_found", "no rule set " + name);
  const std::string rule = vault + "/" + name;
  if (key == "GET /vaults/{vault}/agent/rules/{name}") {
    auto it = rules_.find(rule);
    if (it == rules_.end()) return FakeResponse::error(404, "not_found", "no rules yet");
    return FakeResponse::text(it->second, 200, "text/markdown");
  }
  // PUT rules
  if (!content_type_is(r, "text/markdown")) return FakeResponse::error(415, "bad_request", "rules are text/markdown");
  // An empty body is kept as well: a later GET then answers 200 with empty text, not 404.
  rules_[rule] = r.body;
  return FakeResponse::json(nlohmann::json::object());
}

// These handlers do not pass through handle, so they ask for no bearer and do not appear in
// calls(). Each one sees to its own locking.
void FakeAdmin::mount_controls(FakeServer& server) {
  server.route("GET", "/_fake/admin/calls", [this](const FakeRequest&) {
    nlohmann::json out = nlohmann::json::array();
    // calls() returns a copy made under the lock, so the JSON is built without holding up other
    // requests.
    for (const auto& c : calls()) {
      nlohmann::json headers = nlohmann::json::object();
      for (const auto& h : c.headers) {
        // When a header is repeated, the last value ends up here, whereas Call::header returns the
        // first.
        headers[base::ascii_lower(h.name)] = h.value;
      }
      out.push_back({{"method", c.method}, {"target", c.target}, {"headers", headers}, {"body", c.body}});
    }
    // Recorded bodies may hold bytes that are not UTF-8, on which a plain dump() throws; replace
    // writes U+FFFD for them instead.
    return FakeResponse::text(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 200,
                              "application/json");
  });
  server.route("PUT", "/_fake/admin/jobs/{vault}", [this](const FakeRequest& r) {
    set_jobs(r.param("vault"), r.json());
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("PUT", "/_fake/admin/tunnel", [this](const FakeRequest& r) {
    nlohmann::json in = r.json();
    if (in.is_null()) {
      // set_device_tunnel locks m_ itself, so this case has to return before the lock below is
      // taken.
      set_device_tunnel(std::nullopt);
      return FakeResponse::json(nlohmann::json::object());
    }
    if (!in.is_object()) return FakeResponse::error(400, "bad_request", "a tunnel is an object or null");
    std::lock_guard l(m_);
    // Starts from the current tunnel, so members that are not sent keep their values:
    // {"endpoint":"a:1"} changes the endpoint alone. After a null it starts from a blank one.
    DeviceTunnel t = tunnel_.value_or(DeviceTunnel{});
    if (in.contains("serverPublicKey")) t.server_public_key = in.value("serverPublicKey", "");
    if (in.contains("endpoint")) t.endpoint = in.value("endpoint", "");
    if (in.contains("rendezvous")) t.rendezvous = in["rendezvous"];
    // Any value that is not a string, such as null, clears the URL, and registrations then leave
    // apiUrl out.
    if (in.contains("apiUrl")) t.api_url = in["apiUrl"].is_string() ? std::optional(in["apiUrl"].get<std::string>()) : std::nullopt;
    tunnel_ = std::move(t);
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", "/_fake/admin/registrations", [this](const FakeRequest&) {
    return FakeResponse::json(registrations());
  });
}

}  // namespace tarnelo::testing
