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
#include "base/json.hpp"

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

// The id of an opened sign-in session.
struct SigninSession {
  std::string session;
  static constexpr std::string_view json_name = "SigninSession";
  static constexpr auto json_fields() { return std::tuple{base::json::field("session", &SigninSession::session)}; }
};

// The session's id. The relay task starts in the state's sign-in tasks
// (through `state.seams.relay_spawner` when a test gave one). One that
// cannot start (no thread for it) is internal "the sign-in session could not start: …", with the entry removed.
contracts::ShellResult<SigninSession> signin_open(AppState& state, const OpenRequest& request);

}  // namespace tarnelo::app::signin
