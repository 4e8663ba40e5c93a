#include "app/vaults/background.hpp"

#include "app/open_and_notify.hpp"
#include "app/vaults/pause.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

std::vector<std::shared_ptr<RuntimeCopy>> runtime_copies(AppState& state) {
  std::vector<std::shared_ptr<RuntimeCopy>> out;
  (void)state.copies.read([&](const auto& map) {
    for (const auto& [id, copy] : map)
      if (auto rc = std::dynamic_pointer_cast<RuntimeCopy>(copy)) out.push_back(std::move(rc));
  });
  return out;
}

std::string local_hour_minute(Timestamp t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

}  // namespace

TrayStatus tray_status_text(AppState& state) {
  std::vector<CopyStatus> statuses;
  for (const auto& copy : runtime_copies(state))
    if (!copy->paused_self) statuses.push_back(copy->engine->status_snapshot());
  std::uint64_t waiting = 0;
  for (const auto& s : statuses) waiting += s.pending;
  auto any = [&](auto pred) { return std::any_of(statuses.begin(), statuses.end(), pred); };

  if (state.pause.quitting.load()) return {"Finishing sync, then quitting\xE2\x80\xA6", "syncing", waiting};
  // Text the page could not write is in no copy: sync saying "Synced" would
  // tell the user it is safe.
  if (const std::size_t unsaved = state.shell->unsaved_notes(); unsaved > 0)
    return {unsaved == 1 ? "A note is not saved" : std::to_string(unsaved) + " notes are not saved", "attention",
            waiting};
  if (any([](const CopyStatus& s) { return s.folder_missing || s.deletes_held || s.incoming_deletes_held; }))
    return {"Paused: needs you", "attention", waiting};
  // A copy that did not open syncs nothing; commands reach its server in
  // its place. The tray says which copy and why.
  auto first = state.unopened_copies.read([](const auto& map) -> std::optional<std::string> {
    if (map.empty()) return std::nullopt;
    return map.begin()->second;
  });
  std::optional<std::string> unopened = first ? std::move(*first) : std::nullopt;
  if (unopened && !unopened->empty()) {
    (*unopened)[0] = char(std::toupper(static_cast<unsigned char>((*unopened)[0])));
    return {std::move(*unopened), "attention", waiting};
  }
  if (state.pause.paused.get()) {
    auto until = read_pause(state);
    return {until ? "Sync paused until " + local_hour_minute(*until) : "Sync paused", "paused", waiting};
  }
  // A server slow to answer is named while the cycle waits on it.
  for (const auto& s : statuses)
    if (s.state == CopyState::Syncing && s.waiting) return {*s.waiting + "\xE2\x80\xA6", "syncing", waiting};
  if (any([](const CopyStatus& s) { return s.state == CopyState::Syncing; })) return {"Syncing\xE2\x80\xA6", "syncing", waiting};
  for (const auto& s : statuses)
    if (s.state == CopyState::Offline && s.cause) return {*s.cause, "offline", waiting};
  if (any([](const CopyStatus& s) { return s.state == CopyState::Offline; })) return {"Offline", "offline", waiting};
  if (waiting > 0) return {std::to_string(waiting) + " waiting", "waiting", waiting};
  if (!statuses.empty()) return {"Synced", "synced", waiting};
  return {"No vault synced on this device", "none", waiting};
}

BackgroundState background_state(AppState& state) {
  TrayStatus tray = tray_status_text(state);
  bool on = false;
  bool available = false;
  if (desktop_running() && !state.headless) {
    if (auto place = autostart_place()) {
      auto read = read_autostart(*place);
      if (read) {
        on = *read;
        available = true;
      } else {
        log::warn("tarnelo_lib::shell", "start at login: cannot read", {{"error", read.error()}});
      }
    }
  }
  BackgroundState out{state.pause.paused.get(), on, available, tray.summary, tray.waiting, tray.label, std::nullopt};
  if (auto until = read_pause(state)) out.paused_until = base::format_rfc3339_seconds(*until);
  return out;
}

// --- start at login ---

std::optional<AutostartPlace> autostart_place() {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    config = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    config = fs::path(h) / ".config";
  else
    return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return AutostartPlace{config / "autostart" / "tarnelo.desktop", exe};
}

std::string desktop_exec_program(const fs::path& executable) {
  // A path with no reserved character goes in bare (only % doubled): the
  // simple Exec readers of desktop tools (xdg-open's generic mode among them)
  // do not undo quotes, and would not find the program.
  const std::string path = executable.string();
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) {
    std::string bare;
    for (char c : path) {
      if (c == '%') bare.push_back('%');
      bare.push_back(c);
    }
    return bare;
  }
  // Otherwise double-quoted, with " ` $ \ escaped by a backslash and % doubled
  // (a field code otherwise).
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // Backslashes are themselves escaped once more in a desktop entry value.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::string autostart_entry_text(const fs::path& executable) {
  const std::string value = desktop_exec_program(executable);
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tarnelo\nComment=Keeps your vaults in sync\nExec=" +
         value + " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

