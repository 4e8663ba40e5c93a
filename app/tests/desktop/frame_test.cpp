// The window frame in the real window against the real backend: a data
// directory onboarded by the headless program on the standalone fake server,
// with one local copy and one vault without a copy, then the page in this
// process's window. Runs under run_desktop_test.
#include "app/commands/mod.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/drafts.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"
#include "app/intake.hpp"
#include "app/keychain.hpp"
#include "app/tests/desktop/page_driver.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace tarnelo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnelo::testing::last_json_line;

std::string window_id() {
  auto found = tarnelo::testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tarnelo$"});
  return found.out.substr(0, found.out.find('\n'));
}

class Frame : public ::testing::Test {
 protected:
  static inline tarnelo::testing::FakeServerProcess* fake = nullptr;
  static inline tarnelo::testing::TempDir* dir = nullptr;
  static inline std::shared_ptr<Program> window_program;
  static inline SharedState state;
  static inline GtkApplication* app = nullptr;
  static inline std::string copy_vault, remote_vault;
  static inline fs::path files;  // the copy's files

  static void SetUpTestSuite() {
    log::init_logging();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    fake = new tarnelo::testing::FakeServerProcess({"--name", "Home", "--enroll-token", "T"});
    ASSERT_TRUE(fake->ok()) << fake->info().dump();
    dir = new tarnelo::testing::TempDir();
    const fs::path data = dir->path() / "data";
    const fs::path keys = dir->path() / "keys.json";

    // Onboarded as a user would be, by the program itself.
    tarnelo::testing::HeadlessProgram program(data, keys);
    auto ok = [&](const std::string& name, const json& args) {
      auto r = program.run(name, args);
      EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
      return last_json_line(r.out);
    };
    const std::string url = fake->base_url();
    ok("identity_create", {{"deviceName", "lap"}});
    ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
    copy_vault = ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
    remote_vault = ok("vault_create", {{"server", url}, {"name", "Elsewhere"}}).value("id", "");
    ok("vault_add_copy", {{"vault", copy_vault}});
    ok("prefs_put", {{"prefs", {{"onboarded", true}}}});
    ASSERT_FALSE(HasFailure());
    files = data / "vaults" / copy_vault / "files";
    ASSERT_TRUE(base::write_file_atomic(files / "Tasks.md", "# Tasks\n\n- [ ] water plants\n"));

    ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
    auto keychain = init_keychain();
    ::unsetenv("TARNELO_KEYCHAIN");
    ASSERT_TRUE(keychain);
    app = gtk_application_new("com.tarnelo.frame", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error));
    desktop::set_app_handle(app);
    auto loaded = Program::load(data, *keychain, &desktop::emit_app_event, false);
    ASSERT_TRUE(loaded) << loaded.error().display();
    window_program = std::move(*loaded);
    state = window_program->shared_state();
    desktop::set_managed_program(window_program);
    open_copies_at_start(*state);
    ASSERT_TRUE(show_window_with_frame());
  }

  static void TearDownTestSuite() {
    if (GtkWindow* w = desktop::main_window()) gtk_widget_destroy(GTK_WIDGET(w));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    // Every copy, the ones a test made too, is closed and joined.
    if (state)
      for (const auto& r : vault_records(*state)) close_copy_and_join(*state, r.id);
    desktop::set_managed_program(nullptr);
    desktop::set_app_handle(nullptr);
    window_program.reset();
    state.reset();
    delete dir;
    delete fake;
  }

  static json text_of(const std::string& selector) {
    return eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
  }

  static void go(const std::string& hash) {
    eval("location.hash = " + json(hash).dump() + "; return null;");
    settle();
  }

  static std::string file_text(const fs::path& path) { return base::read_file(path).value_or(""); }

  // Whether the element (a script expression) is whole inside the window.
  static bool inside_window(const std::string& element) {
    return eval("const el = (" + element +
                "); if (!el) return false; const b = el.getBoundingClientRect();"
                " return b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth;") == true;
  }

  // The device-link payload wraps: nothing of it is hidden or past the
  // window's edge, and the page does not scroll sideways.
  static json payload_fits() {
    return eval(
        "const el = document.querySelector('[data-testid=device-payload]'); if (!el) return 'no payload';"
        " const b = el.getBoundingClientRect();"
        " if (el.scrollWidth > el.clientWidth + 1) return 'the payload is cut: ' + el.scrollWidth + ' > ' + el.clientWidth;"
        " if (b.right > innerWidth) return 'the payload runs to ' + b.right + ' in a window of ' + innerWidth;"
        " if (document.documentElement.scrollWidth > innerWidth) return 'the page scrolls sideways';"
        " return true;");
  }
};

TEST_F(Frame, RailAndSyncMenuAfterTheFirstCycle) {
  ASSERT_EQ(copy_vault.size(), 26u);
  EXPECT_EQ(eval("return [...document.querySelectorAll('[data-testid=rail] a.nav-item')].map(a => a.textContent);"),
            json::array({"Notes", "Helper", "Tasks", "Messages", "Calendar", "Contacts", "Graph", "Settings"}));
  EXPECT_EQ(eval("return [...document.querySelectorAll('[data-testid=rail] a.nav-item')].every(a => "
                 "a.getAttribute('href').startsWith('#/'));"),
            true);
  // The copy is current (the first vault with a copy) and its first cycle ends synced.
  EXPECT_TRUE(pump_until([] { return text_of(".vault-switcher .vault-name") == "Notes"; }));
  EXPECT_TRUE(pump_until([] { return text_of("[data-testid=sync-word]") == "Synced"; }, std::chrono::seconds(30)))
      << text_of("[data-testid=sync-menu]").dump();
}

