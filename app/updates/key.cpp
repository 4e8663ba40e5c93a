/*
 * Decides whether downloaded bytes may count as a given release: it hashes them, checks a minisign
 * signature over the hash, then compares the signed claims with what was announced. ArtifactHasher
 * feeds one pass of the bytes to both a SHA-256 and the minisign prehash, so a large file is read
 * once and in pieces. Both digests go to verify_update_digests, which compares size and SHA-256,
 * calls verify_signature_digest, and only then reads version and target from the signed comment.
 * Refusals travel as an UpdateVerdict, which text() turns into a sentence. Keys are passed in as a
 * list, and an empty list refuses every signature.
 */
#include "app/updates/key.hpp"

#include "base/fd.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnelo::app {

namespace mini = platform::minisign;

namespace {

UpdateVerdict verdict(UpdateVerdict::Kind kind, std::string first = {}, std::string second = {}) {
  return UpdateVerdict{kind, std::move(first), std::move(second)};
}
UpdateVerdict other(std::string text) { return verdict(UpdateVerdict::Kind::Other, std::move(text)); }

std::string_view trim_ascii(std::string_view s) {
  // The range from tab to carriage return also covers newline, vertical tab and form feed. Plain
  // comparisons keep the result independent of the locale.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Used for hex digests, where "AB12" and "ab12" are the same value. Only A to Z are folded; other
// bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// What `first` and `second` hold depends on the kind: for VersionMismatch the signed then the
// announced version, for NotNewer the offered then the running one. Code that builds a verdict
// must keep that order or the sentence reads backwards.
std::string UpdateVerdict::text() const {
  switch (kind) {
    case Kind::NoKey: return "this build carries no update key; updates are off";
    case Kind::BadSignature: return "bad signature";
    case Kind::AnotherKey: return "signed by another key";
    case Kind::VersionMismatch: return "signed for version " + first + ", offered as " + second;
    case Kind::HashMismatch: return "hash mismatch: " + first;
    case Kind::NotNewer: return "version " + first + " is not newer than the running " + second;
    case Kind::Other: return first;
  }
  // Reached only if `kind` holds a value outside the cases above; the switch has no default.
  return first;
}

// Strictly greater is required, so offering the running version again is refused just as an older
// one is.
tl::expected<void, UpdateVerdict> check_newer(const ReleaseVersion& running, const ReleaseVersion& offered) {
  if (compare_versions(offered, running) == std::strong_ordering::greater) return {};
  return tl::unexpected(verdict(UpdateVerdict::Kind::NotNewer, offered.text(), running.text()));
}

tl::expected<UpdateKey, UpdateVerdict> parse_update_key(std::string_view text) {
  auto file = mini::parse_public_key(text, "tarnelo update key");
  if (!file) return tl::unexpected(other("not a minisign public key"));
  return UpdateKey{file->text, file->key.key_id, file->key.key, file->key.algorithm};
}

// A built-in text that does not parse gives an empty list, not an error; verify_signature_digest
// then answers NoKey, so a build without a usable key accepts no update.
std::vector<UpdateKey> load_update_key() {
  auto key = parse_update_key(built_in_update_key_text());
  if (!key) return {};
  return {std::move(*key)};
}

namespace {

std::string hex_of(std::span<const std::uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    // High half first: byte 0xA7 gives index 10, 'a', then index 7, '7'. Two digits per byte keep
    // leading zeros.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_of(digest);
}

ArtifactHasher::ArtifactHasher() {
  // `sha_` is raw storage that the methods below cast to libsodium's state, so a state that
  // outgrows it stops the build instead of overwriting the neighbouring members.
  static_assert(sizeof sha_ >= sizeof(crypto_hash_sha256_state), "room for the hash state");
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(sha_));
}

// May be called any number of times with pieces of any size; the digests depend only on the bytes
// and their order. All three values must advance together, as `size_` is later compared with the
// announced size.
void ArtifactHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(sha_), bytes.data(), bytes.size());
  prehash_.update(bytes);
  size_ += bytes.size();
}

// Ends the hash state, so call it once, after the last update; a further artifact needs a new
// hasher.
ArtifactDigests ArtifactHasher::finish() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(sha_), digest.data());
  return ArtifactDigests{size_, hex_of(digest), prehash_.final()};
}

