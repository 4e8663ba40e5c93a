// Journal positions: how far the copy has come in each direction, kept as
// text values in the `meta` table of sync.db.
//
//   key               value                                    written by
//   journal_id        the server journal `applied_rev` is in   set_journal_position
//   applied_rev       server revision applied up to (decimal)  set_journal_position
//   local_rev         local store revision pushed up to        set_local_rev
//   local_journal_id  the store's journal id at the last push  meta_set
//   server_id         the id of the server the copy syncs with open_sync_client
//
// A position is a revision together with its journal's id, so a journal that
// was replaced (server reset, local store rebuilt) is noticed and that
// direction starts again from 0. `journal_id` and `applied_rev` change
// together in one transaction; the push's two keys are two separate writes.
// A key never written reads as revision 0 / no journal id.
//
// Revisions are written as plain decimal ("0", "18446744073709551615") and
// read leniently: an optional '+', digits, leading zeros allowed; anything
// else, or a value above 2^64 − 1, reads as 0 without an error.
//
// Each call is one database task (see state.hpp for threads and errors).
#pragma once

#include "syncclient/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::syncclient {

inline constexpr std::string_view kServerIdKey = "server_id";

SyncResult<std::optional<std::string>> meta_get(const SyncState& state, std::string_view key);
SyncResult<void> meta_set(const SyncState& state, std::string_view key, std::string_view value);
// meta_get read as a revision (above): absent or unreadable → 0.
SyncResult<std::uint64_t> meta_get_int(const SyncState& state, std::string_view key);

SyncResult<std::uint64_t> applied_rev(const SyncState& state);
SyncResult<std::optional<std::string>> journal_id(const SyncState& state);
SyncResult<std::uint64_t> local_rev(const SyncState& state);
SyncResult<void> set_local_rev(const SyncState& state, std::uint64_t rev);
// Both keys or neither.
SyncResult<void> set_journal_position(const SyncState& state, std::string_view journal, std::uint64_t rev);

// The lenient revision reading of meta_get_int.
std::uint64_t read_revision_text(std::string_view text);

}  // namespace tarnelo::syncclient
