// Registration of the command bodies each group provides.
#pragma once

namespace tarnelo::app {

// Calls the registration function of every built command group.
void register_group_commands();

}  // namespace tarnelo::app
