// The sync and background command groups: a copy's status, sync now, the
// per-copy pause, the answers a copy waits for (held deletes, a missing
// folder, a view-only copy's drift, conflicts), the app-wide pause, start at
// login and the quit. Every sync command answers the copy's SyncStatus.
#include "app/commands/mod.hpp"
#include "base/excerpt.hpp"
#include "app/open_and_notify.hpp"
#include "app/freebusy/freebusy.hpp"
#include "app/vaults/background.hpp"
#include "app/vaults/pause.hpp"
#include "app/vaults/copies.hpp"
#include "app/state/marker.hpp"
#include "app/sync/status.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "syncclient/client.hpp"
#include "base/try.hpp"

#include <map>
#include <mutex>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

constexpr std::string_view kSyncCommandsLog = "tarnelo_lib::commands::sync";

struct SyncVaultArgs {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &SyncVaultArgs::vault)}; }
};

struct CopyPauseArgs {
  std::string vault;
  bool paused = false;
  // The record of background_pause carries the same json_name, so the table's record check alone
  // cannot tell the two apart; the copies check does, since only this one has a vault field.
  static constexpr std::string_view json_name = "PauseArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &CopyPauseArgs::vault), json::field("paused", &CopyPauseArgs::paused)};
  }
};

struct AnswerDeletesArgs {
  std::string vault;
  std::string choice;
  static constexpr std::string_view json_name = "AnswerDeletesArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &AnswerDeletesArgs::vault), json::field("choice", &AnswerDeletesArgs::choice)};
  }
};

struct AnswerFolderArgs {
  std::string vault;
  std::string choice;
  std::optional<std::string> path;
  static constexpr std::string_view json_name = "AnswerFolderArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &AnswerFolderArgs::vault), json::field("choice", &AnswerFolderArgs::choice),
                      json::field("path", &AnswerFolderArgs::path)};
  }
};

struct BackgroundPauseArgs {
  bool paused = false;
  std::optional<std::uint32_t> minutes;
  static constexpr std::string_view json_name = "PauseArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("paused", &BackgroundPauseArgs::paused),
                      json::field("minutes", &BackgroundPauseArgs::minutes)};
  }
};

struct AutostartArgs {
  bool enabled = false;
  static constexpr std::string_view json_name = "AutostartArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("enabled", &AutostartArgs::enabled)}; }
};

// Turns the vault argument into its open copy, or into the most telling error for why none is
// open. The shared pointer it returns keeps the copy alive while the caller works on it.
ShellResult<std::shared_ptr<RuntimeCopy>> copy_or_unavailable(AppState& state, std::string_view text) {
  auto id = Ulid::parse(text);
  if (!id) return unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(text)));
  auto copy = runtime_copy(state, *id);
  if (!copy) {
    // A copy that could not open because another run of the app holds it
    // (the desktop app, while a headless command asks) says so.
    auto record = find_vault_record(state, *id);
    // The order decides the message: a copy held by another run is named before any stored reason.
    // Without a record, a local path or a known reason, the plain text below is left.
    if (record && record->local_path && copy_held_elsewhere(state, *id)) return unexpected(copy_held_elsewhere_error());
    if (record && record->local_path)
      if (auto why = unopened_copy_reason(state, *id)) return unexpected(contracts::unavailable_error(*why));
    return unexpected(contracts::unavailable_error("the vault has no local copy"));
  }
  // What the command does to the copy reaches the UI by the status watcher.
  copy_status_may_change(state);
  return copy;
}

ShellResult<nlohmann::json> sync_status(AppState& state, SyncVaultArgs args) {
  auto copy = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(copy);
  return copy_sync_status(state, **copy);
}

// Looks up this app's access to the vault and publishes only if that access calls for it. sync_now
// calls it in headless runs, where it runs the cycle itself.
void publish_free_busy_for(AppState& state, const Ulid& vault) {
  if (freebusy::publishes_after_sync(vault_access(*state.access, vault))) freebusy::publish_free_busy(state);
}