ArtifactDigests digests_of(std::span<const std::uint8_t> bytes) {
  ArtifactHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

tl::expected<ArtifactDigests, base::IoError> digests_of_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // digests are those of the named file itself and not of a link's target.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return tl::unexpected(base::io_error_from_errno(errno, path.string()));
  ArtifactHasher hasher;
  // One mebibyte, reused for each read, bounds the memory whatever the file's size.
  std::vector<std::uint8_t> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal that interrupts the read before any data arrived is not a failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(base::io_error_from_errno(errno, path.string()));
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

// Fields are separated by tabs and written name:value. In "timestamp:5\tversion:1.2.0", asking for
// "version" skips the first piece and returns "1.2.0". The colon must follow the name directly, so
// "versions:3" does not match. The first match wins, and a field with nothing after its colon
// gives an empty string, not nullopt.
std::optional<std::string> trusted_comment_field(std::string_view trusted_comment, std::string_view name) {
  while (true) {
    auto tab = trusted_comment.find('\t');
    std::string_view piece = trusted_comment.substr(0, tab);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == ':')
      return std::string(piece.substr(name.size() + 1));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

tl::expected<VerifiedSignature, UpdateVerdict> verify_signature_text(const std::vector<UpdateKey>& keys,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     std::string_view signature_text) {
  return verify_signature_digest(keys, digests_of(bytes).prehash, signature_text);
}

tl::expected<VerifiedSignature, UpdateVerdict> verify_signature_digest(const std::vector<UpdateKey>& keys,
                                                                       const std::array<std::uint8_t, 64>& prehash,
                                                                       std::string_view signature_text) {
  if (keys.empty()) return tl::unexpected(verdict(UpdateVerdict::Kind::NoKey));
  std::string_view trimmed = trim_ascii(signature_text);
  std::string text;
  // The signature comes either as the minisign file's own text, known by its first words, or as
  // base64 of that whole text. Both end up in `text` for one parser.
  if (trimmed.starts_with("untrusted comment:")) {
    text = std::string(trimmed);
  } else {
    auto decoded = mini::base64_decode(trimmed);
    if (!decoded) return tl::unexpected(other("signature is not base64"));
    if (!mini::is_utf8(*decoded)) return tl::unexpected(other("signature is not text"));
    text = std::move(*decoded);
  }
  auto signature = mini::parse_signature(text);
  if (!signature) return tl::unexpected(other("not a minisign signature"));
  // Stays true only while every key tried has a different id from the signature's. It separates
  // "signed by another key" from a signature that names one of our keys but fails.
  bool all_other_ids = true;
  bool not_prehashed = false;
  for (const UpdateKey& key : keys) {
    mini::PublicKey pk{key.algorithm, key.key_id, key.public_key};
    switch (mini::verify_prehashed(pk, *signature, prehash)) {
      // The first key that verifies ends the loop, so a failure noted for an earlier key does not
      // count against a later match.
      case mini::Verdict::Verified: return VerifiedSignature{signature->trusted_comment, key};
      case mini::Verdict::OtherKey: break;
      case mini::Verdict::NotVerified: all_other_ids = false; break;
      case mini::Verdict::NotPrehashed:
        all_other_ids = false;
        not_prehashed = true;
        break;
    }
  }
  // Releases are signed prehashed; an "Ed" signature of our key is a forgery
  // made from one (see minisign.hpp) or a signer's mistake.
  if (not_prehashed) return tl::unexpected(other("signature is not prehashed (ED); refused"));
  // With two keys, if one has another id and the other matches but fails, the answer is
  // BadSignature; AnotherKey needs both ids to differ.
  return tl::unexpected(verdict(all_other_ids ? UpdateVerdict::Kind::AnotherKey : UpdateVerdict::Kind::BadSignature));
}

tl::expected<VerifiedSignature, UpdateVerdict> verify_update_signature(const std::vector<UpdateKey>& keys,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       const AnnouncedArtifact& announced) {
  // A wrong-size artifact is never hashed.
  if (bytes.size() != announced.size)
    return tl::unexpected(verdict(UpdateVerdict::Kind::HashMismatch, std::to_string(bytes.size()) + " bytes, " +
                                                                          std::to_string(announced.size) + " announced"));
  return verify_update_digests(keys, digests_of(bytes), announced);
}

// The cheap comparisons run first, so damaged or truncated bytes are reported as a hash mismatch
// and not as a bad signature.
tl::expected<VerifiedSignature, UpdateVerdict> verify_update_digests(const std::vector<UpdateKey>& keys,
                                                                     const ArtifactDigests& digests,
                                                                     const AnnouncedArtifact& announced) {
  if (digests.size != announced.size)
    return tl::unexpected(verdict(UpdateVerdict::Kind::HashMismatch, std::to_string(digests.size) + " bytes, " +
                                                                          std::to_string(announced.size) + " announced"));
  if (!equal_ignoring_ascii_case(digests.sha256, announced.sha256))
    return tl::unexpected(verdict(UpdateVerdict::Kind::HashMismatch,
                                  "sha256 " + digests.sha256 + ", " + announced.sha256 + " announced"));
  auto verified = verify_signature_digest(keys, digests.prehash, announced.signature);
  if (!verified) return verified;
  // Read from the verified result, not from the announcement, so the version compared below is the
  // one the signer wrote.
  auto signed_version = trusted_comment_field(verified->trusted_comment, "version");
  if (!signed_version) return tl::unexpected(other("signature carries no version"));
  auto a = parse_version(*signed_version);
  auto b = parse_version(announced.version);
  // When both versions parse, their parts are compared, not their spelling. If either does not,
  // the two strings must be identical.
  bool same = a && b ? std::tie(a->major, a->minor, a->patch, a->pre) == std::tie(b->major, b->minor, b->patch, b->pre)
                     : *signed_version == announced.version;
  if (!same) return tl::unexpected(verdict(UpdateVerdict::Kind::VersionMismatch, *signed_version, announced.version));
  // A signature without a target field passes this test, while a missing version was refused
  // above; a target that is present must match exactly, case included.
  if (auto target = trusted_comment_field(verified->trusted_comment, "target"); target && *target != announced.target)
    return tl::unexpected(other("signed for target " + *target + ", offered as " + announced.target));
  return verified;
}

}  // namespace tarnelo::app
