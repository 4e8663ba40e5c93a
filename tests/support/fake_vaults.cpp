#include "support/fake_vaults.hpp"

namespace tarnelo::testing {

namespace {

FakeResponse unauthorized() { return FakeResponse::error(401, "unauthorized", "no session"); }

std::optional<std::string> bearer(const FakeRequest& r) {
  auto h = r.header("authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

}  // namespace

// --- events -----------------------------------------------------------------

FakeEvents::FakeEvents(FakeServer& server) : server_(server) {
  server_.ws_route("/api/v1/events", [this](FakeWebSocket& ws) {
    Entry entry;
    {
      std::lock_guard l(m_);
      ++connections_;
      if (!queue_.empty()) {
        entry = std::move(queue_.front());
        queue_.pop_front();
      } else {
        entry = default_;
      }
    }
    cv_.notify_all();
    if (entry.script) entry.script(ws);
    if (!entry.then_hold) return;
    while (!ws.wait_closed(Millis(50)))
      if (server_.stopping()) return;
  });
}

void FakeEvents::push(Script script, bool then_hold) {
  std::lock_guard l(m_);
  queue_.push_back({std::move(script), then_hold});
}

void FakeEvents::set_default(Script script, bool then_hold) {
  std::lock_guard l(m_);
  default_ = {std::move(script), then_hold};
}

std::size_t FakeEvents::connections() const {
  std::lock_guard l(m_);
  return connections_;
}

bool FakeEvents::wait_connections(std::size_t n, Millis timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

FakeEvents::Script FakeEvents::frames(std::vector<std::string> texts) {
  return [texts = std::move(texts)](FakeWebSocket& ws) {
    for (const auto& t : texts)
      if (!ws.send_text(t)) return;
  };
}

FakeEvents::Script FakeEvents::frames_then_close(std::vector<std::string> texts) {
  return [texts = std::move(texts)](FakeWebSocket& ws) {
    for (const auto& t : texts)
      if (!ws.send_text(t)) return;
    ws.close(1000);
  };
}

// --- vaults -----------------------------------------------------------------

FakeVaults::FakeVaults(FakeServer& server, std::string name)
    : server_(server), events_(server), server_id_(new_ulid()), name_(std::move(name)) {
  user_id_ = "ann@" + server_id_;
  device_id_ = new_ulid();

  server_.route("GET", "/api/v1/auth/me", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    return me(r);
  });
  server_.route("POST", "/api/v1/vaults", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    return create(r);
  });
  server_.route("GET", "/api/v1/vaults/{vault}/members", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard l(m_);
    auto it = members_.find(r.param("vault"));
    if (it == members_.end()) return FakeResponse::error(404, "not_found", "no such vault");
    return FakeResponse::json(it->second);
  });
  auto member_change = [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard l(m_);
    auto it = members_.find(r.param("vault"));
    if (it == members_.end() || !it->second.is_array()) return FakeResponse::error(404, "not_found", "no such vault");
    auto& list = it->second;
    for (auto m = list.begin(); m != list.end(); ++m) {
      if (!m->is_object() || m->value("user", "") != r.param("user")) continue;
      if (r.method == "DELETE") {
        list.erase(m);
      } else {
        auto body = r.json();
        if (!body.is_object() || !body.contains("role")) return FakeResponse::error(400, "bad_request", "role?");
        (*m)["role"] = body["role"];
      }
      return FakeResponse::json(nlohmann::json::object());
    }
    return FakeResponse::error(404, "not_found", "no such member");
  };
  server_.route("PUT", "/api/v1/vaults/{vault}/members/{user}", member_change);
  server_.route("DELETE", "/api/v1/vaults/{vault}/members/{user}", member_change);
  server_.route("GET", "/api/v1/vaults/{vault}/invites", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard l(m_);
    auto it = invites_.find(r.param("vault"));
    return FakeResponse::json(it == invites_.end() ? nlohmann::json::array() : it->second);
  });
  server_.route("POST", "/api/v1/vaults/{vault}/invites", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard l(m_);
    if (invite_answer_) return *invite_answer_;
    auto body = r.json();
    nlohmann::json invite = {{"id", new_ulid()},
                             {"mode", body.value("mode", "")},
                             {"role", body.value("role", "")},
                             {"expiresAt", "2030-01-01T00:00:00Z"},
                             {"url", "https://invite.example/" + r.param("vault")}};
    auto& list = invites_[r.param("vault")];
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(invite);
    return FakeResponse::json(invite);
  });
  server_.route("POST", "/api/v1/me/member-vaults", [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    std::lock_guard l(m_);
    member_vaults_.push_back(r.json());
    return FakeResponse::json(nlohmann::json::object());
  });
}

