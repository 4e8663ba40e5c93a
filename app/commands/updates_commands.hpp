// The updates group: updates_status, updates_check, updates_install,
// updates_set and updates_back. Thin: the work is in app/updates/.
#pragma once

namespace tarnelo::app {

void register_updates_commands();

}  // namespace tarnelo::app
