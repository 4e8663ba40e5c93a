#include "app/commands/groups.hpp"

#include "app/commands/app_commands.hpp"
#include "app/commands/identity_commands.hpp"

namespace tarnelo::app {

void register_group_commands() {
  register_app_commands();
  register_setup_commands();
  register_identity_commands();
  register_profile_commands();
}

}  // namespace tarnelo::app
