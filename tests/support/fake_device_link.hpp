// The fake server's device-link and QR sign-in side.
//
//   FakeDeviceLink links(server, api);   // registers the routes below
//
// Routes (under /api/v1; "session" routes answer 401 without a valid bearer):
//   POST /auth/link                   session; {ephemeralPub} → {code, expiresAt}
//   GET  /auth/link/{code}            session, the starting account only; 404 until the new
//                                     device announced itself, then {devicePub, ephemeralPub}
//   POST /auth/link/{code}            no session; {devicePub, ephemeralPub} → {}; 404 unknown
//                                     code, 409 announced already
//   POST /auth/link/{code}/approve    session, the starting account; {sealedIdentity,
//                                     deviceCert, servers, sealedHistory}. The certificate
//                                     must be signed by the account's identity key and name
//                                     the announced devicePub (else 401, nothing kept)
//   GET  /auth/link/{code}/result     no session; 404 until approved, then
//                                     {sealedIdentity, servers, sealedHistory, deviceCert}
//   POST /auth/qr/{code}/approve      session; {signature} over "tarnelo-qr\n{code}" by the
//                                     session's device key (else 401)
//
// Codes are the decoded path segment. Knobs play a hostile or slow server.
// Thread-safe.
#pragma once

#include "support/fake_api.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

struct FakeLink {
  std::string code;
  std::string user_id;        // the account that started it
  std::string first_ephemeral;
  std::optional<std::string> device_pub;     // as announced
  std::optional<std::string> new_ephemeral;  // as announced
  std::optional<nlohmann::json> approval;    // the approve body as received
};

struct FakeQrApproval {
  std::string code;      // decoded
  std::string raw_code;  // as sent in the path
  std::string user_id;
};

class FakeDeviceLink {
 public:
  FakeDeviceLink(FakeServer& server, const FakeApi& api);
  FakeDeviceLink(const FakeDeviceLink&) = delete;
  FakeDeviceLink& operator=(const FakeDeviceLink&) = delete;

  // The next started link gets this code instead of a random one.
  void set_fixed_code(std::optional<std::string> code);
  // The first device is given another devicePub / ephemeralPub than the
  // new device announced (a server in the middle).
  void swap_device_pub(bool on);
  void swap_ephemeral_pub(bool on);
  // The X25519 secret behind the ephemeralPub a swap hands out: what the
  // server in the middle would open a hand-over with.
  std::array<std::uint8_t, 32> attacker_secret() const { return attacker_secret_; }
  // The first device's fetch answers {} without devicePub.
  void omit_device_pub(bool on);
  // Approvals are kept, but the new device keeps hearing 404.
  void hold_approval(bool on);
  // The approval the new device receives is this instead (a hostile one).
  void replace_result(std::optional<nlohmann::json> result);
  // The relay adds this entry to the account list it passes on beside the
  // seal (a server of its own choosing, where it wants a sign-in).
  void add_result_server(nlohmann::json entry);

  std::optional<FakeLink> link(const std::string& code) const;
  std::vector<FakeQrApproval> qr_approvals() const;
  std::size_t approvals() const;

 private:
  FakeResponse start(const FakeRequest& r);
  FakeResponse fetch(const FakeRequest& r);
  FakeResponse announce(const FakeRequest& r);
  FakeResponse approve(const FakeRequest& r);
  FakeResponse result(const FakeRequest& r);
  FakeResponse qr(const FakeRequest& r);

  const FakeApi& api_;
  mutable std::mutex m_;
  std::map<std::string, FakeLink> links_;
  std::optional<std::string> fixed_code_;
  bool swap_device_ = false, swap_ephemeral_ = false, omit_device_ = false, hold_ = false;
  std::optional<nlohmann::json> replaced_;
  std::vector<nlohmann::json> added_servers_;
  std::array<std::uint8_t, 32> attacker_secret_{};
  std::string attacker_pub_;
  std::vector<FakeQrApproval> qr_;
  std::size_t approvals_ = 0;
};

}  // namespace tarnelo::testing
