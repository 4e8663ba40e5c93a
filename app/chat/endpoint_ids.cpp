#include "app/chat/endpoint_ids.hpp"
#include "base/excerpt.hpp"

#include "contracts/ids.hpp"

namespace tarnelo::app::chat {

namespace {

ShellError not_an_endpoint(std::string_view text) {
  return contracts::bad_request_error("not an endpoint id: " + base::argument_excerpt(text));
}

}  // namespace

ShellResult<EndpointRef> parse_endpoint_id(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) return contracts::unexpected(not_an_endpoint(text));
  std::string_view kind = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  auto second = rest.find(':');
  std::string_view piece = rest.substr(0, second);
  std::optional<std::string_view> third;
  if (second != std::string_view::npos) third = rest.substr(second + 1);

  if (kind == "device") {
    auto provider = contracts::check_name_id(piece);
    if (!provider) return contracts::unexpected(not_an_endpoint(text));
    return EndpointRef::device(std::move(*provider));
  }
  if (kind != "server" && kind != "owner") return contracts::unexpected(not_an_endpoint(text));
  // Ulid::parse also refuses a first character above 7, which no 128-bit id has.
  auto server = contracts::Ulid::parse(piece);
  if (!server || !third) return contracts::unexpected(not_an_endpoint(text));
  auto provider = contracts::check_name_id(*third);
  if (!provider) return contracts::unexpected(not_an_endpoint(text));
  return kind == "server" ? EndpointRef::user_server(*server, std::move(*provider))
                          : EndpointRef::owner_model(*server, std::move(*provider));
}

std::string endpoint_id_text(const EndpointRef& endpoint) {
  switch (endpoint.kind) {
    case EndpointRef::Kind::Device:
      return "device:" + endpoint.provider;
    case EndpointRef::Kind::UserServer:
      return "server:" + endpoint.server.str() + ":" + endpoint.provider;
    case EndpointRef::Kind::OwnerModel:
      return "owner:" + endpoint.server.str() + ":" + endpoint.provider;
  }
  return {};
}

ShellResult<ServerRecord> resolve_server_endpoint(const AppState& state, const EndpointRef& endpoint) {
  if (endpoint.kind == EndpointRef::Kind::Device) return contracts::unexpected(contracts::internal_error("a device endpoint"));
  for (const ServerRecord& record : registry_snapshot(state).servers)
    if (record.server_id == endpoint.server) return record;
  return contracts::unexpected(contracts::not_found_error("this device is not enrolled on that server"));
}

ShellResult<agent::UserPrincipal> turn_principal(const AppState& state, const std::optional<Ulid>& vault) {
  std::vector<VaultRecord> vaults = vault_records(state);
  Prefs prefs = registry_snapshot(state);
  if (prefs.servers.empty())
    return contracts::unexpected(contracts::not_found_error("this device is not enrolled on any server"));
  const ServerRecord* chosen = &prefs.servers.front();
  if (vault) {
    for (const VaultRecord& record : vaults) {
      if (record.id != *vault) continue;
      std::string url = trim_trailing_slashes(record.server);
      for (const ServerRecord& account : prefs.servers)
        if (account.url == url) {
          chosen = &account;
          break;
        }
      break;
    }
  }
  if (!contracts::check_username(chosen->username))
    return contracts::unexpected(contracts::internal_error("invalid username: " + chosen->username));
  return agent::UserPrincipal{chosen->device_id.value_or(Ulid::generate()), chosen->server_id, chosen->username};
}

bool endpoint_allowed_for_vault(const AppState& state, const Ulid& vault, const EndpointRef& endpoint) {
  auto access = vault_access(*state.access, vault);
  if (!access) return true;
  switch (endpoint.kind) {
    case EndpointRef::Kind::Device:
      return access->via == VaultVia::Owner || access->allow_device;
    case EndpointRef::Kind::UserServer:
      return access->via == VaultVia::Owner || access->allow_my_server;
    case EndpointRef::Kind::OwnerModel:
      return endpoint.server == access->home;
  }
  return false;
}

}  // namespace tarnelo::app::chat
