#include "contracts/ids.hpp"

#include "base/codec.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <chrono>

namespace tarnelo::contracts {

std::string id_error_text(const IdError& e) {
  switch (e.kind) {
    case IdError::Kind::NotUlid: return "not a ULID: " + e.text;
    case IdError::Kind::NotUserId: return "not a user id (username@serverid): " + e.text;
    case IdError::Kind::InvalidUsername: return "invalid username: " + e.text;
    case IdError::Kind::InvalidProviderId: return "invalid provider id: " + e.text;
  }
  return e.text;
}

namespace {
int crockford_value(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (int k = 0; k < 32; ++k)
    if (kCrockford[static_cast<std::size_t>(k)] == c) return k;
  return -1;
}
}  // namespace

tl::expected<Ulid, IdError> Ulid::parse(std::string_view text) {
  auto fail = [&] { return tl::unexpected(IdError{IdError::Kind::NotUlid, std::string(text)}); };
  if (text.size() != 26) return fail();
  std::uint64_t hi = 0, lo = 0;
  for (std::size_t k = 0; k < 26; ++k) {
    int v = crockford_value(text[k]);
    if (v < 0) return fail();
    // 26 × 5 = 130 bits: the first digit carries only the top 3.
    if (k == 0 && v > 7) return fail();
    hi = (hi << 5) | (lo >> 59);
    lo = (lo << 5) | static_cast<std::uint64_t>(v);
  }
  return Ulid(hi, lo);
}

std::string Ulid::str() const {
  std::string out(26, '0');
  std::uint64_t hi = hi_, lo = lo_;
  for (int k = 25; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = kCrockford[lo & 31];
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return out;
}

std::array<std::uint8_t, 16> Ulid::bytes() const {
  std::array<std::uint8_t, 16> out{};
  for (int k = 0; k < 8; ++k) {
    out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(hi_ >> (56 - 8 * k));
    out[static_cast<std::size_t>(8 + k)] = static_cast<std::uint8_t>(lo_ >> (56 - 8 * k));
  }
  return out;
}

Ulid Ulid::generate() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::uint8_t rnd[10];
  randombytes_buf(rnd, sizeof rnd);
  std::uint64_t hi = (ms & 0xFFFFFFFFFFFFull) << 16 | (std::uint64_t(rnd[0]) << 8) | rnd[1];
  std::uint64_t lo = 0;
  for (int k = 2; k < 10; ++k) lo = (lo << 8) | rnd[k];
  return Ulid(hi, lo);
}

tl::expected<Ulid, IdError> parse_ulid(std::string_view text) { return Ulid::parse(text); }

tl::expected<std::string, IdError> check_username(std::string_view text) {
  auto fail = [&] { return tl::unexpected(IdError{IdError::Kind::InvalidUsername, std::string(text)}); };
  if (text.empty() || !base::is_valid_utf8(text)) return fail();
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    char32_t cp = base::utf8_next(text, pos);
    ++count;
    if (count > 64) return fail();
    if (base::is_unicode_white_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '@' || cp == '/') return fail();
  }
  return std::string(text);
}

tl::expected<std::string, IdError> check_name_id(std::string_view text) {
  auto fail = [&] { return tl::unexpected(IdError{IdError::Kind::InvalidProviderId, std::string(text)}); };
  if (text.empty() || text.size() > 64) return fail();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return fail();
  }
  return std::string(text);
}

tl::expected<UserId, IdError> parse_user_id(std::string_view text) {
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return tl::unexpected(IdError{IdError::Kind::NotUserId, std::string(text)});
  auto server = ServerId::parse(text.substr(at + 1));
  if (!server) return tl::unexpected(IdError{IdError::Kind::NotUserId, std::string(text)});
  auto name = check_username(text.substr(0, at));
  TARNELO_TRY(name);
  return UserId{*name, *server};
}

}  // namespace tarnelo::contracts
