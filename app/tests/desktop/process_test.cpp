// The program itself on a display: build/tarnelo started with fresh HOME and
// XDG folders, looked at through the window manager (xdotool, wmctrl),
// photographed (import) and given second starts. Runs under run_desktop_test
// (its own display, session bus and window manager).
#include "base/atomic_file.hpp"
#include "support/fake_notifications.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_tray_watcher.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace tarnelo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

ProcessOptions with(int timeout_seconds, std::optional<fs::path> cwd = std::nullopt,
                    std::map<std::string, std::optional<std::string>> env = {}) {
  ProcessOptions o;
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  o.timeout_seconds = timeout_seconds;
  return o;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The ids of the visible windows titled exactly "Tarnelo".
std::vector<std::string> tarnelo_windows() {
  auto r = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tarnelo$"}, with(10));
  return lines_of(r.out);
}

class Desktop : public ::testing::Test {
 protected:
  TempDir root;
  fs::path data = root.path() / "data-home" / "com.tarnelo.app";
  std::unique_ptr<FakeNotifications> notifications;
  int program = -1;

  void SetUp() override {
    for (const char* d : {"home", "config", "data-home", "other"}) fs::create_directories(root.path() / d);
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data-home").c_str(), 1);
    ::setenv("TARNELO_KEYCHAIN", "memory", 1);
    ::unsetenv("TARNELO_APP_DATA");
    ::unsetenv("TARNELO_NO_AUTOSTART");
    notifications = std::make_unique<FakeNotifications>();
    ASSERT_TRUE(notifications->ok()) << "the fake notification service did not start";
  }

  void TearDown() override {
    stop(program);
    notifications.reset();
  }

  // Ends the program; one that does not end on SIGTERM within a minute is
  // killed, so a test that failed with its program still up does not leave
  // it holding the data directory for the next one.
  static void stop(int& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid = -1;
  }

  // A data directory of its own ("own-data", its keys in keys.json) with an
  // identity enrolled as ann on the fake at `url` and one vault "Notes" with
  // a local copy, for the program started next; the vault's id ("" with
  // the failure recorded when a step failed).
  std::string own_vault_copy(const std::string& url) {
    data = root.path() / "own-data";
    const fs::path keys = root.path() / "keys.json";
    HeadlessProgram headless(data, keys);
    EXPECT_EQ(headless.run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
    EXPECT_EQ(headless.run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}}).exit_code, 0);
    auto made = headless.run("vault_create", {{"server", url}, {"name", "Notes"}});
    const std::string vault = last_json_line(made.out).value("id", "");
    EXPECT_EQ(vault.size(), 26u) << made.out << made.err;
    EXPECT_EQ(headless.run("vault_add_copy", {{"vault", vault}}).exit_code, 0);
    ::setenv("TARNELO_APP_DATA", data.c_str(), 1);
    ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
    return HasFailure() ? std::string() : vault;
  }

  void start(std::vector<std::string> args = {}) {
    // A program an earlier step left running would take this start's link.
    stop(program);
    args.insert(args.begin(), tarnelo_binary().string());
    Child c = start_process(args);
    ::close(c.out_fd);
    program = c.pid;
  }

  bool alive() const { return program > 0 && ::waitpid(program, nullptr, WNOHANG) == 0; }

  // The program's exit status once it ends within the limit; nullopt if it
  // is still running (or ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(program, &status, WNOHANG) == program) {
        program = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::size_t logged_count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& l : log_lines())
      if (l.is_object() && l.contains("fields") && l["fields"].is_object() && l["fields"].value("message", "") == message)
        ++n;
    return n;
  }

  // Asks the window manager to close the window until it is gone: a close
  // asked before the manager took the window in is lost.
  static bool close_window() {
    return wait_for(
        [] {
          run_process({"/usr/bin/wmctrl", "-c", "Tarnelo"}, with(10));
          return wait_for([] { return tarnelo_windows().empty(); }, std::chrono::seconds(2));
        },
        std::chrono::seconds(60));
  }

  std::vector<std::string> wait_window() {
    std::vector<std::string> ids;
    // A cold start of the window (the sanitizer build, a busy machine) is slow.
    wait_for([&] { return !(ids = tarnelo_windows()).empty(); }, std::chrono::seconds(60));
    return ids;
  }

  std::vector<json> log_lines() const {
    std::vector<json> out;
    auto text = base::read_file(data / "logs" / "tarnelo.log");
    if (!text) return out;
    for (const auto& line : lines_of(*text)) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  bool logged(const std::string& message) const { return logged_count(message) > 0; }
  // How many "deep link" lines name the target.
  std::size_t deep_links(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& l : log_lines())
      if (l.is_object() && l.contains("fields") && l["fields"].is_object() &&
          l["fields"].value("message", "") == "deep link" && l["fields"].value("target", "") == target)
        ++n;
    return n;
  }
  json prefs() const {
    auto text = base::read_file(data / "prefs.json");
    return text ? json::parse(*text, nullptr, false) : json();
  }
  ProcessResult second_start(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), tarnelo_binary().string());
    return run_process(args, with(20, cwd));
  }
};

// Types `mark` into the window's editor until `saved` holds: the note is
// open and its editor has the keys once a typed mark is on disk, and the
// page starts in its own time.
bool typed_until_saved(const std::string& window, const std::string& mark, const std::function<bool()>& saved) {
  return wait_for(
      [&] {
        run_process({"/usr/bin/xdotool", "windowactivate", "--sync", window}, with(10));
        run_process({"/usr/bin/xdotool", "key", "ctrl+e", "End"}, with(10));
        run_process({"/usr/bin/xdotool", "type", "--delay", "15", mark}, with(30));
        return wait_for(saved, std::chrono::seconds(3));
      },
      std::chrono::seconds(120));
}

