// Sealed values: everything secret the engine writes into local.db is sealed
// under the 32-byte local state key with ChaCha20-Poly1305 (RFC 8439), empty
// associated data and a fresh random nonce:
//
//   | nonce (12) | ciphertext (L) | tag (16) |      total L + 28 bytes
//
// No version byte, key id or length: the stored length is the value's.
// Both functions are pure and reentrant. Sealing runs on OpenSSL (the
// faster of the two on large values), opening on libsodium, which checks
// the tag before it decrypts anything.
#pragma once

#include "e2e/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnelo::e2e {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using StateKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSealNonce = 12;
inline constexpr std::size_t kSealTag = 16;
inline constexpr std::size_t kSealOverhead = kSealNonce + kSealTag;

// Internal "seal" when the AEAD refuses the length.
E2eResult<Bytes> seal_value(const StateKey& key, ByteView plaintext);
// The same sealing done where the plaintext lies: `buffer` holds 12 spare
// bytes, the plaintext and 16 spare bytes, and becomes the sealed value
// (a large value is then not copied once more).
E2eResult<void> seal_in_place(const StateKey& key, Bytes& buffer);
// Storage "sealed value too short" / "the local state key does not open this".
E2eResult<Bytes> open_sealed_value(const StateKey& key, ByteView sealed);

}  // namespace tarnelo::e2e
