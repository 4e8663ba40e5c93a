// What the layers below ask of the program around them: the copy runtime's
// messaging and free/busy calls, the desktop shell's window, tray and folder
// picker, and what the server, profile, file and command code reaches in the
// layers above it (the vault list refresh, the account-list sync, the in-app
// tunnel, the messaging engines, the copies' runtime, the file rules).
// One object, handed to the state when it is built (load_state), in place of
// process-wide slots filled at start-up. A state built bare (a test) gets
// these defaults: nothing is shown, published, refreshed, synced or opened,
// no tunnel runs, no messaging engine is there, every vault write is refused,
// and there is no window. A test that wants other behaviour builds its state
// with its own object.
//
//   consumer of a copy's events      notify_new_message, background_group_change
//   the copy's watcher, sync_now     publish_free_busy
//   a message notification           window_state
//   the tray items and the quit      refresh_tray, show_window, hide_window, save_page,
//                                    ask_before_losing_text, unsaved_notes
//   the intake                       show_window
//   server and profile commands      refresh_vault_list, spawn_account_list_sync,
//                                    ensure_app_tunnel, forget_app_tunnel, app_tunnel_status
//   a device link's history          messaging_account
//   vault commands, a lost vault     open_local_copy, first_sync, removed_copy_status,
//                                    wipe_open_copy, pick_folder
//   the one vault write path         check_vault_write, write_local_file
//   capture_chat, the tasks group    chat_calls_for_capture, task_files, before_task_write
//
// None of the servers' and copies' calls fails its caller: a refresh's
// outcome is dropped, a tunnel logs its own failures.
//
// Threads: called on the copies' tasks, the quit's task and command threads.
// What must run elsewhere (the desktop's main loop) is posted there; each
// returns without waiting for it but save_page, which waits (bounded) for the
// page's saves. An implementation never holds the state.
#pragma once

#include "app/state/vaults_file.hpp"
#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "contracts/store.hpp"
#include "runtime/channels.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::vaultstore {
class StoreOps;
}

namespace tarnelo::app {

struct AppState;
struct OpenCopy;
// One account's messaging engine (app/devicelink/history.hpp).
class MessagingAccount;
namespace capture {
// What capture_chat calls of the assistant chat (app/capture/chat_calls.hpp).
class ChatCalls;
}

// The folder picker's outcome, sent once: the chosen folder, or nullopt when
// the user cancels. A sender dropped without a value means the dialog could
// not complete.
using FolderReply = platform::runtime::OneShot<std::optional<std::string>>;

// One new message of a copy's "notify" event, to be shown.
struct NewMessage {
  std::optional<std::string> server;
  std::optional<std::string> ciphertext;
  std::string conversation;
  std::string message;
  std::string vault;
  std::string sender;
  std::string at;
  std::string sender_name;
  // The user chose to see a message's first line in its notification.
  bool first_line = false;
};

// Whether the "main" window is away (or there is none), open or in front.
enum class WindowPresence : int { Away = 0, Open = 1, InFront = 2 };

// Who ends the program: the user (the tray's Quit, app_quit, a close with
// no tray), who can be asked first; the system (a signal, the session's
// end), which cannot; or the user who was asked and said quit.
enum class QuitCause { Asked, Ended, Confirmed };

class AppServices {
 public:
  AppServices() = default;
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;
  virtual ~AppServices() = default;

  virtual void notify_new_message(AppState& state, const NewMessage& message);
  // Brings a conversation's group up to date, on the account's event queue
  // once the run's delay has passed; false when nothing ran (the caller then
  // clears the pending mark itself).
  virtual bool background_group_change(AppState& state, const std::string& server, const std::string& conversation,
                                       const std::string& vault);
  // Republishes this device's busy times.
  virtual void publish_free_busy(AppState& state);

