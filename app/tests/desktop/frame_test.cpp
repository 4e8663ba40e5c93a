// The window frame in the real window against the real backend: a data
// directory onboarded by the headless program on the standalone fake server,
// with one local copy and one vault without a copy, then the page in this
// process's window. Runs under run_desktop_test.
#include "app/commands/mod.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"
#include "app/intake.hpp"
#include "app/keychain.hpp"
#include "app/tests/desktop/page_driver.hpp"
#include "app/vaults/runtime.hpp"
#include "contracts/log.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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
  static inline SharedState state;
  static inline GtkApplication* app = nullptr;
  static inline std::string copy_vault, remote_vault;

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

    ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
    auto keychain = init_keychain();
    ::unsetenv("TARNELO_KEYCHAIN");
    ASSERT_TRUE(keychain);
    app = gtk_application_new("com.tarnelo.frame", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error));
    desktop::set_app_handle(app);
    auto loaded = load_state(data, *keychain, &desktop::emit_app_event, false);
    ASSERT_TRUE(loaded) << loaded.error().display();
    state = *loaded;
    desktop::set_managed_state(state);
    open_copies_at_start(*state);
    desktop::show_main_window();
    ASSERT_TRUE(pump_until(page_ready, std::chrono::seconds(30))) << "the page did not start";
  }

  static void TearDownTestSuite() {
    if (GtkWindow* w = desktop::main_window()) gtk_widget_destroy(GTK_WIDGET(w));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    if (state) {
      if (auto id = Ulid::parse(copy_vault)) close_copy_and_join(*state, *id);
    }
    desktop::set_managed_state(nullptr);
    desktop::set_app_handle(nullptr);
    state.reset();
    delete dir;
    delete fake;
  }

  static json text_of(const std::string& selector) {
    return eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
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
  gtk_window_present(desktop::main_window());
  tarnelo::testing::run_process({"/usr/bin/xdotool", "windowactivate", "--sync", xid});
  pump_until([] { return false; }, std::chrono::milliseconds(300));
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

}  // namespace
}  // namespace tarnelo::app
