#include "app/devicelink/seal.hpp"

#include "app/profiles/keys.hpp"
#include "base/codec.hpp"
#include "base/try.hpp"

#include <sodium.h>

namespace tarnelo::app {

using contracts::unexpected;

namespace {
constexpr std::string_view kLabel = "tarnelo-link-seal";
constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_IETF_ABYTES;

struct ZeroOnExit {
  std::span<std::uint8_t> bytes;
  ~ZeroOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::string ephemeral_public_b64(std::span<const std::uint8_t, 32> secret) {
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  return base::base64url_encode(pub);
}

ShellResult<std::array<std::uint8_t, 32>> link_seal_key(std::span<const std::uint8_t, 32> own_secret,
                                                        std::string_view other_public) {
  auto pub = base::base64url_decode(other_public);
  if (!pub) return unexpected(contracts::bad_request_error("not base64url"));
  if (pub->size() != 32) return unexpected(contracts::bad_request_error("ephemeral key must be 32 bytes"));
  std::array<std::uint8_t, 32> shared{};
  ZeroOnExit wipe{shared};
  // libsodium clamps the scalar itself and refuses an all-zero result: a
  // low-order peer key would give every device the same "secret".
  if (crypto_scalarmult(shared.data(), own_secret.data(), pub->data()) != 0)
    return unexpected(contracts::bad_request_error("ephemeral key is not usable"));
  auto okm = hkdf_sha256({}, shared, as_bytes(kLabel), 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  sodium_memzero(okm.data(), okm.size());
  return key;
}

ShellResult<std::string> seal_link_payload(std::span<const std::uint8_t, 32> own_secret, std::string_view other_public,
                                           std::span<const std::uint8_t> plaintext) {
  auto key = link_seal_key(own_secret, other_public);
  TARNELO_TRY(key);
  ZeroOnExit wipe{*key};
  if (plaintext.size() >= crypto_aead_chacha20poly1305_IETF_MESSAGEBYTES_MAX)
    return unexpected(contracts::internal_error("seal"));
  std::vector<std::uint8_t> out(kNonce + plaintext.size() + kTag);
  randombytes_buf(out.data(), kNonce);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonce, &written, plaintext.data(), plaintext.size(),
                                                nullptr, 0, nullptr, out.data(), key->data()) != 0)
    return unexpected(contracts::internal_error("seal"));
  return base::base64url_encode(out);
}

ShellResult<std::vector<std::uint8_t>> open_link_payload(std::span<const std::uint8_t, 32> own_secret,
                                                         std::string_view other_public, std::string_view sealed) {
  auto key = link_seal_key(own_secret, other_public);
  TARNELO_TRY(key);
  ZeroOnExit wipe{*key};
  auto bytes = base::base64url_decode(sealed);
  if (!bytes) return unexpected(contracts::bad_request_error("not base64url"));
  if (bytes->size() < kNonce + kTag) return unexpected(contracts::bad_request_error("sealed identity is too short"));
  std::vector<std::uint8_t> plain(bytes->size() - kNonce - kTag);
  unsigned long long n = 0;
  // Verifies the tag (in constant time) before anything is decrypted.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, bytes->data() + kNonce,
                                                bytes->size() - kNonce, nullptr, 0, bytes->data(), key->data()) != 0)
    return unexpected(contracts::ShellError(contracts::ErrorCode::Unauthorized, "the sealed identity does not open"));
  return plain;
}

}  // namespace tarnelo::app
