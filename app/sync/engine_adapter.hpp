// The CopyEngine of a real copy: the sync client of libs/syncclient over the
// copy's folder, its sync.db and the vault's server.
//
// make_copy_engine is the engine factory a run's copy runtime is given
// (use_program_copy_engines, app/vaults/runtime.hpp). It builds the copy's
// server interface (HTTP, the API base re-read for every request, the device
// token of the server's session renewed by a challenge login after a 401)
// and opens the sync client on the store that open_local_copy registered.
//
// The cycle lock: the adapter keeps one timed mutex around every operation
// that must not overlap another on the copy (cycle, wipe, answers, download
// pass, restore), so wait_until_idle can wait for it with a deadline. The
// client's own cycle lock is always taken inside it, never the other way.
//
// Thread-safe; every operation blocks.
#pragma once

#include "app/state/app_state.hpp"
#include "app/sync/engine.hpp"

#include <memory>

namespace tarnelo::app {

ShellResult<std::shared_ptr<CopyEngine>> make_copy_engine(AppState& state, const VaultRecord& record);

// A copy whose last sync did not go through (a failed cycle, or a copy that
// did not open) is marked so in its state folder; until a cycle goes
// through, a later run's status says the text instead of "synced".
void keep_sync_failure(const std::filesystem::path& state_dir, const Ulid& vault, const std::string& text);
std::optional<std::string> last_sync_failure(const std::filesystem::path& state_dir, const Ulid& vault);
void clear_sync_failure(const std::filesystem::path& state_dir, const Ulid& vault);

}  // namespace tarnelo::app
