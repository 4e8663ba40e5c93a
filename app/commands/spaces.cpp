// The space and pin commands: spaces_list, spaces_put, pins_get, pins_put.
#include "app/commands/mod.hpp"
#include "app/files/spaces.hpp"

namespace tarnelo::app {

namespace {

ShellResult<nlohmann::json> spaces_list(AppState& state, Empty) { return collect_spaces(state); }
ShellResult<nlohmann::json> pins_get_command(AppState& state, Empty) { return pins_get(state); }

}  // namespace

TARNELO_BODY(spaces_list, Empty, &spaces_list);
TARNELO_BODY(spaces_put, SpacesArgs, &spaces_put);
TARNELO_BODY(pins_get, Empty, &pins_get_command);
TARNELO_BODY(pins_put, PinsArgs, &pins_put);

}  // namespace tarnelo::app
