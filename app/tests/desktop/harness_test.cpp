// The real shell and page in this process: the window is built by the shell's
// own code, the page is the embedded UI, and each check runs script in the
// webview while the test pumps the main loop. Runs under run_desktop_test
// (its own display and session bus).
#include "app/desktop/bridge.hpp"
#include "app/notifications.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"
#include "app/intake.hpp"
#include "app/scheme.hpp"
#include "app/vaults/background.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "app/chat/turn_control.hpp"
#include "app/commands/mod.hpp"
#include "app/mls/engines.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "app/vaults/runtime.hpp"
#include "support/fake_models.hpp"
#include "support/fake_notifications.hpp"
#include "support/fake_server.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/test_helpers.hpp"
#include "app/tests/desktop/page_driver.hpp"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

namespace tarnelo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A shell with the window shown by the intake and the folder picker while a
// test asks for it.
struct HarnessShell final : Shell {
  std::atomic<bool> picker{false};
  // The end of the program while a test looks at it (unset: the base's).
  std::function<void(bool restart)> ended;
  void end_program(bool restart) override {
    if (ended) return ended(restart);
    Shell::end_program(restart);
  }
  void show_window() override { desktop::show_main_window(); }
  void pick_folder(FolderReply::Sender reply) override {
    if (picker) return desktop::pick_folder_on_desktop(std::move(reply));
    Shell::pick_folder(std::move(reply));
  }
};

class Harness : public ::testing::Test {
 protected:
  static inline tarnelo::testing::TempDir* dir = nullptr;
  static inline std::shared_ptr<HarnessShell> shell;
  static inline std::shared_ptr<Program> window_program;
  static inline SharedState state;
  static inline GtkApplication* app = nullptr;

  static void SetUpTestSuite() {
    log::init_logging();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    dir = new tarnelo::testing::TempDir();
    app = gtk_application_new("com.tarnelo.harness", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error));
    desktop::set_app_handle(app);
    shell = std::make_shared<HarnessShell>();
    auto loaded = Program::load(dir->path() / "data", make_memory_keychain(), &desktop::emit_app_event, false, shell);
    ASSERT_TRUE(loaded) << loaded.error().display();
    window_program = std::move(*loaded);
    state = window_program->shared_state();
    desktop::set_managed_program(window_program);
    // As the set-up step does: the sync engine for copies, then every copy.
    open_copies_at_start(*state);
    desktop::watch_notification_actions([](std::string action, std::uint32_t number) {
      desktop::intake_worker().post([action = std::move(action), number] {
        on_notification_tap(state.get(), action, number);
      });
    });
    desktop::show_main_window();
    ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(240))) << "the page did not start";
  }

  static void TearDownTestSuite() {
    if (GtkWindow* w = desktop::main_window()) gtk_widget_destroy(GTK_WIDGET(w));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    desktop::set_managed_program(nullptr);
    desktop::set_app_handle(nullptr);
    window_program.reset();
    state.reset();
    delete dir;
  }

  // Every copy a test opened is closed (joined) however the test ended, so
  // none runs on into the next test or past the end of the run.
  void TearDown() override {
    for (const auto& r : vault_records(*state)) close_copy_and_join(*state, r.id);
  }

  // A command run on this device's state as the page's bridge runs it, on
  // the command pool; its answer, or null with the failure recorded.
  json command_here(const std::string& name, const json& args) {
    auto r = desktop::command_pool().run(
        [&] { return dispatch_command(*desktop::managed_program(), name, base::json::from_nlohmann(args)); });
    EXPECT_TRUE(r && *r) << name << " " << (r && !*r ? r->error().display() : "");
    return r && *r ? **r : json();
  }

  // A vault of a fake server of the test's own, signed in, with a copy at
  // `folder` attached through the page: ready once its first cycle is over.
  struct ServedCopy {
    tarnelo::testing::FakeServer server;
    tarnelo::testing::FakeVaults vaults{server, "Home"};
    tarnelo::testing::FakeVaultFiles files{server, nullptr};
    std::string vault;
    // The copy stays open in the window's state after the test: the server
    // stops answering before the routes it answers with go.
    ~ServedCopy() { server.stop(); }
  };
  static void attach_served_copy(ServedCopy& c, const std::string& name, const fs::path& folder) {
    c.vaults.accept_token("tok-" + name);
    app::testing::sign_in_state(*state, c.server.base_url(), "tok-" + name);
    ASSERT_FALSE(HasFatalFailure());
    c.vault = c.vaults.add_vault({{"name", name}, {"via", "owner"}, {"role", "owner"}})["id"];
    c.files.add_vault(c.vault);
    fs::create_directories(folder);
    ASSERT_TRUE(eval(invoke("vaults_list", "{args: {}}")).contains("ok"));
    json added = eval(invoke("vault_add_copy", "{args: {vault: " + json(c.vault).dump() + ", path: " + json(folder.string()).dump() + "}}"));
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    // A copy is "synced" from the start; its first cycle is over once it
    // has a time of its last good cycle.
    const std::string status = invoke("sync_status", "{args: {vault: " + json(c.vault).dump() + "}}");
    json now;
    ASSERT_TRUE(pump_until([&] {
      now = eval(status)["ok"];
      return now.value("state", "") == "synced" && now.contains("lastOk");
    })) << now.dump();
  }

  // Asks the page for a folder without waiting for the answer. Each call's
  // result is kept for the whole run: a call still open when a check fails
  // answers later.
  static ScriptResult* ask_for_a_folder() {
    static std::vector<std::unique_ptr<ScriptResult>> calls;
    ScriptResult* r = calls.emplace_back(std::make_unique<ScriptResult>()).get();
    webkit_web_view_call_async_javascript_function(page_view(), invoke("vault_pick_folder", "{args: {}}").c_str(), -1,
                                                   nullptr, nullptr, nullptr, nullptr, &script_done, r);
    return r;
  }

  static std::string invoke(const std::string& name, const std::string& payload) {
    return "try { return {ok: await window.__tarneloShell.invoke(" + json(name).dump() + ", " + payload +
           ")}; } catch (e) { return {rejected: e}; }";
  }
};

TEST_F(Harness, CommandsAnswerRejectAndChangeSettings) {
  json put = eval(invoke("prefs_put", R"({args: {prefs: {theme: "dark", sidebar: "wide"}}})"));
  EXPECT_EQ(put["ok"]["theme"], "dark");
  auto saved = base::read_file(state->data_dir / "prefs.json");
  ASSERT_TRUE(saved);
  json prefs = json::parse(*saved);
  EXPECT_EQ(prefs["theme"], "dark");
  EXPECT_EQ(prefs["sidebar"], "wide");

  EXPECT_EQ(eval(invoke("nope", "{args: {}}"))["rejected"], "Command nope not found");
  EXPECT_EQ(eval(invoke("prefs_put", "{}"))["rejected"],
            "invalid args `args` for command `prefs_put`: command prefs_put missing required key args");
  json bad = eval(invoke("prefs_put", "{args: {prefs: 5}}"))["rejected"];
  EXPECT_EQ(bad["error"]["code"], "bad_request");
  EXPECT_EQ(bad["error"]["message"], "prefs must be an object");
}

// Answers reach the page with every character as it was sent, whether the
// text is mostly ASCII or mostly another script.
TEST_F(Harness, AnswersKeepTheirCharacters) {
  std::string cjk;
  for (int segment = 0; segment < 3; ++segment) {
    if (segment) cjk += "/";
    for (int i = 0; i < 80; ++i) cjk += "\xe4\xb8\xad";
  }
  for (const std::string& path : {std::string("\xc3\x9cn\xc3\xaf/\xf0\x9f\x93\x85 plan \xe2\x80\x94 'q' & #1.md"),
                                  std::string("caf\xc3\xa9 \xe2\x80\xa8 x.md"), cjk + ".md"}) {
    json answer = eval(invoke("path_check", "{args: {path: " + json(path).dump() + "}}"));
    EXPECT_EQ(answer["ok"]["path"], path) << answer.dump();
  }
}

// The page's own command client against the real backend.
TEST_F(Harness, ThePageClientReachesTheBackend) {
  json info = eval("return await window.tarnelo.local.app_info({});");
  EXPECT_EQ(info["fixture"], false);
  EXPECT_EQ(info["platform"], "linux");

  json put = eval("return await window.tarnelo.local.prefs_put({prefs: {helperListHidden: true, fontSize: 19}});");
  EXPECT_EQ(put["helperListHidden"], true);
  auto saved = base::read_file(state->data_dir / "prefs.json");
  ASSERT_TRUE(saved);
  json prefs = json::parse(*saved);
  EXPECT_EQ(prefs["helperListHidden"], true);
  EXPECT_EQ(prefs["fontSize"], 19);

  json nope = eval("try { await window.tarnelo.local.call('nope'); return null; } catch (e) { return e; }");
  EXPECT_EQ(nope, json({{"error", {{"code", "internal"}, {"message", "Command nope not found"}, {"details", json::object()}}}}));
  json bad = eval("try { await window.tarnelo.local.prefs_put({prefs: 5}); return null; } catch (e) { return e; }");
  EXPECT_EQ(bad["error"]["code"], "bad_request");

  const json status = {{"state", "synced"}, {"appliedRev", 4}, {"conflicts", 0}, {"pending", 0}};
  std::thread([&] { desktop::emit_app_event({{"type", "sync"}, {"vault", "VHARNESS"}, {"status", status}}); }).join();
  ASSERT_TRUE(pump_until([&] { return eval("return window.tarnelo.cached(['sync', 'VHARNESS']) ?? null;") == status; }));
}

