// The sync and background command groups (app/commands/sync.cpp). Also fills
// the per-copy runtime's hooks, so copies open once commands are registered.
#pragma once

namespace tarnelo::app {

void register_sync_commands();

}  // namespace tarnelo::app