// For a failure that depends on what the window showed: the active window's
// name, and a picture of the whole screen kept under the given name.
std::string what_the_screen_shows(const std::string& name) {
  const fs::path shot = fs::path(TARNELO_BUILD_DIR) / "desktop-screenshots" / (name + ".png");
  fs::create_directories(shot.parent_path());
  run_process({"/usr/bin/import", "-window", "root", shot.string()}, with(20));
  return "the active window: " + run_process({"/usr/bin/xdotool", "getactivewindow", "getwindowname"}, with(10)).out +
         "; the screen: " + shot.string();
}

TEST_F(Desktop, FirstStartShowsTheWindowLogsAndTurnsStartAtLoginOn) {
  start();
  auto ids = wait_window();
  ASSERT_EQ(ids.size(), 1u) << "one window titled Tarnelo within 10 s";
  auto geometry = run_process({"/usr/bin/xdotool", "getwindowgeometry", ids[0]});
  EXPECT_NE(geometry.out.find("Geometry: 1200x800"), std::string::npos) << geometry.out;

  // Keep a picture of the real window once the page has drawn: an undrawn
  // window is one flat colour, a PNG of a few hundred bytes.
  fs::path shots = fs::path(TARNELO_BUILD_DIR) / "desktop-screenshots";
  fs::create_directories(shots);
  ProcessResult shot;
  wait_for(
      [&] {
        shot = run_process({"/usr/bin/import", "-window", ids[0], (shots / "first-start.png").string()});
        std::error_code ec;
        return shot.exit_code == 0 && fs::file_size(shots / "first-start.png", ec) > 1000u;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  EXPECT_GT(fs::file_size(shots / "first-start.png"), 1000u);

  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(l.is_object() && l.contains("timestamp") && l.contains("level"));

  const fs::path entry = root.path() / "config" / "autostart" / "tarnelo.desktop";
  ASSERT_TRUE(wait_for([&] { return fs::exists(entry); }, std::chrono::seconds(60)));
  EXPECT_NE(base::read_file(entry).value_or("").find(" --hidden"), std::string::npos);
  auto valid = run_process({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(prefs()["autostartDefaulted"], true);
  EXPECT_TRUE(logged("start at login turned on (default)"));

  // The next run leaves start at login alone, even when the entry is gone.
  stop(program);
  fs::remove(entry);
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  EXPECT_FALSE(fs::exists(entry));
}

// The mean brightness (0 black to 1 white) of a picture of the window, or
// nullopt when none could be taken.
std::optional<double> window_brightness(const std::string& id, const fs::path& shot) {
  auto taken = run_process({"/usr/bin/import", "-window", id, shot.string()}, with(20));
  if (taken.exit_code != 0) return std::nullopt;
  auto mean = run_process({"/usr/bin/convert", shot.string(), "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
                          with(20));
  if (mean.exit_code != 0 || mean.out.empty()) return std::nullopt;
  return std::stod(mean.out);
}

TEST_F(Desktop, ASystemThemeStartsAsTheDesktopPrefersAndFollowsIt) {
  FakePortal portal(2);  // the desktop prefers light
  ASSERT_TRUE(portal.ok()) << "the fake settings portal did not start";
  fs::create_directories(data);
  std::ofstream(data / "prefs.json") << R"({"theme":"system"})";
  start();
  auto ids = wait_window();
  ASSERT_EQ(ids.size(), 1u);
  const fs::path shots = fs::path(TARNELO_BUILD_DIR) / "desktop-screenshots";
  fs::create_directories(shots);
  // Light from the first picture on: the window, then the page, never the
  // dark a "system" theme used to start in.
  std::vector<double> start_pictures;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until)
    if (auto b = window_brightness(ids[0], shots / "system-light.png")) start_pictures.push_back(*b);
  ASSERT_FALSE(start_pictures.empty());
  for (std::size_t i = 0; i < start_pictures.size(); ++i)
    EXPECT_GT(start_pictures[i], 0.6) << "picture " << i << " of the start is dark";
  EXPECT_FALSE(portal.reads().empty()) << "the preference was not asked for";

  // The desktop turns dark: the window and its page follow.
  ASSERT_TRUE(portal.set_color_scheme(1));
  std::optional<double> now;
  EXPECT_TRUE(wait_for([&] { return (now = window_brightness(ids[0], shots / "system-dark.png")) && *now < 0.3; },
                       std::chrono::seconds(30)))
      << "brightness " << now.value_or(-1);
  // And light again.
  ASSERT_TRUE(portal.set_color_scheme(2));
  EXPECT_TRUE(wait_for([&] { return (now = window_brightness(ids[0], shots / "system-light-again.png")) && *now > 0.6; },
                       std::chrono::seconds(30)))
      << "brightness " << now.value_or(-1);
}

// The theme kept only in the look file of the user's own vault, the device
// saying dark: light from the first picture on, as the page settles.
TEST_F(Desktop, AThemeKeptInTheOwnVaultStartsTheWindowInIt) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string vault = own_vault_copy(fake.base_url());
  ASSERT_EQ(vault.size(), 26u);
  HeadlessProgram headless(data, root.path() / "keys.json");
  ASSERT_EQ(headless.run("fs_write", {{"vault", vault}, {"path", ".tarnelo/prefs.yaml"}, {"text", "theme: light\n"}})
                .exit_code,
            0);
  json device = prefs();
  ASSERT_TRUE(device.is_object());
  device["theme"] = "dark";
  device["onboarded"] = true;
  std::ofstream(data / "prefs.json") << device.dump();
  start();
  auto ids = wait_window();
  ASSERT_EQ(ids.size(), 1u);
  const fs::path shots = fs::path(TARNELO_BUILD_DIR) / "desktop-screenshots";
  fs::create_directories(shots);
  std::vector<double> pictures;
  const auto until = Clock::now() + std::chrono::seconds(4);
  while (Clock::now() < until)
    if (auto b = window_brightness(ids[0], shots / "vault-theme-light.png")) pictures.push_back(*b);
  ASSERT_FALSE(pictures.empty());
  for (std::size_t i = 0; i < pictures.size(); ++i)
    EXPECT_GT(pictures[i], 0.6) << "picture " << i << " of the start is dark";
}

TEST_F(Desktop, ADataDirectoryOfItsOwnNeverTurnsStartAtLoginOn) {
  ::setenv("TARNELO_APP_DATA", (root.path() / "own-data").c_str(), 1);
  data = root.path() / "own-data";
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  EXPECT_FALSE(fs::exists(root.path() / "config" / "autostart" / "tarnelo.desktop"));
  EXPECT_TRUE(fs::exists(data / "logs" / "tarnelo.log"));
}

TEST_F(Desktop, HiddenStartThenSecondStarts) {
  start({"--hidden"});
  ASSERT_TRUE(wait_for([&] { return logged("started hidden"); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(tarnelo_windows().empty());

  auto plain = second_start({}, root.path());
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  auto ids = wait_window();
  ASSERT_EQ(ids.size(), 1u);

  // From another folder: a relative name is that folder's file.
  const fs::path other = root.path() / "other";
  ASSERT_TRUE(base::write_file_atomic(other / "a.pdf", "pdf bytes"));
  ASSERT_TRUE(base::write_file_atomic(root.path() / "b.txt", "text"));
  auto files = second_start({"a.pdf", (root.path() / "b.txt").string()}, other);
  EXPECT_EQ(files.exit_code, 0) << files.err;
  std::vector<fs::path> copies;
  ASSERT_TRUE(wait_for(
      [&] {
        copies.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "intake", ec)) copies.push_back(e.path());
        return copies.size() == 2;
      },
      std::chrono::seconds(60)));
  std::sort(copies.begin(), copies.end());
  EXPECT_TRUE(copies[0].filename().string().ends_with("-a.pdf"));
  EXPECT_EQ(copies[0].filename().string().size(), 26 + 1 + 5u);
  EXPECT_TRUE(copies[1].filename().string().ends_with("-b.txt"));
  EXPECT_EQ(base::read_file(copies[0]).value_or(""), "pdf bytes");
  EXPECT_EQ(tarnelo_windows(), ids) << "still the one window";
  EXPECT_TRUE(alive());
}

TEST_F(Desktop, BadSettingsAndNoDisplayEndTheStart) {
  const fs::path own = root.path() / "bad-data";
  ASSERT_TRUE(base::write_file_atomic(own / "prefs.json", "[]"));
  auto bad = run_process({tarnelo_binary().string()}, with(30, std::nullopt, {{"TARNELO_APP_DATA", own.string()}}));
  EXPECT_NE(bad.exit_code, 0);
  int json_lines = 0;
  for (const auto& l : lines_of(bad.err))
    if (l.starts_with("tarnelo: ") && l.find("json:") != std::string::npos) ++json_lines;
  EXPECT_EQ(json_lines, 1) << bad.err;
  EXPECT_TRUE(tarnelo_windows().empty());
  EXPECT_EQ(base::read_file(own / "prefs.json").value_or(""), "[]");

  auto headless = run_process({tarnelo_binary().string()},
                              with(30, std::nullopt, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  EXPECT_EQ(headless.exit_code, 1);
  EXPECT_EQ(headless.signal, 0);
  EXPECT_TRUE(headless.err.starts_with("tarnelo: ")) << headless.err;

  // Nowhere to keep the data (no HOME, or one relative to wherever it was
  // started): no folder is made where it was started.
  const fs::path started_in = root.path() / "other";
  const std::vector<std::pair<std::optional<std::string>, std::string>> homes = {
      {std::nullopt, "HOME is not set; cannot find the data folder (set HOME or TARNELO_APP_DATA)"},
      {"home", "HOME is not an absolute path; cannot find the data folder (set HOME or TARNELO_APP_DATA)"},
  };
  for (const auto& [home, message] : homes) {
    // A sanitizer build on a loaded machine once took more than 30 s to
    // give this answer: the bound is for a start that hangs.
    auto homeless = run_process({tarnelo_binary().string()},
                                with(180, started_in, {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}}));
    EXPECT_EQ(homeless.exit_code, 1);
    EXPECT_TRUE(homeless.err.starts_with("tarnelo: ")) << homeless.err;
    EXPECT_NE(homeless.err.find(message), std::string::npos) << homeless.err;
    EXPECT_TRUE(fs::is_empty(started_in));
  }
  EXPECT_TRUE(tarnelo_windows().empty());
}

TEST_F(Desktop, ClosingTheWindowKeepsTheProgramAndTellsOnce) {
  // A panel shows the tray icon: the program can be reached again.
  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  start();
  auto first = wait_window();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_for([&] { return notifications->calls().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(alive());
  auto calls = notifications->calls();
  EXPECT_EQ(calls[0]["summary"], "Tarnelo is still running");
  EXPECT_EQ(calls[0]["body"], "Tarnelo keeps syncing. Quit is in the tray icon's menu.");
  EXPECT_EQ(calls[0]["app"], "Tarnelo");
  EXPECT_EQ(calls[0]["actions"][0], "default");
  EXPECT_EQ(prefs()["closeNoticeShown"], true);
  EXPECT_TRUE(logged("window closed; syncing in the background"));

  auto again = second_start({}, root.path());
  EXPECT_EQ(again.exit_code, 0);
  auto second = wait_window();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first) << "a new window";
  ASSERT_TRUE(close_window());
  // The close is logged before the notice is decided on, within the window's
  // destroy handler.
  ASSERT_TRUE(wait_for([&] { return logged_count("window closed; syncing in the background") == 2; },
                       std::chrono::seconds(30)));
  EXPECT_EQ(notifications->calls().size(), 1u) << "the second close tells nothing";
  EXPECT_TRUE(alive());

  // Clicking the notice (its default action) brings the window back.
  EXPECT_TRUE(notifications->invoke(calls[0]["id"].get<std::uint32_t>(), "default"));
  EXPECT_EQ(wait_window().size(), 1u);
}

// With no panel to show the tray icon, a closed window would leave a
// program nobody can reach: closing it quits, with exit code 0.
TEST_F(Desktop, ClosingTheWindowWithoutATrayQuits) {
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  ASSERT_TRUE(close_window());
  EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << "no hidden process stays behind";
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 1u);
  EXPECT_TRUE(notifications->calls().empty()) << "no notice that it keeps running";
}

// Text typed into a note in the last moments before the window goes stays
// in the editor's autosave delay (600 ms); the close and the quit wait for
// the page to save it. Each ending within 100 ms of the last key: the
// window closed with a tray, closed without one (a quit), and SIGTERM.
TEST_F(Desktop, TextTypedJustBeforeTheWindowGoesIsOnDisk) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string vault = own_vault_copy(fake.base_url());
  ASSERT_EQ(vault.size(), 26u);
  const fs::path note = data / "vaults" / vault / "files" / "Last.md";
  ASSERT_TRUE(base::write_file_atomic(note, "# Last\n"));
  auto on_disk = [&] { return base::read_file(note).value_or(""); };
  auto keys = [](const std::string& text) {
    run_process({"/usr/bin/xdotool", "type", "--delay", "15", text}, with(30));
  };

  enum class Ending { CloseWithTray, CloseWithoutTray, Sigterm };
  for (Ending ending : {Ending::CloseWithTray, Ending::CloseWithoutTray, Ending::Sigterm}) {
    SCOPED_TRACE(static_cast<int>(ending));
    std::unique_ptr<FakeTrayWatcher> watcher;
    if (ending == Ending::CloseWithTray) {
      watcher = std::make_unique<FakeTrayWatcher>();
      ASSERT_TRUE(watcher->ok());
    }
    start({"tarnelo://open?vault=" + vault + "&path=Last.md"});
    auto ids = wait_window();
    ASSERT_EQ(ids.size(), 1u);
    // The note is open and its editor has the keys once a typed mark is
    // saved (the page starts in its own time).
    const std::string mark = "m" + std::to_string(static_cast<int>(ending));
    const std::string before = on_disk();
    ASSERT_TRUE(typed_until_saved(ids[0], mark, [&] { return on_disk().size() > before.size(); }))
        << "the editor never saved a typed key; " << what_the_screen_shows("typed-key-not-saved");
    const std::string last = " last words " + mark;
    keys(last);
    if (ending == Ending::Sigterm) {
      ::kill(program, SIGTERM);
    } else {
      run_process({"/usr/bin/wmctrl", "-c", "Tarnelo"}, with(10));
    }
    if (ending == Ending::CloseWithTray) {
      EXPECT_TRUE(wait_for([] { return tarnelo_windows().empty(); }, std::chrono::seconds(30)));
      EXPECT_TRUE(wait_for([&] { return logged_count("window closed; syncing in the background") >= 1; },
                           std::chrono::seconds(30)));
      EXPECT_TRUE(alive()) << "with a tray the program stays";
      stop(program);
    } else {
      EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    }
    EXPECT_NE(on_disk().find(last), std::string::npos) << on_disk();
    EXPECT_FALSE(logged("the page's saves not confirmed"));
  }
}

// A close whose page cannot write what was typed (the note's file gave way
// to a folder of that name: the write fails) keeps the window, hidden, with
// its page: the next opening shows the same window, the text still in its
// editor, instead of a new page without it.
TEST_F(Desktop, AWindowWhosePageCouldNotSaveIsKeptWithItsText) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string vault = own_vault_copy(fake.base_url());
  ASSERT_EQ(vault.size(), 26u);
  const fs::path note = data / "vaults" / vault / "files" / "Kept.md";
  ASSERT_TRUE(base::write_file_atomic(note, "# Kept\n"));
  auto on_disk = [&] { return base::read_file(note).value_or(""); };
  auto keys = [](const std::string& text) {
    run_process({"/usr/bin/xdotool", "type", "--delay", "15", text}, with(30));
  };
  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  start({"tarnelo://open?vault=" + vault + "&path=Kept.md"});
  auto first = wait_window();
  ASSERT_EQ(first.size(), 1u);
  const std::string before = on_disk();
  ASSERT_TRUE(typed_until_saved(first[0], "m", [&] { return on_disk().size() > before.size(); }))
      << "the editor never saved a typed key; " << what_the_screen_shows("typed-key-not-saved");
  fs::remove(note);
  fs::create_directory(note);
  keys(" words that cannot be written");
  run_process({"/usr/bin/wmctrl", "-c", "Tarnelo"}, with(10));
  EXPECT_TRUE(wait_for([] { return tarnelo_windows().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(wait_for([&] { return logged("the page's saves not confirmed"); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(logged_count("window closed; syncing in the background"), 0u) << "the window and its text were destroyed";
  EXPECT_TRUE(alive());

  auto again = second_start({}, root.path());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(wait_window(), first) << "the same window, its page not loaded anew";
  fs::remove(note);
}

// The recovery files in a folder (the data directory's parent, the runtime
// folder), with their text.
std::vector<std::pair<fs::path, std::string>> recovery_files_in(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tarnelo-unsaved-") && name.ends_with(".json"))
      out.emplace_back(it->path(), base::read_file(it->path()).value_or(""));
  }
  return out;
}

std::vector<std::string> windows_named(const std::string& title) {
  auto r = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, with(10));
  return lines_of(r.out);
}

// --- the tray ---

// The first registration with the watcher, waited for.
std::optional<json> tray_item(const FakeTrayWatcher& watcher, std::chrono::milliseconds limit) {
  std::optional<json> found;
  wait_for(
      [&] {
        auto all = watcher.registrations();
        if (!all.empty()) found = all.front();
        return found.has_value();
      },
      limit);
  return found;
}

// The item read until its status line satisfies the test.
std::optional<json> item_when(const json& registration, const std::function<bool(const json&)>& test,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<json> item;
  wait_for(
      [&] {
        item = FakeTrayWatcher::read(registration);
        return item && test(*item);
      },
      limit);
  return item;
}

std::string status_line(const json& item) {
  const json* rows = item.is_object() ? &item["layout"]["children"] : nullptr;
  if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return "";
  return (*rows)[0].value("label", "");
}

const json* node_labelled(const json& node, const std::string& label) {
  if (!node.is_object()) return nullptr;
  if (node.value("label", "") == label) return &node;
  // By reference: the answer points into the item itself.
  auto children = node.find("children");
  if (children == node.end() || !children->is_array()) return nullptr;
  for (const auto& c : *children)
    if (const json* n = node_labelled(c, label)) return n;
  return nullptr;
}

bool enabled(const json& item, const std::string& label) {
  const json* n = node_labelled(item["layout"], label);
  return n && n->value("enabled", false);
}

std::string local_hour_minute_in(std::chrono::seconds from_now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &local);
  return buf;
}

// A note the page cannot write (its file gave way to a folder of that name)
// is never dropped by a way of ending the program: a quit the user asks for
// (the window closed with no tray, the tray's Quit) brings the window back
// with a question over it and leaves the program running; the tray says a
// note is not saved; SIGTERM then writes the text beside the data directory,
// and the next start reads it back for its page to offer.
TEST_F(Desktop, ANoteThatCouldNotBeSavedIsAskedAboutAndKeptByEveryEnding) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string vault = own_vault_copy(fake.base_url());
  ASSERT_EQ(vault.size(), 26u);
  const fs::path note = data / "vaults" / vault / "files" / "Kept.md";
  auto on_disk = [&] { return base::read_file(note).value_or(""); };
  auto keys = [](const std::string& text) {
    run_process({"/usr/bin/xdotool", "type", "--delay", "15", text}, with(30));
  };
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    std::error_code ec;
    fs::remove_all(note, ec);
    ASSERT_TRUE(base::write_file_atomic(note, "# Kept\n"));
    std::unique_ptr<FakeTrayWatcher> watcher;
    if (tray) {
      watcher = std::make_unique<FakeTrayWatcher>();
      ASSERT_TRUE(watcher->ok());
    }
    const std::size_t quits = logged_count("quit: finishing the sync cycles in progress");
    const std::size_t asked = logged_count("quit: waiting for the user, a note is not saved");
    start({"tarnelo://open?vault=" + vault + "&path=Kept.md"});
    auto first = wait_window();
    ASSERT_EQ(first.size(), 1u);
    const std::string before = on_disk();
    ASSERT_TRUE(typed_until_saved(first[0], "m", [&] { return on_disk().size() > before.size(); }))
        << "the editor never saved a typed key; " << what_the_screen_shows("typed-key-not-saved");
    fs::remove(note);
    fs::create_directory(note);
    const std::string words = tray ? " words with a tray" : " words without a tray";
    keys(words);

    std::optional<json> registration;
    if (tray) {
      registration = tray_item(*watcher, std::chrono::seconds(15));
      ASSERT_TRUE(registration);
      auto item = item_when(*registration, [](const json& i) { return status_line(i) == "A note is not saved"; },
                            std::chrono::seconds(60));
      EXPECT_TRUE(item && status_line(*item) == "A note is not saved") << (item ? status_line(*item) : "no item");
      ASSERT_TRUE(FakeTrayWatcher::click(*registration, "Quit Tarnelo"));
    } else {
      run_process({"/usr/bin/wmctrl", "-c", "Tarnelo"}, with(10));
    }
    EXPECT_TRUE(wait_for([&] { return logged_count("quit: waiting for the user, a note is not saved") > asked; },
                         std::chrono::seconds(60)));
    EXPECT_TRUE(wait_for([] { return windows_named("A note is not saved").size() == 1; }, std::chrono::seconds(30)))
        << "no question";
    EXPECT_EQ(tarnelo_windows(), first) << "the window and its note in front again";
    EXPECT_TRUE(alive());
    EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), quits + 1);
    if (tray) {
      auto item = item_when(*registration, [](const json& i) { return status_line(i) == "A note is not saved"; });
      EXPECT_TRUE(item && enabled(*item, "Sync now")) << "the quit given up, the tray as before";
    }
    {
      const fs::path shots = fs::path(TARNELO_BUILD_DIR) / "desktop-screenshots";
      fs::create_directories(shots);
      run_process({"/usr/bin/import", "-window", "root",
                   (shots / (tray ? "unsaved-note-question-tray.png" : "unsaved-note-question.png")).string()},
                  with(30));
    }

    // The system's end cannot ask: the text goes beside the data directory.
    ::kill(program, SIGTERM);
    EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    auto kept = recovery_files_in(data.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    const json file = json::parse(kept[0].second, nullptr, false);
    ASSERT_TRUE(file.is_object() && file["drafts"].is_array() && file["drafts"].size() == 1u) << kept[0].second;
    EXPECT_EQ(file["dataDir"], data.string());
    EXPECT_EQ(file["drafts"][0]["path"], "Kept.md");
    EXPECT_EQ(file["drafts"][0]["failed"], true);
    EXPECT_NE(file["drafts"][0].value("text", "").find("m" + words), std::string::npos) << kept[0].second;
    EXPECT_TRUE(logged("unsaved text kept for the next start"));

    // The next start reads it back; the text stays on disk until the page
    // saves it or the user discards it.
    fs::remove(note);
    const std::size_t read_back = logged_count("unsaved text read back from the recovery file");
    start({"--hidden"});
    EXPECT_TRUE(wait_for([&] { return logged_count("unsaved text read back from the recovery file") > read_back; },
                         std::chrono::seconds(60)));
    EXPECT_EQ(recovery_files_in(data.parent_path()).size(), 1u);
    stop(program);
    for (const auto& [file, text] : recovery_files_in(data.parent_path())) fs::remove(file);
  }
}

TEST_F(Desktop, TrayShowsTheMenuAndFollowsPauseAndResume) {
  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  start({"--hidden"});
  auto registration = tray_item(watcher, std::chrono::seconds(15));
  ASSERT_TRUE(registration) << "the item registered with the watcher";
  const std::string none = "No vault synced on this device";
  auto item = item_when(*registration, [&](const json& i) { return status_line(i) == none; });
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["Id"], "tarnelo");
  EXPECT_EQ((*item)["Title"], "Tarnelo: " + none);
  EXPECT_EQ((*item)["IconName"], "tarnelo");
  EXPECT_EQ((*item)["IconThemePath"], (data / "icons").string());
  EXPECT_GT(fs::file_size(data / "icons" / "tarnelo.png"), 100u);

  // label, separator?, enabled, submenu labels
  struct Row {
    std::string label;
    bool separator;
    bool enabled;
    std::vector<std::string> submenu;
  };
  const std::vector<Row> table = {{none, false, false, {}},
                                  {"", true, true, {}},
                                  {"Open Tarnelo", false, true, {}},
                                  {"Sync now", false, true, {}},
                                  {"Pause sync", false, true, {"For 1 hour", "Until I resume"}},
                                  {"Resume sync", false, false, {}},
                                  {"", true, true, {}},
                                  {"Quit Tarnelo", false, true, {}}};
  const json& rows = (*item)["layout"]["children"];
  ASSERT_EQ(rows.size(), table.size()) << rows.dump();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["type"] == "separator", table[i].separator);
    if (table[i].separator) continue;
    EXPECT_EQ(rows[i]["label"], table[i].label);
    EXPECT_EQ(rows[i]["enabled"], table[i].enabled);
    EXPECT_EQ(rows[i]["submenu"], !table[i].submenu.empty());
    std::vector<std::string> sub;
    for (const auto& c : rows[i]["children"]) sub.push_back(c["label"]);
    EXPECT_EQ(sub, table[i].submenu);
  }

  const std::string before = local_hour_minute_in(std::chrono::hours(1));
  ASSERT_TRUE(FakeTrayWatcher::click(*registration, "For 1 hour"));
  auto paused = item_when(*registration, [](const json& i) { return status_line(i).starts_with("Sync paused until "); });
  ASSERT_TRUE(paused) << "the line changed after the click";
  const std::string after = local_hour_minute_in(std::chrono::hours(1));
  const std::string line = status_line(*paused);
  EXPECT_TRUE(line == "Sync paused until " + before || line == "Sync paused until " + after) << line;
  EXPECT_EQ((*paused)["Title"], "Tarnelo: " + line);
  EXPECT_FALSE(enabled(*paused, "Sync now"));
  EXPECT_FALSE(enabled(*paused, "Pause sync"));
  EXPECT_TRUE(enabled(*paused, "Resume sync"));

  ASSERT_TRUE(FakeTrayWatcher::click(*registration, "Resume sync"));
  auto resumed = item_when(*registration, [&](const json& i) { return status_line(i) == none; });
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(enabled(*resumed, "Sync now"));
  EXPECT_TRUE(enabled(*resumed, "Pause sync"));
  EXPECT_FALSE(enabled(*resumed, "Resume sync"));

  // "Open Tarnelo" shows the window of a hidden start.
  EXPECT_TRUE(tarnelo_windows().empty());
  ASSERT_TRUE(FakeTrayWatcher::click(*registration, "Open Tarnelo"));
  EXPECT_EQ(wait_window().size(), 1u);
  EXPECT_FALSE(logged("tray icon not shown"));
}

