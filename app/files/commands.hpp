// Registration of the file commands (app/commands/fs.cpp) and of the space
// and pin commands (app/commands/spaces.cpp).
#pragma once

namespace tarnelo::app {

void register_fs_commands();
void register_spaces_commands();

}  // namespace tarnelo::app
