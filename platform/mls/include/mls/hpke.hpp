// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and AES-128-GCM: the one combination MLS suite 0x0001 uses.
//
// A Context seals or opens a sequence of messages (nonce = base_nonce XOR
// the sequence number) and exports secrets. Failures throw Failure. Contexts
// are plain values; not thread-safe.
#pragma once

#include <optional>

#include "mls/codec.hpp"

namespace tarnelo::platform::mls::hpke {

struct KeyPair {
  Bytes priv;
  Bytes pub;
};

// DeriveKeyPair(ikm) of DHKEM(X25519).
KeyPair derive_key_pair(ByteView ikm);
KeyPair generate_key_pair();

class Context {
 public:
  Context(Bytes key, Bytes base_nonce, Bytes exporter_secret)
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)), exporter_secret_(std::move(exporter_secret)) {}
  Bytes seal(ByteView aad, ByteView plaintext);
  Bytes open(ByteView aad, ByteView ciphertext);
  Bytes export_secret(ByteView exporter_context, std::size_t length) const;
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }

 private:
  Bytes nonce() const;
  Bytes key_, base_nonce_, exporter_secret_;
  std::uint64_t seq_ = 0;
};

struct Encapsulation {
  Bytes enc;
  Bytes shared_secret;
};
// Encap with an ephemeral key pair derived from ikm_e (tests) or fresh.
Encapsulation encap(ByteView pk_r, std::optional<ByteView> ikm_e = std::nullopt);
Bytes decap(ByteView enc, ByteView sk_r);

Context key_schedule_base(ByteView shared_secret, ByteView info);

// Single-shot base mode.
Bytes seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext, Bytes& enc_out);
Bytes open_base(ByteView enc, ByteView sk_r, ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace tarnelo::platform::mls::hpke