TEST_F(Harness, StalledServerCallsDoNotHoldOtherCommands) {
  tarnelo::testing::FakeServerProcess server({});
  ASSERT_TRUE(server.ok());
  // The server holds every call until it is let go: the page's other
  // commands must answer meanwhile, however long that is.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(server.base_url(),
                                    {{"pattern", "/api/v1/devices"}, {"action", "delay"}, {"hold", true}}),
            "");
  ASSERT_TRUE(keychain_set(state->keychain, "token:" + server.base_url(), "session-token"));
  eval("window.__held = []; window.__settled = 0; for (let i = 0; i < 8; i++) "
       "window.__held.push(window.__tarneloShell.invoke('devices_list', {args: {server: " +
       json(server.base_url()).dump() + "}}).catch(e => e).finally(() => window.__settled++)); return true;");
  ASSERT_TRUE(pump_until([&] { return tarnelo::testing::fake_held(server.base_url()).value_or(0) == 8; },
                         std::chrono::seconds(60)))
      << "held: " << tarnelo::testing::fake_held(server.base_url()).value_or(0);
  json answer = eval(invoke("prefs_get", "{args: {}}"));
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(tarnelo::testing::fake_held(server.base_url()).value_or(0), 8u) << "the held calls are still waiting";
  EXPECT_EQ(eval("return window.__settled;"), 0);
  EXPECT_EQ(tarnelo::testing::release_fake_held(server.base_url()).value_or(0), 8u);
  EXPECT_TRUE(pump_until([] { return eval("return window.__settled;") == 8; }, std::chrono::seconds(60)));
}

TEST_F(Harness, EventsArriveAsTheyWereSent) {
  eval("window.__got = []; window.__tarneloShell.listen('tarnelo://event', e => window.__got.push(e)); return true;");
  const json event = {{"type", "test"},
                      {"text", "quote \" backslash \\ </script><script>window.__bad=1</script> \u2028 line \u2029 end"},
                      {"nested", {{"n", 1.5}, {"list", json::array({nullptr, true, "'"})}}}};
  std::thread([&] { desktop::emit_app_event(event); }).join();
  ASSERT_TRUE(pump_until([] { return eval("return window.__got.length;") == 1; }));
  EXPECT_EQ(eval("return window.__got[0];"), event);
  EXPECT_EQ(eval("return window.__bad === undefined;"), true);
}

TEST_F(Harness, StorageWorksAndInjectedInlineScriptsDoNot) {
  EXPECT_EQ(eval("localStorage.setItem('k', 'v'); return localStorage.getItem('k');"), "v");
  EXPECT_EQ(eval(R"(
    const db = await new Promise((ok, fail) => {
      const r = indexedDB.open('harness', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('s');
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(String(r.error));
    });
    await new Promise((ok, fail) => {
      const t = db.transaction('s', 'readwrite');
      t.objectStore('s').put('stored', 'key');
      t.oncomplete = ok;
      t.onerror = () => fail(String(t.error));
    });
    return await new Promise((ok) => {
      const g = db.transaction('s').objectStore('s').get('key');
      g.onsuccess = () => ok(g.result);
    });)"),
            "stored");
  EXPECT_EQ(eval(R"(
    const refused = new Promise(r => document.addEventListener('securitypolicyviolation',
                                                               e => r(e.effectiveDirective), { once: true }));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    const directive = await refused;
    return [window.__inline === undefined, directive];)"),
            json::array({true, "script-src-elem"}));
  // The webview's storage lives in this data directory.
  EXPECT_TRUE(fs::exists(state->data_dir / "webview"));
}

TEST_F(Harness, PageStaysOnTheUiOrigin) {
  const std::string before = webkit_web_view_get_uri(page_view());
  EXPECT_TRUE(before.starts_with("tarnelo-ui://localhost/")) << before;
  eval("location = 'https://example.invalid/'; return true;");
  eval("window.open('https://example.invalid/other'); return true;");
  eval("location = 'file:///etc/passwd'; return true;");
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(page_view())), before);
  EXPECT_EQ(g_list_length(gtk_application_get_windows(app)), 1u) << "no second window";
  EXPECT_TRUE(eval(invoke("prefs_get", "{args: {}}")).contains("ok")) << "the page still has its bridge";
}

TEST_F(Harness, DroppedFileUrisReachTheIntakeInOrder) {
  fs::path a = dir->path() / "drop one.txt";
  fs::path b = dir->path() / "two.md";
  ASSERT_TRUE(base::write_file_atomic(a, "1"));
  ASSERT_TRUE(base::write_file_atomic(b, "2"));
  eval("window.__caps = []; window.__tarneloShell.listen('tarnelo://event', e => { if (e.type === 'capture') "
       "window.__caps.push(e.item.name); }); return true;");
  gchar* ua = g_filename_to_uri(a.c_str(), nullptr, nullptr);
  gchar* ub = g_filename_to_uri(b.c_str(), nullptr, nullptr);
  std::string list = std::string(ua) + "\r\n" + ub + "\r\n";
  g_free(ua);
  g_free(ub);
  desktop::handle_dropped_uris(list.c_str());
  ASSERT_TRUE(pump_until([] { return eval("return window.__caps.length;") == 2; }));
  EXPECT_EQ(eval("return window.__caps;"), json::array({"drop one.txt", "two.md"}));
}

TEST_F(Harness, FilesChangedOutsideShowAfterTheWindowGainsFocus) {
  // The copy's periodic looks at its folder (the status watcher's rescan,
  // the loop's quiet cycle) are put out of reach, so the focus gain is the
  // only thing that can bring the file in; the timings are read as the copy
  // opens and at each of the watcher's ticks.
  struct KeptTimings {
    CopyTiming timing = copy_runtime(*state).timing;
    ~KeptTimings() { copy_runtime(*state).timing = timing; }
  } kept;
  copy_runtime(*state).timing.loop.idle = std::chrono::hours(1);
  copy_runtime(*state).timing.rescan_ticks = 1'000'000;
  ServedCopy served;
  const fs::path copy = dir->path() / "copy";
  // (Its first cycle, and its scan of the folder, is over before the file is written.)
  attach_served_copy(served, "Notes", copy);
  ASSERT_FALSE(HasFatalFailure());
  const std::string& vault = served.vault;
  // The cycle its attaching asked for comes after the loop's first, and on a
  // busy machine it came after the write below and took the file in: the
  // start is over once the fake has seen both cycles' manifest requests (or,
  // where the two ran as one, once no second one has come for a while).
  auto manifests = [&] {
    std::size_t n = 0;
    for (const auto& r : served.server.requests())
      if (r.target.find("/manifest") != std::string::npos) ++n;
    return n;
  };
  pump_until([&] { return manifests() >= 2; }, std::chrono::seconds(20));
  const std::string ask = invoke("fs_changes", "{args: {vault: " + json(vault).dump() + ", sinceRev: 0}}");
  auto has_outside = [&] {
    json page = eval(ask);
    for (const auto& c : page["ok"]["changes"])
      if (c.value("path", "") == "outside.md") return true;
    return false;
  };
  ASSERT_FALSE(has_outside());

  // Focus elsewhere first, so that activating the window is a focus gain.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Elsewhere");
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }, std::chrono::seconds(20)));
  ASSERT_TRUE(base::write_file_atomic(copy / "outside.md", "written by another program\n"));
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  ASSERT_FALSE(has_outside()) << "nothing has looked at the folder yet";

  auto found = tarnelo::testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tarnelo$"});
  const std::string xid = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(xid.empty());
  auto activate = tarnelo::testing::run_process({"/usr/bin/xdotool", "windowactivate", xid});
  EXPECT_EQ(activate.exit_code, 0) << activate.err;
  // Nothing else looks at the folder now: a generous bound only a missing
  // rescan on focus reaches.
  EXPECT_TRUE(pump_until(has_outside, std::chrono::seconds(60)));
  gtk_widget_destroy(other);
  close_copy_and_join(*state, Ulid::parse(vault).value());
}