// A headless run performs a whole cycle before answering and returns its error; the app only wakes
// the copy's own loop, so its answer may still show the state before that cycle. A paused copy is
// left alone and answers its status without an error.
ShellResult<nlohmann::json> sync_now(AppState& state, SyncVaultArgs args) {
  auto found = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(found);
  auto& copy = **found;
  if (!copy_is_paused(state, copy)) {
    if (state.headless) {
      if (auto ran = copy.engine->run_cycle(); !ran) {
        // A disk that is full, read-only or failing is named first: the
        // error alone says which write failed, not why.
        contracts::ShellError error = ran.error();
        // Only the message changes; the error's code and details stay. A cause "disk is full" and
        // an error "cannot write a.md" give "disk is full: cannot write a.md".
        if (auto cause = copy.engine->status_snapshot().cause) error.message = *cause + ": " + error.message;
        return unexpected(std::move(error));
      }
      publish_free_busy_for(state, copy.vault);
    } else {
      // A cycle that waits on a server that stopped answering would hold
      // the asked-for one back until its requests time out.
      copy.engine->cancel_waiting_requests();
      // The cancel comes first: it frees a loop that is stuck in a request, and this then asks for
      // the next cycle.
      copy.engine->wake_up().notify_one();
    }
  }
  return copy_sync_status(state, copy);
}

// Saves the flag in the vault's record, then closes the copy and opens it anew from that record;
// the running copy's own flag is not changed in place.
ShellResult<nlohmann::json> sync_pause(AppState& state, CopyPauseArgs args) {
  if (auto id = Ulid::parse(args.vault); !id)
    return unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(args.vault)));
  // Taken before the copy is looked up, so that two answers for one vault cannot close and reopen
  // it at once: the second finds the copy the first left. The pointer is declared ahead of the
  // guard, so the mutex outlives the unlock.
  const std::shared_ptr<std::mutex> lock = copy_reopen_lock(state, *Ulid::parse(args.vault));
  std::lock_guard one_at_a_time(*lock);
  auto found = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(found);
  // The one handle on the old copy: it must go before the copy reopens, or
  // its engine keeps the copy's lock and the new engine cannot take it.
  std::shared_ptr<RuntimeCopy> copy = std::move(*found);
  // Kept by value, because it is still needed after copy is reset.
  const Ulid vault = copy->vault;
  auto records = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    for (auto& r : list)
      if (r.id == vault) {
        r.paused = args.paused;
        break;
      }
  });
  TARNELO_TRY(records);
  // The record is written even when the running copy already has the asked-for setting; only the
  // reopening is skipped then.
  if (copy->paused_self == args.paused) return copy_sync_status(state, *copy);

  // The old copy's loop finishes its cycle before the new copy starts.
  close_copy_and_join(state, vault);
  copy.reset();
  // Searches the list that update_vault_records gave back, so the record passed to open_local_copy
  // holds the new flag.
  auto record = std::find_if(records->begin(), records->end(), [&](const VaultRecord& r) { return r.id == vault; });
  if (record == records->end()) return unexpected(contracts::not_found_error("vault vanished"));
  auto opened = open_local_copy(state, *record);
  TARNELO_TRY(opened);
  return copy_sync_status(state, **opened);
}

