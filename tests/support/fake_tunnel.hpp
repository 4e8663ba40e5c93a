// The fake server's tunnel area: POST /api/v1/tunnel/peers (the device key's
// registration) and GET /api/v1/settings, each answering what the test set
// (a JSON body and a status). Registrations are kept for the test to read.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tarnelo::testing {

class FakeTunnel {
 public:
  explicit FakeTunnel(FakeServer& server);
  void set_peer_answer(nlohmann::json body, int status = 200);
  void set_settings(nlohmann::json body, int status = 200);
  // The bodies of every registration so far.
  std::vector<nlohmann::json> registrations() const;

 private:
  struct State {
    mutable std::mutex m;
    nlohmann::json peer_body = nlohmann::json::object();
    int peer_status = 200;
    nlohmann::json settings_body = nlohmann::json::object();
    int settings_status = 200;
    std::vector<nlohmann::json> registrations;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnelo::testing