TEST_F(Frame, ASyncLinkMakesItsVaultCurrent) {
  ASSERT_EQ(remote_vault.size(), 26u);
  ASSERT_TRUE(pump_until([] { return text_of(".vault-switcher .vault-name") == "Notes"; }));
  intake_deep_link(*state, "tarnelo://sync?vault=" + remote_vault);
  EXPECT_TRUE(pump_until([] { return text_of(".vault-switcher .vault-name") == "Elsewhere"; }));
  EXPECT_TRUE(pump_until([] { return text_of("[data-testid=sync-menu]") == "Remote"; }));
  intake_deep_link(*state, "tarnelo://sync?vault=" + copy_vault);
  EXPECT_TRUE(pump_until([] { return text_of(".vault-switcher .vault-name") == "Notes"; }));
}

TEST_F(Frame, CtrlPTypedOpensThePaletteAndTheWindowIsDrawn) {
  const std::string xid = window_id();
  ASSERT_FALSE(xid.empty());
  activate_main_window();
  // Typed as a user would (XTEST), not sent to the window.
  tarnelo::testing::run_process({"/usr/bin/xdotool", "key", "ctrl+p"});
  ASSERT_TRUE(pump_until([] { return eval("return !!document.querySelector('[data-testid=palette]');") == true; }))
      << "no palette";
  EXPECT_EQ(eval("return document.activeElement?.placeholder ?? null;"), "Type a command");
  pump_until([] { return false; }, std::chrono::milliseconds(300));

  const fs::path shots = fs::path(TARNELO_BUILD_DIR) / "ui-shots";
  fs::create_directories(shots);
  const fs::path shot = shots / "desktop-frame.png";
  auto taken = tarnelo::testing::run_process({"/usr/bin/import", "-window", xid, shot.string()});
  ASSERT_EQ(taken.exit_code, 0) << taken.err;
  auto colours = tarnelo::testing::run_process({"/usr/bin/convert", shot.string(), "-format", "%k", "info:"});
  ASSERT_EQ(colours.exit_code, 0) << colours.err;
  EXPECT_GT(std::stoi(colours.out), 16) << "the window is one flat colour";

  tarnelo::testing::run_process({"/usr/bin/xdotool", "key", "Escape"});
  EXPECT_TRUE(pump_until([] { return eval("return !document.querySelector('[data-testid=palette]');") == true; }));
}

TEST_F(Frame, ATaskBoxInTheEditorTogglesByAClick) {
  go("#/notes?vault=" + copy_vault + "&path=Tasks.md");
  const std::string box = "document.querySelector('.cm-task-box')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + box + ";") == true; }, std::chrono::seconds(30))) << "no task box";
  EXPECT_EQ(eval("return " + box + ".getAttribute('aria-label');"), "Mark task done");
  activate_main_window();
  ASSERT_TRUE(click(box));
  EXPECT_TRUE(pump_until([] { return file_text(files / "Tasks.md").find("- [x] water plants \u2705 ") != std::string::npos; }))
      << file_text(files / "Tasks.md");
  window_shot("notes-task-done");
  ASSERT_TRUE(pump_until([&] { return eval("return " + box + "?.getAttribute('aria-label') ?? null;") == "Mark task open"; }));
  ASSERT_TRUE(click(box));
  EXPECT_TRUE(pump_until([] { return file_text(files / "Tasks.md") == "# Tasks\n\n- [ ] water plants\n"; }))
      << file_text(files / "Tasks.md");
}

TEST_F(Frame, TheCaptureSheetWithThreeTagsReachesSaveByMouse) {
  go("#/notes");
  activate_main_window();
  ASSERT_TRUE(click("document.querySelector('[data-testid=rail] [data-testid=capture]')")) << "no Capture button";
  const std::string sheet = "document.querySelector('[data-testid=capture-overlay]')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + sheet + ";") == true; })) << "no capture sheet";
  ASSERT_TRUE(click(sheet + ".querySelector('textarea[aria-label=\"Text or link\"]')"));
  type_text("Raised beds want a sunny spot and deep soil");
  const std::string chips = "return " + sheet + ".querySelectorAll('.tags li.chip').length;";
  int added = 0;
  for (const std::string tag : {"garden", "beds", "spring"}) {
    ASSERT_TRUE(click(sheet + ".querySelector('input[aria-label=\"Add a tag\"]')"));
    type_text(tag);
    press_key("Return");
    ++added;
    EXPECT_TRUE(pump_until([&] { return eval(chips) == added; }, std::chrono::seconds(30))) << tag;
  }
  EXPECT_EQ(eval("return [..." + sheet + ".querySelectorAll('.tags li.chip')].map(c => c.textContent.replace('\u00d7', '').trim());"),
            json::array({"#garden", "#beds", "#spring"}));
  ASSERT_TRUE(click(sheet + ".querySelector('label.field-block textarea')"));
  type_text("Worth reading before March.");
  window_shot("capture-three-tags");

  // The wheel over the sheet brings Save into the window, and a click saves.
  const std::string save = button_named("Save to Sources", sheet);
  auto over = screen_point(sheet + ".querySelector('h2')");
  ASSERT_TRUE(over);
  xdotool({"mousemove", "--sync", std::to_string(over->first), std::to_string(over->second)});
  for (int i = 0; i < 30 && !inside_window(save); ++i) {
    xdotool({"click", "5"});
    settle(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(inside_window(save)) << "the wheel does not bring Save to Sources into the window";
  window_shot("capture-save-in-view");
  ASSERT_TRUE(click(save));
  EXPECT_TRUE(pump_until([&] { return eval("return !" + sheet + ";") == true; }, std::chrono::seconds(30)))
      << text_of("[data-testid=capture-error]");

  // The note is in Sources with its three tags.
  std::string saved;
  EXPECT_TRUE(pump_until([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(files / "Sources", ec))
      if (e.path().extension() == ".md") saved = file_text(e.path());
    return !saved.empty();
  })) << "nothing saved in Sources";
  for (const char* word : {"Raised beds want a sunny spot", "garden", "beds", "spring", "Worth reading before March."})
    EXPECT_NE(saved.find(word), std::string::npos) << word << " in\n" << saved;
}

TEST_F(Frame, TheDeviceLinkPayloadWrapsAndCopies) {
  go("#/settings/devices");
  activate_main_window();
  const std::string add = button_named("Add a device");
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + add + ";") == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(click(add));
  ASSERT_TRUE(pump_until([] { return eval("return !!document.querySelector('[data-testid=device-payload]');") == true; },
                         std::chrono::seconds(30)))
      << "no payload";
  const json payload = text_of("[data-testid=device-payload]");
  ASSERT_TRUE(payload.is_string() && payload.get<std::string>().size() > 20) << payload;
  EXPECT_EQ(payload_fits(), true);
  EXPECT_GT(eval("return document.querySelector('img[alt=\"Device link QR code\"]').naturalWidth;"), 100);
  window_shot("settings-device-link");

  // Copy puts the payload on the desktop's clipboard.
  ASSERT_TRUE(click(button_named("Copy")));
  EXPECT_TRUE(pump_until([] { return eval("return !!" + button_named("Copied") + ";") == true; })) << "the button never says Copied";
  EXPECT_EQ(clipboard_text(), std::optional<std::string>(payload.get<std::string>()));

  // In a narrow window it still wraps.
  gtk_window_resize(desktop::main_window(), 640, 800);
  EXPECT_TRUE(pump_until([] { return eval("return innerWidth;") == 640; }));
  settle();
  EXPECT_EQ(payload_fits(), true);
  window_shot("settings-device-link-640");
  gtk_window_resize(desktop::main_window(), 1200, 800);
  EXPECT_TRUE(pump_until([] { return eval("return innerWidth;") == 1200; }));
  ASSERT_TRUE(click(button_named("Cancel")));
}

