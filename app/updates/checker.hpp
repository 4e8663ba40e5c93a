// The desktop app's background update task: a check 20 s after start, then
// one every 86400 s counted from the end of a pass; in mode "auto" it also
// downloads the compatible release (never a held-back one, and not again
// while that version is already pending). The mode is read afresh in every
// pass. Headless runs never start it.
#pragma once

#include "app/state/app_state.hpp"
#include "app/updates/download.hpp"

#include <chrono>
#include <functional>

namespace tarnelo::app {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckPause{86400};

// Sleeps for the given time; false ends the task (tests on a virtual clock).
using CheckerSleep = std::function<bool(std::chrono::seconds)>;

// Starts the task among the state's background tasks: it holds the state only
// for a pass and ends with the state.
void spawn_update_checker(const SharedState& state);
// The task's body; ends when the sleep answers false or the state is gone.
void run_update_checker(const std::weak_ptr<AppState>& state, const CheckerSleep& sleep);
// One pass (steps after the sleep); `bounds` are the automatic download's.
void update_checker_pass(AppState& state, const ArtifactBounds& bounds = kUpdateArtifactBounds);

}  // namespace tarnelo::app
