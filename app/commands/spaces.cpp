// The space and pin commands: spaces_list, spaces_put, pins_get, pins_put.
#include "app/commands/mod.hpp"
#include "app/files/commands.hpp"
#include "app/files/spaces.hpp"

namespace tarnelo::app {

namespace {

ShellResult<nlohmann::json> spaces_list(AppState& state, Empty) { return collect_spaces(state); }
ShellResult<nlohmann::json> pins_get_command(AppState& state, Empty) { return pins_get(state); }

}  // namespace

void register_spaces_commands() {
  register_command("spaces_list", &run_command<Empty, &spaces_list>);
  register_command("spaces_put", &run_command<SpacesArgs, &spaces_put>);
  register_command("pins_get", &run_command<Empty, &pins_get_command>);
  register_command("pins_put", &run_command<PinsArgs, &pins_put>);
}

}  // namespace tarnelo::app
