// The identity and profile command groups.
#pragma once

#include "app/state/app_state.hpp"
#include "base/atomic_file.hpp"

namespace tarnelo::app {


// Held while the identity's seeds are created, restored, replaced or
// deleted, from the test for an identity to the last write: a flock on
// "identity.lock" in the data directory, so every thread and every process
// on it (a headless run beside the desktop) waits its turn, and the one that
// comes second sees what the first stored.
ShellResult<base::FileLock> lock_identity(const AppState& state);

}  // namespace tarnelo::app
