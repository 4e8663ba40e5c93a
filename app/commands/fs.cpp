// The file commands: fs_tree, fs_read, fs_write, fs_rename, fs_delete,
// fs_mkdir, fs_changes, fs_os_path and path_check (bodies in app/files).
#include "app/commands/mod.hpp"
#include "app/commands/text_commands.hpp"
#include "app/files/commands.hpp"
#include "app/files/file_ops.hpp"

namespace tarnelo::app {

void register_fs_commands() {
  register_command("fs_tree", &run_text_command<TreeArgs, &fs_tree>);
  register_command("fs_read", &run_command<PathArgs, &read_vault_file>);
  register_command("fs_write", &run_command<WriteArgs, &fs_write>);
  register_command("fs_rename", &run_command<RenameArgs, &fs_rename>);
  register_command("fs_delete", &run_command<DeleteArgs, &fs_delete>);
  register_command("fs_mkdir", &run_command<PathArgs, &fs_mkdir>);
  register_command("fs_changes", &run_command<ChangesArgs, &fs_changes>);
  register_command("fs_os_path", &run_command<PathArgs, &fs_os_path>);
  register_command("path_check", &run_command<CheckArgs, &path_check>);
}

}  // namespace tarnelo::app
