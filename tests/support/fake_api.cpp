#include "support/fake_api.hpp"

#include "base/codec.hpp"
#include "contracts/ids.hpp"
#include "base/time.hpp"

#include <sodium.h>

#include <cctype>

namespace tarnelo::testing {

namespace {
FakeResponse unauthorized(std::string message) { return FakeResponse::error(401, "unauthorized", std::move(message)); }
std::string random_token() {
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  return base::base64url_encode(std::span<const std::uint8_t>(b, sizeof b));
}
std::string now_text() { return base::format_rfc3339_seconds(base::now_utc()); }

// The device certificate must name the device key (and the identity key when
// one is given) and carry the identity's signature over its lines.
std::optional<FakeResponse> check_cert(const nlohmann::json& cert, const std::string& device_pub,
                                       const std::optional<std::string>& identity_pub = std::nullopt) {
  if (!cert.is_object() || string_member(cert, "devicePub") != device_pub)
    return unauthorized("certificate names another device");
  if (identity_pub && string_member(cert, "identityPub") != *identity_pub) return unauthorized("certificate names another identity");
  auto issued = base::parse_rfc3339(string_member(cert, "issued"));
  if (!issued) return unauthorized("certificate time");
  std::string cert_text = "tarnelo-device-cert\n" + device_pub + "\n" + string_member(cert, "identityPub") + "\n" +
                          string_member(cert, "name") + "\n" + base::format_rfc3339_seconds(*issued);
  if (!verify_b64(string_member(cert, "identityPub"), cert_text, string_member(cert, "sig"))) return unauthorized("bad certificate signature");
  return std::nullopt;
}

bool valid_username(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

nlohmann::json user_json(const FakeAccount& a) {
  nlohmann::json user = {{"id", a.user_id}, {"username", a.username}};
  if (a.tag) user["tag"] = *a.tag;
  return user;
}
}  // namespace

std::string new_ulid() { return contracts::Ulid::generate().str(); }

bool verify_b64(const std::string& public_b64, const std::string& message, const std::string& sig_b64) {
  auto pub = base::base64url_decode(public_b64);
  auto sig = base::base64url_decode(sig_b64);
  if (!pub || pub->size() != 32 || !sig || sig->size() != 64) return false;
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     pub->data()) == 0;
}

FakeApi::FakeApi(FakeServer& server, std::string name)
    : server_(server), server_id_(new_ulid()), name_(std::move(name)) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  server.route("GET", "/api/v1/server", [this](const FakeRequest&) {
    std::lock_guard l(m_);
    return FakeResponse::json({{"id", server_id_}, {"name", name_}});
  });
  server.route("POST", "/api/v1/auth/challenge", [this](const FakeRequest& r) { return challenge(r); });
  server.route("POST", "/api/v1/auth/login", [this](const FakeRequest& r) { return login(r); });
  server.route("POST", "/api/v1/auth/rekey", [this](const FakeRequest& r) { return rekey(r); });
  server.route("POST", "/api/v1/auth/logout", [this](const FakeRequest& r) { return logout(r); });
  server.route("GET", "/api/v1/auth/me", [this](const FakeRequest& r) { return me(r); });
  server.route("POST", "/api/v1/enroll/{token}", [this](const FakeRequest& r) { return enroll(r); });
  server.route("GET", "/api/v1/invites/{token}", [this](const FakeRequest& r) { return invite_info(r); });
  server.route("POST", "/api/v1/invites/{token}/accept", [this](const FakeRequest& r) { return accept(r); });
  server.route("GET", "/api/v1/devices", [this](const FakeRequest& r) { return list_devices(r); });
  server.route("DELETE", "/api/v1/devices/{device}", [this](const FakeRequest& r) { return revoke_device(r); });
  server.route("POST", "/api/v1/devices/{device}/dav-token", [this](const FakeRequest& r) { return dav_token(r); });
}

std::string FakeApi::add_account(const std::string& identity_pub, const std::string& username, std::optional<std::string> tag) {
  std::lock_guard l(m_);
  std::string id = new_ulid();
  accounts_[id] = FakeAccount{id, username, identity_pub, std::move(tag)};
  return id;
}