// The month view in a 640 px window: its last row comes whole into view,
// above the tab bar, when the user turns the wheel over the month, and the
// month stays the one shown. Where the page scrolls rather than the month's
// own box, the wheel once stepped to the next month instead.
TEST_F(Frame, TheMonthViewAt640ShowsItsLastRowWhole) {
  activate_main_window();
  for (int height : {800, 600, 480}) {
    SCOPED_TRACE(height);
    gtk_window_resize(desktop::main_window(), 640, height);
    ASSERT_TRUE(pump_until([&] { return eval("return innerWidth;") == 640 && eval("return innerHeight;") == height; }));
    // March 2026 starts on a Sunday: six rows of weeks.
    go("#/calendar?view=month&date=2026-03-01");
    ASSERT_TRUE(pump_until([] { return eval("return document.querySelectorAll('.month .month-row:not(.head)').length;") == 6; },
                           std::chrono::seconds(30)))
        << "no month of six weeks";
    eval("scrollTo(0, 0); document.querySelector('.cal-body').scrollTop = 0; return null;");
    settle();
    const std::string last_row_cut =
        "const body = document.querySelector('.cal-body');"
        " const rows = document.querySelectorAll('.month .month-row:not(.head)');"
        " const row = rows[rows.length - 1].getBoundingClientRect();"
        " const tabs = document.querySelector('[data-testid=tabbar]')?.getBoundingClientRect();"
        " const seen = Math.min(body.getBoundingClientRect().bottom, innerHeight, tabs ? tabs.top : innerHeight);"
        " return row.bottom <= seen + 1 ? false : 'the last row ends at ' + row.bottom + ', seen to ' + seen;";
    auto over = screen_point("document.querySelector('.month .month-row:nth-child(3)')");
    ASSERT_TRUE(over);
    xdotool({"mousemove", "--sync", std::to_string(over->first), std::to_string(over->second)});
    for (int i = 0; i < 20 && eval(last_row_cut) != false; ++i) {
      xdotool({"click", "5"});
      settle(std::chrono::milliseconds(150));
    }
    window_shot("calendar-month-640-" + std::to_string(height));
    EXPECT_EQ(eval(last_row_cut), false);
    EXPECT_EQ(text_of(".cal-head h1"), "March 2026") << "the wheel turned the month";
  }
  gtk_window_resize(desktop::main_window(), 1200, 800);
  EXPECT_TRUE(pump_until([] { return eval("return innerWidth;") == 1200; }));
}

