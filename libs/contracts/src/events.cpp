/*
 * Turns an AppEvent into a JSON object whose type member tells the receiver which other members to
 * expect.
 */
#include "contracts/events.hpp"

namespace tarnelo::contracts {

nlohmann::json app_event_json(const AppEvent& event) {
  nlohmann::json j = nlohmann::json::object();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AppEvent::Sync>) {
          j["type"] = "sync";
          j["vault"] = k.vault;
          j["status"] = k.status;
        } else if constexpr (std::is_same_v<K, AppEvent::Deeplink>) {
          j["type"] = "deeplink";
          j["target"] = k.target;
          nlohmann::json args = nlohmann::json::object();
          for (const auto& [name, value] : k.args) args[name] = value;
          j["args"] = std::move(args);
        } else if constexpr (std::is_same_v<K, AppEvent::Capture>) {
          j["type"] = "capture";
          j["item"] = k.item;
        } else {
          // Takes whatever alternative is left. A new one added to the variant lands here and
          // fails to compile unless it has a server member.
          j["type"] = "server";
          j["server"] = k.server;
        }
      },
      event.kind);
  return j;
}

}  // namespace tarnelo::contracts
