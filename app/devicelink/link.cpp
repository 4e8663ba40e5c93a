#include "app/devicelink/link.hpp"

#include "app/servers/api.hpp"
#include "app/state/server_calls.hpp"

#include <thread>

namespace tarnelo::app {

std::chrono::milliseconds& link_wait_limit() {
  static std::chrono::milliseconds limit{300'000};
  return limit;
}

std::chrono::milliseconds& link_poll_interval() {
  static std::chrono::milliseconds interval{500};
  return interval;
}

ShellResult<std::pair<std::string, std::string>> fetch_link_keys(AppState& state, const std::string& server,
                                                                 const std::string& code) {
  auto deadline = std::chrono::steady_clock::now() + link_wait_limit();
  std::string path = "/auth/link/" + path_segment(code);
  while (true) {
    auto answer = server_json(state, server, "GET", path);
    if (answer) {
      auto text = [&](const char* key) {
        auto it = answer->is_object() ? answer->find(key) : answer->end();
        return answer->is_object() && it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string device_pub = text("devicePub");
      if (!device_pub.empty()) return std::pair{device_pub, text("ephemeralPub")};
      // Announced nothing yet: ask again, but not for ever.
      if (std::chrono::steady_clock::now() >= deadline)
        return contracts::unexpected(contracts::not_found_error("the new device has not scanned the link yet"));
    } else if (answer.error().code != contracts::ErrorCode::NotFound ||
               std::chrono::steady_clock::now() >= deadline) {
      return contracts::unexpected(answer.error());
    }
    std::this_thread::sleep_for(link_poll_interval());
  }
}

}  // namespace tarnelo::app
