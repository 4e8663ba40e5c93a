#include "mls/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "mls/hpke.hpp"

namespace tarnelo::platform::mls {
namespace crypto {
namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) fail("libsodium did not initialise");
  }
};
void ensure_sodium() { static SodiumInit once; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The cipher is fetched from the provider once: handing OpenSSL its legacy
// constant makes it look the implementation up again on every message.
const EVP_CIPHER* aes_128_gcm() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (!c) fail("AES-128-GCM is not available");
    return c;
  }();
  return cipher;
}

CipherCtx gcm_context(ByteView key, ByteView nonce, bool encrypt) {
  if (key.size() != kNk || nonce.size() != kNn) fail("AES-128-GCM key or nonce of the wrong size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("AES-128-GCM context");
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), aes_128_gcm(), key.data(), nonce.data(), nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), aes_128_gcm(), key.data(), nonce.data(), nullptr);
  if (ok != 1) fail("AES-128-GCM initialisation");
  return ctx;
}

std::atomic<std::uint64_t> g_x25519{0}, g_sign{0}, g_verify{0};

// SHA-256 goes through OpenSSL, which uses the CPU's SHA instructions where
// there are any: several times libsodium's portable code, and every commit
// and message hashes its whole content more than once. The digest is fetched
// once and each thread reuses one context, so a short HKDF step pays no
// allocation.
const EVP_MD* fetch_md(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) fail(std::string(name) + " is not available");
  return m;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_md("SHA256");
  return md;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fail("SHA-256 context");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void init() {
    if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) fail("SHA-256 initialisation");
  }
  void update(const std::uint8_t* data, std::size_t n) {
    if (n > 0 && EVP_DigestUpdate(ctx_, data, n) != 1) fail("SHA-256 update");
  }
  void final(std::uint8_t* out) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &len) != 1 || len != kNh) fail("SHA-256 final");
  }

 private:
  EVP_MD_CTX* ctx_;
};

// SHA-512 for Ed25519 signing, on OpenSSL for the same reason.
const EVP_MD* sha512_md() {
  static const EVP_MD* md = fetch_md("SHA512");
  return md;
}

// One context per thread, started afresh for each digest (a signature takes
// three in turn), so signing a message allocates no context.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fail("SHA-512 context");
  }
  ~Sha512() { EVP_MD_CTX_free(ctx_); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  Sha512& init() {
    if (EVP_DigestInit_ex2(ctx_, sha512_md(), nullptr) != 1) fail("SHA-512 initialisation");
    return *this;
  }
  Sha512& update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) fail("SHA-512 update");
    return *this;
  }
  void final(std::uint8_t* out) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &len) != 1 || len != 64) fail("SHA-512 final");
  }

 private:
  EVP_MD_CTX* ctx_;
};

Sha512& thread_sha512() {
  thread_local Sha512 h;
  return h.init();
}

Sha256& thread_sha256() {
  thread_local Sha256 h;
  return h;
}

// HMAC-SHA256 (RFC 2104) on that context: keys longer than the block are
// hashed first, shorter ones padded with zeros.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key) {
    std::array<std::uint8_t, 64> k{};
    if (key.size() > k.size()) {
      auto& h = thread_sha256();
      h.init();
      h.update(key.data(), key.size());
      h.final(k.data());
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    for (std::size_t i = 0; i < k.size(); ++i) {
      ipad_[i] = k[i] ^ 0x36;
      opad_[i] = k[i] ^ 0x5c;
    }
    sodium_memzero(k.data(), k.size());
  }
  ~HmacSha256() {
    sodium_memzero(ipad_.data(), ipad_.size());
    sodium_memzero(opad_.data(), opad_.size());
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  void init() {
    auto& h = thread_sha256();
    h.init();
    h.update(ipad_.data(), ipad_.size());
  }
  void update(ByteView data) { thread_sha256().update(data.data(), data.size()); }
  void final(std::uint8_t* out) {
    auto& h = thread_sha256();
    std::array<std::uint8_t, kNh> inner{};
    h.final(inner.data());
    h.init();
    h.update(opad_.data(), opad_.size());
    h.update(inner.data(), inner.size());
    h.final(out);
  }

 private:
  std::array<std::uint8_t, 64> ipad_{};
  std::array<std::uint8_t, 64> opad_{};
};

}  // namespace

OpCounts op_counts() {
  return {g_x25519.load(std::memory_order_relaxed), g_sign.load(std::memory_order_relaxed),
          g_verify.load(std::memory_order_relaxed)};
}

