#include "app/commands/groups.hpp"

namespace tarnelo::app {

void register_group_commands() {}

}  // namespace tarnelo::app
