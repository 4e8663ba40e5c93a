// The messages group: the twenty messages_ commands.
#pragma once

namespace tarnelo::app {

void register_messages_commands();

}  // namespace tarnelo::app