Bytes sha256(ByteView data) {
  Bytes out(kNh);
  auto& h = thread_sha256();
  h.init();
  h.update(data.data(), data.size());
  h.final(out.data());
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(kNh);
  HmacSha256 mac(key);
  mac.init();
  mac.update(data);
  mac.final(out.data());
  return out;
}

Bytes sha256_parts(std::initializer_list<ByteView> parts) {
  Bytes out(kNh);
  auto& h = thread_sha256();
  h.init();
  for (ByteView p : parts) h.update(p.data(), p.size());
  h.final(out.data());
  return out;
}

Bytes hmac_sha256_parts(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes out(kNh);
  HmacSha256 mac(key);
  mac.init();
  for (ByteView p : parts) mac.update(p);
  mac.final(out.data());
  return out;
}

Bytes hkdf_extract(ByteView salt, ByteView ikm) {
  // An absent salt is HashLen zero bytes; HMAC pads short keys with zeros, so
  // the empty key gives the same result.
  return hmac_sha256(salt, ikm);
}

Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * kNh) fail("HKDF output too long");
  Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, kNh> t{};
  std::size_t t_len = 0;
  HmacSha256 mac(prk);
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    mac.init();
    mac.update({t.data(), t_len});
    mac.update(info);
    mac.update({&counter, 1});
    mac.final(t.data());
    t_len = kNh;
    out.insert(out.end(), t.begin(), t.begin() + std::ptrdiff_t(std::min(kNh, length - out.size())));
  }
  sodium_memzero(t.data(), t.size());
  return out;
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  auto ctx = gcm_context(key, nonce, true);
  Bytes out(plaintext.size() + 16);
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1)
    fail("AES-128-GCM associated data");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) != 1)
    fail("AES-128-GCM encryption");
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1) fail("AES-128-GCM encryption");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    fail("AES-128-GCM tag");
  return out;
}

Bytes aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, const std::string& what) {
  if (ciphertext.size() < 16) fail(what + ": ciphertext shorter than its tag");
  auto ctx = gcm_context(key, nonce, false);
  std::size_t n = ciphertext.size() - 16;
  Bytes out(n);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1)
    fail(what + ": authentication failed");
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), int(n)) != 1)
    fail(what + ": authentication failed");
  Bytes tag(ciphertext.begin() + std::ptrdiff_t(n), ciphertext.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) != 1)
    fail(what + ": authentication failed");
  return out;
}

Bytes random_bytes(std::size_t n) {
  ensure_sodium();
  Bytes out(n);
  if (n > 0) randombytes_buf(out.data(), n);  // declared nonnull, even for no bytes
  return out;
}

bool equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes x25519_public(ByteView priv) {
  if (priv.size() != crypto_scalarmult_SCALARBYTES) fail("X25519 private key is not 32 bytes");
  Bytes out(crypto_scalarmult_BYTES);
  g_x25519.fetch_add(1, std::memory_order_relaxed);
  crypto_scalarmult_base(out.data(), priv.data());
  return out;
}

Bytes x25519(ByteView priv, ByteView pub) {
  if (priv.size() != 32) fail("X25519 private key is not 32 bytes");
  if (pub.size() != 32) fail("X25519 public key is not 32 bytes");
  Bytes out(32);
  g_x25519.fetch_add(1, std::memory_order_relaxed);
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) fail("X25519 shared secret is all zero");
  return out;
}

namespace {
std::array<std::uint8_t, 64> expand_signing_key(ByteView priv) {
  std::array<std::uint8_t, 64> sk{};
  std::array<std::uint8_t, 32> pk{};
  if (priv.size() == 32) {
    crypto_sign_seed_keypair(pk.data(), sk.data(), priv.data());
  } else if (priv.size() == 64) {
    std::copy(priv.begin(), priv.end(), sk.begin());
  } else {
    fail("Ed25519 private key is not 32 or 64 bytes");
  }
  return sk;
}
}  // namespace

Bytes ed25519_public(ByteView priv) {
  auto sk = expand_signing_key(priv);
  Bytes pub(sk.begin() + 32, sk.end());
  sodium_memzero(sk.data(), sk.size());
  return pub;
}