std::optional<FakeAccount> FakeApi::account_by_identity(const std::string& identity_pub) const {
  std::lock_guard l(m_);
  for (const auto& [id, a] : accounts_)
    if (a.identity_pub == identity_pub) return a;
  return std::nullopt;
}

std::optional<FakeAccount> FakeApi::account_by_name(const std::string& username) const {
  std::lock_guard l(m_);
  for (const auto& [id, a] : accounts_)
    if (a.username == username) return a;
  return std::nullopt;
}

std::optional<FakeAccount> FakeApi::account(const std::string& user_id) const {
  std::lock_guard l(m_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void FakeApi::set_accept_hook(AcceptHook hook) {
  std::lock_guard l(m_);
  accept_hook_ = std::move(hook);
}

std::optional<FakeSession> FakeApi::session(const std::string& token) const {
  std::lock_guard l(m_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeSession> FakeApi::sessions() const {
  std::lock_guard l(m_);
  std::vector<FakeSession> out;
  for (const auto& [t, s] : sessions_) out.push_back(s);
  return out;
}

void FakeApi::expire_tokens() {
  std::lock_guard l(m_);
  sessions_.clear();
}

void FakeApi::refuse_logins(int n) {
  std::lock_guard l(m_);
  refuse_logins_ = n;
}

std::size_t FakeApi::logins() const {
  std::lock_guard l(m_);
  return logins_;
}

std::optional<FakeSession> FakeApi::authorize(const FakeRequest& request) const {
  auto h = request.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return session(h->substr(7));
}

// --- Sessions without a challenge login ---

std::string FakeApi::mint_session(const std::string& username, const std::string& device_name) {
  std::lock_guard l(m_);
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.username == username) account = &a;
  if (!account) {
    std::string id = new_ulid();
    account = &(accounts_[id] = FakeAccount{id, username, std::string(), std::nullopt});
  }
  FakeSession s{random_token(), account->user_id, new_ulid(), std::string(), device_name};
  sessions_[s.token] = s;
  return s.token;
}

std::string FakeApi::mint_device_session(const std::string& username, const std::string& identity_pub,
                                         const std::string& device_pub, const std::string& device_name) {
  std::lock_guard l(m_);
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.identity_pub == identity_pub) account = &a;
  if (!account) {
    std::string id = new_ulid();
    account = &(accounts_[id] = FakeAccount{id, username, identity_pub, std::nullopt});
  }
  FakeSession s{random_token(), account->user_id, new_ulid(), device_pub, device_name};
  sessions_[s.token] = s;
  return s.token;
}

void FakeApi::revoke_token(const std::string& token) {
  std::lock_guard l(m_);
  sessions_.erase(token);
}

FakeResponse FakeApi::challenge(const FakeRequest& request) {
  auto body = request.json();
  if (!body.is_object() || string_member(body, "devicePub").empty()) return bad_request("devicePub is missing");
  std::string nonce = random_token();
  std::lock_guard l(m_);
  nonces_.insert(nonce);
  return FakeResponse::json({{"nonce", nonce}});
}

FakeResponse FakeApi::login(const FakeRequest& request) {
  auto body = request.json();
  if (!body.is_object()) return bad_request("not JSON");
  std::string device_pub = string_member(body, "devicePub"), nonce = string_member(body, "nonce"), sig = string_member(body, "signature");
  const nlohmann::json cert = body.value("deviceCert", nlohmann::json());
  {
    std::lock_guard l(m_);
    if (!nonces_.erase(nonce)) return unauthorized("unknown nonce");
  }
  if (!verify_b64(device_pub, "tarnelo-login\n" + nonce, sig)) return unauthorized("bad login signature");
  if (auto refused = check_cert(cert, device_pub)) return *refused;
  std::lock_guard l(m_);
  if (refuse_logins_ > 0) {
    --refuse_logins_;
    return unauthorized("login refused");
  }
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.identity_pub == string_member(cert, "identityPub")) account = &a;
  if (!account) return unauthorized("unknown identity");
  FakeResponse answer = open_session(*account, device_pub, string_member(body, "deviceName"));
  if (answer.status == 200) ++logins_;
  return answer;
}

FakeResponse FakeApi::open_session(const FakeAccount& account, const std::string& device_pub,
                                   const std::string& device_name) {
  // A revoked device stays out: it neither signs in again nor gets a new id.
  if (revoked_.count(device_pub)) return FakeResponse::error(403, "forbidden", "this device was revoked");
  FakeSession s{random_token(), account.user_id, new_ulid(), device_pub, device_name};
  std::string now = now_text();
  // A device key keeps its id across sessions until the device is revoked.
  if (auto it = devices_.find(device_pub); it != devices_.end()) {
    s.device_id = it->second.id;
    it->second.user_id = account.user_id;
    it->second.name = device_name;
    it->second.last_seen = now;
  } else {
    devices_[device_pub] = FakeDevice{s.device_id, account.user_id, device_pub, device_name, now, now};
  }
  sessions_[s.token] = s;
  return FakeResponse::json({{"token", s.token}, {"deviceId", s.device_id}, {"user", user_json(account)}});
}

FakeResponse FakeApi::rekey(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  auto body = request.json();
  std::string new_pub = string_member(body, "newIdentityPub");
  std::string text = "tarnelo-rekey\n" + session->user_id + "\n" + new_pub;
  std::lock_guard l(m_);
  auto it = accounts_.find(session->user_id);
  if (it == accounts_.end()) return unauthorized("no account");
  if (!verify_b64(it->second.identity_pub, text, string_member(body, "oldSig")) || !verify_b64(new_pub, text, string_member(body, "newSig")))
    return unauthorized("bad rekey signature");
  it->second.identity_pub = new_pub;
  nlohmann::json user = {{"id", it->second.user_id}, {"username", it->second.username}};
  return FakeResponse::json({{"user", user}});
}


void FakeApi::add_enroll_token(std::string token) {
  std::lock_guard l(m_);
  enroll_tokens_.insert(std::move(token));
}

bool FakeApi::enroll_token_open(const std::string& token) const {
  std::lock_guard l(m_);
  return enroll_tokens_.count(token) > 0;
}

std::size_t FakeApi::enrolments() const {
  std::lock_guard l(m_);
  return enrolments_;
}

void FakeApi::add_invite(std::string token, nlohmann::json details) {
  std::lock_guard l(m_);
  if (!details.is_object()) details = nlohmann::json::object();
  if (!details.contains("token")) details["token"] = token;
  invites_[token] = FakeInvite{token, std::move(details), {}};
}

std::optional<FakeInvite> FakeApi::invite(const std::string& token) const {
  std::lock_guard l(m_);
  auto it = invites_.find(token);
  if (it == invites_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeDevice> FakeApi::devices() const {
  std::lock_guard l(m_);
  std::vector<FakeDevice> out;
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

std::vector<FakeDavPassword> FakeApi::dav_passwords() const {
  std::lock_guard l(m_);
  return dav_passwords_;
}

std::size_t FakeApi::logouts() const {
  std::lock_guard l(m_);
  return logouts_;
}

void FakeApi::set_allow_user_providers(std::optional<bool> allow) {
  std::lock_guard l(m_);
  allow_providers_ = allow;
}

void FakeApi::set_vaults(const std::string& username, nlohmann::json vaults) {
  std::lock_guard l(m_);
  vaults_[username] = std::move(vaults);
}

FakeResponse FakeApi::logout(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  std::lock_guard l(m_);
  sessions_.erase(session->token);
  ++logouts_;
  return FakeResponse::json(nlohmann::json::object());
}

FakeResponse FakeApi::me(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  std::lock_guard l(m_);
  auto it = accounts_.find(session->user_id);
  if (it == accounts_.end()) return unauthorized("no account");
  auto v = vaults_.find(it->second.username);
  nlohmann::json out = {{"user", user_json(it->second)},
                        {"device", {{"id", session->device_id}}},
                        {"vaults", v == vaults_.end() ? nlohmann::json::array() : v->second}};
  if (allow_providers_) out["allowUserProviders"] = *allow_providers_;
  return FakeResponse::json(out);
}

FakeResponse FakeApi::enroll(const FakeRequest& request) {
  std::string token = request.param("token");
  auto body = request.json();
  if (!body.is_object()) return bad_request("not JSON");
  std::string identity_pub = string_member(body, "identityPub"), device_pub = string_member(body, "devicePub");
  if (auto refused = check_cert(body.value("deviceCert", nlohmann::json()), device_pub, identity_pub)) return *refused;
  std::string username = string_member(body, "username");
  std::lock_guard l(m_);
  if (!enroll_tokens_.count(token)) return FakeResponse::error(404, "not_found", "this enrollment link is unknown or used");
  if (!valid_username(username))
    return bad_request("a username has 1 to 64 letters, digits, '-', '.' or '_'");
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_) {
    if (a.identity_pub == identity_pub) account = &a;
    else if (a.username == username) return FakeResponse::error(409, "conflict", "that username is taken");
  }
  if (!account) {
    std::string id = new_ulid();
    account = &(accounts_[id] = FakeAccount{id, username, identity_pub, std::nullopt});
  }
  enroll_tokens_.erase(token);
  ++enrolments_;
  return open_session(*account, device_pub, string_member(body, "deviceName"));
}

FakeResponse FakeApi::invite_info(const FakeRequest& request) {
  std::lock_guard l(m_);
  auto it = invites_.find(request.param("token"));
  if (it == invites_.end()) return FakeResponse::error(404, "not_found", "this invite is unknown or expired");
  return FakeResponse::json(it->second.details);
}

FakeResponse FakeApi::accept(const FakeRequest& request) {
  auto body = request.json();
  if (!body.is_object()) return bad_request("not JSON");
  std::string identity_pub = string_member(body, "identityPub"), device_pub = string_member(body, "devicePub");
  if (auto refused = check_cert(body.value("deviceCert", nlohmann::json()), device_pub, identity_pub)) return *refused;
  std::unique_lock l(m_);
  auto invite = invites_.find(request.param("token"));
  if (invite == invites_.end()) return FakeResponse::error(404, "not_found", "this invite is unknown or expired");
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.identity_pub == identity_pub) account = &a;
  if (!account) {
    std::string username = string_member(body, "username");
    if (username.empty()) return bad_request("a new account needs a username");
    if (!valid_username(username)) return bad_request("a username has 1 to 64 letters, digits, '-', '.' or '_'");
    for (const auto& [id, a] : accounts_)
      if (a.username == username) return FakeResponse::error(409, "conflict", "that username is taken");
    std::string id = new_ulid();
    account = &(accounts_[id] = FakeAccount{id, username, identity_pub, std::nullopt});
  }
  FakeResponse answer = open_session(*account, device_pub, string_member(body, "deviceName"));
  if (answer.status != 200) return answer;
  invite->second.accepted_by.push_back(account->user_id);
  FakeInvite accepted = invite->second;
  FakeAccount who = *account;
  AcceptHook hook = accept_hook_;
  l.unlock();
  if (hook) hook(accepted, who);
  return answer;
}

FakeResponse FakeApi::list_devices(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  std::lock_guard l(m_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [k, d] : devices_)
    if (d.user_id == session->user_id)
      out.push_back({{"id", d.id},
                     {"name", d.name},
                     {"kind", "device"},
                     {"createdAt", d.created_at},
                     {"lastSeen", d.last_seen},
                     {"current", d.id == session->device_id}});
  return FakeResponse::json(out);
}

FakeResponse FakeApi::revoke_device(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  std::string id = request.param("device");
  std::lock_guard l(m_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second.id != id || it->second.user_id != session->user_id) continue;
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.device_id == id; });
    revoked_.insert(it->first);
    devices_.erase(it);
    return FakeResponse::json({{"revoked", id}});
  }
  return FakeResponse::error(404, "not_found", "no such device");
}

FakeResponse FakeApi::dav_token(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  std::string id = request.param("device");
  std::lock_guard l(m_);
  bool found = false;
  for (const auto& [k, d] : devices_)
    if (d.id == id && d.user_id == session->user_id) found = true;
  if (!found) return FakeResponse::error(404, "not_found", "no such device");
  auto account = accounts_.find(session->user_id);
  if (account == accounts_.end()) return unauthorized("no account");
  FakeDavPassword p{id, account->second.username, random_token()};
  dav_passwords_.push_back(p);
  return FakeResponse::json({{"davUrl", server_.base_url() + "/dav/"}, {"username", p.username}, {"token", p.password}});
}

}  // namespace tarnelo::testing
