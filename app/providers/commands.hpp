// Registration of the provider group (providers_list, _put, _test, _delete,
// _logout) and of chat_mirror.
#pragma once

namespace tarnelo::app {

void register_provider_commands();
void register_chat_mirror_commands();

}  // namespace tarnelo::app
