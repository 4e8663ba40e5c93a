#include "wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tarnelo::platform::wireguard {
namespace {

// Fetched once: fetching is by far the slowest step of an OpenSSL call.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
  Algorithms() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!blake2s || !blake2smac || !hmac) throw std::runtime_error("OpenSSL lacks BLAKE2s");
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

void run_mac(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             std::uint8_t* out, std::size_t out_len) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (auto p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out, &len, out_len) == 1 && len == out_len;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s MAC failed");
}

}  // namespace

Key hash(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s failed");
  return out;
}

Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac out{};
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  run_mac(algorithms().blake2smac, params, key, parts, out.data(), out.size());
  return out;
}

Key hmac(Bytes key, std::initializer_list<Bytes> parts) {
  Key out{};
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  run_mac(algorithms().hmac, params, key, parts, out.data(), out.size());
  return out;
}

void kdf(const Key& chaining_key, Bytes input, std::span<Key> out) {
  Key t0 = hmac(chaining_key, {input});
  Key prev{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    prev = i == 0 ? hmac(t0, {Bytes(&counter, 1)}) : hmac(t0, {prev, Bytes(&counter, 1)});
    out[i] = prev;
  }
  wipe(t0);
  wipe(prev);
}

bool x25519(Key& out, const Key& secret, const Key& point) {
  (void)algorithms();
  // libsodium refuses an all-zero product itself; check again so the rule
  // does not hang on a library detail.
  if (crypto_scalarmult_curve25519(out.data(), secret.data(), point.data()) != 0 ||
      sodium_is_zero(out.data(), out.size())) {
    wipe(out);
    return false;
  }
  return true;
}

Key x25519_public(const Key& secret) {
  (void)algorithms();
  Key out{};
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

Key random_secret() {
  Key k{};
  random_bytes(k);
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

namespace {
std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}
}  // namespace

void aead_seal_nonce(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 12>& n, Bytes plain,
                     Bytes ad) {
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            n.data(), key.data());
}

void aead_seal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad) {
  aead_seal_nonce(out, key, nonce_of(counter), plain, ad);
}

bool aead_open(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad) {
  if (sealed.size() < kAeadTag) return false;
  auto n = nonce_of(counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), n.data(), key.data()) == 0;
}

void xaead_seal(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes plain,
                Bytes ad) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool xaead_open(std::uint8_t* out, const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes sealed,
                Bytes ad) {
  if (sealed.size() < kAeadTag) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

void random_bytes(std::span<std::uint8_t> out) {
  (void)algorithms();
  randombytes_buf(out.data(), out.size());
}

void wipe(void* p, std::size_t n) { sodium_memzero(p, n); }

}  // namespace tarnelo::platform::wireguard
