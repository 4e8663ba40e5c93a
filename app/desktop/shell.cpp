#include "app/desktop/shell.hpp"

#include "app/tunnel/tunnel.hpp"

#include "app/desktop/bridge.hpp"
#include "app/desktop/drafts.hpp"
#include "app/desktop/look.hpp"
#include "app/notifications.hpp"
#include "app/desktop/tray.hpp"
#include "app/desktop/window.hpp"
#include "app/intake.hpp"
#include "app/scheme.hpp"
#include "app/shell.hpp"
#include "app/vaults/background.hpp"
#include "app/updates/checker.hpp"
#include "app/updates/install.hpp"
#include "app/updates/version.hpp"
#include "app/vaults/runtime.hpp"
#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnelo::app::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLib = "tarnelo_lib";
constexpr std::string_view kDesktop = "tarnelo_lib::desktop";

// The one program the window serves, read from the GTK main thread and the
// command pool alike.
std::mutex g_state_mutex;
std::shared_ptr<Program> g_program;

bool is_scheme_link(std::string_view arg) {
  constexpr std::string_view kScheme = "tarnelo:";
  return base::ascii_iequals(arg.substr(0, kScheme.size()), kScheme);
}

// The link handler's part of a start: a lone link of our scheme is delivered
// as a new link (with its scheme in lower case), not routed as an argument.
void deliver_lone_link(const SharedState& state, const std::vector<std::string>& args) {
  if (!state || args.size() != 1 || !is_scheme_link(args.front())) return;
  nlohmann::json delivery = nlohmann::json::array({base::utf8_lossy(args.front())});
  on_deep_link_delivery(*state, delivery.dump());
}

void first_run_autostart(AppState& state) {
  if (registry_snapshot(state).autostart_defaulted) return;
  if (std::getenv("TARNELO_APP_DATA")) return;
  const char* no = std::getenv("TARNELO_NO_AUTOSTART");
  if (no && std::strcmp(no, "1") == 0) return;
  auto on = set_autostart(state, true);
  if (!on) {
    log::warn(kDesktop, "start at login not set", {{"error", on.error().message}});
    return;
  }
  log::info(kDesktop, "start at login turned on (default)");
  update_registry_or_log(state, "start at login default", [](Prefs& p) { p.autostart_defaulted = true; });
}

// The program the link handler starts: the AppImage file when running from
// one, else this executable.
fs::path program_path() {
  if (const char* image = std::getenv("APPIMAGE"); image && image[0] == '/') {
    std::error_code ec;
    if (fs::is_regular_file(image, ec)) return image;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

void register_link_scheme() {
  auto dirs = resolve_xdg_dirs();
  if (!dirs) {
    log::warn("tarnelo_lib::scheme", "tarnelo:// registration failed", {{"error", dirs.error()}});
    record_scheme_error(dirs.error());
    return;
  }
  std::optional<std::string> handler_error;
  if (auto handler = register_deep_link_handler(*dirs, program_path()); !handler) {
    log::debug(kLib, "deep link registration skipped", {{"error", handler.error()}});
    handler_error = handler.error();
  }
  auto registered = register_url_scheme(*dirs);
  if (registered) {
    record_scheme_error(std::nullopt);
    return;
  }
  std::string text = registered.error();
  if (handler_error) text += " (xdg-mime said: " + *handler_error + ")";
  log::warn("tarnelo_lib::scheme", "tarnelo:// registration failed", {{"error", text}});
  record_scheme_error(text);
}

// Main thread. `quiet`: a retry, which only logs once the icon is up.
bool set_up_tray(const fs::path& data_dir, bool quiet = false) {
  if (tray_built()) return true;
  auto tray = build_tray(data_dir);
  if (!tray) {
    if (!quiet) log::warn(kLib, "tray icon not shown", {{"error", tray.error()}});
    return false;
  }
  if (quiet) log::info(kLib, "tray icon shown");
  refresh_tray();
  start_tray_refresher();
  return true;
}

// A tray that could not be set up at the start (its icon had nowhere to be
// written) is tried again on the main thread; true once it is up.
bool retry_tray(const fs::path& data_dir) {
  if (tray_built()) return true;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        set_up_tray(*static_cast<fs::path*>(data), true);
        return G_SOURCE_REMOVE;
      },
      new fs::path(data_dir), [](gpointer data) { delete static_cast<fs::path*>(data); });
  return false;
}

// The loop's end: set by the quit (restart or not), read after the loop.
std::atomic<bool> g_restart{false};

