#include "support/fake_device_link.hpp"

#include "base/codec.hpp"
#include "base/time.hpp"

#include <sodium.h>

namespace tarnelo::testing {

namespace {
// Another valid-looking key of the same form.
std::string other_key() {
  unsigned char b[32];
  randombytes_buf(b, sizeof b);
  return base::base64url_encode(std::span<const std::uint8_t>(b, sizeof b));
}
FakeResponse no_session() { return FakeResponse::error(401, "unauthorized", "no session"); }
FakeResponse no_link() { return FakeResponse::error(404, "not_found", "no such link"); }
}  // namespace

FakeDeviceLink::FakeDeviceLink(FakeServer& server, const FakeApi& api) : api_(api) {
  randombytes_buf(attacker_secret_.data(), attacker_secret_.size());
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), attacker_secret_.data());
  attacker_pub_ = base::base64url_encode(pub);
  server.route("POST", "/api/v1/auth/link", [this](const FakeRequest& r) { return start(r); });
  server.route("GET", "/api/v1/auth/link/{code}", [this](const FakeRequest& r) { return fetch(r); });
  server.route("POST", "/api/v1/auth/link/{code}", [this](const FakeRequest& r) { return announce(r); });
  server.route("POST", "/api/v1/auth/link/{code}/approve", [this](const FakeRequest& r) { return approve(r); });
  server.route("GET", "/api/v1/auth/link/{code}/result", [this](const FakeRequest& r) { return result(r); });
  server.route("POST", "/api/v1/auth/qr/{code}/approve", [this](const FakeRequest& r) { return qr(r); });
}

void FakeDeviceLink::set_fixed_code(std::optional<std::string> code) {
  std::lock_guard l(m_);
  fixed_code_ = std::move(code);
}
void FakeDeviceLink::swap_device_pub(bool on) {
  std::lock_guard l(m_);
  swap_device_ = on;
}
void FakeDeviceLink::swap_ephemeral_pub(bool on) {
  std::lock_guard l(m_);
  swap_ephemeral_ = on;
}
void FakeDeviceLink::omit_device_pub(bool on) {
  std::lock_guard l(m_);
  omit_device_ = on;
}
void FakeDeviceLink::hold_approval(bool on) {
  std::lock_guard l(m_);
  hold_ = on;
}
void FakeDeviceLink::add_result_server(nlohmann::json entry) {
  std::lock_guard l(m_);
  added_servers_.push_back(std::move(entry));
}

void FakeDeviceLink::replace_result(std::optional<nlohmann::json> result) {
  std::lock_guard l(m_);
  replaced_ = std::move(result);
}

std::optional<FakeLink> FakeDeviceLink::link(const std::string& code) const {
  std::lock_guard l(m_);
  auto it = links_.find(code);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}
std::vector<FakeQrApproval> FakeDeviceLink::qr_approvals() const {
  std::lock_guard l(m_);
  return qr_;
}
std::size_t FakeDeviceLink::approvals() const {
  std::lock_guard l(m_);
  return approvals_;
}

FakeResponse FakeDeviceLink::start(const FakeRequest& r) {
  auto session = api_.authorize(r);
  if (!session) return no_session();
  auto body = r.json();
  auto pub = base::base64url_decode(string_member(body, "ephemeralPub"));
  if (!pub || pub->size() != 32) return FakeResponse::error(400, "bad_request", "ephemeralPub must be 32 bytes");
  std::lock_guard l(m_);
  FakeLink link;
  link.code = fixed_code_ ? *fixed_code_ : other_key().substr(0, 12);
  link.user_id = session->user_id;
  link.first_ephemeral = string_member(body, "ephemeralPub");
  links_[link.code] = link;
  return FakeResponse::json({{"code", link.code}, {"expiresAt", "2099-01-01T00:00:00Z"}});
}

FakeResponse FakeDeviceLink::fetch(const FakeRequest& r) {
  auto session = api_.authorize(r);
  if (!session) return no_session();
  std::lock_guard l(m_);
  auto it = links_.find(r.param("code"));
  if (it == links_.end() || it->second.user_id != session->user_id) return no_link();
  if (!it->second.device_pub) return FakeResponse::error(404, "not_found", "not scanned yet");
  if (omit_device_) return FakeResponse::json(nlohmann::json::object());
  return FakeResponse::json({{"devicePub", swap_device_ ? other_key() : *it->second.device_pub},
                             {"ephemeralPub", swap_ephemeral_ ? attacker_pub_ : *it->second.new_ephemeral}});
}

