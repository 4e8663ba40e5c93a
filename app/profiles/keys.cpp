/*
 * Turns seeds kept in the keychain into signing keys, and reads, creates, restores and compares
 * those seeds. A stored seed is decoded from base64url into SecretBytes and run through HKDF with
 * a label, and the 32 bytes that come out make an Ed25519 pair. profile_login_keys follows this
 * path for the identity and device keys of a login, with a ProfileRef choosing the identity;
 * sign_device_cert then binds the two keys in a certificate. The registry's server list decides
 * which profile belongs to a URL.
 */
#include "app/profiles/keys.hpp"

#include "bip39/bip39.hpp"
#include "blake3/blake3.hpp"
#include "contracts/conversions.hpp"
#include "contracts/ids.hpp"
#include "mls/crypto.hpp"
#include "base/codec.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace tarnelo::app {

using contracts::unexpected;

namespace {
// Runs during static initialization. sodium_init returns 1 when the library was already set up, so
// any result from 0 up counts as ready.
const bool g_keys_sodium_ready = sodium_init() >= 0;

// The span borrows the view's bytes, so the text behind it must outlive the call that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Takes the text by value so a caller can move the keychain's string in and have it wiped here,
// before the result is checked and so on failure too. Any decoded length passes; a caller that
// needs 32 bytes checks that itself.
ShellResult<SecretBytes> decode_seed(std::string text) {
  auto bytes = base::base64url_decode(text);
  sodium_memzero(text.data(), text.size());
  if (!bytes) return unexpected(contracts::bad_request_error("not base64url"));
  return SecretBytes(std::move(*bytes));
}
}  // namespace

// The old bytes are zeroed before the move lets go of their buffer. Without the self-test,
// assigning an object to itself would wipe its own secret, and clear() leaves the source empty
// whatever state the move left it in.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

// Sizes are compared first because sodium_memcmp reads the same count from both sides; its running
// time does not depend on where the bytes differ.
bool SecretBytes::operator==(const SecretBytes& o) const {
  return bytes_.size() == o.bytes_.size() && sodium_memcmp(bytes_.data(), o.bytes_.data(), bytes_.size()) == 0;
}

// The declared copy operations and destructor mean there are no implicit moves, so moving a
// SigningKey falls back to a copy. Each object wipes its own secret half when destroyed.
SigningKey::SigningKey(const SigningKey& o) : pk_(o.pk_), sk_(o.sk_) {}
SigningKey& SigningKey::operator=(const SigningKey& o) {
  pk_ = o.pk_;
  sk_ = o.sk_;
  return *this;
}
SigningKey::~SigningKey() { sodium_memzero(sk_.data(), sk_.size()); }

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  (void)g_keys_sodium_ready;
  SigningKey k;
  // The same seed gives the same pair each time, which is what lets keys be derived again instead
  // of stored. libsodium's 64-byte secret key is the seed followed by the public key.
  crypto_sign_seed_keypair(k.pk_.data(), k.sk_.data(), seed.data());
  return k;
}

std::string SigningKey::public_b64() const { return base::base64url_encode(pk_); }

std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  // The length pointer may be null because a detached Ed25519 signature has a fixed size of 64
  // bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk_.data());
  return sig;
}

std::string SigningKey::sign_b64(std::string_view message) const { return base::base64url_encode(sign(message)); }

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // The program's one HKDF is the MLS layer's; an absent salt there is the
  // same as HashLen zero bytes.
  auto prk = platform::mls::crypto::hkdf_extract(salt, ikm);
  auto out = platform::mls::crypto::hkdf_expand(prk, info, length);
  // Only the intermediate key is wiped here; the output belongs to the caller, and
  // derive_key_bytes wipes its copy after use.
  sodium_memzero(prk.data(), prk.size());
  return out;
}

std::array<std::uint8_t, 32> derive_key_bytes(std::span<const std::uint8_t> seed, std::string_view label) {
  auto v = hkdf_sha256({}, seed, bytes_of(label), 32);
  std::array<std::uint8_t, 32> out{};
  // The copy fits because exactly 32 bytes were asked for above; a longer request would write past
  // the array.
  std::copy(v.begin(), v.end(), out.begin());
  sodium_memzero(v.data(), v.size());
  return out;
}

