// Ids and names. Vault, server, run, conversation, message and item ids are
// 128-bit ULIDs written as 26 Crockford base32 characters (upper case out,
// either case in). A user id is "username@serverid", split at the last '@'.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "base/try.hpp"

namespace tarnelo::contracts {

struct IdError {
  enum class Kind { NotUlid, NotUserId, InvalidUsername, InvalidProviderId };
  Kind kind;
  std::string text;
  friend bool operator==(const IdError&, const IdError&) = default;
};
// "not a ULID: x", "not a user id (username@serverid): x", …
std::string id_error_text(const IdError& error);

inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

class Ulid {
 public:
  constexpr Ulid() = default;
  constexpr Ulid(std::uint64_t hi, std::uint64_t lo) : hi_(hi), lo_(lo) {}

  // Exactly 26 Crockford characters, either case; the first must be 0–7 so
  // the value fits 128 bits (a larger one would alias another id).
  static tl::expected<Ulid, IdError> parse(std::string_view text);
  // A new id: 48-bit millisecond time, then 80 random bits.
  static Ulid generate();

  std::string str() const;
  std::uint64_t hi() const { return hi_; }
  std::uint64_t lo() const { return lo_; }
  std::array<std::uint8_t, 16> bytes() const;
  std::uint64_t timestamp_ms() const { return hi_ >> 16; }

  friend constexpr bool operator==(const Ulid&, const Ulid&) = default;
  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
};

tl::expected<Ulid, IdError> parse_ulid(std::string_view text);

// Distinct id types over the same value, so a vault id cannot be passed where
// a run id is expected.
template <class Tag>
struct TypedId {
  Ulid value;
  static tl::expected<TypedId, IdError> parse(std::string_view t) {
    auto u = Ulid::parse(t);
    TARNELO_TRY(u);
    return TypedId{*u};
  }
  std::string str() const { return value.str(); }
  friend constexpr bool operator==(const TypedId&, const TypedId&) = default;
  friend constexpr auto operator<=>(const TypedId&, const TypedId&) = default;
};

using VaultId = TypedId<struct VaultIdTag>;
using ServerId = TypedId<struct ServerIdTag>;
using RunId = TypedId<struct RunIdTag>;
using ConversationId = TypedId<struct ConversationIdTag>;
using MessageId = TypedId<struct MessageIdTag>;
using ItemId = TypedId<struct ItemIdTag>;

struct UserId {
  std::string username;
  ServerId server;
  std::string str() const { return username + "@" + server.str(); }
  friend bool operator==(const UserId&, const UserId&) = default;
};

tl::expected<UserId, IdError> parse_user_id(std::string_view text);
// 1–64 Unicode characters; no White_Space, control characters, '@' or '/'.
tl::expected<std::string, IdError> check_username(std::string_view text);
// 1–64 bytes of ASCII letters, digits, '.', '_' and '-'.
tl::expected<std::string, IdError> check_name_id(std::string_view text);

}  // namespace tarnelo::contracts

template <>
struct std::hash<tarnelo::contracts::Ulid> {
  std::size_t operator()(const tarnelo::contracts::Ulid& u) const noexcept {
    return std::hash<std::uint64_t>{}(u.hi() ^ (u.lo() * 0x9E3779B97F4A7C15ull));
  }
};
template <class Tag>
struct std::hash<tarnelo::contracts::TypedId<Tag>> {
  std::size_t operator()(const tarnelo::contracts::TypedId<Tag>& id) const noexcept {
    return std::hash<tarnelo::contracts::Ulid>{}(id.value);
  }
};
