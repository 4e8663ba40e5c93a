// Skipped paths: server changes the copy did not apply because its ignore
// rules exclude the path (table `skipped` of sync.db). The pull adds them;
// after each successful pull the cycle lists them, fetches those the rules
// no longer exclude and then unskips each one it fetched.
//
// The texts are stored and listed as handed over (the cycle checks them when
// it reads the list). Each call is one database task (see state.hpp).
#pragma once

#include "syncclient/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

// All in one transaction, or none; a path already skipped (or listed twice)
// keeps one row. An empty list touches nothing.
SyncResult<void> skip_paths(const SyncState& state, std::vector<std::string> paths);
// Ordered by the texts' bytes ("B.md" before "a.md").
SyncResult<std::vector<std::string>> skipped_paths(const SyncState& state);
// A path that is not skipped is no error.
SyncResult<void> unskip_path(const SyncState& state, std::string_view path);

}  // namespace tarnelo::syncclient