void FakeVaults::accept_token(std::string token) {
  std::lock_guard l(m_);
  tokens_.insert(std::move(token));
}

void FakeVaults::use_api(const FakeApi* api, CreateHook on_create) {
  std::lock_guard l(m_);
  api_ = api;
  on_create_ = std::move(on_create);
  // One server: the vaults' home is the FakeApi's server.
  if (api) {
    server_id_ = api->server_id();
    name_ = api->name();
    user_id_ = "ann@" + server_id_;
  }
}

bool FakeVaults::authorized(const FakeRequest& r) const {
  auto token = bearer(r);
  std::lock_guard l(m_);
  if (api_ && api_->authorize(r)) return true;
  return token && tokens_.count(*token);
}

void FakeVaults::set_device_id(std::optional<std::string> id) {
  std::lock_guard l(m_);
  device_id_ = std::move(id);
}

void FakeVaults::set_allow_user_providers(std::optional<bool> allow) {
  std::lock_guard l(m_);
  allow_providers_ = allow;
}

void FakeVaults::set_me_answer(std::optional<FakeResponse> answer) {
  std::lock_guard l(m_);
  me_answer_ = std::move(answer);
}

nlohmann::json FakeVaults::add_vault(const nlohmann::json& fields) {
  nlohmann::json summary = {{"id", new_ulid()},
                            {"name", "Vault"},
                            {"owner", user_id_},
                            {"role", "owner"},
                            {"via", "owner"},
                            {"home", {{"serverId", server_id_}, {"name", name_}}},
                            {"replica", false},
                            {"detached", false}};
  for (const auto& [k, v] : fields.items()) summary[k] = v;
  std::lock_guard l(m_);
  for (auto it = listed_.begin(); it != listed_.end(); ++it)
    if (it->is_object() && it->value("id", "") == summary["id"]) {
      listed_.erase(it);
      break;
    }
  listed_.push_back(summary);
  if (!members_.count(summary["id"]))
    members_[summary["id"]] = nlohmann::json::array(
        {{{"user", user_id_}, {"role", "owner"}, {"via", "owner"}, {"joinedAt", "2026-01-01T00:00:00Z"}}});
  return summary;
}

void FakeVaults::add_raw_entry(nlohmann::json entry) {
  std::lock_guard l(m_);
  listed_.push_back(std::move(entry));
}

void FakeVaults::remove_vault(const std::string& id) {
  std::lock_guard l(m_);
  std::erase_if(listed_, [&](const nlohmann::json& v) { return v.is_object() && v.value("id", "") == id; });
}

std::vector<nlohmann::json> FakeVaults::listed() const {
  std::lock_guard l(m_);
  return listed_;
}

void FakeVaults::set_members(const std::string& vault, nlohmann::json members) {
  std::lock_guard l(m_);
  members_[vault] = std::move(members);
}

nlohmann::json FakeVaults::members(const std::string& vault) const {
  std::lock_guard l(m_);
  auto it = members_.find(vault);
  return it == members_.end() ? nlohmann::json() : it->second;
}

void FakeVaults::set_invites(const std::string& vault, nlohmann::json invites) {
  std::lock_guard l(m_);
  invites_[vault] = std::move(invites);
}

void FakeVaults::set_invite_answer(std::optional<FakeResponse> answer) {
  std::lock_guard l(m_);
  invite_answer_ = std::move(answer);
}

std::vector<nlohmann::json> FakeVaults::member_vault_requests() const {
  std::lock_guard l(m_);
  return member_vaults_;
}

FakeResponse FakeVaults::me(const FakeRequest& r) {
  std::optional<FakeSession> session = api_ ? api_->authorize(r) : std::nullopt;
  std::lock_guard l(m_);
  if (me_answer_) return *me_answer_;
  nlohmann::json answer = {{"user", {{"id", session ? session->user_id : user_id_}, {"username", "ann"}}},
                           {"vaults", listed_}};
  if (session)
    answer["device"] = {{"id", session->device_id}, {"name", session->device_name}};
  else if (device_id_)
    answer["device"] = {{"id", *device_id_}, {"name", "laptop"}};
  if (allow_providers_) answer["allowUserProviders"] = *allow_providers_;
  return FakeResponse::json(answer);
}

FakeResponse FakeVaults::create(const FakeRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return FakeResponse::error(400, "bad_request", "a vault needs a name");
  nlohmann::json fields = {{"name", body["name"]}};
  if (body.contains("template")) fields["template"] = body["template"];
  nlohmann::json summary = add_vault(fields);
  CreateHook hook;
  std::optional<FakeSession> session;
  {
    std::lock_guard l(m_);
    hook = on_create_;
    if (api_) session = api_->authorize(r);
  }
  if (hook && session) hook(summary, *session);
  return FakeResponse::json(summary);
}

}  // namespace tarnelo::testing
