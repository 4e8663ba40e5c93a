// Seeds, keys and the recovery phrase.
//
// Every key of the identity comes from a 32-byte seed in the secret store
// (base64url, no padding). Keys are never stored: each use derives them again
//
//   derive_key_bytes(seed, label)   = HKDF-SHA256(salt = none, ikm = seed, info = label), 32 bytes
//   derive_signing_key(seed, label) = the Ed25519 pair whose 32-byte secret is derive_key_bytes
//
//   "profile/{n}"        main seed    → the seed of main-phrase profile n
//   "identity"           profile seed → the profile's identity key
//   "identity{serverId}" main seed    → the identity key of an account with no profile
//   "device{serverId}"   device seed  → this device's key on that server
//
// Secret bytes held here are overwritten with zeros when released.
#pragma once

#include "app/state/app_state.hpp"
#include "base/codec.hpp"
#include "e2e/device_cert.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarnelo::app {

// Bytes that are zeroed when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool operator==(const SecretBytes& o) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

class SigningKey {
 public:
  SigningKey() = default;
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  const std::array<std::uint8_t, 32>& public_key() const { return pk_; }
  std::string public_b64() const;  // base64url, no padding
  std::array<std::uint8_t, 64> sign(std::string_view message) const;
  std::string sign_b64(std::string_view message) const;

 private:
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

// RFC 5869 with SHA-256 (salt may be empty: then 32 zero bytes).
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);
std::array<std::uint8_t, 32> derive_key_bytes(std::span<const std::uint8_t> seed, std::string_view label);
SigningKey derive_signing_key(std::span<const std::uint8_t> seed, std::string_view label);
std::array<std::uint8_t, 32> derive_profile_seed(std::span<const std::uint8_t> main_seed, std::uint32_t n);

// The 24 words of a 32-byte seed.
std::string recovery_phrase(std::span<const std::uint8_t> seed);
// Trims, lower-cases and splits the text; 24 valid words give the seed.
ShellResult<SecretBytes> parse_recovery_phrase(std::string_view phrase);

// Four Crockford characters from BLAKE3 of the key: a profile's tag.
std::string identity_tag(std::span<const std::uint8_t, 32> public_key);
// SHA-256 of the bytes, first 16 lower-case hex digits.
std::string link_fingerprint(std::string_view bytes);
std::array<std::uint8_t, 32> random_bytes32();

// "main-seed", else the older "identity-seed"; nothing when neither exists.
ShellResult<std::optional<SecretBytes>> read_main_seed(const std::shared_ptr<Keychain>& keychain);
// "device-seed", made from 32 random bytes on first use (one seed even when
// several first uses race).
ShellResult<SecretBytes> read_device_seed(AppState& state);
// Stores a restored main seed; refuses to replace a different one.
ShellResult<void> check_main_phrase(AppState& state, std::span<const std::uint8_t> seed);
// A main seed, or the seed of some own-phrase profile, is on this device.
ShellResult<bool> holds_identity_seed(AppState& state);

// Which profile holds the account at a server URL.
struct ProfileNone {};
struct ProfileMain {
  std::uint32_t n;
};
struct ProfileOwn {
  std::string id;
};
using ProfileRef = std::variant<ProfileNone, ProfileMain, ProfileOwn>;
ProfileRef profile_for_server(const Prefs& prefs, std::string_view server_url);
// conflict "this device already holds an account on {server} as {who}; …"
ShellResult<void> one_account_per_server(AppState& state, std::string_view server_url, const std::string& profile_id);

struct LoginKeys {
  SigningKey identity;
  SigningKey device;
};
ShellResult<LoginKeys> profile_login_keys(const std::shared_ptr<Keychain>& keychain, const Ulid& server_id,
                                          const ProfileRef& profile);
// This device's key on a server: the one definition logins and links share.
SigningKey device_key_of(std::span<const std::uint8_t> device_seed, const Ulid& server_id);
ShellResult<SigningKey> device_key_of(AppState& state, const Ulid& server_id);

// One certificate type with the engine: what a login or a link sends is what
// the engine carries in its credential.
using DeviceCert = e2e::DeviceCert;
// `issued` is written with its fraction of a second; the signature covers it
// to whole seconds (e2e::signed_cert_text).
DeviceCert sign_device_cert(const SigningKey& identity, std::string device_pub, std::string name, Timestamp issued);
// The form servers receive: the five members as a JSON map.
nlohmann::json device_cert_json(const DeviceCert& cert);
bool verify_device_cert(const DeviceCert& cert);

}  // namespace tarnelo::app