tl::expected<bool, std::string> read_autostart(const AutostartPlace& place) {
  std::error_code ec;
  if (!fs::exists(place.entry, ec)) {
    if (ec) return tl::unexpected(ec.message());
    return false;
  }
  auto text = base::read_file(place.entry);
  if (!text) return tl::unexpected(text.error().text);
  // An entry switched off by the desktop's own settings.
  return text->find("\nHidden=true") == std::string::npos &&
         text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

tl::expected<void, std::string> write_autostart(const AutostartPlace& place, bool enabled) {
  if (!enabled) {
    std::error_code ec;
    fs::remove(place.entry, ec);
    if (ec) return tl::unexpected(ec.message());
    return {};
  }
  if (auto made = base::create_folders(place.entry.parent_path()); !made) return tl::unexpected(made.error().text);
  if (auto w = base::write_file_atomic(place.entry, autostart_entry_text(place.executable)); !w)
    return tl::unexpected(w.error().text);
  return {};
}

ShellResult<void> set_autostart(AppState& state, bool enabled) {
  if (state.headless || !desktop_running())
    return contracts::unexpected(contracts::unavailable_error("start at login needs the desktop app"));
  auto place = autostart_place();
  if (!place) return contracts::unexpected(contracts::unavailable_error("start at login is not available here"));
  if (auto w = write_autostart(*place, enabled); !w)
    return contracts::unexpected(contracts::internal_error("start at login: " + w.error()));
  return {};
}

// --- quit ---

namespace {

// Every copy's loop ended and nobody holds a cycle lock, by the deadline.
bool copies_done_by(const std::vector<std::shared_ptr<RuntimeCopy>>& copies,
                    std::chrono::steady_clock::time_point deadline) {
  bool done = true;
  for (const auto& copy : copies)
    if (!copy->wait_loop_done(deadline)) done = false;
  // Answers, download passes and restores hold the cycle lock outside the
  // loop; they finish within the same limit.
  for (const auto& copy : copies)
    if (!copy->engine->wait_until_idle(deadline)) done = false;
  return done;
}

}  // namespace

bool quit_left_loops_running(const AppState& state) { return state.pause.quit->loops_left.load(); }

bool wait_cycles_then_exit(AppState& state) {
  const auto deadline = std::chrono::steady_clock::now() + state.seams.quit_limit;
  state.pause.quit->loops_left = false;
  auto copies = runtime_copies(state);
  for (const auto& copy : copies) {
    copy->stop.set(true);
    copy->stop_signal.notify_waiters_and_store();
    copy->shutdown->notify_waiters_and_store();
  }
  const bool in_time = copies_done_by(copies, deadline);
  if (!in_time) {
    log::warn("tarnelo_lib::background", "quit: a sync cycle did not finish in time");
    // A cycle waiting on a stalled server would otherwise hold the exit
    // until the HTTP idle time-out: its requests end now, and the cycle
    // with them. What still runs after the short wait is left to end with
    // the process.
    for (const auto& copy : copies) copy->engine->cancel_requests();
    if (!copies_done_by(copies, std::chrono::steady_clock::now() + state.seams.quit_after_cancel))
      state.pause.quit->loops_left = true;
  }
  const std::shared_ptr<Shell> shell = state.shell;
  const bool restart = shell->install_pending_update(state);
  shell->end_program(restart);
  return in_time;
}


bool quit_saving_page(const AppState& state) { return state.pause.quit->saving_page.load(); }

void quit_after_sync(AppState& state, QuitCause cause) {
  const std::shared_ptr<PauseState::QuitProgress> progress = state.pause.quit;
  if (cause == QuitCause::Ended) progress->end_asked = true;
  if (state.pause.quitting.exchange(true)) return;
  log::info("tarnelo_lib::desktop", "quit: finishing the sync cycles in progress");
  Shell& desktop = *state.shell;
  desktop.refresh_tray();
  desktop.hide_window();
  // Text typed just before the quit is still in the page's autosave delay:
  // it reaches the copy before the copies stop.
  // The state's own task: the quit ends the process from it, and a state
  // that ends first (a test) stops and joins it.
  state.background_tasks.spawn([weak = state.weak_from_this(), shell = state.shell, progress, cause](std::stop_token) {
    progress->saving_page = true;
    const bool go_on = shell->save_page(progress->end_asked ? QuitCause::Ended : cause);
    progress->saving_page = false;
    if (!go_on) {
      auto s = weak.lock();
      if (!s) return;
      // A note is not saved: the user decides, with the window in front.
      // Nothing has stopped yet, so the program goes on as before the quit.
      log::info("tarnelo_lib::desktop", "quit: waiting for the user, a note is not saved");
      s->pause.quitting = false;
      if (progress->end_asked) return quit_after_sync(*s, QuitCause::Ended);
      shell->refresh_tray();
      shell->ask_before_losing_text();
      return;
    }
    if (auto s = weak.lock()) wait_cycles_then_exit(*s);
  });
}

void tray_menu_event(AppState& state, std::string_view id) {
  Shell& desktop = *state.shell;
  if (id == "open") {
    desktop.show_window();
  } else if (id == "quit") {
    quit_after_sync(state);
  } else if (id == "resume") {
    (void)resume_sync(state);
  } else if (id == "sync_now") {
    // While paused nothing is woken, and the tray is still refreshed.
    if (!state.pause.paused.get())
      for (const auto& copy : runtime_copies(state))
        if (!copy->paused_self) {
          copy->engine->cancel_waiting_requests();
          copy->engine->wake_up().notify_one();
        }
  } else if (id == "pause_hour") {
    (void)pause_sync(state, 60);
  } else if (id == "pause_forever") {
    (void)pause_sync(state, std::nullopt);
  }
  desktop.refresh_tray();
}

}  // namespace tarnelo::app
