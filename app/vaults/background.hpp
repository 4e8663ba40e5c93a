// Background work the user steers: the tray's status line and menu, the
// background state answer, start at login, and the quit that lets the sync
// cycles in progress finish first.
//
// Start at login is an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/tarnelo.desktop" (~/.config when unset), that
// starts the program with --hidden; it is written whole through a temporary
// file and a rename, and removed to switch start at login off.
//
// The quit: mark the state quitting (once), hide the window and let its
// page save what it holds (bounded; a note that is not saved asks the user,
// or is kept for the next start), raise every open copy's stop
// flag, signal and notice, then wait — at most the seams' quit_limit, 60 s —
// for the copies' loops and for anything else holding a copy's cycle lock
// (held-delete answers, download passes, restores); past the limit cancel
// the copies' server requests and wait a few seconds more; then the shell
// installs a pending update and ends the program (restarting it when the
// update asks for that).
//
// Thread-safe; quit_after_sync returns at once, the wait runs on a thread.
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tarnelo::app {

struct TrayStatus {
  std::string label;
  std::string summary;
  std::uint64_t waiting = 0;
};
TrayStatus tray_status_text(AppState& state);
// Sync in the background as the settings and the tray show it.
struct BackgroundState {
  bool paused = false;
  bool start_at_login = false;
  bool start_at_login_available = false;
  std::string summary;
  std::uint64_t waiting = 0;
  std::string label;
  std::optional<std::string> paused_until;
  static constexpr std::string_view json_name = "BackgroundState";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("paused", &BackgroundState::paused),
                      json::field("startAtLogin", &BackgroundState::start_at_login),
                      json::field("startAtLoginAvailable", &BackgroundState::start_at_login_available),
                      json::field("summary", &BackgroundState::summary),
                      json::field("waiting", &BackgroundState::waiting), json::field("label", &BackgroundState::label),
                      json::field("pausedUntil", &BackgroundState::paused_until)};
  }
};
BackgroundState background_state(AppState& state);

// --- start at login ---

// Where the entry lives and what it starts.
struct AutostartPlace {
  std::filesystem::path entry;       // the .desktop file
  std::filesystem::path executable;  // the program to start
};
// From XDG_CONFIG_HOME / HOME and /proc/self/exe; nullopt when there is no
// config folder to use.
std::optional<AutostartPlace> autostart_place();
// A program path as one Exec argument of a desktop entry: double-quoted with
// " ` $ \ escaped and % doubled, then escaped once more as an entry value.
// Serves every entry the program writes (start at login, the link handler).
std::string desktop_exec_program(const std::filesystem::path& executable);
// The entry's text: Exec="<program>" --hidden, quoted as desktop entries want.
std::string autostart_entry_text(const std::filesystem::path& executable);
// Whether the entry is there and not hidden; an error text when unreadable.
tl::expected<bool, std::string> read_autostart(const AutostartPlace& place);
tl::expected<void, std::string> write_autostart(const AutostartPlace& place, bool enabled);
// The command form: needs the desktop app.
ShellResult<void> set_autostart(AppState& state, bool enabled);

// --- quit ---


// Starts the quit once; later calls do nothing. A quit the user asked for
// while the window's page holds a note it could not save stops before
// anything else and asks the user (the program then runs on as before); one
// the system ends keeps that text for the next start and goes on.
void quit_after_sync(AppState& state, QuitCause cause = QuitCause::Asked);
// True while a quit waits for the page's saves: a system's end then goes
// through quit_after_sync (which keeps the text) rather than at once.
bool quit_saving_page(const AppState& state);
// The quit task's body: stop every copy and wait for it (bounded), then the
// update step and the exit. Answers false when the limit passed first.
bool wait_cycles_then_exit(AppState& state);
// True when a quit went on while a copy's loop or cycle still ran after its
// requests were cancelled: the exit must not wait for those threads.
bool quit_left_loops_running(const AppState& state);


// A click on a tray item (no tray in a run without the desktop shell); the
// tray is refreshed after every item.
void tray_menu_event(AppState& state, std::string_view id);

}  // namespace tarnelo::app