// The ids of the visible folder pickers.
std::vector<std::string> pickers() {
  auto r = tarnelo::testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Choose a folder$"});
  std::vector<std::string> ids;
  std::istringstream in(r.out);
  for (std::string id; std::getline(in, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// The X id of the window that has the keyboard focus.
std::string focused_window() {
  auto r = tarnelo::testing::run_process({"/usr/bin/xdotool", "getwindowfocus"});
  return r.out.substr(0, r.out.find('\n'));
}

// Typed as a user would (XTEST) into the picker: GTK ignores keys sent to a
// window. Each step waits until the picker has the focus again, so no key
// goes elsewhere while the machine is busy.
bool type_into(const std::string& dialog, const std::vector<std::string>& steps) {
  auto focus = [&] {
    return pump_until(
        [&] {
          tarnelo::testing::run_process({"/usr/bin/xdotool", "windowactivate", dialog});
          return focused_window() == dialog;
        },
        std::chrono::seconds(15));
  };
  for (const auto& step : steps) {
    if (!focus()) return false;
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    if (step.starts_with("key:")) {
      argv.insert(argv.end(), {"key", "--clearmodifiers", step.substr(4)});
    } else {
      argv.insert(argv.end(), {"type", "--delay", "20", step});
    }
    tarnelo::testing::run_process(argv);
    pump_until([] { return false; }, std::chrono::milliseconds(200));
  }
  return true;
}

TEST_F(Harness, TheFolderPickerAnswersItsOutcome) {
  shell->picker = true;
  auto ask = ask_for_a_folder;

  auto cancelled = ask();
  ASSERT_TRUE(pump_until([] { return pickers().size() == 1; }));
  ASSERT_TRUE(type_into(pickers()[0], {"key:Escape"}));
  ASSERT_TRUE(pump_until([&] { return cancelled->finished; }));
  EXPECT_EQ(cancelled->value, json({{"ok", {{"path", nullptr}}}})) << cancelled->error;
  ASSERT_TRUE(pump_until([] { return pickers().empty(); }));

  // Two pickers open at once: each answers its own call.
  auto first = ask();
  ASSERT_TRUE(pump_until([] { return pickers().size() == 1; }));
  const std::string first_dialog = pickers()[0];
  auto second = ask();
  ASSERT_TRUE(pump_until([] { return pickers().size() == 2; }));
  std::string second_dialog;
  for (const auto& id : pickers())
    if (id != first_dialog) second_dialog = id;
  ASSERT_TRUE(type_into(second_dialog, {"key:Escape"}));
  ASSERT_TRUE(pump_until([&] { return second->finished; }));
  EXPECT_EQ(second->value, json({{"ok", {{"path", nullptr}}}})) << second->error;
  EXPECT_FALSE(first->finished) << "the other picker is still open";
  ASSERT_TRUE(type_into(first_dialog, {"key:Escape"}));
  ASSERT_TRUE(pump_until([&] { return first->finished; }));
  EXPECT_EQ(first->value, json({{"ok", {{"path", nullptr}}}})) << first->error;
  shell->picker = false;
}

// A path typed into the picker's location field and Enter: a folder, or a
// new one inside an existing folder, is the answer as typed.
TEST_F(Harness, AFolderTypedIntoThePickerIsTheAnswer) {
  shell->picker = true;
  const fs::path picks = dir->path() / "picks";
  fs::create_directories(picks / "Chosen Folder");
  auto ask = ask_for_a_folder;
  // "/" opens the location field (or lands in it), and the whole field is
  // then typed over.
  auto typed = [](const fs::path& path) {
    return std::vector<std::string>{"/", "key:ctrl+a", path.string(), "key:Return"};
  };

  for (const fs::path& folder : {picks / "Chosen Folder", picks / "New Folder"}) {
    auto call = ask();
    ASSERT_TRUE(pump_until([] { return pickers().size() == 1; }));
    if (folder == picks / "Chosen Folder") {
      // A picture of the open picker over the window, to look at.
      pump_until([] { return false; }, std::chrono::milliseconds(500));
      const fs::path shot = fs::path(TARNELO_BUILD_DIR) / "ui-shots" / "desktop-folder-picker.png";
      fs::create_directories(shot.parent_path());
      tarnelo::testing::run_process({"/usr/bin/import", "-window", "root", shot.string()});
    }
    ASSERT_TRUE(type_into(pickers()[0], typed(folder)));
    ASSERT_TRUE(pump_until([&] { return call->finished; })) << folder;
    EXPECT_EQ(call->value, json({{"ok", {{"path", folder.string()}}}})) << call->error;
    ASSERT_TRUE(pump_until([] { return pickers().empty(); }));
  }
  EXPECT_TRUE(fs::is_directory(picks / "New Folder")) << "the dialog makes the folder it was given";
  shell->picker = false;
}

// The tray's quit, then the page's app_quit twice: one quit, logged once.
TEST_F(Harness, AQuitStartsOnceHoweverOftenItIsAsked) {
  tarnelo::testing::LogCapture logs("info");
  static std::atomic<int> exits{0};
  exits = 0;
  shell->ended = [](bool) { ++exits; };

  tray_menu_event(*state, "quit");
  EXPECT_EQ(eval(invoke("app_quit", "{args: {}}")), json({{"ok", json::object()}}));
  EXPECT_EQ(eval(invoke("app_quit", "{args: {}}")), json({{"ok", json::object()}}));
  ASSERT_TRUE(pump_until([] { return exits.load() >= 1; }));
  // Time for a second quit's exit to show, were there one.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(logs.lines("quit: finishing the sync cycles in progress").size(), 1u);

  // The program goes on for the tests after this one.
  shell->ended = nullptr;
  state->pause.quitting = false;
}

// The window manager grants focus and minimizes in its own time, and drops a
// request that comes while it is still busy with the one before (a show
// while it hands the focus on after a minimize): each step asks again until
// the state it should bring is reported, and a state that does not follow
// the window never gets there.
TEST_F(Harness, WindowStateFollowsFocusMinimizeAndOtherWindows) {
  using desktop::WindowState;
  ASSERT_NE(desktop::main_window(), nullptr);
  auto reaches = [](WindowState wanted, const std::function<void()>& ask) {
    return pump_until(
        [&] {
          ask();
          return pump_until([&] { return desktop::window_state() == wanted; }, std::chrono::seconds(3));
        },
        std::chrono::seconds(60));
  };
  auto state_now = [] { return static_cast<int>(desktop::window_state()); };
  EXPECT_TRUE(reaches(WindowState::InFront, &desktop::show_main_window)) << state_now();

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Other");
  gtk_widget_show_all(other);
  EXPECT_TRUE(reaches(WindowState::Open, [&] {
    gtk_window_present_with_time(GTK_WINDOW(other), gdk_x11_get_server_time(gtk_widget_get_window(other)));
  })) << "another window focused: " << state_now();

  ASSERT_TRUE(reaches(WindowState::InFront, &desktop::show_main_window)) << state_now();
  const std::string xid = main_xid();
  ASSERT_FALSE(xid.empty());
  EXPECT_TRUE(reaches(WindowState::Away, [&] { tarnelo::testing::run_process({"/usr/bin/xdotool", "windowminimize", xid}); }))
      << "minimized: " << state_now();

  ASSERT_TRUE(reaches(WindowState::InFront, &desktop::show_main_window)) << "shown after the minimize: " << state_now();
  EXPECT_TRUE(reaches(WindowState::Away, &desktop::hide_main_window)) << "hidden: " << state_now();
  gtk_widget_destroy(other);
  ASSERT_TRUE(reaches(WindowState::InFront, &desktop::show_main_window)) << state_now();
}

TEST_F(Harness, OpenExternalHandsAllowedTargetsUnchangedToTheDefaultHandler) {
  // Fake default applications in this run's own XDG folders: each writes
  // what it was given to a file.
  const fs::path data_home = std::getenv("XDG_DATA_HOME");
  const fs::path config_home = std::getenv("XDG_CONFIG_HOME");
  const fs::path seen = dir->path() / "opened";
  const fs::path handler = dir->path() / "handler";
  ASSERT_TRUE(base::write_file_atomic(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + seen.string() + "'\n",
                                           base::AtomicWriteOptions{.mode = 0755}));
  auto entry = [&](const std::string& name, const std::string& field, const std::string& mime) {
    ASSERT_TRUE(base::write_file_atomic(data_home / "applications" / name,
                                             "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                                 handler.string() + " " + field + "\nMimeType=" + mime + ";\n",
                                             base::AtomicWriteOptions{.mode = 0644}));
  };
  entry("fake-browser.desktop", "%u", "x-scheme-handler/https");
  entry("fake-editor.desktop", "%f", "text/plain");
  ASSERT_TRUE(base::write_file_atomic(config_home / "mimeapps.list",
                                           "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop;\n"
                                           "text/plain=fake-editor.desktop;\n"));
  // A vault copy's folder: its files may be opened, nothing outside it.
  const fs::path folder = dir->path() / "notes with blanks";
  const fs::path file = folder / "a file.txt";
  ASSERT_TRUE(base::write_file_atomic(file, "plain text\n"));
  ASSERT_TRUE(base::write_file_atomic(dir->path() / "elsewhere.txt", "plain text\n"));
  fs::create_symlink(dir->path() / "elsewhere.txt", folder / "link out.txt");
  VaultRecord record;
  record.id = Ulid::generate();
  record.server = "http://127.0.0.1:9";
  record.local_path = folder.string();
  ASSERT_TRUE(update_vault_records(*state, [&](std::vector<VaultRecord>& list) { list.push_back(record); }));
  pump_until([] { return false; }, std::chrono::milliseconds(500));

  EXPECT_EQ(eval(invoke("open_external", R"({args: {target: "https://example.invalid/x"}})")),
            json({{"ok", json::object()}}));
  ASSERT_TRUE(pump_until([&] { return base::read_file(seen).value_or("") == "https://example.invalid/x\n"; }));
  EXPECT_EQ(eval(invoke("open_external", "{args: {target: " + json(file.string()).dump() + "}}")),
            json({{"ok", json::object()}}));
  const std::string both = "https://example.invalid/x\n" + file.string() + "\n";
  EXPECT_TRUE(pump_until([&] { return base::read_file(seen).value_or("") == both; }))
      << base::read_file(seen).value_or("");

  // Other schemes, paths outside every copy (by "..", or through a link
  // inside it) and file URIs are refused before anything starts.
  for (const std::string& target :
       {std::string("nohandler-scheme:x"), std::string("javascript:alert(1)"), "file://" + file.string(),
        std::string("/etc/passwd"), (folder / ".." / "elsewhere.txt").string(), (folder / "link out.txt").string(),
        std::string("https:relative"), std::string("notes/a.md")}) {
    json failed = eval(invoke("open_external", "{args: {target: " + json(target).dump() + "}}"))["rejected"]["error"];
    EXPECT_EQ(failed["code"], "bad_request") << target << " " << failed.dump();
    EXPECT_EQ(failed["message"], "only web links, mailto: links and files in a vault copy can be opened: " + target);
  }
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(base::read_file(seen).value_or(""), both) << "nothing more was opened";
  ASSERT_TRUE(update_vault_records(*state, [&](std::vector<VaultRecord>& list) {
    std::erase_if(list, [&](const VaultRecord& r) { return r.id == record.id; });
  }));
}

TEST_F(Harness, AppInfoAndBackgroundStateThroughTheBridge) {
  record_scheme_error("HOME is not set; cannot register the tarnelo:// link scheme");
  json info = eval(invoke("app_info", "{args: {}}"))["ok"];
  EXPECT_EQ(info["schemeError"], "HOME is not set; cannot register the tarnelo:// link scheme");
  record_scheme_error(std::nullopt);
  EXPECT_FALSE(eval(invoke("app_info", "{args: {}}"))["ok"].contains("schemeError"));

  tray_menu_event(*state, "pause_hour");
  json paused = eval(invoke("background_get", "{args: {}}"))["ok"];
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["summary"], "paused");
  EXPECT_TRUE(paused["label"].get<std::string>().starts_with("Sync paused until ")) << paused.dump();
  EXPECT_TRUE(paused.contains("pausedUntil"));
  tray_menu_event(*state, "resume");
  json resumed = eval(invoke("background_get", "{args: {}}"))["ok"];
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_FALSE(resumed.contains("pausedUntil"));
}

TEST_F(Harness, NotificationsReportFailureAndTheirTapsFollowTheLink) {
  const std::string notify = invoke("notify", R"({args: {title: "Hello", body: "There", open: "tarnelo://today"}})");
  // No notification service on this bus yet.
  json failed = eval(notify)["rejected"]["error"];
  EXPECT_EQ(failed["code"], "internal");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("notification: ")) << failed.dump();

  tarnelo::testing::FakeNotifications service;
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(eval(notify), json({{"ok", json::object()}}));
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  const json call = calls[0];
  EXPECT_EQ(call["summary"], "Hello");
  EXPECT_EQ(call["body"], "There");

  eval("window.__links = []; window.__tarneloShell.listen('tarnelo://event', e => { if (e.type === 'deeplink') "
       "window.__links.push(e.target); }); return true;");
  for (int tap = 0; tap < 2; ++tap) EXPECT_TRUE(service.invoke(call["id"].get<std::uint32_t>(), "default"));
  EXPECT_TRUE(pump_until([] { return eval("return window.__links.length;") == 2; }));
  EXPECT_EQ(eval("return window.__links;"), json::array({"today", "today"})) << "every tap hands the link over";
}

// A tapped notice shows the window and hands the page its link; only the
// last 100 notices keep theirs.
TEST_F(Harness, TappedNotificationsShowTheWindowAndOnlyRecentOnesCarryTheirLink) {
  tarnelo::testing::FakeNotifications service;
  ASSERT_TRUE(service.ok());
  eval("window.__taps = []; window.__tarneloShell.listen('tarnelo://event', e => { if (e.type === 'deeplink') "
       "window.__taps.push({target: e.target, args: e.args}); }); return true;");
  auto notify = [](int n) {
    return invoke("notify", "{args: {title: 'N" + std::to_string(n) +
                                "', body: 'b', open: 'tarnelo://chat?conversation=C" + std::to_string(n) + "'}}");
  };
  auto hidden = [] {
    desktop::hide_main_window();
    return pump_until([] { return desktop::window_state() == desktop::WindowState::Away; }, std::chrono::seconds(20));
  };
  auto shown = [] {
    return pump_until([] { return desktop::window_state() != desktop::WindowState::Away; }, std::chrono::seconds(20));
  };

  ASSERT_EQ(eval(notify(1)), json({{"ok", json::object()}}));
  const std::uint32_t first = service.calls().back()["id"].get<std::uint32_t>();
  ASSERT_TRUE(hidden());
  ASSERT_TRUE(service.invoke(first, "default"));
  EXPECT_TRUE(shown()) << "the tap shows the window";
  ASSERT_TRUE(pump_until([] { return eval("return window.__taps.length;") == 1; }));
  EXPECT_EQ(eval("return window.__taps;"),
            json::array({{{"target", "chat"}, {"args", {{"conversation", "C1"}}}}}));

  // A hundred more: the first one's link is no longer kept.
  for (int n = 2; n <= 101; ++n) ASSERT_EQ(eval(notify(n)), json({{"ok", json::object()}})) << n;
  ASSERT_TRUE(hidden());
  ASSERT_TRUE(service.invoke(first, "default"));
  EXPECT_TRUE(shown()) << "an old notice still shows the window";
  // The newest notice's tap is a marker: once its link arrives, the old tap
  // has been handled too, and it must not have added one.
  ASSERT_TRUE(service.invoke(service.calls().back()["id"].get<std::uint32_t>(), "default"));
  ASSERT_TRUE(pump_until([] { return eval("return window.__taps.length;") >= 2; }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(eval("return window.__taps.map(l => l.args.conversation);"), json::array({"C1", "C101"}));
}

TEST_F(Harness, ThePageOfAnotherOriginGetsNoCommands) {
  // An error page the shell itself shows for another address: the only way
  // a foreign origin ends up in the view, since navigations there are refused.
  webkit_web_view_load_alternate_html(page_view(), "<p>elsewhere</p>", "https://example.invalid/", nullptr);
  ASSERT_TRUE(pump_until([] {
    return std::string(webkit_web_view_get_uri(page_view())) == "https://example.invalid/" &&
           !webkit_web_view_is_loading(page_view());
  }));
  EXPECT_EQ(eval("return typeof window.__tarneloShell;"), "undefined") << "no bridge script here";
  // The message handler itself is there for any page: it refuses.
  json answer = eval("return JSON.parse(await window.webkit.messageHandlers.tarnelo.postMessage("
                     "JSON.stringify({name: 'identity_status', payload: {args: {}}})));");
  EXPECT_EQ(answer, json({{"ok", false}, {"error", "commands are served only to the app's own page"}}));
  {
    tarnelo::testing::LogCapture logs("warn");
    desktop::emit_app_event({{"type", "deeplink"}, {"target", "today"}, {"args", json::object()}});
    EXPECT_TRUE(pump_until([&] { return logs.lines("event not delivered").size() == 1; }));
    EXPECT_EQ(logs.lines("event not delivered")[0]["target"], "tarnelo_lib::events");
  }
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(240)));
}

// A page of the app's own origin holding frames of other origins (one from a
// loopback server standing for another site, one sandboxed, of no origin):
// the frames reach the message handler, yet no command answers them; the
// page's own top frame keeps its bridge.
TEST_F(Harness, FramesInsideAUiPageGetNoCommands) {
  tarnelo::testing::FakeServer server;
  const std::string asker = R"(<script>
    const ask = async (name) => {
      try {
        return JSON.parse(await window.webkit.messageHandlers.tarnelo.postMessage(
            JSON.stringify({name, payload: {args: {}}})));
      } catch (e) {
        return {thrown: String(e)};
      }
    };
    (async () => {
      const out = {};
      for (const name of ['identity_phrase', 'prefs_get']) out[name] = await ask(name);
      parent.postMessage(JSON.stringify(out), '*');
    })();
  </script>)";
  server.route("GET", "/probe", [asker](const tarnelo::testing::FakeRequest&) {
    return tarnelo::testing::FakeResponse::text("<!doctype html>" + asker, 200, "text/html");
  });

  // The page is served at tarnelo-ui://localhost/probe.html, without the
  // UI's content policy (which would keep the frames out: this checks the
  // bridge alone), by a web context of the test's own; the view has the
  // shell's bridge.
  static std::string page;
  page = "<!doctype html><script>window.__probe = []; addEventListener('message', e => "
         "window.__probe.push(JSON.parse(e.data)));</script><iframe src=\"" + server.base_url() +
         "/probe\"></iframe><iframe sandbox=\"allow-scripts\" srcdoc=\"" + asker + "\"></iframe>";
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "tarnelo-ui",
      +[](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnelo-ui");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnelo-ui");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* probe = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  desktop::install_bridge(content, probe);
  g_object_unref(content);
  GtkWidget* holder = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(probe));
  gtk_widget_show_all(holder);
  webkit_web_view_load_uri(probe, "tarnelo-ui://localhost/probe.html");
  ASSERT_TRUE(pump_until([&] { return run_script_in(probe, "return (window.__probe || []).length;").value == 2; },
                         std::chrono::seconds(30)))
      << run_script_in(probe, "return window.__probe || null;").value.dump();

  // Refused, or (a frame without the handler at all) no way to ask.
  const json refused = {{"ok", false}, {"error", "commands are served only to the app's own page"}};
  const json frames = run_script_in(probe, "return window.__probe;").value;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["prefs_get"].contains("thrown") ? frames[1] : frames[0],
            json({{"identity_phrase", refused}, {"prefs_get", refused}}))
      << "the loopback frame: " << frames.dump();
  for (const json& frame : frames)
    for (const char* name : {"identity_phrase", "prefs_get"})
      EXPECT_TRUE(frame[name] == refused || frame[name].contains("thrown")) << name << " " << frame.dump();
  EXPECT_EQ(run_script_in(probe, "return location.href;").value, "tarnelo-ui://localhost/probe.html");
  const json own = run_script_in(probe, invoke("prefs_get", "{args: {}}")).value;
  EXPECT_TRUE(own.contains("ok")) << "the page's own call: " << own.dump();
  gtk_widget_destroy(holder);
  g_object_unref(context);
}

// Pause and resume through the page: each answers at once, a file written
// while paused stays here, and after the resume sync_now sends it; a second
// round trip works the same, without a restart.
TEST_F(Harness, PausedCopiesHoldTheirChangesAndResumeWithoutARestart) {
  ServedCopy served;
  const fs::path copy = dir->path() / "paused copy";
  attach_served_copy(served, "Paused", copy);
  ASSERT_FALSE(HasFatalFailure());
  const std::string& vault = served.vault;
  auto& files = served.files;
  const Ulid id = Ulid::parse(vault).value();
  const std::string args = "{args: {vault: " + json(vault).dump() + "}}";
  auto set_paused = [&](bool paused) {
    return eval(invoke("sync_pause", "{args: {vault: " + json(vault).dump() + ", paused: " + (paused ? "true" : "false") + "}}"));
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json paused = set_paused(true);
    ASSERT_TRUE(paused.contains("ok")) << paused.dump();
    EXPECT_EQ(paused["ok"]["state"], "offline");
    EXPECT_TRUE(find_vault_record(*state, id)->paused);

    const std::string name = "while paused " + std::to_string(round) + ".md";
    const std::string text = "round " + std::to_string(round) + "\n";
    ASSERT_TRUE(base::write_file_atomic(copy / name, text));
    EXPECT_EQ(eval(invoke("sync_now", args))["ok"]["state"], "offline");
    pump_until([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_FALSE(files.file_bytes(vault, name)) << "nothing goes out while paused";

    json resumed = set_paused(false);
    ASSERT_TRUE(resumed.contains("ok")) << resumed.dump();
    EXPECT_NE(resumed["ok"]["state"], "offline");
    EXPECT_FALSE(find_vault_record(*state, id)->paused);
    ASSERT_TRUE(eval(invoke("sync_now", args)).contains("ok"));
    EXPECT_TRUE(pump_until([&] { return files.file_bytes(vault, name) == text; }, std::chrono::seconds(30)));
  }
  close_copy_and_join(*state, id);
}

// Two pauses at the same moment through the page (a double click), then two
// resumes: every call answers the copy as asked, none with an error. Both
// calls of a pair once closed and reopened the copy, and the second engine,
// waiting on the first one's lock, answered "the copy is open in another
// sync engine".
TEST_F(Harness, TwoPausesAndTwoResumesAtOnceAllAnswer) {
  ServedCopy served;
  attach_served_copy(served, "Twice", dir->path() / "twice copy");
  ASSERT_FALSE(HasFatalFailure());
  const std::string& vault = served.vault;
  const Ulid id = Ulid::parse(vault).value();
  auto both = [&](bool paused) {
    const std::string call = "window.__tarneloShell.invoke(\"sync_pause\", {args: {vault: " + json(vault).dump() +
                             ", paused: " + (paused ? "true" : "false") + "}}).then(ok => ({ok}), e => ({rejected: e}))";
    return eval("return await Promise.all([" + call + ", " + call + "]);");
  };
  for (bool paused : {true, false, true, false}) {
    SCOPED_TRACE(paused ? "pause" : "resume");
    const json answers = both(paused);
    ASSERT_TRUE(answers.is_array() && answers.size() == 2) << answers.dump();
    for (const json& a : answers) {
      ASSERT_TRUE(a.contains("ok")) << answers.dump();
      EXPECT_EQ(a["ok"]["state"] == "offline", paused) << a.dump();
    }
    EXPECT_EQ(find_vault_record(*state, id)->paused, paused);
  }
  close_copy_and_join(*state, id);
}

// A pause while the copy's upload is held by its server (a stalled
// connection) answers while the server still holds it: the closing copy
// cancels the cycle's requests after a short while. It once waited for the
// server without bound (the HTTP idle time-out, minutes).
TEST_F(Harness, APauseDuringAStalledUploadAnswers) {
  ServedCopy served;
  const fs::path copy = dir->path() / "stalled copy";
  attach_served_copy(served, "Stalled", copy);
  ASSERT_FALSE(HasFatalFailure());
  const std::string& vault = served.vault;
  tarnelo::testing::Fault held;
  held.hold = true;
  served.server.add_fault("PUT", "/api/v1/vaults/{vault}/chunks/{hash}", held);
  ASSERT_TRUE(base::write_file_atomic(copy / "big.md", "big\n" + std::string(200'000, 'x') + "\n"));
  ASSERT_TRUE(eval(invoke("sync_now", "{args: {vault: " + json(vault).dump() + "}}")).contains("ok"));
  ASSERT_TRUE(pump_until([&] { return served.server.held() > 0; })) << "the upload is under way";

  const ScriptResult paused = run_script_in(
      page_view(), invoke("sync_pause", "{args: {vault: " + json(vault).dump() + ", paused: true}}"),
      std::chrono::seconds(30));
  const std::uint64_t still_held = served.server.held();
  served.server.clear_faults();
  served.server.release_held();
  ASSERT_FALSE(paused.failed) << paused.error;
  ASSERT_TRUE(paused.value.contains("ok")) << paused.value.dump();
  EXPECT_EQ(paused.value["ok"]["state"], "offline");
  EXPECT_GT(still_held, 0u) << "answered while the server still held the upload";
  EXPECT_TRUE(find_vault_record(*state, Ulid::parse(vault).value())->paused);
}

// The camera (mock devices stand in for one) is the UI page's only.
TEST_F(Harness, OnlyTheUiPageGetsTheCamera) {
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(page_view()), TRUE);
  const std::string ask =
      "try { const s = await navigator.mediaDevices.getUserMedia({video: true}); s.getTracks().forEach(t => t.stop()); "
      "return 'granted'; } catch (e) { return e.name; }";
  EXPECT_EQ(eval(ask), "granted");
  // A page of another origin that may ask at all (an error page of the
  // shell's own has no media devices): the navigation policy would refuse
  // it, so it is held back while the page is put in the view.
  // (GLib blocks nothing on a match of the signal alone: it needs the
  // handler's data too, which the shell's policy handler has none of.)
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  constexpr auto kPolicyHandler = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  ASSERT_GE(g_signal_handlers_block_matched(page_view(), kPolicyHandler, decide, 0, nullptr, nullptr, nullptr), 1u);
  webkit_web_view_load_html(page_view(), "<p>elsewhere</p>", "https://example.invalid/");
  const bool loaded = pump_until([] {
    return std::string(webkit_web_view_get_uri(page_view())) == "https://example.invalid/" &&
           !webkit_web_view_is_loading(page_view());
  });
  g_signal_handlers_unblock_matched(page_view(), kPolicyHandler, decide, 0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(eval("return typeof navigator.mediaDevices.getUserMedia;"), "function");
  EXPECT_EQ(eval(ask), "NotAllowedError");
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(240)));
}

// Frames inside a page of the UI's own origin, each allowed the camera by
// its frame element and each on a page of its own: from a loopback server
// standing for another site, sandboxed (of no origin), of the page's own
// origin, and one kept in a closed shadow root. No frame gets the camera,
// nor does the page while it holds one; the next page does again.
TEST_F(Harness, FramesInsideAUiPageGetNoCamera) {
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(page_view()), TRUE);
  const std::string asker = R"(<script>
    (async () => {
      let out;
      try {
        const s = await navigator.mediaDevices.getUserMedia({video: true});
        s.getTracks().forEach(t => t.stop());
        out = 'granted';
      } catch (e) {
        out = e.name;
      }
      parent.postMessage(JSON.stringify({from: location.href, out}), '*');
    })();
  </script>)";
  tarnelo::testing::FakeServer server;
  server.route("GET", "/asker", [asker](const tarnelo::testing::FakeRequest&) {
    return tarnelo::testing::FakeResponse::text("<!doctype html>" + asker, 200, "text/html");
  });
  const std::string loopback = "<iframe allow='camera *' src='" + server.base_url() + "/asker'></iframe>";
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"another site", loopback},
      {"sandboxed", "<iframe allow=\"camera *\" sandbox=\"allow-scripts\" srcdoc=\"" + asker + "\"></iframe>"},
      {"the page's own origin", "<iframe allow=\"camera *\" srcdoc=\"" + asker + "\"></iframe>"},
      {"in a closed shadow root", "<div id='host'></div><script>document.getElementById('host').attachShadow("
                                  "{mode: 'closed'}).innerHTML = \"" + loopback + "\";</script>"},
  };
  const std::string ask =
      "try { const s = await navigator.mediaDevices.getUserMedia({video: true}); s.getTracks().forEach(t => t.stop()); "
      "return 'granted'; } catch (e) { return e.name; }";
  // The UI's content policy keeps frames out of its real pages, and the
  // navigation policy keeps frame loads off other origins: these pages have
  // neither, so they check the camera rule alone.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  constexpr auto kPolicyHandler = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& [what, frame] = frames[i];
    SCOPED_TRACE(what);
    const std::string address = "tarnelo-ui://localhost/frames-" + std::to_string(i) + ".html";
    const std::string page = "<!doctype html><script>window.__cams = []; addEventListener('message', e => "
                             "window.__cams.push(JSON.parse(e.data)));</script>" + frame;
    ASSERT_GE(g_signal_handlers_block_matched(page_view(), kPolicyHandler, decide, 0, nullptr, nullptr, nullptr), 1u);
    webkit_web_view_load_html(page_view(), page.c_str(), address.c_str());
    const bool loaded = pump_until([&] {
      const char* uri = webkit_web_view_get_uri(page_view());
      return uri && address == uri && !webkit_web_view_is_loading(page_view());
    });
    const bool answered =
        loaded && pump_until([] { return eval("return window.__cams.length;") == 1; }, std::chrono::seconds(30));
    g_signal_handlers_unblock_matched(page_view(), kPolicyHandler, decide, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(answered) << eval("return window.__cams;").dump();
    EXPECT_EQ(eval("return window.__cams[0].out;"), "NotAllowedError") << eval("return window.__cams;").dump();
    EXPECT_EQ(eval(ask), "NotAllowedError") << "the page holding the frame";
  }
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until(page_ready));
  EXPECT_EQ(eval(ask), "granted");
}

