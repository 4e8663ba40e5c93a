// Desktop notifications through org.freedesktop.Notifications on the session
// bus (a small GDBus client: the call reports its failure, which the notify
// command must answer). Each is shown with a "default" action; its activation
// comes back as ("tap", our number).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tarnelo::app::desktop {

// Sends Notify and waits at most 5 s for its answer. Not on the main thread.
tl::expected<void, std::string> send_notification(std::uint32_t number, const std::string& title,
                                                  const std::string& body);
// Subscribes to ActionInvoked (main thread, once); the listener gets the
// action ("tap" for the default one) and our number.
void watch_notification_actions(std::function<void(std::string action, std::uint32_t number)> listener);

}  // namespace tarnelo::app::desktop
