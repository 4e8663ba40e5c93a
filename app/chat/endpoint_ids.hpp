// Chat endpoint ids: the short text that binds a conversation to a model.
//
//   "device:{provider}"                 a provider configured on this device
//   "server:{server id}:{provider}"     a provider of the user's own account
//   "owner:{server id}:{provider}"      the model a server's owner offers
//
// Kind words are exact and lower case; the server id is a ULID read in either
// case; a device id may carry ":…" after its provider, which is ignored.
// Every refusal is bad_request "not an endpoint id: {text as given}".
//
// The resolvers read the settings, vault records and access map under their
// read locks, one at a time, and keep nothing. Safe from any thread.
#pragma once

#include "agent/run_types.hpp"
#include "app/state/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app::chat {

using EndpointRef = agent::RunEndpoint;

ShellResult<EndpointRef> parse_endpoint_id(std::string_view text);
// The id text of an endpoint, the server id in upper case.
std::string endpoint_id_text(const EndpointRef& endpoint);

// The account of a server or owner endpoint: the first whose serverId matches.
ShellResult<ServerRecord> resolve_server_endpoint(const AppState& state, const EndpointRef& endpoint);

// The account a device turn runs as: the vault's server account, else the
// first account. A record without deviceId gets a fresh, unstored ULID.
ShellResult<agent::UserPrincipal> turn_principal(const AppState& state, const std::optional<Ulid>& vault);

// Whether a vault lets the endpoint's model read it. No access record: yes.
bool endpoint_allowed_for_vault(const AppState& state, const Ulid& vault, const EndpointRef& endpoint);

}  // namespace tarnelo::app::chat