FakeResponse FakeDeviceLink::announce(const FakeRequest& r) {
  auto body = r.json();
  auto device = base::base64url_decode(string_member(body, "devicePub"));
  auto eph = base::base64url_decode(string_member(body, "ephemeralPub"));
  if (!device || device->size() != 32 || !eph || eph->size() != 32)
    return FakeResponse::error(400, "bad_request", "devicePub and ephemeralPub are 32-byte keys");
  std::lock_guard l(m_);
  auto it = links_.find(r.param("code"));
  if (it == links_.end()) return no_link();
  if (it->second.device_pub) return FakeResponse::error(409, "conflict", "this link was scanned already");
  it->second.device_pub = string_member(body, "devicePub");
  it->second.new_ephemeral = string_member(body, "ephemeralPub");
  return FakeResponse::json(nlohmann::json::object());
}

FakeResponse FakeDeviceLink::approve(const FakeRequest& r) {
  auto session = api_.authorize(r);
  if (!session) return no_session();
  auto body = r.json();
  auto account = api_.account(session->user_id);
  std::lock_guard l(m_);
  auto it = links_.find(r.param("code"));
  if (it == links_.end() || it->second.user_id != session->user_id) return no_link();
  if (!it->second.device_pub) return FakeResponse::error(409, "conflict", "nobody scanned this link");
  if (!body.is_object() || !body.contains("sealedIdentity") || !body["sealedIdentity"].is_string() ||
      !body.contains("servers") || !body["servers"].is_array())
    return FakeResponse::error(400, "bad_request", "an approval needs sealedIdentity and servers");
  // The certificate: the account's identity vouches for the announced key.
  const auto& cert = body.contains("deviceCert") ? body["deviceCert"] : nlohmann::json();
  if (!account || string_member(cert, "identityPub") != account->identity_pub ||
      string_member(cert, "devicePub") != *it->second.device_pub)
    return FakeResponse::error(401, "unauthorized", "certificate names another identity or device");
  auto issued = base::parse_rfc3339(string_member(cert, "issued"));
  if (!issued) return FakeResponse::error(401, "unauthorized", "certificate time");
  std::string text = "tarnelo-device-cert\n" + string_member(cert, "devicePub") + "\n" + string_member(cert, "identityPub") +
                     "\n" + string_member(cert, "name") + "\n" + base::format_rfc3339_seconds(*issued);
  if (!verify_b64(account->identity_pub, text, string_member(cert, "sig")))
    return FakeResponse::error(401, "unauthorized", "bad certificate signature");
  it->second.approval = body;
  ++approvals_;
  return FakeResponse::json(nlohmann::json::object());
}

FakeResponse FakeDeviceLink::result(const FakeRequest& r) {
  std::lock_guard l(m_);
  auto it = links_.find(r.param("code"));
  if (it == links_.end()) return no_link();
  if (replaced_ && it->second.device_pub) return FakeResponse::json(*replaced_);
  if (!it->second.approval || hold_) return FakeResponse::error(404, "not_found", "not approved yet");
  nlohmann::json out{{"sealedIdentity", (*it->second.approval)["sealedIdentity"]},
                     {"servers", (*it->second.approval)["servers"]}};
  if (out["servers"].is_array())
    for (const auto& extra : added_servers_) out["servers"].push_back(extra);
  if (it->second.approval->contains("sealedHistory")) out["sealedHistory"] = (*it->second.approval)["sealedHistory"];
  // The certificate the server checked at the approval, for the new device.
  out["deviceCert"] = (*it->second.approval)["deviceCert"];
  return FakeResponse::json(out);
}

FakeResponse FakeDeviceLink::qr(const FakeRequest& r) {
  auto session = api_.authorize(r);
  if (!session) return no_session();
  std::string code = r.param("code");
  if (!verify_b64(session->device_pub, "tarnelo-qr\n" + code, string_member(r.json(), "signature")))
    return FakeResponse::error(401, "unauthorized", "the approval is not signed by this device");
  std::lock_guard l(m_);
  auto raw = r.raw_params.find("code");
  qr_.push_back({code, raw == r.raw_params.end() ? std::string() : raw->second, session->user_id});
  return FakeResponse::json(nlohmann::json::object());
}

}  // namespace tarnelo::testing
