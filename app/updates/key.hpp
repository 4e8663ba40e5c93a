// The update key and the checks an artifact must pass before it is kept or
// installed.
//
// The key is a build constant (CMake TARNELO_UPDATE_PUBLIC_KEY: the padded
// base64 of a minisign public-key file), compiled into one small object of
// its own; an empty or unreadable constant means "this build carries no
// update key; updates are off". It is deliberately no setting: whoever could
// write prefs.json would otherwise choose the code the app installs.
//
// verify_update_signature checks, cheapest first and stopping at the first
// failure: length against the announced size (a wrong-size file is never
// hashed), SHA-256, the minisign signature, then the trusted comment's
// "version:" (must match the announced version) and "target:" (when present,
// must equal the announced target).
//
// Pure functions; nothing here logs.
#pragma once

#include "app/updates/version.hpp"
#include "base/io_error.hpp"
#include "minisign/minisign.hpp"

#include <filesystem>

#include <span>
#include <variant>
#include <vector>

namespace tarnelo::app {

struct UpdateKey {
  std::string text;  // the key file: comment line and key line, each with a line feed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 2> algorithm{};
};

struct UpdateVerdict {
  enum class Kind : std::uint8_t { NoKey, BadSignature, AnotherKey, VersionMismatch, HashMismatch, NotNewer, Other };
  Kind kind = Kind::Other;
  std::string first;   // signed version / detail / offered version / text
  std::string second;  // offered version / running version
  std::string text() const;
};

struct AnnouncedArtifact {
  std::string target;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  std::string version;
};

struct VerifiedSignature {
  std::string trusted_comment;
  UpdateKey key;
};

// The build constant as compiled in (empty in a build without a key).
std::string_view built_in_update_key_text();

tl::expected<void, UpdateVerdict> check_newer(const ReleaseVersion& running, const ReleaseVersion& offered);
tl::expected<UpdateKey, UpdateVerdict> parse_update_key(std::string_view text);
// Zero or one key.
std::vector<UpdateKey> load_update_key();
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::optional<std::string> trusted_comment_field(std::string_view trusted_comment, std::string_view name);
tl::expected<VerifiedSignature, UpdateVerdict> verify_signature_text(const std::vector<UpdateKey>& keys,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::string_view signature_text);
tl::expected<VerifiedSignature, UpdateVerdict> verify_update_signature(const std::vector<UpdateKey>& keys,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       const AnnouncedArtifact& announced);

// What the checks need of an artifact, taken in one pass over its bytes, so
// a file is verified piece by piece instead of held whole: its length, its
// SHA-256 (hex) and the BLAKE2b-512 digest its minisign signature covers.
struct ArtifactDigests {
  std::uint64_t size = 0;
  std::string sha256;
  std::array<std::uint8_t, 64> prehash{};
};
class ArtifactHasher {
 public:
  ArtifactHasher();
  void update(std::span<const std::uint8_t> bytes);
  ArtifactDigests finish();

 private:
  alignas(64) unsigned char sha_[128];
  platform::minisign::Prehash prehash_;
  std::uint64_t size_ = 0;
};
ArtifactDigests digests_of(std::span<const std::uint8_t> bytes);
// The file's digests; an IoError naming the file when it cannot be read.
tl::expected<ArtifactDigests, base::IoError> digests_of_file(const std::filesystem::path& path);
// verify_update_signature and verify_signature_text from digests.
tl::expected<VerifiedSignature, UpdateVerdict> verify_update_digests(const std::vector<UpdateKey>& keys,
                                                                     const ArtifactDigests& digests,
                                                                     const AnnouncedArtifact& announced);
tl::expected<VerifiedSignature, UpdateVerdict> verify_signature_digest(const std::vector<UpdateKey>& keys,
                                                                       const std::array<std::uint8_t, 64>& prehash,
                                                                       std::string_view signature_text);

inline std::span<const std::uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tarnelo::app
