/*
 * Answers for a run without a window: queries return fixed values, requests do nothing, and only
 * ending the program has a real effect.
 */
#include "app/state/shell.hpp"

#include <cstdlib>

namespace tarnelo::app {

WindowPresence Shell::window_state() const { return WindowPresence::Away; }
void Shell::refresh_tray() {}
void Shell::show_window() {}
void Shell::hide_window() {}
bool Shell::save_page(QuitCause) { return true; }
void Shell::ask_before_losing_text() {}
std::size_t Shell::unsaved_notes() const { return 0; }
void Shell::pick_folder(FolderReply::Sender reply) {
  // No dialog here: the reply closes unanswered.
  FolderReply::Sender dropped = std::move(reply);
}
bool Shell::install_pending_update(AppState&) { return false; }
// The restart flag is ignored. std::exit runs static destructors but does not unwind the callers'
// locals.
void Shell::end_program(bool) { std::exit(0); }

}  // namespace tarnelo::app
