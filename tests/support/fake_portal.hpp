// The fake desktop settings portal (fake_portal.py) as a child process on the
// session bus: it answers the desktop's light or dark preference
// (org.freedesktop.appearance color-scheme) and can change it as the user
// would, emitting SettingChanged.
#pragma once

#include "support/script_service.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnelo::testing {

class FakePortal {
 public:
  // 0 no preference, 1 dark, 2 light. Starts the service and waits until it
  // owns its name (ok() false when it did not within ten seconds).
  explicit FakePortal(unsigned color_scheme);

  bool ok() const { return service_.ok(); }
  // Every Read or ReadOne so far: {method, namespace, key}.
  std::vector<nlohmann::json> reads() const;
  // Sets the preference and emits SettingChanged; false when the bus call failed.
  bool set_color_scheme(unsigned color_scheme) const;

 private:
  ScriptService service_;
};

}  // namespace tarnelo::testing
