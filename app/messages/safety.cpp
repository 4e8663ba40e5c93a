/*
 * Turns two identity keys into a number two people can compare, and judges a scanned QR text
 * against an expected one. safety_number orders the two sides, decodes and hashes each key with
 * its user id, then renders both fingerprints as digits and as QR text. parse_safety_qr works on
 * text alone and borrows identity_key_bytes for its shape check, since a fingerprint is also 32
 * bytes in base64url.
 */
#include "app/messages/safety.hpp"

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "e2e/identities.hpp"
#include "e2e/members.hpp"

#include <sodium.h>

namespace tarnelo::app {

e2e::E2eResult<e2e::Bytes> identity_key_bytes(std::string_view text) {
  auto bytes = e2e::decode_base64url(text);
  if (!bytes) return e2e::fail(bytes.error());
  if (bytes->size() != 32) return e2e::fail(e2e::E2eError::invalid("an identity key must be 32 bytes"));
  return bytes;
}

Fingerprint safety_fingerprint(std::string_view user, e2e::ByteView key) {
  std::vector<std::uint8_t> m{0x00, 0x01};
  m.insert(m.end(), key.begin(), key.end());
  m.insert(m.end(), user.begin(), user.end());
  // Room for the 64-byte hash and a key of at most 32 bytes behind it. safety_number passes only
  // keys whose length identity_key_bytes has checked.
  std::array<std::uint8_t, crypto_hash_sha512_BYTES + 32> round{};
  crypto_hash_sha512(round.data(), m.data(), m.size());
  std::copy(key.begin(), key.end(), round.begin() + crypto_hash_sha512_BYTES);
  // Each round overwrites the first 64 bytes and leaves the key behind them in place, so the next
  // round reads hash and key again without a copy.
  for (int k = 0; k < kSafetyRounds; ++k) crypto_hash_sha512(round.data(), round.data(), crypto_hash_sha512_BYTES + key.size());
  Fingerprint out{};
  std::copy(round.begin(), round.begin() + 32, out.begin());
  return out;
}

std::string fingerprint_digits(const Fingerprint& f) {
  std::string out;
  for (int piece = 0; piece < 6; ++piece) {
    // Bytes 00 00 01 86 A7 make 100007, which leaves 7 and prints as "00007"; the padding keeps
    // each piece at five digits.
    std::uint64_t n = 0;
    for (int k = 0; k < 5; ++k) n = (n << 8) | f[static_cast<std::size_t>(piece * 5 + k)];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05llu", static_cast<unsigned long long>(n % 100000));
    out += buf;
  }
  return out;
}

std::vector<std::string> group_digits(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += 5) out.push_back(base::utf8_lossy(text.substr(at, 5)));
  return out;
}

namespace {

// Unicode White_Space off both ends.
std::string_view trim_white_space(std::string_view text) {
  // begin at text.size() means no visible character yet. "  ab " ends with begin 2 and end 4;
  // all-blank text keeps end 0 and gives an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (base::is_unicode_white_space(base::utf8_next(text, pos))) continue;
    if (begin == text.size()) begin = at;
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

SafetyScan parse_safety_qr(std::string_view expected, std::string_view scanned) {
  const std::string_view t = trim_white_space(scanned);
  if (!t.starts_with(kSafetyQrPrefix)) return SafetyScan::NotASafetyCode;
  const std::string_view rest = t.substr(kSafetyQrPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
    return SafetyScan::NotASafetyCode;
  // The shape is checked before the comparison, so Mismatch means a well-formed code with other
  // contents, not a stray text.
  if (!identity_key_bytes(rest.substr(0, colon)) || !identity_key_bytes(rest.substr(colon + 1)))
    return SafetyScan::NotASafetyCode;
  return t == expected ? SafetyScan::Match : SafetyScan::Mismatch;
}

e2e::E2eResult<std::optional<SafetyNumber>> safety_number(e2e::E2eEngine& engine, std::string_view own,
                                                          std::string_view other) {
  const auto* device = std::get_if<e2e::DeviceMember>(&engine.own_member());
  if (!device) return std::optional<SafetyNumber>();
  auto stored = e2e::stored_identity_key(engine, other);
  if (!stored) return e2e::fail(stored.error());
  if (!*stored) return std::optional<SafetyNumber>();
  // Byte order of the ids; the own side first when they are equal.
  const bool own_first = own <= other;
  // Ids and keys swap by the same flag, so each key stays with its user. With own "b" and other
  // "a", "a" goes first here, as it does on the device where "a" is own.
  const std::string_view first_user = own_first ? own : other, second_user = own_first ? other : own;
  const std::string& first_key = own_first ? device->cert.identityPub : **stored;
  const std::string& second_key = own_first ? **stored : device->cert.identityPub;
  auto a = identity_key_bytes(first_key);
  if (!a) return e2e::fail(a.error());
  const Fingerprint fa = safety_fingerprint(first_user, *a);
  auto b = identity_key_bytes(second_key);
  if (!b) return e2e::fail(b.error());
  const Fingerprint fb = safety_fingerprint(second_user, *b);
  SafetyNumber n;
  n.digits = fingerprint_digits(fa) + fingerprint_digits(fb);
  n.qr = std::string(kSafetyQrPrefix) + base::base64url_encode(fa) + ":" + base::base64url_encode(fb);
  return std::optional<SafetyNumber>(std::move(n));
}

}  // namespace tarnelo::app
