/*
 * Gives the hook pointers their starting values: opening a copy gets a function that logs and
 * reports success, while the other four start null and must be tested before a call.
 */
#include "app/vaults/hooks.hpp"

#include "base/log.hpp"

namespace tarnelo::app {

ShellResult<void> open_local_copy_unavailable(AppState&, const VaultRecord& record) {
  log::info("tarnelo_lib::vaults", "copy not opened: the runtime is not part of this build",
            {{"vault", record.id.str()}});
  return {};
}

OpenLocalCopyHook open_local_copy_hook = &open_local_copy_unavailable;
FirstSyncHook first_sync_hook = nullptr;
CopyStatusHook copy_status_hook = nullptr;
WipeCopyHook wipe_copy_hook = nullptr;
PickFolderHook pick_folder_hook = nullptr;

}  // namespace tarnelo::app
