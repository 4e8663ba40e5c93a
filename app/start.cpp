#include "app/start.hpp"

#include "app/files/file_ops.hpp"
#include "app/freebusy/freebusy.hpp"
#include "app/mls/engines.hpp"
#include "app/mls/group_change.hpp"
#include "app/notify/message_notify.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/servers/endpoints.hpp"
#include "app/vaults/copy_runtime.hpp"
#include "app/vaults/pause.hpp"
#include "app/vaults/refresh.hpp"
#include "app/vaults/runtime.hpp"
#include "app/tunnel/tunnel.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

void ProgramServices::notify_new_message(AppState& state, const NewMessage& message) {
  app::notify_new_message(state, message);
}

bool ProgramServices::background_group_change(AppState& state, const std::string& server,
                                              const std::string& conversation, const std::string& vault) {
  app::background_group_change(state, server, conversation, vault);
  return true;
}

void ProgramServices::publish_free_busy(AppState& state) { freebusy::publish_free_busy(state); }

void ProgramServices::refresh_vault_list(AppState& state) { (void)app::refresh_vault_list(state); }
void ProgramServices::spawn_account_list_sync(AppState& state) { app::spawn_account_list_sync(state); }
void ProgramServices::ensure_app_tunnel(AppState& state, const std::string& url) { app::ensure_app_tunnel(state, url); }
void ProgramServices::forget_app_tunnel(AppState& state, const std::string& url) { app::forget_app_tunnel(state, url); }
nlohmann::json ProgramServices::app_tunnel_status(AppState& state, const std::string& url) {
  return app_tunnel_status_json(state, url);
}

ShellResult<std::shared_ptr<MessagingAccount>> ProgramServices::messaging_account(AppState& state,
                                                                                  const std::string& url) {
  return messaging_history_account(state, url);
}

ShellResult<void> ProgramServices::open_local_copy(AppState& state, const VaultRecord& record) {
  // Without an engine there is nothing to run a copy with yet.
  if (!copy_runtime(state).engine_factory) return AppServices::open_local_copy(state, record);
  auto opened = app::open_local_copy(state, record);
  TARNELO_TRY(opened);
  return {};
}
void ProgramServices::first_sync(AppState& state, const Ulid& vault) { start_first_sync(state, vault); }
std::optional<nlohmann::json> ProgramServices::removed_copy_status(AppState& state, const OpenCopy& copy) {
  return last_copy_status(state, copy);
}
bool ProgramServices::wipe_open_copy(AppState&, const std::shared_ptr<OpenCopy>& copy) {
  return wipe_runtime_copy(copy);
}

ShellResult<void> ProgramServices::check_vault_write(AppState& state, const Ulid& vault, std::string_view path) {
  return check_vault_write_rules(state, vault, path);
}
ShellResult<contracts::Entry> ProgramServices::write_local_file(AppState& state, const Ulid& vault,
                                                                std::string_view path, std::string_view bytes,
                                                                std::optional<std::uint64_t> parent_rev) {
  return app::write_local_file(state, vault, path, bytes, parent_rev);
}

ShellResult<SharedState> load_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                    contracts::EventSink sink, bool headless, std::shared_ptr<AppServices> services) {
  if (!services) services = std::make_shared<ProgramServices>();
  auto built = build_state(data_dir, std::move(keychain), std::move(sink), headless, std::move(services));
  if (!built) return built;
  SharedState state = std::move(*built);
  state->copy_runtime = std::make_shared<CopyRuntime>(*state);
  restore_sync_pause(state);
  state->agent_endpoints =
      std::make_shared<EndpointRegistry>(state->http_client, std::make_shared<KeychainSecretSource>(state->keychain));

  // Every valid device provider becomes a model endpoint; one that does not
  // check out stays in prefs.json without one.
  {
    const Prefs settings = registry_snapshot(*state);
    for (const auto& provider : settings.providers)
      if (auto endpoint = check_device_provider(provider)) {
        endpoint->request_forms = kept_request_forms(settings, provider.id);
        state->agent_endpoints->put_device_endpoint(std::move(*endpoint));
      }
  }
  keep_request_forms(*state);

  // The tunnels come first: a server reached only through its tunnel is
  // asked for its endpoints and accounts through it. A headless command runs
  // once each saved tunnel carries calls or has failed, 10 s at most.
  install_tunnel_router(state);
  start_saved_tunnels(*state);
  if (headless) wait_for_saved_tunnels(*state, std::chrono::seconds(10));

  refresh_agent_endpoints(*state);

  // Accounts of the older layout move into profile 0. A headless command
  // runs after the move; the desktop does not wait for it.
  if (headless) {
    if (auto moved = migrate_profiles(*state); !moved)
      log::warn("tarnelo_lib::state", "profile migration failed", {{"error", moved.error().message}});
  } else {
    // The run holds the state from its start to its end, so one who waits
    // for the state's other handles to go waits for it too.
    state->background_tasks.spawn([state](std::stop_token) { migrate_at_start(state); });
  }
  return state;
}

}  // namespace tarnelo::app
