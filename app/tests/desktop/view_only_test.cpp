// A viewer's copy in the real window against the real backend: a data
// directory joined by the headless program to a vault another person owns on
// the standalone fake server, with the role "view", and one local edit in
// it. The sync menu says the edit won't sync and offers the server's version
// back, which the click restores. Runs under run_desktop_test; the window
// is kept in build/desktop-screenshots before and after the restore.
#include "app/commands/mod.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/window.hpp"
#include "app/keychain.hpp"
#include "app/tests/desktop/page_driver.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnelo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnelo::testing::last_json_line;

json text_of(const std::string& selector) {
  return eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
}

TEST(ViewOnlyWindow, TheSyncMenuNamesTheLocalChangesAndRestoresTheServersVersion) {
  log::init_logging();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  tarnelo::testing::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  tarnelo::testing::TempDir dir;
  const std::string url = fake.base_url();
  auto runner = [](tarnelo::testing::HeadlessProgram& program) {
    return [&program](const std::string& name, const json& args) {
      auto r = program.run(name, args);
      EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
      return last_json_line(r.out);
    };
  };

  // The owner's vault, with a page, and an invite to view it.
  tarnelo::testing::HeadlessProgram owner_program(dir.path() / "owner", dir.path() / "owner-keys.json");
  auto owner = runner(owner_program);
  owner("identity_create", {{"deviceName", "desk"}});
  owner("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  const std::string vault = owner("vault_create", {{"server", url}, {"name", "Shared"}}).value("id", "");
  ASSERT_EQ(vault.size(), 26u);
  owner("vault_add_copy", {{"vault", vault}});
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "owner" / "vaults" / vault / "files" / "Plan.md", "# Plan\n"));
  owner("sync_now", {{"vault", vault}});
  const std::string link =
      owner("vault_invite", {{"vault", vault}, {"mode", "member"}, {"role", "view"}}).value("url", "");

  // The window's device joins to view, and edits the page all the same.
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  tarnelo::testing::HeadlessProgram program(data, keys);
  auto ok = runner(program);
  ok("identity_create", {{"deviceName", "lap"}});
  ok("server_enroll", {{"link", link}, {"username", "val"}});
  ok("vault_add_copy", {{"vault", vault}});
  ok("prefs_put", {{"prefs", {{"onboarded", true}}}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const fs::path page = data / "vaults" / vault / "files" / "Plan.md";
  ASSERT_EQ(base::read_file(page).value_or(""), "# Plan\n");
  ASSERT_TRUE(base::write_file_atomic(page, "# Plan\nmy own line\n"));

  ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
  auto keychain = init_keychain();
  ::unsetenv("TARNELO_KEYCHAIN");
  ASSERT_TRUE(keychain);
  GtkApplication* app = gtk_application_new("com.tarnelo.viewonly", G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error));
  desktop::set_app_handle(app);
  auto loaded = Program::load(data, *keychain, &desktop::emit_app_event, false);
  ASSERT_TRUE(loaded) << loaded.error().display();
  std::shared_ptr<Program> window_program = std::move(*loaded);
  SharedState state = window_program->shared_state();
  desktop::set_managed_program(window_program);
  open_copies_at_start(*state);
  ASSERT_TRUE(show_window_with_frame());

  // The first cycle counts the edit; the menu, opened, says so.
  const std::string button = "document.querySelector('[data-testid=sync-menu] .menu-button')";
  const std::string note = "[data-testid=sync-view-only]";
  const std::string restore = button_named("Restore the server's version");
  const bool shown = pump_until(
      [&] {
        if (eval("return !!document.querySelector('[data-testid=sync-menu] .badge');") != true) return false;
        if (text_of(note).is_null()) {
          (void)click(button);
          settle();
          // Closed again while the count is not in yet: the next look opens
          // it afresh with the status it has then.
          if (text_of(note).is_null()) (void)click(button);
          return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(shown) << text_of("[data-testid=sync-menu]").dump();
  EXPECT_EQ(text_of(note), "View only: 1 local change won't sync");
  EXPECT_EQ(eval("return !!" + restore + ";"), true) << "no restore entry";
  settle();
  auto before = window_shot("desktop-view-only");
  ASSERT_TRUE(before) << "no screenshot";
  EXPECT_GT(mean_brightness(*before), 0.05);

  // The restore asks first, then puts the server's page back.
  ASSERT_TRUE(click(restore));
  ASSERT_TRUE(pump_until([] { return eval("return !!document.querySelector('[data-testid=confirm-backdrop]');") == true; }))
      << "no question before the restore";
  ASSERT_TRUE(click(button_named("Restore", "document.querySelector('[data-testid=confirm-backdrop]')")));
  EXPECT_TRUE(pump_until([&] { return base::read_file(page).value_or("") == "# Plan\n"; }, std::chrono::seconds(60)))
      << "the server's version did not come back";
  // Reopened, the menu has nothing to restore any more.
  EXPECT_TRUE(pump_until(
      [&] {
        if (eval("return document.querySelector('[data-testid=sync-menu] .menu-button')?.getAttribute('aria-expanded');") !=
            "true")
          (void)click(button);
        settle();
        return eval("return !!document.querySelector('[data-testid=sync-menu] [role=menuitem]');") == true &&
               text_of(note).is_null() && eval("return !" + restore + ";") == true;
      },
      std::chrono::seconds(30)));
  auto after = window_shot("desktop-view-only-restored");
  EXPECT_TRUE(after) << "no screenshot";

  if (GtkWindow* w = desktop::main_window()) gtk_widget_destroy(GTK_WIDGET(w));
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  for (const auto& r : vault_records(*state)) close_copy_and_join(*state, r.id);
  desktop::set_managed_program(nullptr);
  desktop::set_app_handle(nullptr);
  window_program.reset();
  state.reset();
}

}  // namespace
}  // namespace tarnelo::app
