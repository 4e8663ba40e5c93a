// Conflict records: one row of the `conflicts` table of sync.db per conflict
// copy the sync cycle made (the new file whose name carries "conflict from",
// the device name and the time). The records let the copy's status count the
// conflict copies still waiting for the user; a record goes when its copy is
// gone from the copy's folder (the cycle's bookkeeping) or when the user
// dismisses the conflicts. Removing a record never touches the file.
//
//   path     the conflict copy's vault path (normal form)
//   source   this client's device name, as in the copy's file name
//   created  when the record was written: "2026-03-01T08:15:00.250+00:00"
//
// Recording a path again overwrites its source and time. Reading back: a
// stored path the vault path rules refuse fails the whole list with the
// rule's text; a `created` that is not RFC 3339 reads as the Unix epoch.
//
// Each call is one statement in one database task (see state.hpp).
#pragma once

#include "base/time.hpp"
#include "syncclient/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

struct ConflictRecord {
  std::string path;
  std::string source;
  base::Timestamp created{};
  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// Records the conflict copy at `path`, made now by device `source`.
SyncResult<void> record_conflict(const SyncState& state, std::string_view path, std::string_view source);
// Every record, ordered by the path's bytes.
SyncResult<std::vector<ConflictRecord>> conflict_list(const SyncState& state);
// Removes the record of `path`; none there is no error.
SyncResult<void> sync_state_conflicts_op(const SyncState& state, std::string_view path);

}  // namespace tarnelo::syncclient
