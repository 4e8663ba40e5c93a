#include "app/servers/login_gate.hpp"

#include <map>
#include <memory>

namespace tarnelo::app {

std::shared_ptr<std::mutex> login_gate(AppState& state, const std::string& url) {
  return state.login_gates.acquire(trim_trailing_slashes(url));
}

ShellResult<ServerRecord> serialized_login(AppState& state, const std::string& url,
                                           const std::function<ShellResult<ServerRecord>()>& login) {
  std::string trimmed = trim_trailing_slashes(url);
  std::string entry = "token:" + trimmed;
  auto before = keychain_get(state.keychain, entry);
  const auto gate = login_gate(state, trimmed);
  std::lock_guard one_at_a_time(*gate);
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
