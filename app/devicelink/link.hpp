// The waits of a device link, on both devices.
//
// The first device's poll waits for the new device to announce itself; the
// new device's scan waits for the approval. Both ask every
// link_poll_interval() (500 ms) and give up at link_wait_limit() (300 s)
// after they began, whether the server answers not_found or an answer
// without the awaited member. Tests lower both.
#pragma once

#include "app/devicelink/seeds.hpp"
#include "app/state/app_state.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarnelo::app {

// GET "/auth/link/{code}" on the first device's account, every
// `state.seams.link_poll_interval` for `link_wait_limit`, until the new device
// announced itself: its (devicePub, ephemeralPub) as the server gave them.
// not_found "the new device has not scanned the link yet" at the deadline.
ShellResult<std::pair<std::string, std::string>> fetch_link_keys(AppState& state, const std::string& server,
                                                                 const std::string& code);

// What the user compares on both devices: the new device's key on the server
// together with its ephemeral key for this link, so a server that hands the
// first device another ephemeral key shows another fingerprint before
// anything is sealed. SHA-256 of "{devicePub}\n{ephemeralPub}", 16 hex digits.
std::string link_keys_fingerprint(std::string_view device_pub, std::string_view ephemeral_pub);

// The new device's side of one link. The ephemeral secret comes from the
// device seed and the link text (server id, code, the first device's key), so
// the fingerprint shown before the scan is the one the scan then presents,
// and every scan of one link text announces the same keys.
struct ScanKeys {
  std::string device_pub;
  std::array<std::uint8_t, 32> ephemeral_secret{};
  std::string ephemeral_pub;
  std::string fingerprint;
  ScanKeys() = default;
  ScanKeys(const ScanKeys&) = delete;
  ScanKeys& operator=(const ScanKeys&) = delete;
  ScanKeys(ScanKeys&& o) noexcept;
  ~ScanKeys();
};
// Makes the device seed on first use; bad_request "not base64url" for a
// stored seed that does not decode.
ShellResult<ScanKeys> link_scan_keys(AppState& state, const Ulid& server_id, std::string_view code,
                                     std::string_view first_ephemeral_pub);

// What a hand-over carried, its seeds left out: the identities the new
// device can sign in with.
struct HandedProfile {
  std::string id;
  PhraseKind phrase = PhraseKind::Main;
  bool seed = false;  // its own seed came along (own-phrase profiles)
};
struct HandedIdentities {
  bool main = false;  // the main seed came along
  std::vector<HandedProfile> profiles;
};

// One sign-in after a link: where, and with which identity.
struct LinkSignIn {
  std::string url;
  std::optional<std::string> profile;  // the profile to sign in with
  // The account the first device holds without a profile: the server's own
  // key derived from the main seed, as the first device signs in there.
  bool server_key = false;
  bool operator==(const LinkSignIn&) const = default;
};

// Where the new device signs in after a link: the accounts of the sealed
// identity document, each with the identity that account belongs to on the
// first device (its profile, or the server's own key of the main seed for an
// account without one, or one naming a profile the document does not
// hold); an account whose identity the hand-over does not carry is skipped
// and logged, never signed in with another. From an older first device that
// sealed none, only the link's own server (the servers named beside the seal
// are logged, not signed in on). The link's server is added when the sealed
// list does not name it: as `certified`, the identity whose key signed the
// approval's certificate for this device, when the hand-over carries it;
// otherwise with `profile`.
std::vector<LinkSignIn> link_sign_ins(const std::optional<std::vector<LinkServer>>& sealed,
                                      const HandedIdentities& handed, const nlohmann::json& result,
                                      const std::string& server, const std::optional<std::string>& profile,
                                      const std::optional<LinkSignIn>& certified = std::nullopt);

}  // namespace tarnelo::app