// A new user's welcome in the real window, by pointer and keys: each step
// shows how far along it is. It makes this data directory's identity, so it
// runs before any test that makes one by command.
TEST_F(Harness, TheWelcomeFlowShowsItsProgressStepByStep) {
  auto progress = [] {
    return eval("const p = document.querySelector('[data-testid=progress]'); return p ? "
                "[p.querySelector('[role=img]').getAttribute('aria-label'), p.textContent.trim(),"
                " p.querySelectorAll('.progress-bar span.lit').length] : null;");
  };
  auto steps = [&](int n) {
    const std::string text = "Step " + std::to_string(n) + " of 5";
    return json::array({text, text, n});
  };
  eval("location.hash = '#/welcome'; return null;");
  const std::string fresh = button_named("Start fresh");
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + fresh + ";") == true; }, std::chrono::seconds(30)))
      << "the welcome flow does not show";
  window_shot("welcome-start");
  activate_main_window();
  ASSERT_TRUE(click(fresh));
  ASSERT_TRUE(pump_until([&] { return progress() == steps(1); })) << progress();
  window_shot("welcome-identity");

  // Enter in the name field presses Continue: the identity is made and its
  // words shown, step 2.
  ASSERT_TRUE(click("[...document.querySelectorAll('label')].find(l => l.textContent === 'Your name on servers')?.control"));
  type_text("ada");
  press_key("Return");
  ASSERT_TRUE(pump_until([&] { return eval("return document.querySelector('h1')?.textContent ?? null;") == "Write down these 24 words"; },
                         std::chrono::seconds(30)))
      << eval("return document.querySelector('[data-step]')?.innerText ?? null;");
  EXPECT_EQ(progress(), steps(2));
  window_shot("welcome-phrase");
  for (const auto& [step, n] : std::vector<std::pair<std::string, int>>{{"connect", 3}, {"models", 4}, {"vaults", 5}}) {
    eval("location.hash = '#/welcome?step=" + step + "'; return null;");
    EXPECT_TRUE(pump_until([&] { return progress() == steps(n); })) << step << ": " << progress();
    window_shot("welcome-" + step);
  }
}