  virtual WindowPresence window_state() const;
  virtual void refresh_tray();
  virtual void show_window();
  virtual void hide_window();
  // Waits (bounded) until the window's page has saved what it holds; true
  // when the quit may go on: all saved, or the unsaved text kept for the
  // next start (a quit the system ends, or one the user confirmed). False
  // for a quit the user asked for while a note is not saved: the user is
  // asked first (ask_before_losing_text).
  virtual bool save_page(QuitCause cause);
  // Shows the window and its unsaved note and asks whether to quit all the
  // same; returns at once.
  virtual void ask_before_losing_text();
  // How many notes the window's page could not save (any thread).
  virtual std::size_t unsaved_notes() const;

  // --- servers, tunnels, messaging engines, copies, file rules, command seams ---

  // Asks every account's "/auth/me", records allowUserProviders, updates the
  // vault records. Its callers wait for it.
  virtual void refresh_vault_list(AppState& state);
  // Signs and writes the account lists in the background; returns at once.
  virtual void spawn_account_list_sync(AppState& state);
  // Sets up the server's in-app tunnel unless TARNELO_TUNNEL=off.
  virtual void ensure_app_tunnel(AppState& state, const std::string& url);
  // Stops the tunnel, drops its appTunnels entry, its "wireguard:{url}"
  // secret and its status.
  virtual void forget_app_tunnel(AppState& state, const std::string& url);
  // The tunnel status object of one server; the default is tunnel_off_status.
  virtual nlohmann::json app_tunnel_status(AppState& state, const std::string& url);
  // The messaging engine of the account at `url`, used under its lock; null
  // when there is none.
  virtual contracts::ShellResult<std::shared_ptr<MessagingAccount>> messaging_account(AppState& state,
                                                                                      const std::string& url);
  // Opens the copy of a record that has a localPath (its store, sync state
  // and server interface) and starts its tasks. The default opens nothing
  // and answers success.
  virtual contracts::ShellResult<void> open_local_copy(AppState& state, const VaultRecord& record);
  // Sets the first sync of a newly attached copy going: on the desktop a
  // wake-up of its loop; in a headless run one whole cycle, waited for.
  virtual void first_sync(AppState& state, const contracts::Ulid& vault);
  // A removed copy's last status as the UI sees it; nullopt sends none.
  virtual std::optional<nlohmann::json> removed_copy_status(AppState& state, const OpenCopy& copy);
  // Wipes an open copy for good through its runtime (waits for a running
  // cycle, closes its store, deletes its folder and sync.db). False: the copy
  // is none of the runtime's, and the caller closes it and removes its files.
  virtual bool wipe_open_copy(AppState& state, const std::shared_ptr<OpenCopy>& copy);
  // Shows the folder picker and sends its outcome once; the default drops
  // the sender (no dialog).
  virtual void pick_folder(FolderReply::Sender reply);
  // not_found "no file {path}" when the path is not visible to this device,
  // forbidden "this vault is read-only for you" when it may only read; the
  // default refuses every write (internal "file access rules are not set up").
  virtual contracts::ShellResult<void> check_vault_write(AppState& state, const contracts::Ulid& vault,
                                                         std::string_view path);
  // The open copy's store write with this device's origin; the default
  // answers internal "the vault's local copy is not open".
  virtual contracts::ShellResult<contracts::Entry> write_local_file(AppState& state, const contracts::Ulid& vault,
                                                                    std::string_view path, std::string_view bytes,
                                                                    std::optional<std::uint64_t> parent_rev);
  // What capture_chat calls of the assistant chat; null: the chat's own
  // commands.
  virtual const capture::ChatCalls* chat_calls_for_capture() const;
  // The store operations tasks_list reads through: the state's stores.
  virtual vaultstore::StoreOps& task_files(AppState& state);
  // Runs between task_set's read of a file and its write; nothing.
  virtual void before_task_write(AppState& state, const contracts::Ulid& vault, std::string_view path);
};

// The tunnel status of a server that runs none: {"carrying":false,
// "linked":false,"server":url,"state":"off"}, with a "reason" when
// TARNELO_TUNNEL=off or a status was recorded.
nlohmann::json tunnel_off_status(AppState& state, const std::string& url);

}  // namespace tarnelo::app
