// The waits of a device link, on both devices.
//
// The first device's poll waits for the new device to announce itself; the
// new device's scan waits for the approval. Both ask every
// link_poll_interval() (500 ms) and give up at link_wait_limit() (300 s)
// after they began, whether the server answers not_found or an answer
// without the awaited member. Tests lower both.
#pragma once

#include "app/state/app_state.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace tarnelo::app {

std::chrono::milliseconds& link_wait_limit();
std::chrono::milliseconds& link_poll_interval();

// GET "/auth/link/{code}" on the first device's account until the new device
// announced itself: its (devicePub, ephemeralPub) as the server gave them.
// not_found "the new device has not scanned the link yet" at the deadline.
ShellResult<std::pair<std::string, std::string>> fetch_link_keys(AppState& state, const std::string& server,
                                                                 const std::string& code);

}  // namespace tarnelo::app