// Held deletes are of two kinds. deleteEverywhere and bringBack go to answer_held_deletes as true
// and false; deleteHere, keepHere and putBack settle the held incoming deletes.
ShellResult<nlohmann::json> sync_answer_deletes(AppState& state, AnswerDeletesArgs args) {
  auto found = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(found);
  auto& copy = **found;
  ShellResult<std::uint64_t> answered = std::uint64_t{0};
  if (args.choice == "deleteEverywhere")
    answered = copy.engine->answer_held_deletes(true);
  else if (args.choice == "bringBack")
    answered = copy.engine->answer_held_deletes(false);
  else if (args.choice == "deleteHere")
    answered = copy.engine->answer_held_incoming_deletes(IncomingDeleteChoice::DeleteHere);
  else if (args.choice == "keepHere")
    answered = copy.engine->answer_held_incoming_deletes(IncomingDeleteChoice::KeepHere);
  else if (args.choice == "putBack")
    answered = copy.engine->answer_held_incoming_deletes(IncomingDeleteChoice::PutBack);
  else
    return unexpected(contracts::bad_request_error("unknown choice " + json::debug_quote(args.choice) +
                                                   ": deleteEverywhere, bringBack, deleteHere, keepHere or putBack"));
  TARNELO_TRY(answered);
  log::info("tarnelo_lib::guards", "held deletes answered",
            {{"vault", copy.vault.str()}, {"choice", args.choice}, {"files", *answered}});
  // The answer is already taken, so a headless cycle that fails is not reported as this command's
  // error; the status below is read after it.
  if (state.headless)
    (void)copy.engine->run_cycle();
  else
    copy.engine->wake_up().notify_one();
  return copy_sync_status(state, copy);
}

// Stands in for a copy's status when the choice stop has left no copy to ask.
nlohmann::json stopped_status() { return base::json::write_value(stopped_status_view()); }

// Works from the vault's record rather than from an open copy, since a copy with a missing folder
// may not be open. Refusals for a bad argument or a wrong folder come before the copy is closed or
// its record changes, so they leave things as they were.
ShellResult<nlohmann::json> sync_answer_folder(AppState& state, AnswerFolderArgs args) {
  auto id = Ulid::parse(args.vault);
  if (!id) return unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(args.vault)));
  // The record is read once the answer before has finished with the copy.
  const std::shared_ptr<std::mutex> lock = copy_reopen_lock(state, *id);
  std::lock_guard one_at_a_time(*lock);
  auto record = find_vault_record(state, *id);
  TARNELO_TRY(record);
  if (!record->local_path) return unexpected(contracts::bad_request_error("the vault has no local copy"));
  const std::string old_folder = *record->local_path;
  if (args.choice != "relocate" && args.choice != "download" && args.choice != "stop")
    return unexpected(contracts::bad_request_error("unknown choice " + base::argument_excerpt(args.choice) + ": download, relocate or stop"));
  // Another process syncing the copy keeps its sync.db and folder in use:
  // no answer may change its record or its files under it.
  if (copy_held_elsewhere(state, *id)) return unexpected(copy_held_elsewhere_error());

  if (args.choice == "stop") {
    auto forgotten = forget_copy_files(state, args.vault);
    TARNELO_TRY(forgotten);
    return stopped_status();
  }

  std::shared_ptr<RuntimeCopy> copy;
  if (args.choice == "relocate") {
    if (!args.path) return unexpected(contracts::bad_request_error("relocate needs the folder's new path"));
    // The rules of a chosen folder hold for the new place too; a relative
    // path would mean a different folder at every start.
    TARNELO_TRY(check_copy_folder(state, *id, *args.path));
    auto marker = read_vault_yaml(std::filesystem::path(*args.path));
    if (!marker || !*marker)
      return unexpected(
          contracts::bad_request_error("that folder holds no copy of this vault (no .tarnelo/vault.yaml)"));
    if ((*marker)->id != *id)
      return unexpected(contracts::bad_request_error("that folder holds another vault (" + (*marker)->name + ")"));
    close_copy_and_join(state, *id);
    // The old copy is closed by now, and the new path must be saved before the opening, which
    // works from the record it is given.
    auto records = set_vault_local_path(state, *id, *args.path);
    TARNELO_TRY(records);
    auto moved = std::find_if(records->begin(), records->end(), [&](const VaultRecord& r) { return r.id == *id; });
    if (moved == records->end()) return unexpected(contracts::not_found_error("vault vanished"));
    auto opened = open_local_copy(state, *moved);
    TARNELO_TRY(opened);
    copy = *opened;
    log::info(kSyncCommandsLog, "copy relocated", {{"vault", id->str()}, {"from", old_folder}, {"to", *args.path}});
  } else {
    // Files of this vault must not be fetched into another vault's copy.
    if (auto other = other_vault_marker(std::filesystem::path(old_folder), *id))
      return unexpected(contracts::bad_request_error("that folder holds another vault (" + *other + ")"));
    close_copy_and_join(state, *id);
    if (auto made = base::create_folders(std::filesystem::path(old_folder), 0777); !made)
      return unexpected(contracts::to_shell_error(made.error()));
    // The pass runs before the new copy's loop can start a cycle: a cycle
    // on the emptied folder would take every missing file for a delete.
    ShellResult<std::uint64_t> files = std::uint64_t{0};
    auto opened = open_local_copy(state, *record, [&](RuntimeCopy& c) { files = c.engine->download_missing(); });
    // Opening is checked before files: if it fails ahead of the callback, files still holds its
    // start value 0 and says nothing about a download.
    TARNELO_TRY(opened);
    copy = *opened;
    TARNELO_TRY(files);
    log::info(kSyncCommandsLog, "missing copy downloaded again",
              {{"vault", id->str()}, {"files", *files}, {"dir", old_folder}});
  }
  // Both relocate and download end with an open copy, whose loop is asked for a cycle right away;
  // the status below does not wait for it.
  copy->engine->wake_up().notify_one();
  return copy_sync_status(state, *copy);
}

