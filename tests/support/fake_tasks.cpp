#include "support/fake_tasks.hpp"

namespace tarnelo::testing {

FakeTasks::FakeTasks(FakeServer& server, std::string token, const FakeApi* api) : token_(std::move(token)), api_(api) {
  server.route("GET", "/api/v1/vaults/{vault}/tasks", [this](const FakeRequest& r) { return answer(r); });
}

void FakeTasks::set_tasks(const std::string& vault, nlohmann::json tasks) {
  std::lock_guard l(m_);
  replies_.insert_or_assign(vault, FakeResponse::json({{"tasks", std::move(tasks)}}));
}

void FakeTasks::set_raw(const std::string& vault, int status, std::string body) {
  std::lock_guard l(m_);
  replies_.insert_or_assign(vault, FakeResponse::text(std::move(body), status, "application/json"));
}

std::vector<FakeTasks::Asked> FakeTasks::asked() const {
  std::lock_guard l(m_);
  return asked_;
}

FakeResponse FakeTasks::answer(const FakeRequest& request) {
  const bool allowed = api_ ? api_->authorize(request).has_value() : request.header("Authorization") == "Bearer " + token_;
  if (!allowed) return FakeResponse::error(401, "unauthorized", "no valid session");
  const std::string vault = request.param("vault");
  std::lock_guard l(m_);
  asked_.push_back(Asked{vault, request.query});
  const auto state = request.query_param("state");
  if (!state || (*state != "open" && *state != "done" && *state != "all"))
    return FakeResponse::error(400, "bad_request", "state is open, done or all");
  auto it = replies_.find(vault);
  if (it == replies_.end()) return FakeResponse::json({{"tasks", nlohmann::json::array()}});
  return it->second;
}

void FakeTasks::mount_controls(FakeServer& server) {
  server.route("PUT", "/_fake/tasks/{vault}", [this](const FakeRequest& r) {
    nlohmann::json in = r.json();
    if (!in.is_object()) return FakeResponse::error(400, "bad_request", "a task table is an object");
    if (in.contains("tasks")) set_tasks(r.param("vault"), in["tasks"]);
    else if (in.contains("body") && in["body"].is_string())
      set_raw(r.param("vault"), in.value("status", 200), in["body"].get<std::string>());
    else return FakeResponse::error(400, "bad_request", "give tasks or a status and body");
    return FakeResponse::json(nlohmann::json::object());
  });
  server.route("GET", "/_fake/tasks/asked", [this](const FakeRequest&) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : asked()) out.push_back({{"vault", a.vault}, {"query", a.query}});
    return FakeResponse::json(out);
  });
}

}  // namespace tarnelo::testing
