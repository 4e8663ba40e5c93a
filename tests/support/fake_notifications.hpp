// The fake desktop notification service (fake_notifications.py) as a child
// process on the test's session bus: it records every Notify call and can
// send ActionInvoked as if the user clicked a notification.
#pragma once

#include "support/script_service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeNotifications {
 public:
  // Starts the service and waits until it owns its name (ok() false when it
  // did not within ten seconds).
  FakeNotifications();

  bool ok() const { return service_.ok(); }
  // Every Notify so far: {id, app, summary, body, actions}.
  std::vector<nlohmann::json> calls() const;
  // Emits ActionInvoked(id, action); false when the bus call failed.
  bool invoke(std::uint32_t id, const std::string& action) const;

 private:
  ScriptService service_;
};

}  // namespace tarnelo::testing