// The mean brightness of an element's inside in a picture of the window, or
// -1 when it is not on the page.
double element_brightness(const fs::path& shot, const std::string& element) {
  json box = eval("const el = (" + element +
                  "); if (!el) return null; const b = el.getBoundingClientRect();"
                  " return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];");
  if (!box.is_array()) return -1;
  gint in_x = 0, in_y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(page_view()), GTK_WIDGET(desktop::main_window()), 0, 0, &in_x, &in_y);
  // The inside only: the frame is drawn in the field's border colour.
  const int inset = 3;
  const int w = box[2].get<int>() - 2 * inset, h = box[3].get<int>() - 2 * inset;
  if (w <= 0 || h <= 0) return -1;
  const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(in_x + box[0].get<int>() + inset) +
                           "+" + std::to_string(in_y + box[1].get<int>() + inset);
  auto r = tarnelo::testing::run_process(
      {"/usr/bin/convert", shot.string(), "-crop", crop, "+repage", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
  return r.exit_code == 0 ? std::stod(r.out) : -1;
}

// The window tour: the views whose controls WebKitGTK draws itself (check
// boxes, radios, selects, the editor's fonts), in both themes, pictured into
// build/desktop-screenshots for anyone changing the UI to look at.
TEST_F(Frame, TheWindowTourInBothThemesDrawsItsOwnControls) {
  const std::vector<std::pair<std::string, std::string>> views = {
      {"notes", "#/notes?vault=" + copy_vault + "&path=Tasks.md"},
      {"tasks", "#/tasks"},
      {"settings-vaults", "#/settings/vaults"},
      {"settings-look", "#/settings/appearance"},
      {"settings-spaces-edit", "#/settings/spaces"},
      {"calendar-month", "#/calendar?view=month"},
      {"messages", "#/messages"},
      {"welcome-identity", "#/welcome?step=identity&mode=create&from=settings"},
  };
  const std::string unchecked = "document.querySelector('.task-rows input[type=checkbox]:not(:checked)')";
  const json applied = eval("return document.documentElement.getAttribute('data-theme');");
  for (const std::string theme : {"dark", "light"}) {
    for (const auto& [name, hash] : views) {
      go(hash);
      if (name == "tasks") {
        EXPECT_TRUE(pump_until([&] { return eval("return !!" + unchecked + ";") == true; }, std::chrono::seconds(30)))
            << "no open task on the tasks view";
      }
      if (name == "settings-spaces-edit") {
        eval("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'New space')?.click(); return null;");
        settle();
      }
      eval("document.documentElement.setAttribute('data-theme', " + json(theme).dump() + "); return null;");
      settle(std::chrono::milliseconds(500));
      auto shot = window_shot("window-" + theme + "-" + name);
      ASSERT_TRUE(shot) << name;
      // An unchecked box is drawn in the theme's field colour, not the
      // engine's own white.
      if (name == "tasks") {
        const double inside = element_brightness(*shot, unchecked);
        ASSERT_GE(inside, 0) << "the check box is not on the page";
        if (theme == "dark") {
          EXPECT_LT(inside, 0.35) << "an unchecked box is light in the dark theme";
        } else {
          EXPECT_GT(inside, 0.8) << "an unchecked box is dark in the light theme";
        }
      }
    }
  }
  eval("document.documentElement.setAttribute('data-theme', " + applied.dump() + " ?? 'dark'); return null;");
  go("#/notes");
}

TEST_F(Frame, AStartIsDrawnInTheThemeAndNeverSaysThereIsNoVault) {
  // A new window, photographed while it starts: no picture of it is white.
  if (GtkWindow* w = desktop::main_window()) gtk_widget_destroy(GTK_WIDGET(w));
  settle();
  desktop::show_main_window();
  int pictures = 0;
  std::vector<double> means;
  const auto end = Clock::now() + std::chrono::seconds(30);
  bool ready = false;
  while (!ready && Clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!main_xid().empty()) {
      if (auto shot = window_shot("start-" + std::to_string(pictures))) {
        means.push_back(mean_brightness(*shot));
        ++pictures;
      }
    }
    ready = page_ready();
  }
  ASSERT_TRUE(ready) << "the page did not start";
  ASSERT_GT(pictures, 0);
  for (std::size_t i = 0; i < means.size(); ++i) EXPECT_LT(means[i], 0.4) << "picture " << i << " of the start is light";

  // The page read again with a watch on its texts from the first moment:
  // the vault list is being read, and nothing says there is no vault.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(page_view());
  WebKitUserScript* watch = webkit_user_script_new(
      "window.__noVault = []; new MutationObserver(() => { const t = document.body?.innerText ?? '';"
      " if (/No vault/.test(t)) window.__noVault.push(t.slice(0, 200)); })"
      ".observe(document, {subtree: true, childList: true, characterData: true});",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, watch);
  webkit_user_script_unref(watch);
  webkit_web_view_reload(page_view());
  ASSERT_TRUE(pump_until([] { return eval("return Array.isArray(window.__noVault);") == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(30)));
  EXPECT_TRUE(pump_until([] { return text_of(".vault-switcher .vault-name") == "Notes"; }, std::chrono::seconds(30)));
  EXPECT_EQ(eval("return window.__noVault;"), json::array());
}

// The page files a page of the test's own finds missing: those whose path
// starts and ends as one of these does (main thread).
std::vector<std::pair<std::string, std::string>> g_missing_files;

// The shell's own handler, but for the files named missing, which are
// answered as the handler answers a file it cannot serve.
void serve_with_missing_files(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  for (const auto& [start, end] : g_missing_files)
    if (path && std::string_view(path).starts_with(start) && std::string_view(path).ends_with(end)) {
      GInputStream* empty = g_memory_input_stream_new();
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(empty);
      return;
    }
  desktop::serve_ui(request, nullptr);
}

// A view whose script, or a style sheet of it, could not be fetched shows its
// error with Try again; once the file is there again, Try again draws the
// view with its style. The page is the embedded one with the shell's bridge,
// in a web view of the test's own whose files can go missing.
TEST_F(Frame, AViewWhoseFileWasMissingOnceIsDrawnOnTryAgain) {
  struct Case {
    const char* route;
    const char* missing;  // the start of its path
    const char* ending;
    const char* label;
    const char* drawn;
    const char* sheet;  // the view's own style sheet, when it has one
  };
  const Case cases[] = {
      // A script the view's own script imports.
      {"#/tasks", "/assets/space-", ".js", "tasks view", "[data-view=Tasks]", nullptr},
      {"#/contacts", "/assets/ContactsView-", ".js", "contacts view", "[data-view=Contacts]", nullptr},
      {"#/chat", "/assets/ChatView-", ".css", "helper", "[data-view=Helper]", "/assets/ChatView-"},
  };
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tarnelo-ui", &serve_with_missing_files, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnelo-ui");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarnelo-ui");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  desktop::install_bridge(content, view);
  g_object_unref(content);
  GtkWidget* holder = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(holder), 1280, 800);
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
  gtk_widget_show_all(holder);
  webkit_web_view_load_uri(view, "tarnelo-ui://localhost/index.html#/notes");
  auto in_view = [&](const std::string& body) { return run_script_in(view, body).value; };
  ASSERT_TRUE(pump_until([&] { return in_view("return !!document.querySelector('[data-testid=rail]');") == true; }))
      << "the page was not drawn";
  const std::string error = "document.querySelector('[data-testid=frame] [data-testid=view-unloaded] .error')";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string drawn = "document.querySelector('" + std::string(c.drawn) + "')";
    g_missing_files = {{c.missing, c.ending}};
    in_view("location.hash = " + json(c.route).dump() + "; return null;");
    ASSERT_TRUE(pump_until([&] { return in_view("return !!(" + error + " || " + drawn + ");") == true; }));
    EXPECT_EQ(in_view("return " + error + "?.textContent ?? null;"),
              "The " + std::string(c.label) + " could not be loaded. Try again");
    g_missing_files.clear();
    in_view(error + "?.querySelector('button')?.click(); return null;");
    EXPECT_TRUE(pump_until([&] { return in_view("return !!" + drawn + ";") == true; }, std::chrono::seconds(20)))
        << "not drawn after Try again: " << in_view("return " + error + "?.textContent ?? null;").dump();
    if (c.sheet) {
      EXPECT_EQ(in_view("return [...document.styleSheets].some(s => (s.href ?? '').includes(" + json(c.sheet).dump() +
                        ") && s.cssRules.length > 0);"),
                true)
          << "drawn without its style";
    }
  }
  g_missing_files.clear();
  gtk_widget_destroy(holder);
  g_object_unref(context);
}

