// Sealing a device link's hand-over for the other device.
//
// Both devices drew an ephemeral X25519 key for this one link and learnt the
// other's public key; each derives the same link key on its own:
//
//   shared   = X25519(own secret, other public)          (all-zero: refused)
//   link key = HKDF-SHA256(salt none, ikm shared, info "tarnelo-link-seal"), 32 bytes
//   sealed   = base64url( nonce[12] ‖ ChaCha20-Poly1305-IETF(key, nonce, no AD, plaintext) ‖ tag[16] )
//
// Nothing else enters the key. A fresh nonce per sealing, so one key serves
// both texts of a link. Pure and thread-safe; secrets are zeroed after use.
#pragma once

#include "contracts/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

using contracts::ShellResult;

// The X25519 public key of a secret, base64url without padding (43 characters).
std::string ephemeral_public_b64(std::span<const std::uint8_t, 32> secret);

// bad_request "not base64url", "ephemeral key must be 32 bytes",
// "ephemeral key is not usable" (a low-order point: no shared secret).
ShellResult<std::array<std::uint8_t, 32>> link_seal_key(std::span<const std::uint8_t, 32> own_secret,
                                                        std::string_view other_public);
ShellResult<std::string> seal_link_payload(std::span<const std::uint8_t, 32> own_secret, std::string_view other_public,
                                           std::span<const std::uint8_t> plaintext);
// The key's errors first; then bad_request "not base64url", "sealed identity
// is too short", unauthorized "the sealed identity does not open".
ShellResult<std::vector<std::uint8_t>> open_link_payload(std::span<const std::uint8_t, 32> own_secret,
                                                         std::string_view other_public, std::string_view sealed);

}  // namespace tarnelo::app