// ann's window has the conversation open; bob posts from his own device,
// headless. The server's message event reaches the page through ann's
// events socket, and the view reads the thread again at once: the reply
// shows long before the thread's 30 s refetch could bring it.
TEST_F(Harness, AMessagePostedElsewhereShowsInTheOpenConversationFromItsEvent) {
  tarnelo::testing::FakeServerProcess server({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(server.ok()) << server.info().dump();
  const std::string url = server.base_url();
  const std::string sid = server.info()["serverId"];
  auto ann = [&](const std::string& name, const json& args) { return command_here(name, args); };
  tarnelo::testing::TempDir bob_dir;
  tarnelo::testing::HeadlessProgram bob(bob_dir.path() / "bob", bob_dir.path() / "bob-keys.json");
  auto bob_ok = [&](const std::string& name, const json& args) {
    auto r = bob.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.out << r.err;
    return tarnelo::testing::last_json_line(r.out);
  };

  // The welcome test may have made this device's identity already.
  if (!ann("identity_status", json::object()).value("exists", false)) ann("identity_create", {{"deviceName", "ann-desk"}});
  ann("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  const std::string vault = ann("vault_create", {{"server", url}, {"name", "Talk"}}).value("id", "");
  ASSERT_EQ(vault.size(), 26u);
  const json invite = ann("vault_invite", {{"vault", vault}, {"mode", "member"}, {"role", "edit"}});
  bob_ok("identity_create", {{"deviceName", "bob-lap"}});
  bob_ok("server_enroll", {{"link", invite.value("url", "")}, {"username", "bob"}});
  bob_ok("messages_conversations", {{"vault", vault}});
  // ann's copy opens the events socket.
  const fs::path copy = dir->path() / "talk-copy";
  fs::create_directories(copy);
  ann("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
  ann("messages_conversations", {{"vault", vault}});
  const std::string conv =
      ann("messages_room_create", {{"vault", vault}, {"title", "Lunch"}, {"members", {"bob@" + sid}}}).value("id", "");
  ASSERT_EQ(conv.size(), 26u);
  ann("messages_post", {{"vault", vault}, {"conversation", conv}, {"text", "lunch at one?"}, {"clientId", "a1"}});
  bob_ok("messages_page", {{"vault", vault}, {"conversation", conv}});
  // The page read the device before ann had a vault: started again, it
  // shows the workspace rather than the welcome flow.
  // (The old page is marked, so the wait is for the new one's app_info.)
  eval("window.__oldPage = true; return null;");
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(240)));

  const std::string shown = "return [...document.querySelectorAll('.msg-list .msg-text')].map(e => e.textContent);";
  auto showing = [&](const std::string& text) {
    const json texts = eval(shown);
    return texts.is_array() && std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  intake_deep_link(*state, "tarnelo://messages?vault=" + vault + "&conversation=" + conv);
  ASSERT_TRUE(pump_until([&] { return showing("lunch at one?"); }, std::chrono::seconds(30))) << eval(shown).dump() << eval("return location.href + ' ' + JSON.stringify(window.tarnelo.journal.slice(-30));").dump();
  // The page keeps the times of the message events it is given and of the
  // moment the reply shows, so the span between them is the page's own and
  // not this loop's polling.
  ASSERT_EQ(eval("window.__messageEvents = []; window.__tarneloShell.listen('tarnelo://event', e => { "
                 "if (e.type === 'message' || e.type === 'notify') window.__messageEvents.push(performance.now()); }); "
                 "window.__replyShown = null; const watch = new MutationObserver(() => { if (window.__replyShown === null "
                 "&& [...document.querySelectorAll('.msg-list .msg-text')].some(e => e.textContent === 'yes, see you')) "
                 "{ window.__replyShown = performance.now(); watch.disconnect(); } }); "
                 "watch.observe(document.body, {childList: true, subtree: true, characterData: true}); return true;"),
            true);

  // Run on another thread: the window's loop goes on meanwhile.
  auto reply = std::async(std::launch::async, [&] {
    return bob.run("messages_post", {{"vault", vault}, {"conversation", conv}, {"text", "yes, see you"}, {"clientId", "b1"}});
  });
  ASSERT_TRUE(pump_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(reply.get().exit_code, 0);
  ASSERT_TRUE(pump_until([&] { return showing("yes, see you"); }, std::chrono::seconds(60))) << eval(shown).dump();
  EXPECT_EQ(eval("return window.tarnelo.journal.includes('event:message');"), true);
  // From the last message event before the reply showed (the one that
  // brought it) to the reply on screen: a reply brought by the thread's
  // 30 s refetch instead would most often be far later. The bound leaves a
  // sanitizer build on a loaded machine its seconds (2.2 s once).
  const json span = eval("const at = window.__replyShown; const before = window.__messageEvents.filter(t => t <= at); "
                         "return at === null || before.length === 0 ? null : at - before[before.length - 1];");
  ASSERT_TRUE(span.is_number()) << "no message event came before the reply showed";
  EXPECT_LT(span.get<double>(), 10000.0) << "ms from the event to the reply on screen";
  close_copy_and_join(*state, Ulid::parse(vault).value());
}

// The Stop next to a running turn, pressed with the real pointer while the
// model is slow to answer: the turn ends, and the page the model then asks
// to write is never written.
TEST_F(Harness, TheStopNextToARunningTurnEndsItAndTheVaultStaysAsItWas) {
  tarnelo::testing::FakeServerProcess server({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(server.ok()) << server.info().dump();
  const std::string url = server.base_url();
  auto ann = [&](const std::string& name, const json& args) { return command_here(name, args); };
  if (!ann("identity_status", json::object()).value("exists", false)) ann("identity_create", {{"deviceName", "ann-desk"}});
  ann("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  const std::string vault = ann("vault_create", {{"server", url}, {"name", "Stops"}}).value("id", "");
  ASSERT_EQ(vault.size(), 26u);
  const fs::path copy = dir->path() / "stops-copy";
  fs::create_directories(copy);
  ann("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
  ann("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# A\n"}});
  ann("providers_put", {{"id", "pstop"},
                        {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
  const std::string conversation = ann("chat_start", {{"endpoint", "device:pstop"}, {"vault", vault}}).value("id", "");
  ASSERT_EQ(conversation.size(), 26u);
  // The model is slow to start; when it does, it asks to write a page.
  tarnelo::testing::ChatTurn writes;
  writes.calls.push_back({"call_1", "write_page", json({{"path", "late.md"}, {"content", "# Late\n"}}).dump()});
  ASSERT_TRUE(tarnelo::testing::fake_control(url, "POST", "/_fake/models/script",
                                             {{"body", writes.script().body}, {"headDelayMs", 6000}})
                  .is_object());
  tarnelo::testing::ChatTurn done;
  done.deltas = {"Written."};
  ASSERT_TRUE(tarnelo::testing::fake_control(url, "POST", "/_fake/models/script", {{"body", done.script().body}}).is_object());

  eval("window.__oldPage = true; return null;");
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(240)));
  intake_deep_link(*state, "tarnelo://chat?conversation=" + conversation);
  const std::string composer = "document.querySelector('[data-testid=composer]')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + composer + ";") == true; }, std::chrono::seconds(60)))
      << eval("return document.body.innerText;");
  activate_main_window();
  ASSERT_TRUE(pump_until([&] { return click(composer) && eval("return document.activeElement === " + composer + ";") == true; }));
  type_text("write a page about lateness");
  press_key("Return");
  auto models_asked = [&] {
    auto r = tarnelo::testing::fake_control(url, "GET", "/_fake/models/requests");
    return r.is_array() ? r.size() : 0;
  };
  ASSERT_TRUE(pump_until([&] { return models_asked() == 1; }, std::chrono::seconds(60)));

  const std::string stop = "document.querySelector('[data-testid=stop-turn]')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + stop + ";") == true; }, std::chrono::seconds(30)))
      << eval("return document.body.innerText;");
  ASSERT_TRUE(pump_until([&] { return click(stop); }, std::chrono::seconds(10)));
  // Stopped, and said so as a stop, not a failure (the streamed copy goes
  // once the stored conversation is back).
  ASSERT_TRUE(pump_until([&] {
    return eval("return !!document.querySelector('[data-testid=turn-stopped]') || "
                "!document.querySelector('[data-testid=pending-turn]');") == true;
  }, std::chrono::seconds(30)))
      << eval("return document.body.innerText;");
  EXPECT_EQ(eval("return document.body.innerText.includes('The answer failed');"), false);
  ASSERT_TRUE(pump_until([&] { return !chat::turn_running(*state, desktop::managed_program()->chat(), conversation); },
                         std::chrono::seconds(30)));
  // Past the moment the model's answer came: nothing written, nothing more asked.
  pump_until([] { return false; }, std::chrono::seconds(7));
  EXPECT_FALSE(fs::exists(copy / "late.md"));
  EXPECT_EQ(ann("fs_tree", {{"vault", vault}}).dump().find("late.md"), std::string::npos);
  EXPECT_EQ(models_asked(), 1u);
  EXPECT_EQ(eval("return !!document.querySelector('[data-testid=stop-turn]');"), false);
  close_copy_and_join(*state, Ulid::parse(vault).value());
}

// The server goes away while the window shows its copy as synced: the top
// bar's sync word stops saying Synced at once, and names the server. The copy's quiet cycle, which
// alone noticed it before (up to 30 s later), is put out of reach here.
TEST_F(Harness, TheSyncWordStopsSayingSyncedOnceTheServerIsGone) {
  struct KeptTiming {
    LoopTiming loop = copy_runtime(*state).timing.loop;
    ~KeptTiming() { copy_runtime(*state).timing.loop = loop; }
  } kept;
  copy_runtime(*state).timing.loop.idle = std::chrono::hours(1);
  auto server = std::make_unique<tarnelo::testing::FakeServerProcess>(
      std::vector<std::string>{"--name", "Going", "--enroll-token", "G"});
  ASSERT_TRUE(server->ok()) << server->info().dump();
  const std::string url = server->base_url();
  auto ann = [&](const std::string& name, const json& args) { return command_here(name, args); };
  if (!ann("identity_status", json::object()).value("exists", false)) ann("identity_create", {{"deviceName", "ann-desk"}});
  ann("server_enroll", {{"link", url + "/enroll/G"}, {"username", "ann"}});
  const std::string vault = ann("vault_create", {{"server", url}, {"name", "Going"}}).value("id", "");
  ASSERT_EQ(vault.size(), 26u);
  const fs::path copy = dir->path() / "going-copy";
  fs::create_directories(copy);
  ann("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
  // A page that lists the new vault.
  eval("window.__oldPage = true; return null;");
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(240)));
  intake_deep_link(*state, "tarnelo://sync?vault=" + vault);
  const std::string word = "return document.querySelector('[data-testid=sync-word]')?.textContent ?? null;";
  ASSERT_TRUE(pump_until([&] { return eval(word) == "Synced"; })) << eval(word).dump();
  // The copy's two cycles at its start (its loop's first and the one its
  // attaching asked for) are over: nothing else would run one now.
  auto manifests = [&] {
    std::size_t n = 0;
    for (const json& r : tarnelo::testing::fake_control(url, "GET", "/_fake/requests"))
      if (r.value("target", "").find("/manifest") != std::string::npos) ++n;  // this fake's one vault
    return n;
  };
  ASSERT_TRUE(pump_until([&] {
    return manifests() >= 2 && ann("sync_status", {{"vault", vault}}).value("state", "") == "synced";
  }));

  server.reset();  // the fake ends, and with it the copy's events socket
  EXPECT_TRUE(pump_until([&] { return eval(word) == "Can't reach Going"; })) << eval(word).dump();
  close_copy_and_join(*state, Ulid::parse(vault).value());
}

// A device link approved in the window as a user does it: the new device
// (the real program, headless) shows its code, and the user types that code
// into the window. Through a server that hands the window another
// ephemeral key, the approval is refused before anything is sealed or sent;
// through an honest one the new device gets the identity.
TEST_F(Harness, ADeviceLinkIsApprovedWithTheCodeTypedFromTheNewDevice) {
  tarnelo::testing::FakeServerProcess server({"--name", "Link home", "--enroll-token", "L"});
  ASSERT_TRUE(server.ok()) << server.info().dump();
  const std::string url = server.base_url();
  auto ann = [&](const std::string& name, const json& args) { return command_here(name, args); };
  if (!ann("identity_status", json::object()).value("exists", false)) ann("identity_create", {{"deviceName", "ann-desk"}});
  ann("server_enroll", {{"link", url + "/enroll/L"}, {"username", "ann"}});
  // Set up as the welcome flow leaves it; the page started again reads that.
  ann("prefs_put", {{"prefs", {{"onboarded", true}}}});
  eval("window.__oldPage = true; return null;");
  webkit_web_view_load_uri(page_view(), "tarnelo-ui://localhost/index.html");
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(240)));

  const std::string group = "[...document.querySelectorAll('section')].find(s => s.querySelector('h2')?.textContent === 'Link home')";
  const std::string code_field =
      "[...document.querySelectorAll('label')].find(l => l.textContent === 'Code shown on the new device')?.control";
  const std::string payload_text = "return document.querySelector('[data-testid=device-payload]')?.textContent ?? null;";
  // Clicked with the real pointer once it is in view.
  auto press = [](const std::string& element) {
    eval("(" + element + ")?.scrollIntoView({block: 'center'}); return null;");
    return click(element);
  };
  eval("location.hash = '#/settings/devices'; return null;");
  activate_main_window();
  tarnelo::testing::TempDir devices;

  // One link from the window to a new device of its own: the new device shows
  // its code (as its join form does before it scans), scans in the
  // background, and the user types the code into the window and approves.
  struct NewDevice {
    tarnelo::testing::HeadlessProgram program;
    std::future<tarnelo::testing::ProcessResult> scan;
  };
  auto link_one = [&](const std::string& name) {
    NewDevice d{tarnelo::testing::HeadlessProgram(devices.path() / name, devices.path() / (name + "-keys.json")), {}};
    d.program.options.env["TARNELO_TUNNEL"] = "off";
    d.program.options.env["TARNELO_RENDEZVOUS"] = "none";
    // The group's list of devices stands above its button and comes with an
    // answer of its own: until it is drawn the button moves down under the
    // pointer, and on a busy machine the click meant for it landed on a
    // device's row. The press is done once the page has sent its call.
    EXPECT_TRUE(pump_until([&] {
      return eval("return !!(" + group + ")?.querySelector('[data-testid=devices] li') && !!" +
                  button_named("Add a device", group) + ";") == true;
    })) << eval("return document.body.innerText;");
    auto starts = [] {
      json n = eval("return window.tarnelo.journal.filter(e => e === 'call:device_link_start').length;");
      return n.is_number_unsigned() ? n.get<std::size_t>() : 0;
    };
    const std::size_t started_before = starts();
    EXPECT_TRUE(pump_until([&] {
      // Pressed again only when a press has had ten seconds to send the call.
      if (starts() > started_before) return true;
      press(button_named("Add a device", group));
      return pump_until([&] { return starts() > started_before; }, std::chrono::seconds(10));
    })) << "Add a device sent no call: " << eval("return document.body.innerText;");
    json payload;
    EXPECT_TRUE(pump_until([&] { return (payload = eval(payload_text)).is_string(); })) << eval("return document.body.innerText;");
    if (!payload.is_string()) return d;
    auto shown = d.program.run("device_link_fingerprint", {{"payload", payload}});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const std::string code = tarnelo::testing::last_json_line(shown.out).value("fingerprint", "");
    EXPECT_EQ(code.size(), 16u) << shown.out;
    d.scan = std::async(std::launch::async, [program = d.program, payload] {
      return program.run("device_link_scan", {{"payload", payload}, {"deviceName", "tablet"}});
    });
    EXPECT_TRUE(pump_until([&] { return eval("return !!" + code_field + ";") == true; })) << eval("return document.body.innerText;");
    // The window shows no code of its own, whichever key it was given.
    EXPECT_EQ(eval("return /[0-9a-f]{4}[ -]?[0-9a-f]{4}[ -]?[0-9a-f]{4}[ -]?[0-9a-f]{4}/.test(document.body.innerText);"), false);
    // On a busy machine the field can still be moving when the pointer comes
    // (the scroll into view): it is clicked until it has the focus.
    EXPECT_TRUE(pump_until([&] { return press(code_field) && eval("return document.activeElement === (" + code_field + ");") == true; }))
        << "the code field did not take the focus";
    type_text(code.substr(0, 4) + " " + code.substr(4, 4) + " " + code.substr(8, 4) + " " + code.substr(12));
    EXPECT_TRUE(press(button_named("Approve", group)));
    return d;
  };
  auto approvals = [&] {
    std::size_t n = 0;
    for (const auto& r : tarnelo::testing::fake_control(url, "GET", "/_fake/requests"))
      n += r.value("method", "") == "POST" && r.value("target", "").ends_with("/approve");
    return n;
  };

  // The server in the middle: refused, and nothing is posted for it to open.
  ASSERT_EQ(tarnelo::testing::fake_control(url, "POST", "/_fake/links", {{"swapEphemeralPub", true}}), json::object());
  {
    NewDevice swapped = link_one("swapped");
    ASSERT_TRUE(swapped.scan.valid());
    const std::string refused = "return document.body.innerText.includes('That is not the code of the device that scanned the link');";
    EXPECT_TRUE(pump_until([&] { return eval(refused) == true; })) << eval("return document.body.innerText;");
    window_shot("device-link-refused");
    EXPECT_EQ(approvals(), 0u);
    EXPECT_EQ(eval("return document.body.innerText.includes('Device approved.');"), false);
    // The new device gives up waiting once its server fails it.
    ASSERT_TRUE(tarnelo::testing::fake_control(url, "POST", "/_fake/faults",
                                               {{"method", "GET"}, {"pattern", "/api/v1/auth/link/{code}/result"},
                                                {"action", "answer"}, {"status", 500}})
                    .contains("id"));
    ASSERT_TRUE(pump_until([&] { return swapped.scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_NE(swapped.scan.get().exit_code, 0);
    auto keys = base::read_file(devices.path() / "swapped-keys.json");
    EXPECT_FALSE(keys && json::parse(*keys, nullptr, false).contains("main-seed"));
    tarnelo::testing::fake_control(url, "DELETE", "/_fake/faults");
    EXPECT_TRUE(press(button_named("Cancel", group)));
  }

  // An honest server: the same steps link the new device.
  ASSERT_EQ(tarnelo::testing::fake_control(url, "POST", "/_fake/links", {{"swapEphemeralPub", false}}), json::object());
  NewDevice honest = link_one("honest");
  ASSERT_TRUE(honest.scan.valid());
  EXPECT_TRUE(pump_until([&] { return eval("return document.body.innerText.includes('Device approved.');") == true; }))
      << eval("return document.body.innerText;");
  ASSERT_TRUE(pump_until([&] { return honest.scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto scanned = honest.scan.get();
  EXPECT_EQ(scanned.exit_code, 0) << scanned.err;
  EXPECT_EQ(approvals(), 1u);
  auto phrase = honest.program.run("identity_phrase", json::object());
  EXPECT_EQ(tarnelo::testing::last_json_line(phrase.out), ann("identity_phrase", json::object()));
  ann("server_remove", {{"url", url}});
}

// Last: it closes and rebuilds the window.
// The window closed and opened again is a new page: it shows the tabs and
// the active note the window held when it went, and the Helper's unsent
// text, instead of starting empty.
TEST_F(Harness, AWindowOpenedAgainShowsTheTabsAndTheTextItHeld) {
  // Set up as the welcome flow leaves it, so the page opens on the notes.
  if (!command_here("identity_status", json::object()).value("exists", false))
    command_here("identity_create", {{"deviceName", "ann-desk"}});
  command_here("prefs_put", {{"prefs", {{"onboarded", true}}}});
  ServedCopy c;
  const fs::path folder = dir->path() / "reopen-copy";
  attach_served_copy(c, "Reopen", folder);
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    const std::string path = std::string(name) + ".md";
    json wrote = eval(invoke("fs_write", "{args: {vault: " + json(c.vault).dump() + ", path: " + json(path).dump() +
                                             ", text: " + json("# " + std::string(name) + "\n").dump() + "}}"));
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
  }
  const std::string tabs =
      "return [...document.querySelectorAll('[role=tablist][aria-label=\"Open notes\"] [role=tab]')]"
      ".map(t => (t.getAttribute('aria-selected') === 'true' ? '*' : '') + t.textContent.replace('\u00d7', ''));";
  for (const char* name : {"Alpha", "Beta", "Gamma", "Beta"}) {
    intake_deep_link(*state, "tarnelo://open?vault=" + c.vault + "&path=" + name + ".md");
    ASSERT_TRUE(pump_until([&] {
      json now = eval(tabs);
      return now.is_array() && std::find(now.begin(), now.end(), json("*" + std::string(name))) != now.end();
    })) << eval(tabs).dump();
  }
  const json held = eval(tabs);
  ASSERT_EQ(held.size(), 3u) << held.dump();
  eval("localStorage.setItem('tarnelo.chatDraft', 'What did I plan'); return null;");

  gtk_widget_destroy(GTK_WIDGET(desktop::main_window()));
  ASSERT_EQ(desktop::main_window(), nullptr);
  desktop::show_main_window();
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !!document.querySelector('[data-view]');") == true; },
                         std::chrono::seconds(240)));
  EXPECT_TRUE(pump_until([&] { return eval(tabs) == held; })) << eval(tabs).dump() << " after " << held.dump();
  EXPECT_EQ(eval("return localStorage.getItem('tarnelo.chatDraft');"), "What did I plan");
}

TEST_F(Harness, ZzLinksHeldForANewPageArriveOnceAfterItsAppInfo) {
  // The window's destroy handlers run within the call.
  gtk_widget_destroy(GTK_WIDGET(desktop::main_window()));
  ASSERT_EQ(desktop::main_window(), nullptr);
  EXPECT_FALSE(state->intake_ready) << "closing the window stops delivering";
  intake_deep_link(*state, "tarnelo://today");
  desktop::show_main_window();
  desktop::show_main_window();
  // A new web process starts the page: slow on a busy machine and in the
  // sanitizer build, so the bound is one only a page that never starts reaches.
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return window.tarnelo.journal.includes('event:deeplink');") == true; },
                         std::chrono::seconds(240)));
  json journal = eval("return window.tarnelo.journal;");
  std::vector<std::string> entries = journal.get<std::vector<std::string>>();
  auto call = std::find(entries.begin(), entries.end(), "call:app_info");
  ASSERT_NE(call, entries.end());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "event:deeplink"), 1);
  auto event = std::find(entries.begin(), entries.end(), "event:deeplink");
  EXPECT_GT(event, call) << journal.dump();
  EXPECT_EQ(g_list_length(gtk_application_get_windows(app)), 1u) << "two calls build one window";
}

// A second data folder's window on a keyring that holds another folder's
// identity: the welcome offers both ways, and starting afresh makes this
// folder's own identity while the found one stays as it was. Runs last: it
// puts the window on a state of its own for a while.
TEST_F(Harness, ANewDataFolderOnAKeyringHoldingAnIdentityStartsAfreshInTheWindow) {
  const std::string found(43, 'A');
  auto keychain = make_memory_keychain();
  ASSERT_TRUE(keychain->set("main-seed", found));
  tarnelo::testing::TempDir other;
  auto loaded = Program::load(other.path() / "data", keychain, &desktop::emit_app_event, false, shell);
  ASSERT_TRUE(loaded) << loaded.error().display();
  desktop::set_managed_program(std::move(*loaded));
  struct Back {
    ~Back() {
      desktop::set_managed_program(window_program);
      webkit_web_view_reload(page_view());
      pump_until(page_ready, std::chrono::seconds(120));
    }
  } back;
  webkit_web_view_reload(page_view());
  ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(120)));
  eval("location.hash = '#/welcome'; return null;");
  const std::string afresh = button_named("Start afresh with a new identity");
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + afresh + ";") == true; }, std::chrono::seconds(30)))
      << eval("return document.querySelector('[data-step]')?.innerText ?? null;");
  EXPECT_EQ(eval("return !!" + button_named("Continue with this identity") + ";"), true);
  window_shot("welcome-afresh");
  activate_main_window();
  ASSERT_TRUE(click(afresh));
  ASSERT_TRUE(pump_until([] { return eval("return document.querySelector('h1')?.textContent ?? null;") == "Name this device"; },
                         std::chrono::seconds(30)))
      << eval("return document.querySelector('[data-step]')?.innerText ?? null;");
  ASSERT_TRUE(click("[...document.querySelectorAll('label')].find(l => l.textContent === 'Your name on servers')?.control"));
  type_text("bo");
  press_key("Return");
  ASSERT_TRUE(pump_until([] { return eval("return document.querySelector('h1')?.textContent ?? null;") == "Write down these 24 words"; },
                         std::chrono::seconds(30)))
      << eval("return document.querySelector('[data-step]')?.innerText ?? null;");
  EXPECT_EQ(keychain->get("main-seed").value(), found) << "the found identity is left as it was";
  std::ifstream mark(other.path() / "data" / "keychain-folder");
  std::string id;
  std::getline(mark, id);
  ASSERT_EQ(id.size(), 32u);
  auto own = keychain->get("folder:" + id + "/main-seed");
  ASSERT_TRUE(own && *own);
  EXPECT_NE(**own, found);
}

}  // namespace
}  // namespace tarnelo::app
