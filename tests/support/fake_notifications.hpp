// The fake desktop notification service (fake_notifications.py) as a child
// process on the test's session bus: it records every Notify call and can
// send ActionInvoked as if the user clicked a notification.
#pragma once

#include "support/process.hpp"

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
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ok() const { return ready_; }
  // Every Notify so far: {id, app, summary, body, actions}.
  std::vector<nlohmann::json> calls() const;
  // Emits ActionInvoked(id, action); false when the bus call failed.
  bool invoke(std::uint32_t id, const std::string& action) const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace tarnelo::testing
