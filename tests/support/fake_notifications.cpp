#include "support/fake_notifications.hpp"

namespace tarnelo::testing {

FakeNotifications::FakeNotifications() : service_("fake_notifications.py", {}) {}

std::vector<nlohmann::json> FakeNotifications::calls() const { return service_.records(); }

bool FakeNotifications::invoke(std::uint32_t id, const std::string& action) const {
  auto r = run_process({"/usr/bin/dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "com.tarnelo.FakeNotifications.Invoke",
                        "uint32:" + std::to_string(id), "string:" + action});
  return r.exit_code == 0;
}

}  // namespace tarnelo::testing
