#include "app/servers/login_gate.hpp"

#include <map>
#include <memory>

namespace tarnelo::app {

std::mutex& login_gate(const std::string& url) {
  static std::mutex gates_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> gates;
  std::lock_guard l(gates_mutex);
  auto& gate = gates[trim_trailing_slashes(url)];
  if (!gate) gate = std::make_unique<std::mutex>();
  return *gate;
}

ShellResult<ServerRecord> serialized_login(AppState& state, const std::string& url,
                                           const std::function<ShellResult<ServerRecord>()>& login) {
  std::string trimmed = trim_trailing_slashes(url);
  std::string entry = "token:" + trimmed;
  auto before = keychain_get(state.keychain, entry);
  std::lock_guard gate(login_gate(trimmed));
  if (before) {
    auto now = keychain_get(state.keychain, entry);
    if (now && *now && *now != *before) {
      // Another login finished while this one waited: its session stands.
      for (const auto& s : registry_snapshot(state).servers)
        if (s.url == trimmed) return s;
    }
  }
  return login();
}

}  // namespace tarnelo::app
