// Verification of minisign signatures (the format of the `minisign` tool),
// on libsodium.
//
// Public key, as a key line or inside a key file:
//   untrusted comment: <free text>
//   base64( "Ed" ‖ key id[8] ‖ Ed25519 public key[32] )          42 bytes
//
// Signature file, four lines:
//   untrusted comment: <free text>
//   base64( alg[2] ‖ key id[8] ‖ Ed25519 signature[64] )         74 bytes
//   trusted comment: <text>
//   base64( Ed25519 signature over signature[64] ‖ trusted comment )  64 bytes
//
// alg "Ed" signs the bytes themselves, "ED" their BLAKE2b-512 digest. The
// trusted comment is covered by the global signature, so it can carry facts
// (version, target) the verifier relies on; the untrusted comments are not.
//
// Only "ED" signatures verify. The global signature does not cover the two
// algorithm bytes, so an "ED" signature with its algorithm flipped to "Ed"
// verifies over a 64-byte file equal to the BLAKE2b-512 digest of the signed
// one: a file nobody signed. Refusing "Ed" closes that door.
//
// Everything here is a pure function of its arguments: no state, no files,
// safe from any thread. Parsing failures are texts; verification answers one
// of three outcomes, so callers can tell "signed by someone else" apart.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnelo::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 2> algorithm{};  // 'E' then 'd' or 'D'
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Padded standard base64; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// One key line (base64 of the 42 key bytes, white space around ignored).
tl::expected<PublicKey, std::string> parse_key_line(std::string_view line);

// A public key and the key file text it stands for.
struct KeyFile {
  PublicKey key;
  // The comment line and the key line, each ending in a line feed.
  std::string text;
};

// Accepts a bare key line (given the comment "untrusted comment: <comment>"),
// a key file (comment line, key line, further lines ignored) or the padded
// base64 of a key file. Failure text: "not a minisign public key".
tl::expected<KeyFile, std::string> parse_public_key(std::string_view text, std::string_view comment);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The four-line signature text (a trailing line feed and CR LF line ends
// accepted). Failure text: "not a minisign signature".
tl::expected<Signature, std::string> parse_signature(std::string_view text);

enum class Verdict : std::uint8_t { Verified, OtherKey, NotVerified, NotPrehashed };

// Key ids are compared as bytes first; a signature of our key whose algorithm
// is not "ED" is NotPrehashed; then the signature over the BLAKE2b-512 digest
// of the message and the global signature over the signature bytes and the
// trusted comment must both verify.
Verdict verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message);

// The BLAKE2b-512 digest an "ED" signature covers, taken piece by piece, so
// a file of any size is verified through one buffer.
class Prehash {
 public:
  Prehash();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> final();

 private:
  alignas(64) unsigned char state_[384];
};
// verify with the message's digest taken already.
Verdict verify_prehashed(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest);

}  // namespace tarnelo::platform::minisign
