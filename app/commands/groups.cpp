#include "app/commands/groups.hpp"

#include "app/commands/app_commands.hpp"

namespace tarnelo::app {

void register_group_commands() {
  register_app_commands();
  register_setup_commands();
}

}  // namespace tarnelo::app
