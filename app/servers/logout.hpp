// Ending this device's session on a server, for a removal that must finish
// whatever the server does.
//
// The logout is the one server call whose answer nobody waits for, so it is
// bounded as a whole (connect, send, answer): a server that accepts the
// connection and then stalls cannot hold the removal. Its outcome is recorded
// as the server's status like every call through server_json, and otherwise
// dropped.
#pragma once

#include "app/state/app_state.hpp"

#include <chrono>
#include <string>

namespace tarnelo::app {

// POST "/auth/logout" with the account's token through the server's route,
// within the state's StateSeams::logout_limit (10 s unless a test lowers it).
// No stored token: nothing is sent. Answers the call's outcome for logging.
ShellResult<nlohmann::json> end_session(AppState& state, const std::string& url);

}  // namespace tarnelo::app