// Ed25519 signing (RFC 8032 §5.1.6) put together from libsodium's
// constant-time scalar and base-point operations, with OpenSSL's SHA-512: a
// signature hashes the whole message twice, and libsodium's portable SHA-512
// made that most of the cost of sending a message. The signature is the same
// bytes libsodium's crypto_sign_detached makes.
Bytes ed25519_sign(ByteView priv, ByteView message) {
  auto sk = expand_signing_key(priv);  // seed ‖ public key
  const ByteView seed(sk.data(), 32), pub(sk.data() + 32, 32);
  std::array<std::uint8_t, 64> az{}, digest{}, wide{};
  std::array<std::uint8_t, 32> a{}, r{}, k{}, big_r{}, ka{};
  auto wipe = [&] {
    for (auto* p : {&az, &digest, &wide}) sodium_memzero(p->data(), p->size());
    for (auto* p : {&a, &r, &k, &ka}) sodium_memzero(p->data(), p->size());
    sodium_memzero(sk.data(), sk.size());
  };
  try {
    thread_sha512().update(seed).final(az.data());
    az[0] &= 248;
    az[31] &= 127;
    az[31] |= 64;
    std::copy(az.begin(), az.begin() + 32, wide.begin());
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());  // a mod L
    // r = SHA-512(prefix ‖ M) mod L, R = rB
    thread_sha512().update({az.data() + 32, 32}).update(message).final(digest.data());
    crypto_core_ed25519_scalar_reduce(r.data(), digest.data());
    if (crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()) != 0) fail("Ed25519 signing failed");
    // k = SHA-512(R ‖ A ‖ M) mod L, S = r + k·a mod L
    thread_sha512().update(big_r).update(pub).update(message).final(digest.data());
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    Bytes sig(crypto_sign_BYTES);
    std::copy(big_r.begin(), big_r.end(), sig.begin());
    crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka.data());
    g_sign.fetch_add(1, std::memory_order_relaxed);
    wipe();
    return sig;
  } catch (...) {
    wipe();
    throw;
  }
}

bool ed25519_verify(ByteView pub, ByteView message, ByteView signature) {
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  g_verify.fetch_add(1, std::memory_order_relaxed);
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) == 0;
}

Bytes ed25519_expand(ByteView priv) {
  auto sk = expand_signing_key(priv);
  Bytes out(sk.begin(), sk.end());
  sodium_memzero(sk.data(), sk.size());
  return out;
}

std::pair<Bytes, Bytes> ed25519_generate() {
  Bytes seed = random_bytes(32);
  Bytes pub = ed25519_public(seed);
  return {std::move(seed), std::move(pub)};
}

}  // namespace crypto

namespace {
const std::string kLabelPrefix = "MLS 1.0 ";

Bytes labelled(std::string_view label) { return to_bytes(kLabelPrefix + std::string(label)); }
}  // namespace

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Writer w;
  w.u16(std::uint16_t(length));
  w.opaque(labelled(label));
  w.opaque(context);
  return crypto::hkdf_expand(secret, w.out, length);
}

Bytes derive_secret(ByteView secret, std::string_view label) { return expand_with_label(secret, label, {}, kNh); }

Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  Writer w;
  w.u32(generation);
  return expand_with_label(secret, label, w.out, length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(to_bytes(label));
  w.opaque(value);
  return crypto::sha256(w.out);
}

std::size_t open_sign_content(Writer& w, std::string_view label) {
  w.opaque(labelled(label));
  return w.open_vector();
}

namespace {
Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  w.out.reserve(content.size() + label.size() + 16);
  const std::size_t start = open_sign_content(w, label);
  w.raw(content);
  w.close_vector(start);
  return std::move(w.out);
}
}  // namespace

Bytes sign_with_label(ByteView priv, std::string_view label, ByteView content) {
  return crypto::ed25519_sign(priv, sign_content(label, content));
}

bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature) {
  return crypto::ed25519_verify(pub, sign_content(label, content), signature);
}

HpkeCiphertext encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView plaintext) {
  Writer info;
  info.opaque(labelled(label));
  info.opaque(context);
  HpkeCiphertext ct;
  ct.ciphertext = hpke::seal_base(pub, info.out, {}, plaintext, ct.kem_output);
  return ct;
}

Bytes decrypt_with_label(ByteView priv, std::string_view label, ByteView context, const HpkeCiphertext& ct) {
  Writer info;
  info.opaque(labelled(label));
  info.opaque(context);
  return hpke::open_base(ct.kem_output, priv, info.out, {}, ct.ciphertext);
}

}  // namespace tarnelo::platform::mls
