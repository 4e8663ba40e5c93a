// The drift of a view-only copy: the recorded paths that its last drift
// count found missing from the folder (table `drift` of sync.db), which the
// copy's next cycle fetches again. Kept on disk, so a cycle in another run of
// the program (a headless sync_now, a restart) still brings them back.
//
// The table is its own migration: kSyncDbDriftSchema runs at every open of
// sync.db (open_sync_db) and creates it in a file made before it existed.
// Each call is one database task (see state.hpp).
#pragma once

#include "syncclient/state.hpp"

#include <set>
#include <string>
#include <string_view>

namespace tarnelo::syncclient {

inline constexpr std::string_view kSyncDbDriftSchema = "CREATE TABLE IF NOT EXISTS drift (path TEXT PRIMARY KEY);";

// The stored paths, each checked by the vault path rules (LocalState with
// the rule's text for one that breaks them).
SyncResult<std::set<std::string>> drift_paths(const SyncState& state);
// Replaces the stored paths with `paths`, in one transaction.
SyncResult<void> set_drift_paths(const SyncState& state, const std::set<std::string>& paths);

}  // namespace tarnelo::syncclient
