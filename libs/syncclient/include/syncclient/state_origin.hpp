// ChangeOrigin: who made a change to a vault, as journal entries, server
// change feeds and held deletes carry it. Six kinds; three carry a value:
//
//   device   {"device":"01J…"}   the device's 128-bit id (ULID)
//   peer     {"peer":"01J…"}     the peer's id (ULID)
//   job      {"job":"nightly"}   the job's name or id, any text
//   replica  "replica"           (also read from {"replica":null})
//   local    "local"             (also read from {"local":null})
//   access   "access"            (also read from {"access":null})
//
// Written compact, ULIDs in upper case. Reading (the form servers send and
// held deletes store) is strict: kind names are case-sensitive, the bare
// words "device", "peer" and "job" are refused, an object must have exactly
// one key, and a ULID must be 26 Crockford characters (either case) — else
// "invalid length" / "invalid character".
#pragma once

#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "contracts/words.hpp"
#include "vaultstore/journal.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace tarnelo::syncclient {

// The vault store's type: the store records it with every journal entry and
// the download hands it to the store's write, so both must be one type.
using ChangeOrigin = vaultstore::ChangeOrigin;

nlohmann::json change_origin_json(const ChangeOrigin& origin);
// The compact JSON text: "local" (with its quotes), {"device":"01J…"}, …
std::string change_origin_text(const ChangeOrigin& origin);
// Reads the JSON text of an origin; the error is the reader's message.
tl::expected<ChangeOrigin, std::string> parse_change_origin(std::string_view text);

}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {

template <>
struct ReadTraits<syncclient::ChangeOrigin> {
  static bool read(const Node& node, syncclient::ChangeOrigin& out, Reader& r);
  static std::string expecting() { return "enum ChangeOrigin"; }
};

}  // namespace tarnelo::base::json
