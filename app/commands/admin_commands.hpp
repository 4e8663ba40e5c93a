// The administration group: a server owner's reads and changes of what the
// server keeps (settings, tunnel and tunnel peers, groups) and of what it
// keeps for one vault (grants, jobs and runs, the agent's rule texts).
//
// Nothing is kept on the device. Each command checks its arguments in a
// fixed order, then makes exactly one call to the server and answers the
// server's value unchanged (tunnel_peer_remove answers {}, rules_get wraps
// the text). Ids go into paths only after check_admin_id, vaults only as
// their canonical id text. The rule texts travel as raw Markdown bodies and
// do not touch the server's status word; every other call does (server_json).
//
// tunnel_peer_add's answer carries the new peer's WireGuard private key in
// its configuration: it is passed through and never logged.
//
// Threads: every body blocks its task; no lock of its own.
#pragma once

#include "app/state/app_state.hpp"

#include <string>
#include <string_view>

namespace tarnelo::app {


// bad_request "not a valid {what}: {id}" unless the id is 1 to 128 bytes of
// ASCII letters, digits, '-', '.', '@' and '_', and neither "." nor "..".
ShellResult<std::string> check_admin_id(std::string_view what, std::string_view id);

// bad_request "not a rule set: {name}" unless it is one of the seven names.
ShellResult<std::string> check_rule_set(std::string_view name);

// The server that holds a vault, and the vault's canonical id text.
struct AdminVaultTarget {
  std::string server;
  std::string vault;
};
ShellResult<AdminVaultTarget> admin_vault_server(AppState& state, std::string_view vault);

}  // namespace tarnelo::app
