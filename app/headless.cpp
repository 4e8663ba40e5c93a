#include "app/headless.hpp"

#include "app/start.hpp"
#include "app/tunnel/tunnel.hpp"
#include "app/updates/install.hpp"
#include "app/vaults/runtime.hpp"

#include "app/commands/text_commands.hpp"
#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>

namespace tarnelo::app {

namespace {

// The copies a headless command is given open. Opening a copy costs its
// store's, sync state's and search index's databases, a server connection
// and its tasks' threads, and a run pays that for every copy before the
// command starts; most commands may reach any copy (lists, searches, the sync
// and calendar commands) and get every copy, as on the desktop. These never
// look at a copy (and must not wait for one another process holds: a delete
// or a stop reaches that process's running turn):
bool needs_no_copy(std::string_view name) {
  return name == "prefs_get" || name == "app_info" || name == "template_list" || name == "hardware_info" ||
         name.starts_with("providers_") || name == "chat_delete" || name == "chat_confirm";
}

// These look only at the copy of the vault their "vault" names (an id of a
// recorded vault; any other text, or none, opens every copy, as before).
constexpr std::string_view kNamedCopyCommands[] = {
    "import_run", "vault_add_copy", "vault_member_server_set", "vault_forget", "vault_sharing", "vault_invite",
    "vault_member_set", "fs_tree", "fs_read", "fs_write", "fs_delete", "fs_mkdir", "fs_changes", "fs_os_path",
    "sync_status", "sync_now", "sync_pause", "sync_dismiss_conflicts", "sync_restore_view_only",
    "sync_answer_deletes", "sync_answer_folder", "chat_file", "notify_focus", "notify_level_get",
    "notify_level_set", "messages_conversations", "messages_people", "messages_direct", "messages_page",
    "messages_post", "messages_edit", "messages_delete", "messages_history", "messages_read",
    "messages_room_create", "messages_room_rename", "messages_room_delete", "messages_room_add",
    "messages_room_role", "messages_room_remove", "messages_mute", "messages_mode_set", "messages_safety",
    "messages_verify", "messages_verified", "calendar_create", "calendar_update", "addressbook_create",
    "calendar_put", "calendar_delete", "contacts_put", "contacts_delete", "contacts_import", "capture_save",
    "capture_source", "task_set", "jobs_list", "job_run", "run_get", "rules_get", "rules_put", "grants_list",
};

// Commands that name a vault and still reach other copies:
constexpr std::string_view kEveryCopyDespiteVault[] = {
    "fs_rename",   // the pages linking to the renamed one may be in any open copy
    "chat_start",  // a space it names is read from the settings vault, which may be another copy
};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

CopyChoice copies_for_command(const AppState& state, std::string_view name, const base::json::Node& args) {
  const HeadlessCopies need = headless_copies(name);
  if (need == HeadlessCopies::None) return [](const VaultRecord&) { return false; };
  if (need != HeadlessCopies::Named || !args.is_object()) return {};
  const base::json::Node* vault = args.find("vault");
  if (!vault || !vault->is_string()) return {};
  auto id = Ulid::parse(vault->str);
  if (!id || !find_vault_record(state, *id)) return {};
  return [id = *id](const VaultRecord& record) { return record.id == id; };
}

}  // namespace

HeadlessCopies headless_copies(std::string_view name) {
  if (needs_no_copy(name)) return HeadlessCopies::None;
  if (listed(kNamedCopyCommands, name)) return HeadlessCopies::Named;
  return HeadlessCopies::Every;
}

bool reaches_other_copies_despite_vault(std::string_view name) { return listed(kEveryCopyDespiteVault, name); }

contracts::ShellResult<std::string> headless_run(std::string_view name, const base::json::Node& args,
                                                 std::unique_ptr<Program>& kept) {
  const char* data = std::getenv("TARNELO_APP_DATA");
  if (!data || !base::is_valid_utf8(data))
    return contracts::unexpected(contracts::bad_request_error("set TARNELO_APP_DATA for a headless run"));
  auto keychain = init_keychain();
  TARNELO_TRY(keychain);
  auto state = load_state(data, std::move(*keychain), &print_event_line, true);
  TARNELO_TRY(state);
  kept = std::make_unique<Program>(*state);
  tidy_update_files(**state);
  // No page to wait for: intake events go out at once.
  (*state)->intake_ready = true;
  // The command sees every copy it can reach open, as on the desktop.
  open_copies_at_start(**state, copies_for_command(**state, name, args));
  return dispatch_command_text(*kept, name, args);
}

int headless_main(int argc, char** argv) {
  log::init_logging();
  std::string_view name = argc > 2 ? argv[2] : "";
  std::string_view text = argc > 3 ? argv[3] : "{}";
  auto args = base::json::parse(text);
  if (!args) {
    std::string line = "tarnelo: arguments are not JSON: " + args.error().text() + "\n";
    write_all(STDERR_FILENO, line);
    return 2;
  }
  std::unique_ptr<Program> program;
  auto result = headless_run(name, *args, program);
  // The run is over: the sign-in sessions it opened end with it, their
  // connections closed now rather than cut by the exit, while every static
  // they use is still there. The copies' tasks end here too: a task holding
  // the state for a moment as this function let it go would otherwise end
  // the others on its own thread while the exit took the log and other
  // statics from under them. Tunnel threads, too, end before the statics
  // they use go, and the state's own tasks as it ends.
  auto end_run = [&program] {
    if (!program) return;
    AppState& state = program->state();
    state.signin_tasks.stop_and_join();
    close_all_copies_and_join(state);
    stop_tunnels_at_exit(state, kTunnelStopWait);
    state.background_tasks.stop_and_join();
  };
  if (!result) {
    std::string line;
    try {
      line = contracts::error_envelope_json(result.error()) + "\n";
    } catch (const std::exception&) {
      // The envelope could not be written: the bare message, still on one line.
      line = one_line_text(result.error().message) + "\n";
    }
    write_all(STDERR_FILENO, line);
    end_run();
    return 1;
  }
  print_answer_line(std::move(*result));
  end_run();
  return 0;
}

}  // namespace tarnelo::app