// Sets the window's inner size and waits until the page has it.
void resize_window(int width, int height) {
  gtk_window_resize(desktop::main_window(), width, height);
  EXPECT_TRUE(pump_until([&] { return eval("return innerWidth;") == width && eval("return innerHeight;") == height; }))
      << width << "x" << height;
  settle();
}

// A half-screen window (1024 x 700): two panes, and Backlinks, Outline and
// Properties still a click away, over the note.
TEST_F(Frame, AtHalfAScreenTheInfoPaneOpensOverTheNote) {
  activate_main_window();
  resize_window(1024, 700);
  go("#/notes?vault=" + copy_vault + "&path=Tasks.md");
  ASSERT_TRUE(pump_until([] { return eval("return !!document.querySelector('.cm-content');") == true; }, std::chrono::seconds(30)));
  EXPECT_EQ(eval("return document.documentElement.dataset.layout;"), "two-pane");
  const std::string info = "document.querySelector('aside[aria-label=Info]')";
  EXPECT_EQ(eval("return !!" + info + ";"), false);
  ASSERT_TRUE(click(button_named("Info"))) << "no Info button in the tabs bar";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + info + ";") == true; })) << "the info pane did not open";
  EXPECT_TRUE(inside_window(info));
  for (const char* tab : {"Backlinks", "Outline", "Properties"}) {
    ASSERT_TRUE(click(button_named(tab, info))) << tab;
    EXPECT_TRUE(pump_until([&] { return eval("return " + info + "?.querySelector('[role=tab][aria-selected=true]')?.textContent;") == tab; }))
        << tab;
  }
  window_shot("notes-1024-info-open");
  ASSERT_TRUE(click(button_named("Close the info pane", info)));
  EXPECT_TRUE(pump_until([&] { return eval("return !" + info + ";") == true; }));
  resize_window(1200, 800);
}

// "Remove the copy" asks first, in the window too; the answer Cancel keeps
// the copy.
TEST_F(Frame, RemoveTheCopyAsksFirst) {
  ASSERT_TRUE(base::write_file_atomic(files / "Unsynced.md", "# Unsynced\n"));
  go("#/settings/vaults");
  activate_main_window();
  const std::string row = "[...document.querySelectorAll('.rows > li')].find(li => li.textContent.includes('Notes') && li.textContent.includes('copy on this device'))";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + row + ";") == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(click(button_named("Remove the copy", row)));
  const std::string dialog = "document.querySelector('[role=alertdialog]')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + dialog + ";") == true; }, std::chrono::seconds(30))) << "no question";
  const std::string text = eval("return " + dialog + ".textContent;").get<std::string>();
  EXPECT_NE(text.find("Remove the copy of Notes from this device?"), std::string::npos) << text;
  EXPECT_NE(text.find("/trash"), std::string::npos) << text;
  window_shot("settings-remove-copy-question");
  ASSERT_TRUE(click(button_named("Cancel", dialog)));
  EXPECT_TRUE(pump_until([&] { return eval("return !" + dialog + ";") == true; }));
  settle();
  EXPECT_TRUE(fs::exists(files / "Unsynced.md")) << "the copy stays";
  bool kept = false;
  for (const auto& r : vault_records(*state))
    if (r.id.str() == copy_vault) kept = r.local_path.has_value();
  EXPECT_TRUE(kept) << "the copy is still recorded";
}

