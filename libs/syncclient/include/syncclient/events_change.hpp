// The reader of the journal entry a `change` event carries (the record of the
// server's change feed); its writer is change_json (http_types.hpp).
//
//   wire  {"rev":7,"op":"rename","path":"b.md","fromPath":"a.md","hash":null,
//          "size":12,"at":"2026-05-01T10:30:00+02:00","origin":{"device":"01j…"}}
//   UI    {"at":"2026-05-01T08:30:00Z","fromPath":"a.md","op":"rename",
//          "origin":{"device":"01J…"},"path":"b.md","rev":7,"size":12}
//
// Reading: `rev` and `size` are unsigned JSON integers; `op` one of put,
// delete, rename; `path` and `fromPath` pass check_vault_path (held in NFC);
// `hash` 64 lower-case hex digits; `at` RFC 3339 with an offset, held as UTC;
// `origin` as state_origin.hpp reads it. `fromPath` and `hash` may be absent
// or null; a repeated key or a missing required one refuses the record.
//
// A record holding a Change member reads it through the ReadTraits below.
#pragma once

#include "base/json.hpp"
#include "syncclient/state_origin.hpp"
#include "vaultstore/journal.hpp"

namespace tarnelo::base::json {

template <>
struct ReadTraits<vaultstore::Change> {
  static bool read(const Node& node, vaultstore::Change& out, Reader& r);
  static std::string expecting() { return "struct Change"; }
};

}  // namespace tarnelo::base::json
