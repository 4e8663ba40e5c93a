// The provider group: model providers on this device (no `server`) or on one
// of the user's servers (through its API under "/providers"). A server path
// leaves the device untouched and passes the server's answers through; both
// the URL and the id are checked before anything is sent.
#include "app/commands/mod.hpp"
#include "app/providers/device.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/conversions.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

struct ProviderListArgs {
  std::optional<std::string> server;
  static constexpr std::string_view json_name = "ListArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &ProviderListArgs::server)}; }
};

struct PutArgs {
  std::optional<std::string> server;
  std::string id;
  nlohmann::json provider;
  static constexpr std::string_view json_name = "PutArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &PutArgs::server), json::field("id", &PutArgs::id),
                      json::field("provider", &PutArgs::provider)};
  }
};

struct ProviderIdArgs {
  std::optional<std::string> server;
  std::string id;
  static constexpr std::string_view json_name = "IdArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &ProviderIdArgs::server), json::field("id", &ProviderIdArgs::id)};
  }
};

// One request about provider `id` on `server`, after both are checked, in
// this order; nothing is sent when either is refused.
ShellResult<nlohmann::json> provider_request(AppState& state, const std::string& server, const std::string& id,
                                             std::string method, std::string_view tail = {},
                                             const std::optional<nlohmann::json>& body = std::nullopt) {
  auto url = contracts::server_url_error(server);
  TARNELO_TRY(url);
  TARNELO_TRY(check_provider_id(id));
  // A checked id can still be "." or "..", which path_segment escapes so the
  // request stays on this provider's path.
  return server_json(state, *url, std::move(method), "/providers/" + path_segment(id) + std::string(tail), body);
}

// What a removal answered is not read: that it succeeded is the answer.
ShellResult<Done> empty_answer(ShellResult<nlohmann::json> answer) {
  TARNELO_TRY(answer);
  return Done{};
}

ShellResult<nlohmann::json> providers_list(AppState& state, ProviderListArgs args) {
  if (!args.server) {
    nlohmann::json out = nlohmann::json::array();
    for (const DeviceProvider& p : registry_snapshot(state).providers) out.push_back(device_provider_json(state, p));
    return out;
  }
  auto url = contracts::server_url_error(*args.server);
  TARNELO_TRY(url);
  return server_json(state, *url, "GET", "/providers");
}

ShellResult<nlohmann::json> providers_put(AppState& state, PutArgs args) {
  if (!args.server) return put_device_provider(state, args.id, args.provider);
  return provider_request(state, *args.server, args.id, "PUT", {}, args.provider);
}

ShellResult<nlohmann::json> providers_test(AppState& state, ProviderIdArgs args) {
  if (!args.server) return test_device_provider(state, args.id);
  return provider_request(state, *args.server, args.id, "POST", "/test");
}

ShellResult<Done> providers_delete(AppState& state, ProviderIdArgs args) {
  if (!args.server) return empty_answer(delete_device_provider(state, args.id));
  return empty_answer(provider_request(state, *args.server, args.id, "DELETE"));
}

ShellResult<Done> providers_logout(AppState& state, ProviderIdArgs args) {
  if (!args.server) return unexpected(contracts::bad_request_error("only a server's claude-code provider signs out"));
  return empty_answer(provider_request(state, *args.server, args.id, "POST", "/logout"));
}

}  // namespace

TARNELO_BODY(providers_list, ProviderListArgs, &providers_list);
TARNELO_BODY(providers_put, PutArgs, &providers_put);
TARNELO_BODY(providers_test, ProviderIdArgs, &providers_test);
TARNELO_BODY(providers_delete, ProviderIdArgs, &providers_delete);
TARNELO_ANSWER(providers_delete, Done);
TARNELO_BODY(providers_logout, ProviderIdArgs, &providers_logout);
TARNELO_ANSWER(providers_logout, Done);

}  // namespace tarnelo::app