ShellResult<nlohmann::json> sync_restore_view_only(AppState& state, SyncVaultArgs args) {
  auto found = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(found);
  auto& copy = **found;
  nlohmann::json status = copy_sync_status(state, copy);
  if (status.value("readOnly", false) != true)
    return unexpected(contracts::bad_request_error("this copy can sync its changes; there is nothing to restore"));
  // The fresh Ulid after the vault id gives each restore a folder of its own, so a second restore
  // does not mix with the first.
  const std::filesystem::path trash = state.data_dir / "trash" / (copy.vault.str() + "-" + Ulid::generate().str());
  auto restored = copy.engine->restore_view_only(trash);
  TARNELO_TRY(restored);
  log::info(kSyncCommandsLog, "view-only copy restored to the server's version",
            {{"vault", copy.vault.str()},
             {"moved", restored->moved},
             {"downloaded", restored->downloaded},
             {"trash", trash.string()}});
  nlohmann::json after = copy_sync_status(state, copy);
  if (restored->failed.empty()) return after;
  // The rest is restored; what was not is named, with the status after.
  std::string text = std::to_string(restored->failed.size()) +
                     (restored->failed.size() == 1 ? " file was" : " files were") + " not restored: ";
  nlohmann::json failed = nlohmann::json::array();
  // Logs and collects every failed file, but names just the first three in the message. Five
  // failures read "5 files were not restored: a (why); b (why); c (why); …", and the full list
  // goes into the error's details.
  for (std::size_t i = 0; i < restored->failed.size(); ++i) {
    const auto& [path, why] = restored->failed[i];
    log::warn(kSyncCommandsLog, "file not restored", {{"vault", copy.vault.str()}, {"path", path}, {"error", why}});
    if (i < 3) text += (i > 0 ? "; " : "") + path + " (" + why + ")";
    failed.push_back(nlohmann::json{{"path", path}, {"error", why}});
  }
  if (restored->failed.size() > 3) text += "; …";
  // The details carry the new status as well, so a caller can show it although the command
  // answered an error.
  return unexpected(contracts::ShellError(contracts::ErrorCode::Internal, std::move(text),
                                          nlohmann::json{{"failed", std::move(failed)}, {"status", std::move(after)}}));
}

