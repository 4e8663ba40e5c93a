// The vault list refresh: brings the vault records in step with what each of
// the user's servers says in GET /auth/me, one server after another in the
// order of the settings.
//
// For each server that answers with an object:
//   1. its `allowUserProviders` flag is kept (when it is a boolean);
//   2. the listed vaults are read: objects whose `id` reads as a vault id,
//      each with `device` set to the answer's device id when there is one;
//   3. member vaults whose record names this server and that it no longer
//      lists are wiped: the copy closed and waited for, its folder and
//      sync.db deleted, then remove_copy_files — but only when the answer
//      holds a well-formed `vaults` array in which every entry was read. An
//      answer that is not a vault list (a proxy's HTML page, no `vaults`
//      array, an entry whose id does not read) never makes a vault lost;
//   4. under the records' write lock, listed vaults update their record or
//      are appended, and vaults.json is written, even when nothing changed.
//      A record changes only by the server that holds it (may_change_record:
//      the server it names; its summary replaced, its folder and flags
//      kept): a vault id is no secret, and a server listing the id of a
//      vault another server holds is logged ("vault listed by another
//      server: ignored") and takes nothing of it;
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
