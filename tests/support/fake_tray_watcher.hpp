// The fake StatusNotifierWatcher (fake_sni_watcher.py) as a child process on
// the test's session bus: it records the items that register, and reads an
// item's properties and com.canonical.dbusmenu layout, or clicks a node of
// it, as a panel would.
#pragma once

#include "support/script_service.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeTrayWatcher {
 public:
  // Starts the watcher and waits until it owns its name (ok() false when it
  // did not within ten seconds).
  FakeTrayWatcher();

  bool ok() const { return service_.ok(); }
  // Every registration so far: {sender, item}.
  std::vector<nlohmann::json> registrations() const;

  // The item {Id, Title, Status, IconName, IconThemePath, Menu, layout} of a
  // registration; nullopt when reading it failed.
  static std::optional<nlohmann::json> read(const nlohmann::json& registration);
  // Clicks the menu node labelled so (searched through submenus); false when
  // there is none or the call failed.
  static bool click(const nlohmann::json& registration, const std::string& label);

 private:
  ScriptService service_;
};

}  // namespace tarnelo::testing
