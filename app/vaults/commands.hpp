// The vault command group (app/commands/vaults.cpp): listing, creating,
// attaching and forgetting vaults, the folder picker, sharing and keeping a
// member vault on the user's own server.
#pragma once

namespace tarnelo::app {

void register_vault_commands();

}  // namespace tarnelo::app
