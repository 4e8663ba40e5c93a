/*
 * Gives a state with no object of its own its quiet behaviour. Nearly all calls ignore the state
 * and return a fixed answer; the tunnel status and the task file store are the ones read from it.
 * Opening a copy answers success so its caller goes on, while both vault write calls answer an
 * error, so a write cannot be taken for done.
 */
#include "app/state/services.hpp"

#include "app/state/app_state.hpp"
#include "base/log.hpp"
#include "vaultstore/store.hpp"

#include <cstdlib>
#include <cstring>

namespace tarnelo::app {

void AppServices::notify_new_message(AppState&, const NewMessage&) {}
bool AppServices::background_group_change(AppState&, const std::string&, const std::string&, const std::string&) {
  return false;
}
void AppServices::publish_free_busy(AppState&) {}
WindowPresence AppServices::window_state() const { return WindowPresence::Away; }
void AppServices::refresh_tray() {}
void AppServices::show_window() {}
void AppServices::hide_window() {}
// No page holds text here, so each cause of a quit may go on at once.
bool AppServices::save_page(QuitCause) { return true; }
void AppServices::ask_before_losing_text() {}
std::size_t AppServices::unsaved_notes() const { return 0; }

void AppServices::refresh_vault_list(AppState&) {}
void AppServices::spawn_account_list_sync(AppState&) {}
void AppServices::ensure_app_tunnel(AppState&, const std::string&) {}
void AppServices::forget_app_tunnel(AppState&, const std::string&) {}
nlohmann::json AppServices::app_tunnel_status(AppState& state, const std::string& url) {
  return tunnel_off_status(state, url);
}

// The result is a success holding a null pointer, not an error, so a caller has to test the
// pointer as well as the result.
ShellResult<std::shared_ptr<MessagingAccount>> AppServices::messaging_account(AppState&, const std::string&) {
  return std::shared_ptr<MessagingAccount>();
}

ShellResult<void> AppServices::open_local_copy(AppState&, const VaultRecord& record) {
  log::info("tarnelo_lib::vaults", "copy not opened: the runtime is not part of this build",
            {{"vault", record.id.str()}});
  // Success here does not mean a copy is open; the log line above is the only trace of that.
  return {};
}
void AppServices::first_sync(AppState&, const Ulid&) {}
std::optional<nlohmann::json> AppServices::removed_copy_status(AppState&, const OpenCopy&) { return std::nullopt; }
bool AppServices::wipe_open_copy(AppState&, const std::shared_ptr<OpenCopy>&) { return false; }
void AppServices::pick_folder(FolderReply::Sender reply) {
  // No dialog here: the reply closes unanswered.
  FolderReply::Sender dropped = std::move(reply);
}

ShellResult<void> AppServices::check_vault_write(AppState&, const Ulid&, std::string_view) {
  // No rule means no write: never a write the file layer did not allow.
  return contracts::unexpected(contracts::internal_error("file access rules are not set up"));
}
ShellResult<contracts::Entry> AppServices::write_local_file(AppState&, const Ulid&, std::string_view,
                                                            std::string_view, std::optional<std::uint64_t>) {
  return contracts::unexpected(contracts::internal_error("the vault's local copy is not open"));
}

const capture::ChatCalls* AppServices::chat_calls_for_capture() const { return nullptr; }
// The reference is to what the state's stores points at, so stores must be set before this call.
vaultstore::StoreOps& AppServices::task_files(AppState& state) { return *state.stores; }
void AppServices::before_task_write(AppState&, const Ulid&, std::string_view) {}

nlohmann::json tunnel_off_status(AppState& state, const std::string& url) {
  nlohmann::json out = {{"server", url}, {"state", "off"}, {"carrying", false}, {"linked", false}};
  const char* env = std::getenv("TARNELO_TUNNEL");
  // Only the exact text "off" counts: "OFF" or an empty value goes on to the recorded status. This
  // reason wins over a recorded one, because the function returns before looking it up.
  if (env && std::strcmp(env, "off") == 0) {
    out["reason"] = "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)";
    return out;
  }
  // The lambda hands back the text as its own optional and looks up with find, so asking about an
  // unknown url adds no entry.
  auto recorded = state.tunnel_statuses.read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(url);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  // Two layers are tested: the read must have given a result, and the lookup inside it must have
  // found the url. Otherwise the object goes out without "reason"; "state" stays "off" either way.
  if (recorded && *recorded) out["reason"] = **recorded;
  return out;
}

}  // namespace tarnelo::app
