// The primitives of the WireGuard protocol: X25519, ChaCha20-Poly1305 and
// XChaCha20-Poly1305 (libsodium), BLAKE2s as hash, keyed MAC and HMAC, and the
// HMAC-based KDF built on it (OpenSSL 3).
//
//   hash(a, b)        = BLAKE2s-256(a ‖ b)
//   mac(key, m)       = keyed BLAKE2s with 16 bytes of output
//   hmac(key, m)      = HMAC with BLAKE2s-256 (64-byte blocks)
//   kdf<n>(C, input)  : t0 = hmac(C, input); t1 = hmac(t0, 0x1);
//                       t_i = hmac(t0, t_{i-1} ‖ i); answers t1 … tn
//
// All functions are thread-safe. None throws; x25519() reports an all-zero
// (low-order) result as false so callers can refuse it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tarnelo::platform::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kAeadTag = 16;

// BLAKE2s-256 of the parts joined.
Key hash(std::initializer_list<Bytes> parts);
// BLAKE2s keyed with `key` (1 to 32 bytes), 16 bytes of output.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s.
Key hmac(Bytes key, std::initializer_list<Bytes> parts);
// kdf with n = 1, 2 or 3 outputs (out.size()).
void kdf(const Key& chaining_key, Bytes input, std::span<Key> out);

// X25519 scalar multiplication; false (and `out` zeroed) when the result is
// all zero, that is the peer's point has small order.
bool x25519(Key& out, const Key& secret, const Key& point);
Key x25519_public(const Key& secret);
// A clamped random secret key.
Key random_secret();

// ChaCha20-Poly1305 (IETF) with a whole 96-bit nonce.
void aead_seal_nonce(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 12>& nonce, Bytes plain,
                     Bytes ad);
// ChaCha20-Poly1305 (IETF) with the 96-bit nonce 0x00000000 ‖ counter (LE).
// `out` holds plain.size() + 16 bytes.
void aead_seal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad);
// false when the tag does not match; `out` holds sealed.size() - 16 bytes.
bool aead_open(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes plain,
                Bytes ad);
bool xaead_open(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes sealed,
                Bytes ad);

void random_bytes(std::span<std::uint8_t> out);
// Zeroes memory in a way the compiler keeps.
void wipe(void* p, std::size_t n);
template <class T>
void wipe(T& v) {
  wipe(&v, sizeof v);
}

}  // namespace tarnelo::platform::wireguard
