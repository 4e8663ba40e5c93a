// The vault list refresh: brings the vault records in step with what each of
// the user's servers says in GET /auth/me, one server after another in the
// order of the settings.
//
// For each server that answers with an object:
//   1. its `allowUserProviders` flag is kept (when it is a boolean);
//   2. the listed vaults are read: objects whose `id` reads as a vault id,
//      each with `device` set to the answer's device id when there is one;
//   3. member vaults of this server that it no longer lists are wiped: the
//      copy closed and waited for, its folder and sync.db deleted, then
//      remove_copy_files — but only when the answer holds a well-formed
//      `vaults` array in which every entry was read. An answer that is not a
//      vault list (a proxy's HTML page, no `vaults` array, an entry whose id
//      does not read) never makes a vault lost;
//   4. under the records' write lock, listed vaults update their record (the
//      first with the id: summary and server replaced) or are appended, and
//      vaults.json is written, even when nothing changed;
//   5. the access record of every vault of this server is registered again.
//
// A server that cannot be asked is logged ("vault list not refreshed") and
// skipped; its records and copies stay as they are. The refresh fails only
// when the records cannot be locked or written; the servers after that one
// are then not asked. Callers drop its failure.
#pragma once

#include "app/state/app_state.hpp"

namespace tarnelo::app {

ShellResult<void> refresh_vault_list(AppState& state);

}  // namespace tarnelo::app
