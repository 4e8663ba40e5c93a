#include "e2e/sealed.hpp"

#include <sodium.h>

#include <cstring>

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

E2eResult<void> seal_in_place(const StateKey& key, Bytes& buffer) {
  if (sodium_init() < 0 || buffer.size() < kSealOverhead ||
      buffer.size() - kSealOverhead >= crypto_aead_chacha20poly1305_IETF_MESSAGEBYTES_MAX)
    return fail(E2eError::internal("seal"));
  const std::size_t n = buffer.size() - kSealOverhead;
  std::uint8_t* text = buffer.data() + kNonce;
  randombytes_buf(buffer.data(), kNonce);
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + n, &tag_len, text, n, nullptr, 0, nullptr,
                                                         buffer.data(), key.data()) != 0)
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