gboolean end_loop(gpointer) {
  if (GtkApplication* app = app_handle()) g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

void request_exit(std::optional<int> code) {
  if (on_exit_requested(code)) g_main_context_invoke(nullptr, &end_loop, nullptr);
}

gboolean on_signal(gpointer) {
  request_exit(0);
  return G_SOURCE_CONTINUE;
}

void on_session_end(GtkApplication*, gpointer) { request_exit(0); }

std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer) {
  std::vector<std::string> argv = command_line_args(command_line);
  const gchar* cwd_text = g_application_command_line_get_cwd(command_line);
  fs::path cwd = cwd_text ? fs::path(cwd_text) : fs::path();
  if (g_application_command_line_get_is_remote(command_line)) {
    on_second_start(argv, cwd);
    return 0;
  }
  std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  auto setup = setup_shell(GTK_APPLICATION(application), args, cwd);
  if (!setup) {
    std::string line = "tarnelo: " + setup.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  // Alive without a window: closing it leaves the program running.
  g_application_hold(application);
  return 0;
}

}  // namespace

SharedState managed_state() {
  std::lock_guard l(g_state_mutex);
  return g_program ? g_program->shared_state() : nullptr;
}

std::shared_ptr<Program> managed_program() {
  std::lock_guard l(g_state_mutex);
  return g_program;
}

void set_managed_program(std::shared_ptr<Program> program) {
  std::shared_ptr<Program> gone;  // ended outside the lock
  std::lock_guard l(g_state_mutex);
  gone = std::exchange(g_program, std::move(program));
}

platform::runtime::Pool& intake_worker() {
  static platform::runtime::Pool pool(1);
  return pool;
}

contracts::ShellResult<fs::path> desktop_data_dir() {
  if (const char* data = std::getenv("TARNELO_APP_DATA"); data && base::is_valid_utf8(data)) return fs::path(data);
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "com.tarnelo.app";
  // A folder under wherever the program was started from (no HOME, or a
  // relative one) would be a new, empty data folder for each place it is
  // started in.
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local/share" / "com.tarnelo.app";
  if (home && home[0] != '\0')
    return contracts::unexpected(contracts::bad_request_error(
        "HOME is not an absolute path; cannot find the data folder (set HOME or TARNELO_APP_DATA)"));
  return contracts::unexpected(
      contracts::bad_request_error("HOME is not set; cannot find the data folder (set HOME or TARNELO_APP_DATA)"));
}

namespace {

// The window's and the tray's part: each posts to the main loop and
// returns, but save_page, which waits (bounded) for the page's saves.
class DesktopShell final : public Shell {
 public:
  WindowPresence window_state() const override { return static_cast<WindowPresence>(desktop::window_state()); }
  void refresh_tray() override { desktop::refresh_tray(); }
  void show_window() override { show_main_window(); }
  void hide_window() override { hide_main_window(); }
  bool save_page(QuitCause cause) override {
    return settle_unsaved_text_for_quit(cause == QuitCause::Asked, flush_page_and_wait(kPageFlushLimit));
  }
  void ask_before_losing_text() override { ask_before_losing_text_on_desktop(); }
  std::size_t unsaved_notes() const override { return failed_draft_count(); }
  void pick_folder(FolderReply::Sender reply) override { pick_folder_on_desktop(std::move(reply)); }
  bool install_pending_update(AppState& state) override { return app::install_pending_update(state); }
  void end_program(bool restart) override {
    g_restart = restart;
    g_main_context_invoke(nullptr, &end_loop, nullptr);
  }
};

}  // namespace

contracts::ShellResult<void> setup_shell(GtkApplication* app, const std::vector<std::string>& args,
                                         const fs::path& cwd) {
  // The page's first app_info answers the program's hash: read while the
  // web view starts.
  platform::runtime::worker_pool().post([] { (void)build_hash(); });
  set_app_handle(app);
  auto found = desktop_data_dir();
  TARNELO_TRY(found);
  const fs::path data_dir = *found;
  log::install_log_file(data_dir);
  const bool hidden = stays_hidden(args);
  auto keychain = init_keychain();
  TARNELO_TRY(keychain);
  auto loaded = Program::load(data_dir, std::move(*keychain), &emit_app_event, false, std::make_shared<DesktopShell>());
  TARNELO_TRY(loaded);
  std::shared_ptr<Program> program = std::move(*loaded);
  SharedState state = program->shared_state();
  // Text a system's end kept last time, offered back by the first page.
  (void)load_recovery_files(data_dir);
  // Before the window can ask for a copy: one added ahead of the start-up
  // walk opens on the real engine instead of being answered done unopened.
  use_program_copy_engines(*state);
  set_managed_program(std::move(program));
  // A "system" theme starts as the desktop prefers and follows it.
  follow_desktop_colour_scheme(&repaint_start_background);
  // The window first: its web view starts its own processes, which take the
  // longest of the start, while the rest of the set-up runs.
  if (!hidden) show_main_window();
  // What an install or a download killed halfway left goes before anything
  // else looks at the update files.
  tidy_update_files(*state);

  first_run_autostart(*state);
  watch_notification_actions([](std::string action, std::uint32_t number) {
    intake_worker().post([action = std::move(action), number] {
      SharedState s = managed_state();
      // Without a state the window still comes up for a tap.
      if (!s && action == "tap") show_main_window();
      on_notification_tap(s.get(), action, number);
    });
  });
  const bool tray_up = set_up_tray(data_dir);
  // The link scheme (files and an xdg-mime run) once the page runs: until
  // then the web view's start has the cores. A hidden start has no page to
  // wait for. The xdg-mime run waits (up to its 10 s) on the blocking pool,
  // not on a worker a command body needs.
  // A quit that began in the meantime leaves it out.
  if (hidden) register_link_scheme();
  else
    after_page_starts(
        [] {
          SharedState now = managed_state();
          if (now && !now->pause.quitting.load())
            platform::runtime::blocking_pool().post([] { register_link_scheme(); });
        },
        std::chrono::seconds(3));

  intake_worker().post([state, args, cwd] {
    deliver_lone_link(state, args);
    route_start_args(*state, args, cwd);
  });
  // A hidden start says so once its tray and link scheme are in place.
  if (hidden) log::info(kLib, "started hidden");

  // The account lists are synced by the state load's start task, after the
  // profile migration.
  // The commands the page sends meanwhile wait for the copy they name.
  mark_copies_opening(*state);
  platform::runtime::worker_pool().post([state] { open_copies_at_start(*state); });
  // A start on a full disk: the log file, local.db and the tray come too
  // once the disk lets them.
  retry_unopened_at_start(*state, data_dir, [data_dir] { return retry_tray(data_dir); }, tray_up);
  spawn_update_checker(state);
  return {};
}

