// The identity and profile command groups.
#pragma once

#include <mutex>

namespace tarnelo::app {

void register_identity_commands();
void register_profile_commands();

// Held while the identity's seeds are created, restored or reset.
std::mutex& identity_mutex();

}  // namespace tarnelo::app