// The views this round changed, in both themes at 1400, 1024 and 800 px,
// pictured into build/desktop-screenshots for anyone changing the UI to look at.
TEST_F(Frame, TheChangedViewsInBothThemesAtThreeWidths) {
  const std::vector<std::pair<std::string, std::string>> views = {
      {"notes", "#/notes?vault=" + copy_vault + "&path=Tasks.md"},
      {"calendar-week", "#/calendar?view=week&date=2027-03-28"},
      {"calendar-month", "#/calendar?view=month&date=2027-10-01"},
      {"tasks", "#/tasks"},
      {"messages", "#/messages"},
      {"settings-vaults", "#/settings/vaults"},
      {"settings-general", "#/settings/general"},
      {"settings-about", "#/settings/about-updates"},
  };
  const json applied = eval("return document.documentElement.getAttribute('data-theme');");
  for (int width : {1400, 1024, 800}) {
    resize_window(width, 800);
    for (const std::string theme : {"dark", "light"}) {
      for (const auto& [name, hash] : views) {
        go(hash);
        eval("document.documentElement.setAttribute('data-theme', " + json(theme).dump() + "); return null;");
        if (name == "notes" && width < 1100) {
          pump_until([] { return eval("return !!document.querySelector('.cm-content');") == true; }, std::chrono::seconds(30));
          eval("[...document.querySelectorAll('.tabs-bar button')].find(b => b.textContent.trim() === 'Info' && b.getAttribute('aria-pressed') === 'false')?.click(); return null;");
        }
        settle(std::chrono::milliseconds(500));
        const std::string shot = "changed-" + std::to_string(width) + "-" + theme + "-" + name;
        ASSERT_TRUE(window_shot(shot)) << shot;
        EXPECT_EQ(eval("return document.documentElement.scrollWidth <= innerWidth;"), true) << shot << " scrolls sideways";
      }
    }
  }
  eval("document.documentElement.setAttribute('data-theme', " + applied.dump() + " ?? 'dark'); return null;");
  resize_window(1200, 800);
  go("#/notes");
}

// The web processes this process started (the page of the main window
// among them).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …: the name may hold blanks, so it is read from
    // the last parenthesis.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char st = 0;
    pid_t parent = 0;
    rest >> st >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces") out.push_back(std::stoi(name));
  }
  return out;
}