TEST_F(Desktop, AWatcherThatComesLateStillGetsTheItem) {
  start({"--hidden"});
  ASSERT_TRUE(wait_for([&] { return logged("started hidden"); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  auto registration = tray_item(watcher, std::chrono::seconds(60));
  ASSERT_TRUE(registration);
  auto item = item_when(*registration, [](const json& i) { return i["Id"] == "tarnelo"; });
  ASSERT_TRUE(item);
  EXPECT_EQ(status_line(*item), "No vault synced on this device");
  EXPECT_FALSE(logged("tray icon not shown"));
}

TEST_F(Desktop, TrayQuitAndSigtermEndTheProgramWithZero) {
  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  auto registration = tray_item(watcher, std::chrono::seconds(15));
  ASSERT_TRUE(registration);
  ASSERT_TRUE(FakeTrayWatcher::click(*registration, "Quit Tarnelo"));
  // The sanitizer build's leak check at exit takes a while of its own.
  EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 1u);

  start();
  ASSERT_EQ(wait_window().size(), 1u);
  // Closing the window is no quit.
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_for([&] { return logged_count("window closed; syncing in the background") == 1; },
                       std::chrono::seconds(30)));
  ASSERT_TRUE(alive());
  ::kill(program, SIGTERM);
  EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << "SIGTERM while idle";
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 2u);
}

