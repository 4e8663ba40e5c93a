#include "app/servers/hooks.hpp"

#include <cstdlib>
#include <cstring>

namespace tarnelo::app {

nlohmann::json tunnel_off_status(AppState& state, const std::string& url) {
  nlohmann::json out = {{"server", url}, {"state", "off"}, {"carrying", false}, {"linked", false}};
  const char* env = std::getenv("TARNELO_TUNNEL");
  if (env && std::strcmp(env, "off") == 0) {
    out["reason"] = "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)";
    return out;
  }
  auto recorded = state.tunnel_statuses.read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(url);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (recorded && *recorded) out["reason"] = **recorded;
  return out;
}

ServerHooks& server_hooks() {
  static ServerHooks hooks{
      [](AppState&) -> ShellResult<nlohmann::json> { return nlohmann::json(); },
      [](AppState&) {},
      [](AppState&, const std::string&) {},
      [](AppState&, const std::string&) {},
      &tunnel_off_status,
  };
  return hooks;
}

}  // namespace tarnelo::app
