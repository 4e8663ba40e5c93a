// What the layers below ask of the program around them: the copy runtime's
// messaging and free/busy calls, and the desktop shell's window and tray.
// One object, handed to the state when it is built (load_state), in place of
// process-wide slots filled at start-up. A state built bare (a test) gets
// these defaults: nothing is shown, published or changed, and there is no
// window.
//
//   consumer of a copy's events      notify_new_message, background_group_change
//   the copy's watcher, sync_now     publish_free_busy
//   a message notification           window_state
//   the tray items and the quit      refresh_tray, show_window, hide_window, save_page
//
// Threads: called on the copies' tasks, the quit's task and command threads.
// What must run elsewhere (the desktop's main loop) is posted there; each
// returns without waiting for it but save_page, which waits (bounded) for the
// page's saves. An implementation never holds the state.
#pragma once

#include <optional>
#include <string>

namespace tarnelo::app {

struct AppState;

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
  // Waits (bounded) until the window's page has saved what it holds.
  virtual void save_page();
};

}  // namespace tarnelo::app
