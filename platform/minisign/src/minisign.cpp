/*
 * Turns minisign key and signature texts into fixed-size fields and checks signatures with
 * libsodium. Both parsers decode base64, compare the exact decoded size and the algorithm bytes,
 * and only then copy fields from fixed offsets. verify hashes the message through Prehash and
 * hands the digest to verify_prehashed, which a caller that hashed piece by piece enters directly.
 * The one piece of shared state is the flag in ensure_sodium, set once per process.
 */
#include "minisign/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tarnelo::platform::minisign {

namespace {

// No space after the colon here, so a line with an empty comment still matches. kTrusted includes
// the space because its length marks where the signed comment text begins.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ensure_sodium() {
  // sodium_init gives 0 the first time, 1 when already done and -1 on failure. The static makes it
  // run once, also when threads arrive together.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a text, each without its line feed and a CR before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a line feed nl is npos and substr takes the rest. "a\n" gives one line, "a\n\n"
    // gives two, the second empty. The views point into the caller's text.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Does no bounds check: the caller must have made sure that offset + N fits in bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset) {
  std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Three bytes for every four characters, with three to spare: a 56-character key line gets 45
  // bytes and is cut to the 42 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, so leftover text has to be refused here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The encoded length counts the NUL: 57 for 42 bytes, cut to 56 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

tl::expected<PublicKey, std::string> parse_key_line(std::string_view line) {
  auto raw = base64_decode(trim(line));
  // The size test comes first, as it makes the two index reads and the copies below valid: 2 + 8 +
  // 32 = 42.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return tl::unexpected(std::string("not a minisign public key"));
  PublicKey key;
  copy_into(key.algorithm, *raw, 0);
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // n is the number of continuation bytes the lead byte announces; 9 marks a byte that cannot
    // start a character.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    // Refuses a character cut off by the end of the text, before the loop reads past it.
    if (n == 9 || i + n >= bytes.size()) return false;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by n: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

tl::expected<KeyFile, std::string> parse_public_key(std::string_view text, std::string_view comment) {
  auto fail = [] { return tl::unexpected(std::string("not a minisign public key")); };
  // Declared outside the loop because t is a view into it during the second round.
  std::string decoded;
  std::string_view t = trim(text);
  for (int round = 0; round < 2; ++round) {
    if (t.find('\n') == std::string_view::npos) {
      if (auto key = parse_key_line(t)) {
        return KeyFile{*key, "untrusted comment: " + std::string(comment) + "\n" + std::string(t) + "\n"};
      }
      // The base64 of a whole key file, read once more.
      auto raw = base64_decode(t);
      if (round > 0 || !raw || !is_utf8(*raw)) return fail();
      decoded = std::move(*raw);
      t = trim(decoded);
      // A decoded text must have several lines, so the second round goes to the key file branch
      // and base64 is unwrapped once at most.
      if (t.find('\n') == std::string_view::npos) return fail();
      continue;
    }
    auto lines = split_lines(t);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail();
    auto key = parse_key_line(trim(lines[1]));
    if (!key) return fail();
    return KeyFile{*key, std::string(t) + "\n"};
  }
  return fail();
}

tl::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto fail = [] { return tl::unexpected(std::string("not a minisign signature")); };
  auto lines = split_lines(text);
  // A final line feed leaves no fifth line; anything more does not read.
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  // One extra empty line at the end has been dropped above; two leave six lines and fail here.
  if (lines.size() != 4) return fail();
  if (!lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return fail();
  auto sig = base64_decode(trim(lines[1]));
  if (!sig || sig->size() != 74) return fail();
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail();
  Signature out;
  copy_into(out.algorithm, *sig, 0);
  // "Ed" is accepted at this point so that verify can answer NotPrehashed instead of the text
  // failing to parse.
  if (out.algorithm[0] != 'E' || (out.algorithm[1] != 'd' && out.algorithm[1] != 'D')) return fail();
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // Not trimmed: the global signature covers these bytes, so a lost trailing space would make it
  // fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

Verdict verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
  Prehash hash;
  hash.update(message);
  return verify_prehashed(key, signature, hash.final());
}

Prehash::Prehash() {
  ensure_sodium();
  static_assert(sizeof state_ >= sizeof(crypto_generichash_state), "room for the hash state");
  // Unkeyed, with a 64-byte output; the length must equal the one final asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), bytes.data(), bytes.size());
}

// Ends the hash: no update may follow, and another message needs a new Prehash.
std::array<std::uint8_t, 64> Prehash::final() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(), digest.size());
  return digest;
}

Verdict verify_prehashed(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest) {
  ensure_sodium();
  // Comes before the algorithm test, so an "Ed" signature by another key gives OtherKey, not
  // NotPrehashed.
  if (key.key_id != signature.key_id) return Verdict::OtherKey;
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return Verdict::NotPrehashed;
  const bool ok =
      crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  if (!ok) return Verdict::NotVerified;
  // Rebuilds the bytes the global signature was made over: with a 10-byte comment, 64 + 10 = 74.
  // An edited comment gives NotVerified even when the file itself matches.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Verdict::NotVerified;
  return Verdict::Verified;
}

}  // namespace tarnelo::platform::minisign
