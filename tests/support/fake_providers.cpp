#include "support/fake_providers.hpp"

#include "support/fake_api.hpp"

#include <algorithm>

namespace tarnelo::testing {

namespace {

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

FakeProviders::FakeProviders(FakeServer& server, std::string token, std::string server_id, std::string username,
                             const FakeApi* api)
    : token_(std::move(token)), server_id_(std::move(server_id)), username_(std::move(username)), api_(api) {
  server.route("GET", "/api/v1/providers", [this](const FakeRequest& r) { return handle("list", r); });
  server.route("PUT", "/api/v1/providers/{id}", [this](const FakeRequest& r) { return handle("put", r); });
  server.route("DELETE", "/api/v1/providers/{id}", [this](const FakeRequest& r) { return handle("delete", r); });
  server.route("POST", "/api/v1/providers/{id}/test", [this](const FakeRequest& r) { return handle("test", r); });
  server.route("POST", "/api/v1/providers/{id}/logout", [this](const FakeRequest& r) { return handle("logout", r); });
}

void FakeProviders::add(nlohmann::json provider) {
  std::lock_guard l(m_);
  std::string id = provider.value("id", "");
  std::erase_if(providers_, [&](const nlohmann::json& p) { return p.value("id", "") == id; });
  providers_.push_back(std::move(provider));
}

std::vector<nlohmann::json> FakeProviders::list() const {
  std::lock_guard l(m_);
  return providers_;
}

std::optional<std::string> FakeProviders::key(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void FakeProviders::script(const std::string& route, FakeResponse answer) {
  std::lock_guard l(m_);
  scripts_[route] = std::move(answer);
}

void FakeProviders::clear_scripts() {
  std::lock_guard l(m_);
  scripts_.clear();
}

std::vector<std::string> FakeProviders::logged_out() const {
  std::lock_guard l(m_);
  return logged_out_;
}

std::optional<std::string> FakeProviders::caller(const FakeRequest& request) const {
  if (api_) {
    auto session = api_->authorize(request);
    if (!session) return std::nullopt;
    auto account = api_->account(session->user_id);
    return (account ? account->username : session->user_id) + "@" + api_->server_id();
  }
  if (request.header("Authorization") != "Bearer " + token_) return std::nullopt;
  return username_ + "@" + server_id_;
}

FakeResponse FakeProviders::handle(const std::string& route, const FakeRequest& request) {
  auto user = caller(request);
  if (!user) return FakeResponse::error(401, "unauthorized", "no valid session");
  const std::string id = request.param("id");
  if (route != "list" && !valid_id(id)) return FakeResponse::error(400, "bad_request", "invalid provider id: " + id);
  std::lock_guard l(m_);
  if (auto s = scripts_.find(route); s != scripts_.end()) return s->second;
  auto found = std::find_if(providers_.begin(), providers_.end(),
                            [&](const nlohmann::json& p) { return p.value("id", "") == id; });
  if (route == "list") return FakeResponse::json(providers_);
  if (route == "put") {
    nlohmann::json in = request.json();
    if (!in.is_object()) return FakeResponse::error(400, "bad_request", "a provider is an object");
    nlohmann::json stored = {{"id", id},
                             {"kind", in.value("kind", "chat")},
                             {"adapter", in.value("adapter", "openai")},
                             {"defaultModel", in.value("defaultModel", "")},
                             {"owner", *user},
                             {"hasKey", false}};
    if (in.contains("baseUrl") && in["baseUrl"].is_string()) stored["baseUrl"] = in["baseUrl"];
    if (auto k = in.find("apiKey"); k != in.end() && k->is_string()) {
      if (k->get<std::string>().empty())
        keys_.erase(id);
      else
        keys_[id] = k->get<std::string>();
    }
    stored["hasKey"] = keys_.count(id) > 0;
    if (found != providers_.end())
      *found = stored;
    else
      providers_.push_back(stored);
    return FakeResponse::json(stored);
  }
  if (found == providers_.end()) return FakeResponse::error(404, "not_found", "no provider " + id);
  if (route == "delete") {
    providers_.erase(found);
    keys_.erase(id);
    return FakeResponse::json(nlohmann::json::object());
  }
  if (route == "test")
    return FakeResponse::json({{"ok", true}, {"model", found->value("defaultModel", "")}, {"latencyMs", 1}});
  // logout
  if (found->value("adapter", "") != "claude-code" || found->value("owner", "") != *user)
    return FakeResponse::error(403, "forbidden", "only your own claude-code provider signs out");
  logged_out_.push_back(id);
  return FakeResponse::json(nlohmann::json::object());
}

}  // namespace tarnelo::testing
