// A push relay on its own FakeServer: POST /v1/register {deviceToken,
// platform:"fcm"} answers {relayToken}. Thread-safe.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakePushRelay {
 public:
  explicit FakePushRelay(FakeServer& server);
  // The token answered next (default "relay-1"); status other than 200
  // answers that status with an empty object.
  void set_answer(std::string relay_token, int status = 200);
  // The bodies received, in order.
  std::vector<nlohmann::json> registrations() const;

 private:
  mutable std::mutex m_;
  std::string token_ = "relay-1";
  int status_ = 200;
  std::vector<nlohmann::json> received_;
};

}  // namespace tarnelo::testing