// The window outlives its page's process. Killed while keys still come, the
// page is loaded again in the same window, in the route it showed, says so
// once, and offers back the text the shell kept from its editor; restored,
// the text saves.
TEST_F(Frame, AKilledPageComesBackInItsWindowWithTheTextItHadNotSaved) {
  tarnelo::testing::LogCapture logs("warn");
  const fs::path note = files / "Crash.md";
  ASSERT_TRUE(base::write_file_atomic(note, "# Crash\n"));
  activate_main_window();
  go("#/notes?vault=" + copy_vault + "&path=Crash.md");
  const std::string editor = "document.querySelector('.cm-content')";
  ASSERT_TRUE(pump_until([&] { return eval("return " + editor + "?.textContent.includes('# Crash') ?? false;") == true; },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(click(editor));
  press_key("ctrl+End");
  // Keys 25 ms apart never leave the editor's autosave delay (600 ms) to
  // run out: what the page holds is unsaved while they come, and the shell
  // holds it too, a little behind. They go on for seconds after the kill is
  // due, so a slow turn of this test does not let them end first.
  auto kept = [] {
    for (const auto& d : desktop::kept_drafts())
      if (d.path == "Crash.md") return std::optional<desktop::KeptDraft>(d);
    return std::optional<desktop::KeptDraft>();
  };
  const std::string typed = " typed while the page was alive" + std::string(400, '.');
  tarnelo::testing::Child typing =
      tarnelo::testing::start_process({"/usr/bin/xdotool", "type", "--delay", "25", typed});
  ASSERT_TRUE(pump_until([&] { return kept() && kept()->text.find(" typed while") != std::string::npos; }));
  eval("window.__oldPage = true; return null;");
  const json route = eval("return location.hash;");
  GtkWindow* window = desktop::main_window();
  const auto pages = web_processes();
  ASSERT_FALSE(pages.empty());
  for (pid_t p : pages) ::kill(p, SIGKILL);
  tarnelo::testing::kill_child(typing.pid);
  ::close(typing.out_fd);
  // A typist killed between a key's press and its release leaves that key
  // held in the X server, and the next test's first press of it is lost
  // ("Tice", "ann@exampleorg"): every key it may have held is let go.
  std::vector<std::string> release{"keyup"};
  for (char c : std::set<char>(typed.begin(), typed.end()))
    release.push_back(c == ' ' ? "space" : c == '.' ? "period" : std::string(1, c));
  (void)xdotool(release);
  ASSERT_TRUE(pump_until([&] { return !logs.lines("the window's page stopped; loading it again").empty(); }));
  EXPECT_EQ(logs.lines("the window's page stopped; loading it again")[0]["reason"], "crashed");
  // What the shell holds now is what the dead page last sent.
  const auto last = kept();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text.rfind("# Crash\n", 0), 0u) << last->text;

  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(120)))
      << "the page was not loaded again";
  EXPECT_EQ(desktop::main_window(), window) << "the same window";
  EXPECT_EQ(eval("return location.hash;"), route) << "the route it showed";
  const std::string notice = "document.querySelector('[data-testid=kept-text-notice]')";
  ASSERT_TRUE(pump_until([&] { return eval("return " + notice + "?.textContent.includes('was kept') ?? false;") == true; }))
      << eval("return document.body.innerText;");
  EXPECT_EQ(eval("return " + notice + ".querySelector('span').textContent;"),
            "The window’s content stopped unexpectedly and was loaded again. Text you had not saved in “Crash” was kept: restore "
            "it to save it, or discard it.");
  EXPECT_EQ(eval("return location.search;"), "") << "a later load is no restart";
  window_shot("restarted-page-offers-kept-text");
  EXPECT_EQ(base::read_file(note).value_or(""), "# Crash\n") << "nothing of it was saved before";

  // Until it is restored or discarded, the kept text is unsaved text: a
  // close keeps the window and a quit says so.
  std::optional<desktop::PageSave> flushed;
  // As long as a close waits: a busy machine's page takes its time.
  desktop::flush_page(desktop::kPageFlushLimit, [&](desktop::PageSave s) { flushed = s; });
  ASSERT_TRUE(pump_until([&] { return flushed.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*flushed, desktop::PageSave::Unsaved);
  EXPECT_FALSE(logs.lines("the page's saves not confirmed").empty());

  ASSERT_TRUE(click(button_named("Restore", notice)));
  EXPECT_TRUE(pump_until([&] { return base::read_file(note).value_or("") == last->text; }))
      << base::read_file(note).value_or("") << "\n---\n" << last->text;
  EXPECT_TRUE(pump_until([&] { return eval("return !" + notice + ";") == true; })) << "said once";
  EXPECT_TRUE(pump_until([&] { return !kept(); })) << "let go once saved";
  flushed.reset();
  desktop::flush_page(desktop::kPageFlushLimit, [&](desktop::PageSave s) { flushed = s; });
  ASSERT_TRUE(pump_until([&] { return flushed.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*flushed, desktop::PageSave::Saved);
  // The page answers as any page does.
  EXPECT_EQ(eval("return (await window.tarnelo.local.app_info({})).platform;"), "linux");

  // Ended again, with nothing left unsaved: back again, saying only that.
  eval("window.__oldPage = true; return null;");
  for (pid_t p : web_processes()) ::kill(p, SIGKILL);
  ASSERT_TRUE(pump_until([] { return page_ready() && eval("return !window.__oldPage;") == true; }, std::chrono::seconds(120)));
  EXPECT_TRUE(pump_until([&] {
    return eval("return " + notice + "?.querySelector('span').textContent ?? null;") ==
           "The window’s content stopped unexpectedly and was loaded again.";
  }));
  EXPECT_TRUE(click(button_named("Dismiss", notice)));
  EXPECT_TRUE(pump_until([&] { return eval("return !" + notice + ";") == true; }));
}

// The text kept for a program the system ended: written beside the data
// directory (its parent), else in the runtime folder, read back at the next
// start, refused when another data directory's or not one, and gone once
// every draft read from it is saved or given up.
TEST(RecoveryFile, KeepsTheUnsavedTextForTheNextStartOnAnotherDisk) {
  tarnelo::testing::TempDir root;
  const fs::path data = root.path() / "parent" / "data";
  const fs::path run = root.path() / "run";
  fs::create_directories(data);
  fs::create_directories(run);
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> old_run = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  desktop::forget_kept_drafts();
  auto send = [](const json& m) { return desktop::apply_draft_message(m.dump()); };
  const std::string name = desktop::recovery_file_name(data);
  EXPECT_NE(name, desktop::recovery_file_name(root.path() / "parent" / "other")) << "one file per data directory";

  {
    auto none = desktop::write_recovery_file(data);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << "nothing kept, nothing written";
  }
  ASSERT_TRUE(send({{"op", "keep"}, {"vault", "V"}, {"path", "A.md"}, {"rev", 3}, {"text", "lost words"}, {"failed", true}}));
  ASSERT_TRUE(send({{"op", "keep"}, {"vault", "V"}, {"path", "B.md"}, {"rev", 1}, {"text", "typed"}}));
  EXPECT_EQ(desktop::failed_draft_count(), 1u) << "only the one whose save failed";

  // The data directory's own disk is the one failing: its parent first.
  auto written = desktop::write_recovery_file(data);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, std::optional<fs::path>(data.parent_path() / name));
  EXPECT_EQ(fs::status(**written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A parent where it cannot be written (a folder holds its name): the
  // runtime folder.
  fs::remove(data.parent_path() / name);
  fs::create_directory(data.parent_path() / name);
  written = desktop::write_recovery_file(data);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, std::optional<fs::path>(run / name));
  fs::remove(data.parent_path() / name);
  // The parent again, once it can: the runtime folder's copy goes, or it
  // would offer text the newer file replaced.
  written = desktop::write_recovery_file(data);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, std::optional<fs::path>(data.parent_path() / name));
  EXPECT_FALSE(fs::exists(run / name));
  fs::rename(data.parent_path() / name, run / name);

  // The next start.
  desktop::forget_kept_drafts();
  EXPECT_EQ(desktop::load_recovery_files(data), 2u);
  auto kept = desktop::kept_drafts();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "A.md");
  EXPECT_EQ(kept[0].rev, 3u);
  EXPECT_EQ(kept[0].text, "lost words");
  EXPECT_EQ(desktop::failed_draft_count(), 1u);
  const auto listed = json::parse(*send({{"op", "kept"}}));
  EXPECT_EQ(listed.size(), 2u) << "the page is offered both";
  // Restored and edited, still not saved: the file stays.
  ASSERT_TRUE(send({{"op", "keep"}, {"vault", "V"}, {"path", "A.md"}, {"rev", 3}, {"text", "lost words, more"}}));
  ASSERT_TRUE(send({{"op", "keep"}, {"vault", "V"}, {"path", "B.md"}, {"text", nullptr}}));
  const fs::path file = run / name;
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(send({{"op", "keep"}, {"vault", "V"}, {"path", "A.md"}, {"text", nullptr}}));
  EXPECT_FALSE(fs::exists(file)) << "every draft of it saved or given up";
  EXPECT_EQ(desktop::failed_draft_count(), 0u);

  // Files that are not one the program wrote for this data directory stay
  // where they are and give nothing.
  const std::string other = json{{"dataDir", (root.path() / "elsewhere").string()},
                                 {"drafts", {{{"vault", "V"}, {"path", "C.md"}, {"text", "x"}}}}}
                                .dump();
  for (const std::string& bad : {other, std::string("{\"dataDir\": 1}"), std::string("not json"),
                                 json{{"dataDir", fs::absolute(data).lexically_normal().string()},
                                      {"drafts", {{{"vault", ""}, {"path", "C.md"}, {"text", "x"}}}}}
                                     .dump()}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(base::write_file_atomic(run / name, bad));
    EXPECT_EQ(desktop::load_recovery_files(data), 0u);
    EXPECT_TRUE(desktop::kept_drafts().empty());
  }
  desktop::forget_kept_drafts();
  if (old_run) ::setenv("XDG_RUNTIME_DIR", old_run->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

// A page that ends at every start is loaded again later and later.
TEST(PageRestart, WaitsLongerWhileThePageKeepsEnding) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::steady_clock::duration since;
    milliseconds last, wait;
  } cases[] = {
      {std::chrono::hours(1), milliseconds(0), milliseconds(0)},
      {seconds(61), milliseconds(8000), milliseconds(0)},
      {seconds(5), milliseconds(0), milliseconds(1000)},
      {seconds(5), milliseconds(1000), milliseconds(2000)},
      {seconds(59), milliseconds(16000), milliseconds(32000)},
      {seconds(1), milliseconds(32000), milliseconds(60000)},
      {seconds(1), milliseconds(60000), milliseconds(60000)},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::page_restart_wait(c.since, c.last), c.wait) << c.last.count();
}

// The contact form keeps its fields where they were drawn: at the first
// focus WebKit gave back the height it had first laid out too much (19 px
// for each list of emails or phones), and a click aimed at a field below
// typed into the one that had moved under the pointer.
TEST_F(Frame, TheContactFormKeepsItsFieldsWhereTheyWereAtTheFirstFocus) {
  ASSERT_EQ(eval("return window.tarnelo.local.addressbook_create({vault: " + json(copy_vault).dump() +
                 ", name: 'People'}).then(() => true, (e) => JSON.stringify(e));"),
            true);
  resize_window(1024, 800);
  go("#/contacts");
  const std::string new_contact = "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'New contact' && !b.disabled)";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + new_contact + ";") == true; }, std::chrono::seconds(30)));
  eval(new_contact + ".click(); return null;");
  ASSERT_TRUE(pump_until([] { return eval("return !!document.querySelector('[role=dialog] form');") == true; }, std::chrono::seconds(10)));
  settle(std::chrono::milliseconds(500));
  const std::string tops =
      "return [...document.querySelectorAll('[role=dialog] input, [role=dialog] select, [role=dialog] textarea, [role=dialog] button')]"
      ".map(e => Math.round(e.getBoundingClientRect().top));";
  const std::string field = "[...document.querySelectorAll('[role=dialog] label')].find(l => l.firstChild.textContent.trim() === 'Organisation').querySelector('input')";
  const json before = eval(tops);
  const std::string email = "document.querySelector('[aria-label=\"Emails 1\"]')";
  ASSERT_TRUE(click(email));
  type_text("ann@example.org");
  settle();
  EXPECT_EQ(eval(tops), before) << "the form moved at the first focus";
  ASSERT_TRUE(click(field));
  type_text("Acme");
  settle();
  EXPECT_EQ(eval("return " + field + ".value;"), "Acme");
  EXPECT_EQ(eval("return document.querySelector('[aria-label=\"Emails 1\"]').value;"), "ann@example.org");
  EXPECT_EQ(eval(tops), before);
  press_key("Escape");
  settle();
  resize_window(1200, 800);
  go("#/notes");
}

