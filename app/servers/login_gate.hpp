// One sign-in per server at a time.
//
// Logins and enrolments for the same server URL (trailing '/' ignored) run one
// after another. A login that had to wait while another one finished for the
// same server does not log in again: the session the other one stored is
// taken, the way a sync session's renewal hands its token to every request
// that met the same 401.
//
//   auto record = serialized_login(state, url, [&] { return login_with_profile_key(…); });
//
// Thread-safe. The gate holds no other lock; the login runs on the caller's
// thread.
#pragma once

#include "app/state/app_state.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace tarnelo::app {

// The lock of one server URL, kept while someone holds it.
std::shared_ptr<std::mutex> login_gate(AppState& state, const std::string& url);

// Runs `login` under the server's gate, unless the session stored for the
// server changed while this call waited for the gate: then it answers the
// server's record as it stands.
ShellResult<ServerRecord> serialized_login(AppState& state, const std::string& url,
                                           const std::function<ShellResult<ServerRecord>()>& login);

}  // namespace tarnelo::app
