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

std::chrono::milliseconds& link_wait_limit();
std::chrono::milliseconds& link_poll_interval();

// GET "/auth/link/{code}" on the first device's account until the new device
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

// Where the new device signs in after a link, each server with the id of
// the profile to use: the accounts of the sealed identity document, or, from
// an older first device that sealed none, only the link's own server (the
// servers named beside the seal are logged, not signed in on); the link's
// server is added with `profile` when the list does not hold it.
std::vector<std::pair<std::string, std::optional<std::string>>> link_sign_ins(
    const std::optional<std::vector<LinkServer>>& sealed, const nlohmann::json& result, const std::string& server,
    const std::optional<std::string>& profile);

}  // namespace tarnelo::app