SigningKey derive_signing_key(std::span<const std::uint8_t> seed, std::string_view label) {
  auto secret = derive_key_bytes(seed, label);
  SigningKey k = SigningKey::from_seed(secret);
  // from_seed has already expanded the secret into the pair, so this copy is no longer needed.
  sodium_memzero(secret.data(), secret.size());
  return k;
}

// For n = 3 the label is "profile/3". The label is part of the derivation, so changing its text
// would change the keys of every main-phrase profile.
std::array<std::uint8_t, 32> derive_profile_seed(std::span<const std::uint8_t> main_seed, std::uint32_t n) {
  return derive_key_bytes(main_seed, "profile/" + std::to_string(n));
}

std::string recovery_phrase(std::span<const std::uint8_t> seed) { return platform::bip39::entropy_to_mnemonic(seed); }

ShellResult<SecretBytes> parse_recovery_phrase(std::string_view phrase) {
  auto invalid = [] { return unexpected(contracts::bad_request_error("that is not a valid 24-word recovery phrase")); };
  std::vector<std::string> words;
  std::string current;
  // Full lower-casing: İ becomes "i" and a combining dot, which no word holds.
  std::string lowered = base::lower_case(phrase);
  std::size_t pos = 0;
  // Splits by code point, not by byte, so white space outside ASCII separates words as well. A run
  // of blanks adds no empty words, because a word is pushed only when current holds something.
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    char32_t cp = base::utf8_next(lowered, pos);
    if (base::is_unicode_white_space(cp)) {
      // clear() after the move makes current empty for certain before the next word starts.
      if (!current.empty()) words.push_back(std::move(current)), current.clear();
      continue;
    }
    current.append(lowered, at, pos - at);
  }
  sodium_memzero(lowered.data(), lowered.size());
  // The last word has no blank after it when the text does not end in one.
  if (!current.empty()) words.push_back(std::move(current));
  auto entropy = platform::bip39::mnemonic_to_entropy(words);
  // Wiped before the result is looked at, so a rejected phrase is cleared from this list too.
  for (auto& w : words) sodium_memzero(w.data(), w.size());
  if (!entropy) return invalid();
  SecretBytes seed(std::move(*entropy));
  // BIP-39 also defines shorter phrases: 12 words carry 16 bytes, while the 24 words expected here
  // carry 32.
  if (seed.size() != 32) return unexpected(contracts::bad_request_error("a recovery phrase has 24 words"));
  return seed;
}

std::string identity_tag(std::span<const std::uint8_t, 32> public_key) {
  auto digest = platform::blake3::hash(public_key);
  // The top 20 bits, five at a time.
  std::uint32_t top = (std::uint32_t(digest[0]) << 16) | (std::uint32_t(digest[1]) << 8) | digest[2];
  std::string tag;
  // The shifts are 19, 14, 9 and 4, so the lowest four of the 24 bits go unused. Digest bytes FF
  // 00 00 select the alphabet positions 31, 28, 0 and 0. With 20 bits there are about a million
  // tags, so two keys can share one.
  for (int k = 0; k < 4; ++k) tag.push_back(contracts::kCrockford[(top >> (19 - 5 * k)) & 31]);
  return tag;
}

std::string link_fingerprint(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::to_hex(std::span<const std::uint8_t>(digest, 8));
}

