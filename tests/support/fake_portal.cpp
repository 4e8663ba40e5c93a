#include "support/fake_portal.hpp"

namespace tarnelo::testing {

FakePortal::FakePortal(unsigned color_scheme) : service_("fake_portal.py", {std::to_string(color_scheme)}) {}

std::vector<nlohmann::json> FakePortal::reads() const { return service_.records(); }

bool FakePortal::set_color_scheme(unsigned color_scheme) const {
  auto r = run_process({"/usr/bin/dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.portal.Desktop",
                        "/org/freedesktop/portal/desktop", "com.tarnelo.FakePortal.SetColorScheme",
                        "uint32:" + std::to_string(color_scheme)});
  return r.exit_code == 0;
}

}  // namespace tarnelo::testing
