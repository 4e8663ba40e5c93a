// JSON readers for the contract value types: ids in ULID form, hash texts and
// RFC 3339 instants.
#pragma once

#include "contracts/hash.hpp"
#include "contracts/ids.hpp"
#include "contracts/json.hpp"
#include "contracts/time.hpp"

namespace tarnelo::contracts::json {

namespace detail {
// "invalid length" for a text that is not 26 characters, "invalid character"
// for one outside the alphabet or a first digit above 7.
bool read_ulid(const Node& node, Ulid& out, Reader& r);
bool read_timestamp(const Node& node, Timestamp& out, Reader& r);
bool read_hash(const Node& node, HashText& out, Reader& r);
}  // namespace detail

template <>
struct ReadTraits<Ulid> {
  static bool read(const Node& n, Ulid& out, Reader& r) { return detail::read_ulid(n, out, r); }
  static std::string expecting() { return "a ULID string"; }
};

template <class Tag>
struct ReadTraits<TypedId<Tag>> {
  static bool read(const Node& n, TypedId<Tag>& out, Reader& r) { return detail::read_ulid(n, out.value, r); }
  static std::string expecting() { return "a ULID string"; }
};

template <>
struct ReadTraits<Timestamp> {
  static bool read(const Node& n, Timestamp& out, Reader& r) { return detail::read_timestamp(n, out, r); }
  static std::string expecting() { return "an RFC 3339 date-time string"; }
};

template <>
struct ReadTraits<HashText> {
  static bool read(const Node& n, HashText& out, Reader& r) { return detail::read_hash(n, out, r); }
  static std::string expecting() { return "a hash string"; }
};

}  // namespace tarnelo::contracts::json
