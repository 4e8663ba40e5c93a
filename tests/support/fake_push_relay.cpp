#include "support/fake_push_relay.hpp"

namespace tarnelo::testing {

FakePushRelay::FakePushRelay(FakeServer& server) {
  server.route("POST", "/v1/register", [this](const FakeRequest& r) {
    auto body = r.json();
    std::lock_guard l(m_);
    received_.push_back(body);
    if (!body.is_object() || !body.contains("deviceToken") || body.value("platform", "") != "fcm")
      return FakeResponse::error(400, "bad_request", "deviceToken and platform");
    if (status_ != 200) return FakeResponse::json(nlohmann::json::object(), status_);
    return FakeResponse::json({{"relayToken", token_}});
  });
}

void FakePushRelay::set_answer(std::string relay_token, int status) {
  std::lock_guard l(m_);
  token_ = std::move(relay_token);
  status_ = status;
}

std::vector<nlohmann::json> FakePushRelay::registrations() const {
  std::lock_guard l(m_);
  return received_;
}

}  // namespace tarnelo::testing
