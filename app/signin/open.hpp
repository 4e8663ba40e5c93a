// Opening a sign-in session: the WebSocket to the server's sign-in terminal
// for one provider, the session's channel and registry entry, the pane's
// size as the first frame, and the relay started in the state's sign-in tasks.
//
// In this order, the first failure ends it with nothing registered:
//   server URL → ws client → token → provider id → upgrade → session.
// The Sec-WebSocket-Accept of the answer is checked: a 101 with a wrong one
// is "the server cannot be reached: …", like a failed connection.
#pragma once

#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tarnelo::app::signin {

struct OpenRequest {
  std::string server;
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// {"session": ULID}. A relay task that cannot start (no thread for it) is
// internal "the sign-in session could not start: …", with the entry removed.
contracts::ShellResult<nlohmann::json> signin_open(AppState& state, const OpenRequest& request);

// How signin_open starts a relay task; tests put in one that throws as a
// thread that cannot be made does.
using RelaySpawner = std::function<void(platform::runtime::TaskGroup&, std::function<void(std::stop_token)>)>;
RelaySpawner& relay_spawner();

}  // namespace tarnelo::app::signin
