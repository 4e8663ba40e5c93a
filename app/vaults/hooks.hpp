// What the vault commands need of the per-copy runtime (opening a copy, its
// first sync, its status, wiping it) and of the desktop shell's folder
// picker, as function
// pointers the owning subsystems set once at start, before the first command.
//
// Until they are set the defaults keep every command working without a
// runtime: a recorded copy is not opened (logged at INFO), no first sync
// runs, a removed copy reports no status, and a wipe is
// the generic one of copies.hpp (close the copy, wait for it, delete), and
// the folder picker of a desktop run cannot complete.
//
// Not synchronized: set them before commands run and leave them alone.
//
// The account-list sync is reached through server_hooks() (servers/hooks.hpp),
// whose refresh_vault_list slot this group fills with refresh_vault_list.
#pragma once

#include "app/state/app_state.hpp"

#include <memory>
#include <optional>

namespace tarnelo::app {

// Opens the copy of a record that has a localPath: its store, sync state and
// server interface, puts it into the copy map and starts its tasks.
using OpenLocalCopyHook = ShellResult<void> (*)(AppState& state, const VaultRecord& record);
// Sets the first sync of a newly attached copy going: on the desktop a
// wake-up of its loop; in a headless run one whole cycle, waited for, whose
// outcome is dropped.
using FirstSyncHook = void (*)(AppState& state, const Ulid& vault);
// The copy's SyncStatus as the UI sees it, for the last status event of a
// removed copy; nullopt sends none.
using CopyStatusHook = std::optional<nlohmann::json> (*)(AppState& state, const OpenCopy& copy);
// Wipes an open copy for good: waits for a running cycle, closes its store
// and sync state, deletes its folder and sync.db (with -wal and -shm).
using WipeCopyHook = ShellResult<void> (*)(AppState& state, const std::shared_ptr<OpenCopy>& copy);

// Shows the folder picker on the shell's main thread and sends its outcome
// once: the chosen folder, or nullopt when the user cancels. Dropping the
// sender without a value means the dialog could not complete.
using FolderReply = platform::runtime::OneShot<std::optional<std::string>>;
using PickFolderHook = void (*)(FolderReply::Sender reply);

extern OpenLocalCopyHook open_local_copy_hook;
extern FirstSyncHook first_sync_hook;
extern CopyStatusHook copy_status_hook;
extern WipeCopyHook wipe_copy_hook;
extern PickFolderHook pick_folder_hook;

// The default of open_local_copy_hook: opens nothing and answers success.
ShellResult<void> open_local_copy_unavailable(AppState& state, const VaultRecord& record);

}  // namespace tarnelo::app
