// The unattended side of a membership change: an `mls` event schedules (in
// the event consumer) one records sync of the conversation after a random
// 200–1500 ms; this runs it. A commit refused because another device
// committed first is caught up by a second sync that applies no membership.
// Outcomes and failures go to the log only (target tarnelo_lib::mls).
#pragma once

#include "app/state/app_state.hpp"

#include <chrono>
#include <string>

namespace tarnelo::app {

enum class GroupChangeOutcome { Done, Raced, NotReadyWaiting, NotReadyRemoved };
// Done, Raced, NotReady(Waiting), NotReady(Removed).
std::string_view group_change_text(GroupChangeOutcome outcome);

// One run under the account's engine hold.
ShellResult<GroupChangeOutcome> run_group_change(AppState& state, const std::string& server, const std::string& vault,
                                                 const std::string& conversation);
// Frees the pending key, runs and logs. The account's event queue calls it
// once the run's random delay has passed.
void background_group_change(AppState& state, std::string server, std::string conversation, std::string vault);

}  // namespace tarnelo::app
