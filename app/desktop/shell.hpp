// The desktop shell: a GtkApplication "com.tarnelo.app" that is also the
// single-instance facility (a second start hands its arguments and working
// folder to the running one and exits 0), holding the process alive without
// a window.
//
// Threads: GTK and WebKit are called on the main thread only; other threads
// post there with g_main_context_invoke. Commands run on the bridge's own
// pool, intake work on one serial worker.
#pragma once

#include "app/open_and_notify.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "runtime/pool.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app::desktop {

// The application handle slot; null until the set-up step fills it.
// The program the shell manages once the set-up step loaded it, and its
// state; null before.
SharedState managed_state();
std::shared_ptr<Program> managed_program();
void set_managed_program(std::shared_ptr<Program> program);

// Links and copies, one after the other in arrival order, off the main
// thread.
platform::runtime::Pool& intake_worker();

// TARNELO_APP_DATA, else <XDG data home>/com.tarnelo.app (XDG_DATA_HOME, else
// HOME's .local/share); without any of them, bad_request naming HOME.
contracts::ShellResult<std::filesystem::path> desktop_data_dir();

// The set-up step of the first start: log file, keychain, state, start at
// login, notification taps, start arguments, window, background tasks.
contracts::ShellResult<void> setup_shell(GtkApplication* app, const std::vector<std::string>& args,
                                         const std::filesystem::path& cwd);
// A second start's argument list (program path first) and its folder.
void on_second_start(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// The code of an exit request that restarts the program.
inline constexpr int kRestartCode = 2147483647;
// Whether an exit request (no code: the last window closed) may end the
// loop: yes before the state exists, while quitting and for a restart; a
// closed window changes nothing; any other code starts the quit instead.
bool on_exit_requested(std::optional<int> code);
// After the loop: stops the refresher, closes and joins the copies, and
// restarts (the bus name released, then exec with the same arguments) when
// the quit asked for it.
void finish_after_loop(GtkApplication* app, int argc, char** argv);


}  // namespace tarnelo::app::desktop
