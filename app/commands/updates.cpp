
/*
 * Answers the update commands by handing the work to the functions of app/updates and replying
 * with a status or a bare Done. Each step that can fail is tried first, and its failure ends the
 * command before any follow-up such as a quit, a restart or the removal of a download. Mode and
 * channel live in the registry's prefs, together with the results that updates_set clears.
 */
#include "app/commands/app_commands.hpp"
#include "app/commands/mod.hpp"
#include "app/open_and_notify.hpp"
#include "app/vaults/background.hpp"
#include "app/updates/back.hpp"
#include "app/updates/check.hpp"
#include "app/updates/download.hpp"
#include "app/updates/install.hpp"
#include "app/updates/status.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace {

// With both left out, the install command only downloads and does not quit.
struct InstallArgs {
  bool force = false;
  bool now = false;
  static constexpr std::string_view json_name = "InstallArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field_default("force", &InstallArgs::force), json::field_default("now", &InstallArgs::now)};
  }
};

// Neither field has a default in the JSON, unlike those of InstallArgs.
struct UpdatesSetArgs {
  UpdateMode mode = UpdateMode::Ask;
  UpdateChannel channel = UpdateChannel::Stable;
  static constexpr std::string_view json_name = "SetArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("mode", &UpdatesSetArgs::mode), json::field("channel", &UpdatesSetArgs::channel)};
  }
};

ShellResult<UpdatesStatus> updates_status(AppState& state, Empty) { return update_status(state); }

ShellResult<UpdatesStatus> updates_check(AppState& state, Empty) {
  auto checked = check_for_updates(state, app_version_text(), kUpdateTarget);
  TARNELO_TRY(checked);
  // Read after the check, so the answer reflects what it stored.
  return update_status(state);
}

ShellResult<Done> updates_install(AppState& state, InstallArgs args) {
  auto downloaded = download_update(state, args.force, args.now);
  TARNELO_TRY(downloaded);
  // The quit runs in the background: sync cycles finish, the update is
  // installed on the way out and the app starts again.
  if (args.now && desktop_running()) quit_after_sync(state);
  return Done{};
}

ShellResult<Done> updates_set(AppState& state, UpdatesSetArgs args) {
  auto saved = update_registry(state, [&](Prefs& prefs) {
    prefs.updates.channel = args.channel;
    prefs.updates.mode = args.mode;
    // Changed in the same registry update as the mode, so Off is not saved with old results beside
    // it.
    if (args.mode == UpdateMode::Off) {
      prefs.update_state.compatible.reset();
      prefs.update_state.held_back.reset();
      prefs.update_state.held_back_by.clear();
    }
  });
  // A failed save returns here, leaving the downloaded update in place.
  TARNELO_TRY(saved);
  // Off means nothing is installed either: an update downloaded before goes.
  if (args.mode == UpdateMode::Off) drop_pending_update(state);
  return Done{};
}

ShellResult<Done> updates_back(AppState& state, Empty) {
  auto back = go_back_version(state);
  TARNELO_TRY(back);
  // On the desktop the program restarts into the version it went back to.
  if (desktop_running()) state.shell->end_program(true);
  return Done{};
}

}  // namespace

TARNELO_BODY(updates_status, Empty, &updates_status);
TARNELO_ANSWER(updates_status, UpdatesStatus);
TARNELO_BODY(updates_check, Empty, &updates_check);
TARNELO_ANSWER(updates_check, UpdatesStatus);
TARNELO_BODY(updates_install, InstallArgs, &updates_install);
TARNELO_ANSWER(updates_install, Done);
TARNELO_BODY(updates_set, UpdatesSetArgs, &updates_set);
TARNELO_ANSWER(updates_set, Done);
TARNELO_BODY(updates_back, Empty, &updates_back);
TARNELO_ANSWER(updates_back, Done);

}  // namespace tarnelo::app
