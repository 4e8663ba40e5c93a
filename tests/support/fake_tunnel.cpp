#include "support/fake_tunnel.hpp"

namespace tarnelo::testing {

FakeTunnel::FakeTunnel(FakeServer& server) {
  auto s = state_;
  server.route("POST", "/api/v1/tunnel/peers", [s](const FakeRequest& r) {
    std::lock_guard l(s->m);
    s->registrations.push_back(r.json());
    return FakeResponse::json(s->peer_body, s->peer_status);
  });
  server.route("GET", "/api/v1/settings", [s](const FakeRequest&) {
    std::lock_guard l(s->m);
    return FakeResponse::json(s->settings_body, s->settings_status);
  });
}

void FakeTunnel::set_peer_answer(nlohmann::json body, int status) {
  std::lock_guard l(state_->m);
  state_->peer_body = std::move(body);
  state_->peer_status = status;
}

void FakeTunnel::set_settings(nlohmann::json body, int status) {
  std::lock_guard l(state_->m);
  state_->settings_body = std::move(body);
  state_->settings_status = status;
}

std::vector<nlohmann::json> FakeTunnel::registrations() const {
  std::lock_guard l(state_->m);
  return state_->registrations;
}

}  // namespace tarnelo::testing