TEST_F(Desktop, QuitLetsTheCycleInProgressFinish) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  const std::string vault = own_vault_copy(url);
  ASSERT_EQ(vault.size(), 26u);
  const std::string page = "alpha\n" + std::string(200'000, 'x') + "\n";
  ASSERT_TRUE(base::write_file_atomic(data / "vaults" / vault / "files" / "a.md", page));
  // Every chunk upload is held until the test lets it go: the start's cycle
  // is certainly still running at the quit, however slow the machine.
  ASSERT_EQ(set_fake_fault(url, {{"method", "PUT"},
                                 {"pattern", "/api/v1/vaults/{vault}/chunks/{hash}"},
                                 {"action", "delay"},
                                 {"hold", true}}),
            "");

  FakeTrayWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  auto registration = tray_item(watcher, std::chrono::seconds(15));
  ASSERT_TRUE(registration);
  ASSERT_TRUE(wait_for([&] { return fake_held(url).value_or(0) > 0; }, std::chrono::seconds(30)))
      << "the upload is under way";

  ASSERT_TRUE(FakeTrayWatcher::click(*registration, "Quit Tarnelo"));
  auto quitting = item_when(*registration,
                            [](const json& i) { return status_line(i) == "Finishing sync, then quitting\u2026"; },
                            std::chrono::seconds(60));
  ASSERT_TRUE(quitting);
  EXPECT_EQ((*quitting)["Title"], "Tarnelo: Finishing sync, then quitting\u2026");
  EXPECT_FALSE(enabled(*quitting, "Sync now"));
  EXPECT_FALSE(enabled(*quitting, "Pause sync"));
  EXPECT_FALSE(enabled(*quitting, "Resume sync"));
  EXPECT_TRUE(wait_for([] { return tarnelo_windows().empty(); }, std::chrono::seconds(60))) << "the window hides";
  // A second quit from the tray starts nothing more.
  EXPECT_TRUE(FakeTrayWatcher::click(*registration, "Quit Tarnelo"));
  // The quit waits for the held upload: the program is still there, and a
  // second quit's log line would have been written by the time the tray is
  // read again.
  EXPECT_TRUE(item_when(*registration, [](const json& i) { return status_line(i) == "Finishing sync, then quitting\u2026"; }));
  EXPECT_TRUE(alive()) << "the quit waits for the cycle";
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 1u);

  // Let every chunk through (later ones are held too, so keep releasing).
  std::optional<int> code;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!code && Clock::now() < end) {
    release_fake_held(url);
    code = wait_exit(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(code, std::optional<int>(0));
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 1u);
  EXPECT_FALSE(logged("quit: a sync cycle did not finish in time"));
  const json files = fake.vault_files(vault);
  EXPECT_EQ(files.is_object() ? files.value("a.md", "") : "", page) << "the file is whole on the server";
}

