// Held deletes: deletes the copy has not carried out yet because they wait
// for the user's answer (table `held` of sync.db, one row per path whatever
// its direction).
//
//   push  deleted on this device, not yet sent to the server
//         (no origin, no time)
//   pull  deleted on the server, not yet applied to the copy
//         (the change's origin and time; `rev` is the revision the copy's
//         file state had when the delete was held)
//
// The states of one path:
//
//   (none) --hold_delete--> held(dir) --hold_delete(other dir)--> held(other dir)
//      ^                       |
//      +--sync_state_held_op---+   (answered, or stale: see sync_state_batch)
//
// Holding a path again replaces all its columns, direction included; an
// absent origin or time clears the stored one. Stored forms: `rev` clamped
// to 2^63 − 1 (negative reads as 0), `origin` its compact JSON text or NULL,
// `at` RFC 3339 with +00:00 or NULL. Reading back is lenient for origin and
// time (unreadable → absent) and strict for the path (a path the vault path
// rules refuse fails the whole list with the rule's text).
//
// Lists are written whole or not at all; an empty list touches nothing (it
// succeeds even on a poisoned connection). Each call is at most one database
// task (see state.hpp for threads and errors).
#pragma once

#include "base/time.hpp"
#include "syncclient/state.hpp"
#include "syncclient/state_origin.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

enum class HeldDir : std::uint8_t { Push, Pull };

// "push" / "pull"
std::string_view held_dir_word(HeldDir dir);

struct HeldDelete {
  std::string path;
  HeldDir dir = HeldDir::Push;
  std::uint64_t rev = 0;
  std::optional<ChangeOrigin> origin{};
  std::optional<base::Timestamp> at{};
  friend bool operator==(const HeldDelete&, const HeldDelete&) = default;
};

SyncResult<void> hold_delete(const SyncState& state, std::vector<HeldDelete> deletes);
// The held deletes of one direction, ordered by the path's bytes.
SyncResult<std::vector<HeldDelete>> held_deletes(const SyncState& state, HeldDir dir);
// Releases the rows of these paths, whatever their direction.
SyncResult<void> sync_state_held_op(const SyncState& state, std::vector<std::string> paths);

}  // namespace tarnelo::syncclient