bool on_exit_requested(std::optional<int> code) {
  SharedState state = managed_state();
  if (!state) return true;
  if (state->pause.quitting.load()) {
    // A quit still saving the page might stop to ask about a note that is
    // not saved; the system's end keeps that text for the next start instead.
    if (!code || *code == kRestartCode || !quit_saving_page(*state)) return true;
    quit_after_sync(*state, QuitCause::Ended);
    return false;
  }
  if (!code) return false;
  if (*code == kRestartCode) return true;
  // Only the system asks with a code here: a signal or the session's end.
  quit_after_sync(*state, QuitCause::Ended);
  return false;
}

void on_second_start(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  SharedState state = managed_state();
  intake_worker().post([state, args, cwd] {
    deliver_lone_link(state, args);
    // Without a state there is nothing to route, but the window still comes up.
    if (intake_arguments(state.get(), args, cwd) && !state) show_main_window();
  });
}

void finish_after_loop(GtkApplication* app, int argc, char** argv) {
  stop_tray_refresher();
  // The process's end waits for the blocking pool, where the link scheme's
  // xdg-mime may still run.
  stop_xdg_mime_runs();
  // A quit that gave up on a cycle does not wait for it here either: the
  // process ends without joining the copies' threads (or their statics).
  bool loops_left = false;
  if (SharedState state = managed_state()) {
    loops_left = quit_left_loops_running(*state);
    // Sign-in sessions end with the program (also before a restart's exec).
    state->signin_tasks.stop_and_join();
    if (!loops_left) close_all_copies_and_join(*state);
    stop_tunnels_at_exit(*state, kTunnelStopWait);
    // The state's own tasks (the update checker, a pause timer, account-list
    // runs) end while the statics they use are still there.
    if (!loops_left) state->background_tasks.stop_and_join();
  }
  if (!g_restart) {
    if (loops_left) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return;
  }
  // The name first, so the new process owns it rather than handing its
  // arguments to this one.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReleaseName",
                                                   g_variant_new("(s)", "com.tarnelo.app"), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (answer) g_variant_unref(answer);
  }
  const fs::path program = program_path();
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  log::info(kLib, "restarting");
  // The new process opens its own files and connections; network sockets are
  // not all made close-on-exec, so none of ours outlive the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execv(program.c_str(), args.data());
  log::warn(kLib, "restart failed", {{"error", std::string(std::strerror(errno))}});
}

}  // namespace tarnelo::app::desktop

namespace tarnelo::app {

int run_shell(int argc, char** argv) {
  log::init_logging();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::string line = "tarnelo: cannot open display: " + std::string(display ? display : "") + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  GtkApplication* app = gtk_application_new("com.tarnelo.app", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_object_set(app, "register-session", TRUE, nullptr);
  g_signal_connect(app, "command-line", G_CALLBACK(&desktop::on_command_line), nullptr);
  g_signal_connect(app, "query-end", G_CALLBACK(&desktop::on_session_end), nullptr);
  g_unix_signal_add(SIGTERM, &desktop::on_signal, nullptr);
  g_unix_signal_add(SIGINT, &desktop::on_signal, nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  desktop::finish_after_loop(app, argc, argv);
  g_object_unref(app);
  return status;
}

}  // namespace tarnelo::app

// The program loads this file only to start the desktop; this is the name it
// looks up.
extern "C" __attribute__((visibility("default"))) int tarnelo_run_shell(int argc, char** argv) {
  return tarnelo::app::run_shell(argc, argv);
}
