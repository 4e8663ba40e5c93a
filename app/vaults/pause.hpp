// The app-wide sync pause: one hour, some minutes, or until resumed.
//
// The in-memory switch is the AppState's PauseState (a watched flag, a
// generation, the end time); the stored form is syncPause in prefs.json:
// absent (not paused), {} (until resumed) or {"until": RFC 3339 UTC}. Every
// change raises the generation, so an end timer of an older pause finds a
// newer generation and does nothing.
//
// After a change every open copy's status goes to the UI as a "sync" event.
// Thread-safe; the calls block while prefs.json is written.
#pragma once

#include "app/state/app_state.hpp"

#include <cstdint>
#include <optional>

namespace tarnelo::app {

// Stores `until` (when pausing), raises the generation, writes the flag;
// answers the new generation.
std::uint64_t set_pause(AppState& state, bool paused, std::optional<Timestamp> until);

ShellResult<void> pause_sync(AppState& state, std::optional<std::uint32_t> minutes);
ShellResult<void> resume_sync(AppState& state);

// One "sync" event per open copy, in the copy map's order.
void publish_copy_statuses(AppState& state);

// Ends the pause at `until` unless a later pause or resume came first, then
// sends every copy's status; a task of the state, woken by a change of the
// pause or by the state's end.
void spawn_pause_timer(const SharedState& state, Timestamp until, std::uint64_t generation);
// At start: a stored pause still in force gets its timer; one that has run
// out is cleared from prefs.json.
void restore_sync_pause(const SharedState& state);

}  // namespace tarnelo::app
