// Cipher suite 0x0001, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519: the
// primitives (SHA-256, HMAC, HKDF, AES-128-GCM, X25519, Ed25519) and RFC 9420's
// labelled helpers built on them (§5.1–5.2, §8).
//
// Primitives come from libsodium, AES-128-GCM from OpenSSL 3 EVP. Signature
// private keys are the 32-byte Ed25519 seed. Failures (a bad key, a tag that
// does not open, an all-zero X25519 result) throw Failure. Thread-safe: no
// shared state.
#pragma once

#include <array>
#include <string_view>

#include "mls/codec.hpp"

namespace tarnelo::platform::mls {

inline constexpr std::uint16_t kCipherSuite = 0x0001;
inline constexpr std::size_t kNh = 32;  // hash and KDF output
inline constexpr std::size_t kNk = 16;  // AEAD key
inline constexpr std::size_t kNn = 12;  // AEAD nonce

namespace crypto {

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
// The same over the parts one after another, without joining them first.
Bytes sha256_parts(std::initializer_list<ByteView> parts);
Bytes hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts);
Bytes hkdf_extract(ByteView salt, ByteView ikm);
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t length);

Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Throws Failure("<what>: authentication failed") when the tag does not match.
Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, const std::string& what);

Bytes random_bytes(std::size_t n);
// Constant-time comparison of MACs.
bool equal(ByteView a, ByteView b);

Bytes x25519_public(ByteView priv);
// Refuses an all-zero shared secret (a low-order peer key).
Bytes x25519(ByteView priv, ByteView pub);

Bytes ed25519_public(ByteView priv);
// `priv` is the 32-byte seed or the 64-byte expanded key of ed25519_expand.
Bytes ed25519_sign(ByteView priv, ByteView message);
Bytes ed25519_expand(ByteView seed);
bool ed25519_verify(ByteView pub, ByteView message, ByteView signature);
// A fresh signature key pair: {private seed, public key}.
std::pair<Bytes, Bytes> ed25519_generate();

// Public-key operations done so far by this process (relaxed counters), so a
// benchmark can price an MLS operation at the primitives' own cost.
struct OpCounts {
  std::uint64_t x25519 = 0;  // scalar multiplications, base point included
  std::uint64_t ed25519_sign = 0;
  std::uint64_t ed25519_verify = 0;
};
OpCounts op_counts();

}  // namespace crypto

// HPKECiphertext of RFC 9420.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_WIRE(kem_output, ciphertext)
  bool operator==(const HpkeCiphertext&) const = default;
};

// ExpandWithLabel(secret, label, context, length): label gets "MLS 1.0 ".
Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length);
Bytes derive_secret(ByteView secret, std::string_view label);
Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteView value);
Bytes sign_with_label(ByteView priv, std::string_view label, ByteView content);
// SignContent written in place: the label and room for the content's length
// prefix; the caller writes the content and ends it with
// Writer::close_vector(the returned start). Saves a copy of large contents.
std::size_t open_sign_content(Writer& w, std::string_view label);
bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature);
HpkeCiphertext encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView plaintext);
Bytes decrypt_with_label(ByteView priv, std::string_view label, ByteView context, const HpkeCiphertext& ct);

}  // namespace tarnelo::platform::mls
