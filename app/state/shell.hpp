// What the desktop shell gives the program and a headless run does not: the
// window, the tray, the page's unsaved text, the folder picker and the end
// of its main loop. The desktop shell hands the state its own (load_state);
// every other run keeps this base, which has no window: nothing is shown,
// the tray is not there, nothing is unsaved, the folder picker closes
// unanswered, no update is installed at the quit and the end is exit(0).
//
//   the copies' event consumers      window_state
//   the pause, the copies, the quit  refresh_tray
//   the intake, a notification tap   show_window
//   the quit                         save_page, ask_before_losing_text, unsaved_notes,
//                                    install_pending_update, end_program
//   vault_pick_folder                pick_folder
//   updates_back                     end_program
//
// Threads: called on the copies' tasks, the quit's task and command threads.
// What must run on the desktop's main loop is posted there; each returns
// without waiting for it but save_page, which waits (bounded) for the page's
// saves. A shell never holds the state.
#pragma once

#include "runtime/channels.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace tarnelo::app {

struct AppState;

// The folder picker's outcome, sent once: the chosen folder, or nullopt when
// the user cancels. A sender dropped without a value means the dialog could
// not complete.
using FolderReply = platform::runtime::OneShot<std::optional<std::string>>;

// Whether the "main" window is away (or there is none), open or in front.
enum class WindowPresence : int { Away = 0, Open = 1, InFront = 2 };

// Who ends the program: the user (the tray's Quit, app_quit, a close with
// no tray), who can be asked first; the system (a signal, the session's
// end), which cannot; or the user who was asked and said quit.
enum class QuitCause { Asked, Ended, Confirmed };

class Shell {
 public:
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell() = default;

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
  // Shows the folder picker and sends its outcome once; without a window
  // the sender is dropped (no dialog).
  virtual void pick_folder(FolderReply::Sender reply);
  // Installs an update held for the quit, once the copies' cycles are done;
  // true when the program is to start again.
  virtual bool install_pending_update(AppState& state);
  // Ends the program at the quit's end (restart: it starts again).
  virtual void end_program(bool restart);
};

}  // namespace tarnelo::app
