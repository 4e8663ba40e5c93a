// JSON readers (and the ids' writer) for the contract value types: ids in ULID form, hash texts and
// RFC 3339 instants.
#pragma once

#include "contracts/hash.hpp"
#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace tarnelo::contracts::json_detail {
// "invalid length" for a text that is not 26 characters, "invalid character"
// for one outside the alphabet or a first digit above 7.
bool read_ulid(const base::json::Node& node, Ulid& out, base::json::Reader& r);
bool read_timestamp(const base::json::Node& node, base::Timestamp& out, base::json::Reader& r);
bool read_hash(const base::json::Node& node, HashText& out, base::json::Reader& r);
}  // namespace tarnelo::contracts::json_detail

namespace tarnelo::base::json {

template <>
struct ReadTraits<contracts::Ulid> {
  static bool read(const Node& n, contracts::Ulid& out, Reader& r) { return contracts::json_detail::read_ulid(n, out, r); }
  static std::string expecting() { return "a ULID string"; }
};

template <class Tag>
struct ReadTraits<contracts::TypedId<Tag>> {
  static bool read(const Node& n, contracts::TypedId<Tag>& out, Reader& r) {
    return contracts::json_detail::read_ulid(n, out.value, r);
  }
  static std::string expecting() { return "a ULID string"; }
};

// Written as the text they are read from.
template <class Tag>
struct WriteTraits<contracts::TypedId<Tag>> {
  static nlohmann::json write(const contracts::TypedId<Tag>& id) { return id.str(); }
};

template <>
struct ReadTraits<Timestamp> {
  static bool read(const Node& n, Timestamp& out, Reader& r) { return contracts::json_detail::read_timestamp(n, out, r); }
  static std::string expecting() { return "an RFC 3339 date-time string"; }
};

template <>
struct ReadTraits<contracts::HashText> {
  static bool read(const Node& n, contracts::HashText& out, Reader& r) {
    return contracts::json_detail::read_hash(n, out, r);
  }
  static std::string expecting() { return "a hash string"; }
};

}  // namespace tarnelo::base::json