// Last: it makes a vault. "Create and keep a copy here" pressed again once
// it is done makes no second vault of the name.
TEST_F(Frame, ZzTheWelcomePressedTwiceMakesOneVault) {
  go("#/welcome?step=vaults&from=settings");
  activate_main_window();
  ASSERT_TRUE(pump_until([] { return eval("return !!" + button_named("Next") + ";") == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(click(button_named("Next")));
  const std::string how = "[...document.querySelectorAll('label.choice')].find(l => l.textContent.includes('Empty, from a template'))";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + how + ";") == true; }, std::chrono::seconds(30)));
  ASSERT_TRUE(click(how));
  const std::string name = "[...document.querySelectorAll('.field')].find(f => f.querySelector('label')?.textContent === 'Name')?.querySelector('input')";
  ASSERT_TRUE(pump_until([&] { return eval("return !!" + name + ";") == true; }));
  // What lies below the fold is brought into the window first, as a user
  // scrolls to it.
  auto into_view = [](const std::string& element) { eval("(" + element + ")?.scrollIntoView({block: 'center'}); return null;"); settle(); };
  into_view(name);
  ASSERT_TRUE(click(name));
  // What the field holds is selected, so the keys replace it (a Ctrl+A that
  // a stalled xdotool lets go of late reads as "a"s).
  // A key an earlier test's killed typist left held was lost once ("Tice"):
  // the name is typed again then, as a user would; what is tested is the
  // press, not the typing.
  const auto typed = [&] {
    eval("(" + name + ").select(); return null;");
    xdotool_while_pumping({"type", "--delay", "25", "Twice"});
    return pump_until([&] { return eval("return (" + name + ").value;") == "Twice"; }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(typed() || typed()) << eval("return (" + name + ").value;");
  const std::string create = button_named("Create and keep a copy here");
  into_view(create);
  ASSERT_TRUE(click(create));
  ASSERT_TRUE(pump_until([] { return eval("return document.querySelectorAll('[data-testid=made] li').length;") == 1; }, std::chrono::seconds(60)))
      << "the vault was not made";
  window_shot("welcome-vault-made");
  into_view(create);
  click(create);
  settle(std::chrono::milliseconds(1500));
  int named = 0;
  for (const auto& r : vault_records(*state))
    if (r.summary.is_object() && r.summary.value("name", "") == "Twice") ++named;
  EXPECT_EQ(named, 1) << "one vault per press";
  EXPECT_EQ(eval("return window.tarnelo.journal.filter(l => l === 'call:vault_create').length;"), 1);
}

}  // namespace
}  // namespace tarnelo::app