std::array<std::uint8_t, 32> random_bytes32() {
  std::array<std::uint8_t, 32> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

ShellResult<std::optional<SecretBytes>> read_main_seed(const std::shared_ptr<Keychain>& keychain) {
  // The order gives "main-seed" precedence. A keychain error or an entry that does not decode ends
  // the search with that error; the second name is tried only when the first is absent.
  for (const char* name : {"main-seed", "identity-seed"}) {
    auto text = keychain_get(keychain, name);
    TARNELO_TRY(text);
    if (*text) {
      auto seed = decode_seed(std::move(**text));
      TARNELO_TRY(seed);
      return std::optional<SecretBytes>(std::move(*seed));
    }
  }
  return std::optional<SecretBytes>();
}

ShellResult<SecretBytes> read_device_seed(AppState& state) {
  // Two first uses at once must not each store a different seed.
  std::lock_guard lock(state.device_seed_creating);
  auto text = keychain_get(state.keychain, "device-seed");
  TARNELO_TRY(text);
  if (*text) return decode_seed(std::move(**text));
  auto seed = random_bytes32();
  std::string encoded = base::base64url_encode(seed);
  sodium_memzero(seed.data(), seed.size());
  auto stored = keychain_set(state.keychain, "device-seed", encoded);
  // Wiped before the stored result is tested, so a failed write does not leave the encoded seed
  // behind.
  sodium_memzero(encoded.data(), encoded.size());
  TARNELO_TRY(stored);
  // Another process may have written its own seed in the meantime (the
  // desktop's keychain is shared): the key comes from the entry as it now
  // stands, never from the bytes drawn here.
  auto again = keychain_get(state.keychain, "device-seed");
  TARNELO_TRY(again);
  if (!*again) return unexpected(contracts::internal_error("keychain: device-seed is missing after it was written"));
  return decode_seed(std::move(**again));
}

// Writes as well as compares: when no main seed is stored, or an equal one is, the seed goes under
// "main-seed". On a device that holds only "identity-seed", restoring the same phrase therefore
// adds the newer entry.
ShellResult<void> check_main_phrase(AppState& state, std::span<const std::uint8_t> seed) {
  auto stored = read_main_seed(state.keychain);
  TARNELO_TRY(stored);
  if (*stored && !(**stored == SecretBytes(std::vector<std::uint8_t>(seed.begin(), seed.end()))))
    return unexpected(contracts::conflict_error("this device already holds a different main phrase"));
  std::string encoded = base::base64url_encode(seed);
  auto r = keychain_set(state.keychain, "main-seed", encoded);
  sodium_memzero(encoded.data(), encoded.size());
  return r;
}

ShellResult<bool> holds_identity_seed(AppState& state) {
  auto main = read_main_seed(state.keychain);
  TARNELO_TRY(main);
  if (*main) return true;
  for (const auto& p : registry_snapshot(state).profiles) {
    // A main-phrase profile has no seed entry to look for: its seed is derived from the main seed,
    // which was just found absent.
    if (p.phrase != PhraseKind::Own) continue;
    auto entry = keychain_get(state.keychain, "profile-seed:" + p.id);
    TARNELO_TRY(entry);
    if (*entry) return true;
  }
  return false;
}

// ProfileNone stands for three cases: the URL is unknown, its account has no profile, or the
// profile id is not in the list. The first record with the URL decides. Stored URLs are compared
// as they stand; only the argument is trimmed.
ProfileRef profile_for_server(const Prefs& prefs, std::string_view server_url) {
  std::string url = trim_trailing_slashes(server_url);
  for (const auto& s : prefs.servers) {
    if (s.url != url) continue;
    if (!s.profile) return ProfileNone{};
    for (const auto& p : prefs.profiles) {
      if (p.id != *s.profile) continue;
      if (p.phrase == PhraseKind::Own) return ProfileOwn{p.id};
      return ProfileMain{p.n.value_or(0)};
    }
    return ProfileNone{};
  }
  return ProfileNone{};
}

ShellResult<void> one_account_per_server(AppState& state, std::string_view server_url, const std::string& profile_id) {
  Prefs prefs = registry_snapshot(state);
  std::string url = trim_trailing_slashes(server_url);
  for (const auto& s : prefs.servers) {
    if (s.url != url) continue;
    // An account without a profile does not block, and neither does one held by the same profile,
    // so logging in again is allowed.
    if (!s.profile || *s.profile == profile_id) return {};
    std::string who = s.username;
    for (const auto& p : prefs.profiles)
      if (p.id == *s.profile) {
        // Names the holder as the profile's name, a middle dot and its tag, such as "Work·7K2Q";
        // when the profile is not listed, the account's user name stays.
        who = p.name + "\xC2\xB7" + p.tag;
        break;
      }
    return unexpected(contracts::conflict_error("this device already holds an account on " + s.name + " as " + who +
                                                "; one account per server on a device for now"));
  }
  return {};
}

// Reads the device seed without creating one, unlike read_device_seed, so a device that has none
// gets not_found here. The two keys are independent: the profile selects only the identity, and
// the device key depends on the device seed and the server id alone.
ShellResult<LoginKeys> profile_login_keys(const std::shared_ptr<Keychain>& keychain, const Ulid& server_id,
                                          const ProfileRef& profile) {
  auto device_text = keychain_get(keychain, "device-seed");
  TARNELO_TRY(device_text);
  if (!*device_text) return unexpected(contracts::not_found_error("no device key on this device"));
  auto device_seed = decode_seed(std::move(**device_text));
  TARNELO_TRY(device_seed);

  std::optional<SigningKey> identity;
  if (const auto* own = std::get_if<ProfileOwn>(&profile)) {
    auto text = keychain_get(keychain, "profile-seed:" + own->id);
    TARNELO_TRY(text);
    if (!*text) return unexpected(contracts::not_found_error("this profile's phrase is not on this device"));
    auto seed = decode_seed(std::move(**text));
    TARNELO_TRY(seed);
    if (seed->size() != 32) return unexpected(contracts::internal_error("seed size"));
    identity = derive_signing_key(seed->span(), "identity");
  } else {
    auto main = read_main_seed(keychain);
    TARNELO_TRY(main);
    if (const auto* m = std::get_if<ProfileMain>(&profile)) {
      if (!*main) return unexpected(contracts::not_found_error("no main phrase on this device"));
      // Two derivations in a row: for n = 2 the main seed and "profile/2" give the profile seed,
      // and that seed with "identity" gives the key. The seed in between is wiped once used.
      auto profile_seed = derive_profile_seed((*main)->span(), m->n);
      identity = derive_signing_key(profile_seed, "identity");
      sodium_memzero(profile_seed.data(), profile_seed.size());
    } else {
      if (!*main) return unexpected(contracts::not_found_error("no identity on this device"));
      // With no profile the server id is part of the label, so the identity differs from server to
      // server, whereas a profile shows the same identity to each.
      identity = derive_signing_key((*main)->span(), "identity" + server_id.str());
    }
  }
  return LoginKeys{*identity, device_key_of(device_seed->span(), server_id)};
}

SigningKey device_key_of(std::span<const std::uint8_t> device_seed, const Ulid& server_id) {
  return derive_signing_key(device_seed, "device" + server_id.str());
}

// May write to the keychain: read_device_seed stores a new seed when there is none yet.
ShellResult<SigningKey> device_key_of(AppState& state, const Ulid& server_id) {
  auto seed = read_device_seed(state);
  TARNELO_TRY(seed);
  return device_key_of(seed->span(), server_id);
}

DeviceCert sign_device_cert(const SigningKey& identity, std::string device_pub, std::string name, Timestamp issued) {
  // sig starts empty and is filled last, since the signed text is built from the certificate. The
  // text gets its own whole-second time, while the issued member keeps the fraction.
  DeviceCert cert{std::move(device_pub), identity.public_b64(), std::move(name), base::format_rfc3339(issued), {}};
  cert.sig = identity.sign_b64(e2e::cert_text(cert, base::format_rfc3339_seconds(issued)));
  return cert;
}

nlohmann::json device_cert_json(const DeviceCert& cert) {
  return {{"devicePub", cert.devicePub},
          {"identityPub", cert.identityPub},
          {"name", cert.name},
          {"issued", cert.issued},
          {"sig", cert.sig}};
}

bool verify_device_cert(const DeviceCert& cert) {
  auto pub = base::base64url_decode(cert.identityPub);
  auto sig = base::base64url_decode(cert.sig);
  auto text = e2e::signed_cert_text(cert);
  // The sizes must be checked before verifying, because libsodium reads 32 and 64 bytes through
  // bare pointers.
  if (!pub || pub->size() != 32 || !sig || sig->size() != 64 || !text) return false;
  // The key comes from the certificate itself, so true means that the holder of identityPub signed
  // it; whether that is the expected identity is for the caller to compare.
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text->data()), text->size(),
                                     pub->data()) == 0;
}


}  // namespace tarnelo::app
