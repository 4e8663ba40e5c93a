#include "support/fake_api.hpp"

#include "contracts/codec.hpp"
#include "contracts/ids.hpp"
#include "contracts/time.hpp"

#include <sodium.h>

namespace tarnelo::testing {

namespace {
FakeResponse unauthorized(std::string message) { return FakeResponse::error(401, "unauthorized", std::move(message)); }
FakeResponse bad(std::string message) { return FakeResponse::error(400, "bad_request", std::move(message)); }
std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string random_token() {
  unsigned char b[24];
  randombytes_buf(b, sizeof b);
  return contracts::base64url_encode(std::span<const std::uint8_t>(b, sizeof b));
}
}  // namespace

std::string new_ulid() { return contracts::Ulid::generate().str(); }

bool verify_b64(const std::string& public_b64, const std::string& message, const std::string& sig_b64) {
  auto pub = contracts::base64url_decode(public_b64);
  auto sig = contracts::base64url_decode(sig_b64);
  if (!pub || pub->size() != 32 || !sig || sig->size() != 64) return false;
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     pub->data()) == 0;
}

FakeApi::FakeApi(FakeServer& server, std::string name) : server_id_(new_ulid()), name_(std::move(name)) {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  server.route("GET", "/api/v1/server", [this](const FakeRequest&) {
    std::lock_guard l(m_);
    return FakeResponse::json({{"id", server_id_}, {"name", name_}});
  });
  server.route("POST", "/api/v1/auth/challenge", [this](const FakeRequest& r) { return challenge(r); });
  server.route("POST", "/api/v1/auth/login", [this](const FakeRequest& r) { return login(r); });
  server.route("POST", "/api/v1/auth/rekey", [this](const FakeRequest& r) { return rekey(r); });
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

FakeResponse FakeApi::challenge(const FakeRequest& request) {
  auto body = request.json();
  if (!body.is_object() || str(body, "devicePub").empty()) return bad("devicePub is missing");
  std::string nonce = random_token();
  std::lock_guard l(m_);
  nonces_.insert(nonce);
  return FakeResponse::json({{"nonce", nonce}});
}

FakeResponse FakeApi::login(const FakeRequest& request) {
  auto body = request.json();
  if (!body.is_object()) return bad("not JSON");
  std::string device_pub = str(body, "devicePub"), nonce = str(body, "nonce"), sig = str(body, "signature");
  const nlohmann::json cert = body.value("deviceCert", nlohmann::json());
  {
    std::lock_guard l(m_);
    if (!nonces_.erase(nonce)) return unauthorized("unknown nonce");
  }
  if (!verify_b64(device_pub, "tarnelo-login\n" + nonce, sig)) return unauthorized("bad login signature");
  if (!cert.is_object() || str(cert, "devicePub") != device_pub) return unauthorized("certificate names another device");
  auto issued = contracts::parse_rfc3339(str(cert, "issued"));
  if (!issued) return unauthorized("certificate time");
  std::string cert_text = "tarnelo-device-cert\n" + device_pub + "\n" + str(cert, "identityPub") + "\n" +
                          str(cert, "name") + "\n" + contracts::format_rfc3339_seconds(*issued);
  if (!verify_b64(str(cert, "identityPub"), cert_text, str(cert, "sig"))) return unauthorized("bad certificate signature");
  std::lock_guard l(m_);
  if (refuse_logins_ > 0) {
    --refuse_logins_;
    return unauthorized("login refused");
  }
  const FakeAccount* account = nullptr;
  for (const auto& [id, a] : accounts_)
    if (a.identity_pub == str(cert, "identityPub")) account = &a;
  if (!account) return unauthorized("unknown identity");
  FakeSession s{random_token(), account->user_id, new_ulid(), device_pub, str(body, "deviceName")};
  for (const auto& [t, other] : sessions_)
    if (other.device_pub == device_pub) s.device_id = other.device_id;
  sessions_[s.token] = s;
  ++logins_;
  nlohmann::json user = {{"id", account->user_id}, {"username", account->username}};
  if (account->tag) user["tag"] = *account->tag;
  return FakeResponse::json({{"token", s.token}, {"deviceId", s.device_id}, {"user", user}});
}

FakeResponse FakeApi::rekey(const FakeRequest& request) {
  auto session = authorize(request);
  if (!session) return unauthorized("no session");
  auto body = request.json();
  std::string new_pub = str(body, "newIdentityPub");
  std::string text = "tarnelo-rekey\n" + session->user_id + "\n" + new_pub;
  std::lock_guard l(m_);
  auto it = accounts_.find(session->user_id);
  if (it == accounts_.end()) return unauthorized("no account");
  if (!verify_b64(it->second.identity_pub, text, str(body, "oldSig")) || !verify_b64(new_pub, text, str(body, "newSig")))
    return unauthorized("bad rekey signature");
  it->second.identity_pub = new_pub;
  nlohmann::json user = {{"id", it->second.user_id}, {"username", it->second.username}};
  return FakeResponse::json({{"user", user}});
}

}  // namespace tarnelo::testing
