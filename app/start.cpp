#include "app/start.hpp"

#include "app/mls/group_change.hpp"
#include "app/notify/message_notify.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/servers/endpoints.hpp"
#include "app/vaults/copy_runtime.hpp"
#include "app/vaults/pause.hpp"
#include "app/vaults/runtime.hpp"
#include "app/tunnel/tunnel.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

ShellResult<SharedState> load_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                    contracts::EventSink sink, bool headless, std::shared_ptr<Shell> shell,
                                    StateSeams seams) {
  auto built =
      build_state(data_dir, std::move(keychain), std::move(sink), headless, std::move(shell), std::move(seams));
  if (!built) return built;
  SharedState state = std::move(*built);
  CopyEventCalls events;
  events.notify_new_message = [](AppState& s, const NewMessage& message) { notify_new_message(s, message); };
  events.background_group_change = [](AppState& s, const std::string& server, const std::string& conversation,
                                      const std::string& vault) {
    background_group_change(s, server, conversation, vault);
  };
  state->copy_runtime = std::make_shared<CopyRuntime>(*state, std::move(events));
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
