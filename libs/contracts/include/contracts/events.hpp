// The shell's own UI events and the sink every producer hands events to. All
// events travel under one name, "tarnelo://event", as one JSON object whose
// "type" member names the kind.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace tarnelo::contracts {

// Delivers one event to the UI; never reports failure to its caller. Must be
// callable from any thread.
using EventSink = std::function<void(const nlohmann::json&)>;

struct AppEvent {
  struct Sync {
    std::string vault;       // 26-character vault id
    nlohmann::json status;   // the copy's SyncStatus object
  };
  struct Deeplink {
    std::string target;
    std::map<std::string, std::string> args;
  };
  struct Capture {
    nlohmann::json item;     // the captured SourceItem
  };
  struct Server {
    nlohmann::json server;   // the server's entry as the server list shows it
  };
  std::variant<Sync, Deeplink, Capture, Server> kind;
};

// {"type":"sync","vault":…,"status":…} and so on.
nlohmann::json app_event_json(const AppEvent& event);

}  // namespace tarnelo::contracts
