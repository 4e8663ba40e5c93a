/*
 * Seals byte strings under a state key with ChaCha20-Poly1305 and opens them again. The layout is
 * nonce, ciphertext, tag, with no associated data. seal_value copies the plaintext into a buffer
 * of that shape and hands it to seal_in_place, which fills in the nonce and the tag around it.
 * OpenSSL seals and libsodium opens, so both sides must keep to this layout.
 */
#include "e2e/sealed.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnelo::e2e {

namespace {
constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_IETF_ABYTES;
static_assert(kNonce + kTag == kSealOverhead);
}  // namespace

E2eResult<Bytes> seal_value(const StateKey& key, ByteView plaintext) {
  Bytes out(kNonce + plaintext.size() + kTag);
  if (!plaintext.empty()) std::memcpy(out.data() + kNonce, plaintext.data(), plaintext.size());
  if (auto r = seal_in_place(key, out); !r) {
    sodium_memzero(out.data(), out.size());
    return fail(r.error());
  }
  return out;
}

// The caller leaves kNonce bytes free in front of the text and kTag bytes behind it. After a
// failure the buffer may hold plaintext, ciphertext or a mix, which is why seal_value wipes its
// copy.
E2eResult<void> seal_in_place(const StateKey& key, Bytes& buffer) {
  // The lower bound is tested first, so that subtracting kSealOverhead cannot wrap.
  if (sodium_init() < 0 || buffer.size() < kSealOverhead ||
      buffer.size() - kSealOverhead >= crypto_aead_chacha20poly1305_IETF_MESSAGEBYTES_MAX)
    return fail(E2eError::internal("seal"));
  const std::size_t n = buffer.size() - kSealOverhead;
  std::uint8_t* text = buffer.data() + kNonce;
  randombytes_buf(buffer.data(), kNonce);
  // The same RFC 8439 AEAD as libsodium's, byte for byte, from OpenSSL,
  // whose vector code seals a large snapshot in less than half the time.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), buffer.data()) != 1)
    return fail(E2eError::internal("seal"));
  for (std::size_t at = 0; at < n;) {
    // OpenSSL takes the length as an int, so 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    const int part = int(std::min<std::size_t>(n - at, std::size_t(1) << 30));
    int out = 0;
    if (EVP_EncryptUpdate(ctx.get(), text + at, &out, text + at, part) != 1 || out != part)
      return fail(E2eError::internal("seal"));
    at += std::size_t(part);
  }
  int last = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), text + n, &last) != 1 || last != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTag), text + n) != 1)
    return fail(E2eError::internal("seal"));
  return {};
}

E2eResult<Bytes> open_sealed_value(const StateKey& key, ByteView sealed) {
  if (sealed.size() < kSealOverhead) return fail(E2eError::storage("sealed value too short"));
  Bytes out(sealed.size() - kSealOverhead);
  unsigned long long written = 0;
  // The tag is checked in constant time before anything is decrypted.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data() + kNonce,
                                                sealed.size() - kNonce, nullptr, 0, sealed.data(), key.data()) != 0)
    return fail(E2eError::storage("the local state key does not open this"));
  return out;
}

}  // namespace tarnelo::e2e