// A server that takes an upload and answers it so slowly that it never
// ends, though its bytes keep coming fast enough for the least a call must
// move (spaces ahead of the answer, 200 a second; a server that only says it
// is still at work, or sends a byte a second, is out of reach after the
// answer bound): the quit waits its 60 s,
// then cancels the copy's requests and exits with 0, the answer left unread
// for the next start. It once stayed until the HTTP idle time-out (minutes).
TEST_F(Desktop, QuitEndsAtItsLimitWhenTheServerHoldsAnUpload) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  const std::string vault = own_vault_copy(url);
  ASSERT_EQ(vault.size(), 26u);
  ASSERT_TRUE(base::write_file_atomic(data / "vaults" / vault / "files" / "a.md", "alpha\n" + std::string(200'000, 'x')));
  ASSERT_EQ(set_fake_fault(url, {{"method", "PUT"},
                                 {"pattern", "/api/v1/vaults/{vault}/files/{path...}"},
                                 {"action", "delay"},
                                 {"trickleEveryMs", 5},
                                 {"trickleSpaces", true}}),
            "");

  start({"--hidden"});
  ASSERT_TRUE(wait_for([&] { return fake_held(url).value_or(0) > 0; }, std::chrono::seconds(60)))
      << "the upload is under way";
  ::kill(program, SIGTERM);
  // 60 s of waiting, a few more for the cancelled cycle; far below the
  // HTTP idle time-out that ended the quit before.
  EXPECT_EQ(wait_exit(std::chrono::seconds(150)), std::optional<int>(0)) << "the quit ends";
  EXPECT_EQ(logged_count("quit: finishing the sync cycles in progress"), 1u);
  EXPECT_TRUE(logged("quit: a sync cycle did not finish in time"));
  // The answer still coming, the quit ended the request (the fake stops
  // counting it held as soon as the connection goes, so that is no sign).
  bool cancelled = false;
  for (const auto& l : log_lines())
    if (l.is_object() && l.contains("fields") && l["fields"].is_object() &&
        l["fields"].value("message", "") == "sync cycle failed" &&
        l["fields"].value("error", "") == "offline: the request was cancelled")
      cancelled = true;
  EXPECT_TRUE(cancelled) << "the server never finished its answer";
}

// An edit the folder watch cannot see (through a hard link kept outside the
// copy) reaches the server by the quiet copy's periodic walk, again and
// again. It stayed off the server until something else in the copy changed.
TEST_F(Desktop, AnEditTheWatchCannotSeeStillReachesTheServer) {
  ASSERT_TRUE(fs::exists(fake_server_binary()));
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  const std::string vault = own_vault_copy(url);
  ASSERT_EQ(vault.size(), 26u);
  const fs::path page = data / "vaults" / vault / "files" / "a.md";
  ASSERT_TRUE(base::write_file_atomic(page, "first\n"));
  const fs::path outside = root.path() / "a-link.md";
  fs::create_hard_link(page, outside);
  auto on_server = [&] {
    const json files = fake.vault_files(vault);
    return files.is_object() ? files.value("a.md", "") : std::string();
  };

  // The quiet walk comes every minute here instead of every five.
  ::setenv("TARNELO_QUIET_WALK_SECONDS", "60", 1);
  start({"--hidden"});
  ::unsetenv("TARNELO_QUIET_WALK_SECONDS");
  ASSERT_TRUE(wait_for([&] { return on_server() == "first\n"; }, std::chrono::seconds(60)));
  // The second edit comes after a walk found the first: nothing else in the
  // copy changes after it, only the next periodic walk can find it.
  std::string text = "first\n";
  for (const char* more : {"second\n", "third\n"}) {
    text += more;
    { std::ofstream(outside, std::ios::app) << more; }
    EXPECT_TRUE(wait_for([&] { return on_server() == text; }, std::chrono::seconds(150))) << more;
  }
  ::kill(program, SIGTERM);
  EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
}

// --- the link scheme ---

TEST_F(Desktop, TheLinkSchemeIsRegisteredAndLinksReachTheRunningProgram) {
  start({"--hidden"});
  const fs::path entry = root.path() / "data-home" / "applications" / "tarnelo-handler.desktop";
  ASSERT_TRUE(wait_for([&] { return logged("started hidden"); }, std::chrono::seconds(60)));
  ASSERT_TRUE(fs::exists(entry));
  auto valid = run_process({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  auto gio = run_process({"/usr/bin/gio", "mime", "x-scheme-handler/tarnelo"});
  // The first line names the default (its quotes depend on the locale).
  const std::string first = gio.out.substr(0, gio.out.find('\n'));
  EXPECT_TRUE(first.starts_with("Default application for ") && first.ends_with(": tarnelo-handler.desktop"))
      << gio.out << gio.err;
  EXPECT_FALSE(logged("tarnelo:// registration failed"));

  auto query = run_process({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/tarnelo"});
  EXPECT_EQ(query.out, "tarnelo-handler.desktop\n") << query.err;

  // xdg-open finds the handler entry and starts it; that second start hands
  // the link to this process.
  auto open = run_process({"/usr/bin/xdg-open", "tarnelo://chat?conversation=C1"}, with(20));
  EXPECT_EQ(open.exit_code, 0) << open.out << open.err;
  EXPECT_EQ(wait_window().size(), 1u) << "the link shows the window";
  EXPECT_TRUE(wait_for([&] { return deep_links("chat") == 1; }, std::chrono::seconds(60)));

  // GIO resolves links as the desktop's own launchers do.
  auto gio_open = run_process({"/usr/bin/gio", "open", "tarnelo://today"}, with(20));
  EXPECT_EQ(gio_open.exit_code, 0) << gio_open.err;
  EXPECT_TRUE(wait_for([&] { return deep_links("today") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(deep_links("chat"), 1u) << "each link once";
  EXPECT_EQ(tarnelo_windows().size(), 1u);
  EXPECT_TRUE(alive());
}

// An xdg-mime that does not end, one of whose own children keeps its output
// open (a desktop tool hanging under it), first on the PATH of the program
// started next; the tool's processes once it runs.
class HangingXdgMime {
 public:
  explicit HangingXdgMime(const fs::path& folder) : pids_(folder / "xdg-mime-pids") {
    const fs::path tool = folder / "tools" / "xdg-mime";
    EXPECT_TRUE(base::write_file_atomic(tool, "#!/bin/sh\nsleep 120 &\necho $! $$ > '" + pids_.string() +
                                                  "'\nexec sleep 120\n"));
    fs::permissions(tool, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (tool.parent_path().string() + ":" + old_path_).c_str(), 1);
  }
  ~HangingXdgMime() {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> running() const {
    std::istringstream text(base::read_file(pids_).value_or(""));
    std::vector<pid_t> out;
    for (pid_t pid = 0; text >> pid;) out.push_back(pid);
    return out;
  }

 private:
  fs::path pids_;
  std::string old_path_;
};

// The window's start goes on, and a quit ends the program at once.
TEST_F(Desktop, AQuitDuringAHangingLinkSchemeRegistrationEndsTheProgram) {
  HangingXdgMime tool(root.path());
  start();
  ASSERT_EQ(wait_window().size(), 1u);
  ASSERT_TRUE(wait_for([&] { return tool.running().size() == 2; }, std::chrono::seconds(60))) << "the registration ran";
  ::kill(program, SIGTERM);
  EXPECT_EQ(wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << "the quit ends";
}

constexpr const char* kSchemeDefault = "x-scheme-handler/tarnelo=tarnelo-handler.desktop";

// A hidden start registers before it says it has started: the tool holds it
// for its 10 s, no longer.
TEST_F(Desktop, AHangingLinkSchemeRegistrationHoldsAHiddenStartForItsLimitOnly) {
  HangingXdgMime tool(root.path());
  start({"--hidden"});
  ASSERT_TRUE(wait_for([&] { return logged("started hidden"); }, std::chrono::seconds(60)));
  EXPECT_EQ(tool.running().size(), 2u);
  // The user's own list names the handler all the same.
  EXPECT_NE(base::read_file(root.path() / "config" / "mimeapps.list").value_or("").find(kSchemeDefault),
            std::string::npos);
}

TEST_F(Desktop, AStartWithALoneLinkDeliversItOnce) {
  start({"tarnelo://today"});
  ASSERT_EQ(wait_window().size(), 1u) << "a link start shows the window";
  ASSERT_TRUE(wait_for([&] { return deep_links("today") >= 1; }, std::chrono::seconds(60)));
  // A doubled delivery would be made during the start: by the time a later
  // second start has been served, it would be in the log.
  auto plain = second_start({}, root.path());
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(deep_links("today"), 1u);
  EXPECT_FALSE(logged("link without a deeplink target; ignored"));
}

TEST_F(Desktop, WithoutAHomeTheSchemeErrorIsRecorded) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("TARNELO_APP_DATA", data.c_str(), 1);
  start({"--hidden"});
  ASSERT_TRUE(wait_for([&] { return logged("tarnelo:// registration failed"); }, std::chrono::seconds(60)));
  for (const auto& l : log_lines())
    if (l.is_object() && l["fields"].value("message", "") == "tarnelo:// registration failed") {
      EXPECT_EQ(l["fields"]["error"], "HOME is not set; cannot register the tarnelo:// link scheme");
      EXPECT_EQ(l["target"], "tarnelo_lib::scheme");
    }
}

}  // namespace
}  // namespace tarnelo::testing
