#include "support/fake_search.hpp"

#include <charconv>

namespace tarnelo::testing {

FakeSearch::FakeSearch(FakeServer& server, std::string token) : token_(std::move(token)) {
  server.route("GET", "/api/v1/vaults/{vault}/search", [this](const FakeRequest& r) { return answer(r); });
}

void FakeSearch::set_hits(const std::string& vault, nlohmann::json hits) {
  std::lock_guard l(m_);
  replies_[vault] = Reply{std::move(hits), std::nullopt, std::nullopt};
}

void FakeSearch::set_answer(const std::string& vault, nlohmann::json body) {
  std::lock_guard l(m_);
  replies_[vault] = Reply{std::nullopt, std::move(body), std::nullopt};
}

void FakeSearch::fail(const std::string& vault, int status, std::string code, std::string message) {
  std::lock_guard l(m_);
  replies_[vault] = Reply{std::nullopt, std::nullopt, FakeResponse::error(status, std::move(code), std::move(message))};
}

std::vector<FakeSearch::Asked> FakeSearch::asked() const {
  std::lock_guard l(m_);
  return asked_;
}

FakeResponse FakeSearch::answer(const FakeRequest& request) {
  if (request.header("Authorization") != "Bearer " + token_)
    return FakeResponse::error(401, "unauthorized", "no valid session");
  const std::string vault = request.param("vault");
  std::lock_guard l(m_);
  asked_.push_back(Asked{vault, request.query_param("q"), request.query_param("limit"), request.query_param("kind"),
                         request.query});
  auto it = replies_.find(vault);
  if (it == replies_.end()) return FakeResponse::json({{"hits", nlohmann::json::array()}});
  const Reply& reply = it->second;
  if (reply.error) return *reply.error;
  if (reply.body) return FakeResponse::json(*reply.body);
  nlohmann::json hits = reply.hits ? *reply.hits : nlohmann::json::array();
  if (auto limit = request.query_param("limit"); limit && hits.is_array()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n);
    if (ec == std::errc() && end == limit->data() + limit->size() && n < hits.size())
      hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
  }
  return FakeResponse::json({{"hits", std::move(hits)}});
}

}  // namespace tarnelo::testing
