// The file commands: fs_tree, fs_read, fs_write, fs_rename, fs_delete,
// fs_mkdir, fs_changes, fs_os_path and path_check (bodies in app/files).
#include "app/commands/mod.hpp"
#include "app/files/file_ops.hpp"

namespace tarnelo::app {

namespace {

// A folder made or already there: nothing more to answer.
ShellResult<Done> make_folder(AppState& state, PathArgs args) {
  TARNELO_TRY(fs_mkdir(state, std::move(args)));
  return Done{};
}

}  // namespace

TARNELO_BODY(fs_tree, TreeArgs, &fs_tree);
TARNELO_BODY(fs_read, PathArgs, &read_vault_file);
TARNELO_BODY(fs_write, WriteArgs, &fs_write);
TARNELO_ANSWER(fs_write, EntryAnswer);
TARNELO_BODY(fs_rename, RenameArgs, &fs_rename);
TARNELO_ANSWER(fs_rename, EntryAnswer);
TARNELO_BODY(fs_delete, DeleteArgs, &fs_delete);
TARNELO_ANSWER(fs_delete, EntryAnswer);
TARNELO_BODY(fs_mkdir, PathArgs, &make_folder);
TARNELO_ANSWER(fs_mkdir, Done);
TARNELO_BODY(fs_changes, ChangesArgs, &fs_changes);
TARNELO_BODY(fs_os_path, PathArgs, &fs_os_path);
TARNELO_ANSWER(fs_os_path, OsPath);
TARNELO_BODY(path_check, CheckArgs, &path_check);
TARNELO_ANSWER(path_check, CheckedPath);

}  // namespace tarnelo::app
