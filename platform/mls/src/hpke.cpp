#include "mls/hpke.hpp"

#include "mls/crypto.hpp"

namespace tarnelo::platform::mls::hpke {
namespace {

const Bytes kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
const Bytes kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

Bytes labeled_extract(const Bytes& suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = to_bytes("HPKE-v1");
  input.insert(input.end(), suite.begin(), suite.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), ikm.begin(), ikm.end());
  return crypto::hkdf_extract(salt, input);
}

Bytes labeled_expand(const Bytes& suite, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  Bytes input = {std::uint8_t(length >> 8), std::uint8_t(length)};
  Bytes v1 = to_bytes("HPKE-v1");
  input.insert(input.end(), v1.begin(), v1.end());
  input.insert(input.end(), suite.begin(), suite.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), info.begin(), info.end());
  return crypto::hkdf_expand(prk, input, length);
}

Bytes extract_and_expand(ByteView dh, ByteView kem_context) {
  Bytes prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, prk, "shared_secret", kem_context, 32);
}

}  // namespace

KeyPair derive_key_pair(ByteView ikm) {
  Bytes prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.priv = labeled_expand(kKemSuite, prk, "sk", {}, 32);
  kp.pub = crypto::x25519_public(kp.priv);
  return kp;
}

KeyPair generate_key_pair() { return derive_key_pair(crypto::random_bytes(32)); }

Encapsulation encap(ByteView pk_r, std::optional<ByteView> ikm_e) {
  KeyPair e = ikm_e ? derive_key_pair(*ikm_e) : generate_key_pair();
  Bytes dh = crypto::x25519(e.priv, pk_r);
  Bytes kem_context = concat(e.pub, pk_r);
  return {e.pub, extract_and_expand(dh, kem_context)};
}

Bytes decap(ByteView enc, ByteView sk_r) {
  Bytes dh = crypto::x25519(sk_r, enc);
  Bytes pk_r = crypto::x25519_public(sk_r);
  return extract_and_expand(dh, concat(enc, pk_r));
}

Context key_schedule_base(ByteView shared_secret, ByteView info) {
  Bytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes ks_context = {0x00};
  ks_context.insert(ks_context.end(), psk_id_hash.begin(), psk_id_hash.end());
  ks_context.insert(ks_context.end(), info_hash.begin(), info_hash.end());
  Bytes secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  return Context(labeled_expand(kHpkeSuite, secret, "key", ks_context, kNk),
                 labeled_expand(kHpkeSuite, secret, "base_nonce", ks_context, kNn),
                 labeled_expand(kHpkeSuite, secret, "exp", ks_context, kNh));
}

Bytes Context::nonce() const {
  Bytes n = base_nonce_;
  for (std::size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= std::uint8_t(seq_ >> (8 * i));
  return n;
}

Bytes Context::seal(ByteView aad, ByteView plaintext) {
  Bytes ct = crypto::aead_seal(key_, nonce(), aad, plaintext);
  ++seq_;
  return ct;
}

Bytes Context::open(ByteView aad, ByteView ciphertext) {
  Bytes pt = crypto::aead_open(key_, nonce(), aad, ciphertext, "HPKE ciphertext");
  ++seq_;
  return pt;
}

Bytes Context::export_secret(ByteView exporter_context, std::size_t length) const {
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

Bytes seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext, Bytes& enc_out) {
  auto e = encap(pk_r);
  enc_out = e.enc;
  return key_schedule_base(e.shared_secret, info).seal(aad, plaintext);
}

Bytes open_base(ByteView enc, ByteView sk_r, ByteView info, ByteView aad, ByteView ciphertext) {
  Bytes ss = decap(enc, sk_r);
  return key_schedule_base(ss, info).open(aad, ciphertext);
}

}  // namespace tarnelo::platform::mls::hpke