ShellResult<nlohmann::json> sync_dismiss_conflicts(AppState& state, SyncVaultArgs args) {
  auto found = copy_or_unavailable(state, args.vault);
  TARNELO_TRY(found);
  TARNELO_TRY((*found)->engine->dismiss_conflicts());
  return copy_sync_status(state, **found);
}

// --- background ---

ShellResult<BackgroundState> background_get(AppState& state, Empty) { return background_state(state); }

ShellResult<BackgroundState> background_pause(AppState& state, BackgroundPauseArgs args) {
  // Checked whatever paused says, so a resume with minutes 0 is refused too; other values of
  // minutes are not used by a resume.
  if (args.minutes && *args.minutes == 0)
    return unexpected(contracts::bad_request_error("minutes must be at least 1"));
  auto done = args.paused ? pause_sync(state, args.minutes) : resume_sync(state);
  TARNELO_TRY(done);
  return background_state(state);
}

ShellResult<BackgroundState> background_autostart(AppState& state, AutostartArgs args) {
  TARNELO_TRY(set_autostart(state, args.enabled));
  // Set to true for both on and off: it does not record which way the setting went. This runs
  // after set_autostart has succeeded, so a failure there leaves the flag as it was.
  auto saved = update_registry(state, [](Prefs& p) { p.autostart_defaulted = true; });
  TARNELO_TRY(saved);
  return background_state(state);
}

ShellResult<Done> app_quit(AppState& state, Empty) {
  if (state.headless) return unexpected(contracts::unavailable_error("nothing to quit in a headless run"));
  // Without a running desktop app there is nothing to end, and the command still answers Done.
  if (desktop_running()) quit_after_sync(state);
  return Done{};
}

}  // namespace

// The sync bodies answer plain JSON, which TARNELO_BODY does not compare with the answer column.
// TARNELO_ANSWER only compares SyncStatusView with that column, so the shape of the JSON rests on
// copy_sync_status and stopped_status.
TARNELO_BODY(sync_status, SyncVaultArgs, &sync_status);
TARNELO_ANSWER(sync_status, SyncStatusView);
TARNELO_BODY(sync_now, SyncVaultArgs, &sync_now);
TARNELO_ANSWER(sync_now, SyncStatusView);
TARNELO_BODY(sync_pause, CopyPauseArgs, &sync_pause);
TARNELO_ANSWER(sync_pause, SyncStatusView);
TARNELO_BODY(sync_answer_deletes, AnswerDeletesArgs, &sync_answer_deletes);
TARNELO_ANSWER(sync_answer_deletes, SyncStatusView);
TARNELO_BODY(sync_answer_folder, AnswerFolderArgs, &sync_answer_folder);
TARNELO_ANSWER(sync_answer_folder, SyncStatusView);
TARNELO_BODY(sync_restore_view_only, SyncVaultArgs, &sync_restore_view_only);
TARNELO_ANSWER(sync_restore_view_only, SyncStatusView);
TARNELO_BODY(sync_dismiss_conflicts, SyncVaultArgs, &sync_dismiss_conflicts);
TARNELO_ANSWER(sync_dismiss_conflicts, SyncStatusView);
// The records from here on have no vault field, so their rows must ask for NoCopy or EveryCopy;
// the sync rows above name a vault and must ask for NamedCopy or EveryCopyDespiteVault. These
// bodies answer records, so both macros check the answer column.
TARNELO_BODY(background_get, Empty, &background_get);
TARNELO_ANSWER(background_get, BackgroundState);
TARNELO_BODY(background_pause, BackgroundPauseArgs, &background_pause);
TARNELO_ANSWER(background_pause, BackgroundState);
TARNELO_BODY(background_autostart, AutostartArgs, &background_autostart);
TARNELO_ANSWER(background_autostart, BackgroundState);
TARNELO_BODY(app_quit, Empty, &app_quit);
TARNELO_ANSWER(app_quit, Done);

}  // namespace tarnelo::app
