#include "support/fake_vaults.hpp"

#include "app/templates.hpp"
#include "base/codec.hpp"
#include "qr/qr.hpp"

#include <algorithm>
#include <cctype>

namespace tarnelo::testing {

namespace {

FakeResponse unauthorized() { return FakeResponse::error(401, "unauthorized", "no session"); }

// A created invite carries a QR image of its link, as the real server's does.
std::string invite_qr(const std::string& link) {
  auto png = platform::qr::png(link);
  return png ? base::base64_encode(*png) : "";
}

std::optional<std::string> bearer(const FakeRequest& r) {
  auto h = r.header("authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

}  // namespace

// --- events -----------------------------------------------------------------

FakeEvents::FakeEvents(FakeServer& server) : server_(server) {
  server_.ws_route(
      "/api/v1/events",
      [this](FakeWebSocket& ws) {
        Entry entry;
        Subscriber me;
        {
          std::lock_guard l(m_);
          ++connections_;
          if (!queue_.empty()) {
            entry = std::move(queue_.front());
            queue_.pop_front();
          } else {
            entry = default_;
          }
          me.vault = ws.request().query_param("vault").value_or("");
          std::transform(me.vault.begin(), me.vault.end(), me.vault.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          if (identify_) me.user = identify_(ws.request());
          // Subscribed before the script runs, so nothing published meanwhile is lost.
          subscribers_.push_back(&me);
          ++active_;
        }
        cv_.notify_all();
        auto leave = [&] {
          {
            std::lock_guard l(m_);
            subscribers_.remove(&me);
            --active_;
          }
          cv_.notify_all();
        };
        try {
          if (entry.script) entry.script(ws);
        } catch (const std::exception&) {
          return leave();
        }
        if (!entry.then_hold) return leave();
        for (;;) {
          std::deque<std::string> out;
          {
            std::unique_lock l(m_);
            cv_.wait_for(l, Millis(50), [&] { return !me.frames.empty() || closing_ || me.drop; });
            if (closing_) break;
            if (me.drop) {
              l.unlock();
              ws.close(1001);
              return leave();
            }
            out.swap(me.frames);
          }
          for (const auto& text : out)
            if (!ws.send_text(text)) return leave();
          if (ws.wait_closed(Millis(0)) || server_.stopping()) return leave();
        }
        leave();
      },
      [this](const FakeRequest& r) -> std::optional<FakeResponse> {
        WsCheck check;
        {
          std::lock_guard l(m_);
          check = check_;
        }
        return check ? check(r) : std::nullopt;
      });
}

// Held connections end before the object goes: their threads use it.
FakeEvents::~FakeEvents() {
  std::unique_lock l(m_);
  closing_ = true;
  cv_.notify_all();
  cv_.wait_for(l, std::chrono::seconds(5), [&] { return active_ == 0; });
}

void FakeEvents::set_check(WsCheck check, Identify identify) {
  std::lock_guard l(m_);
  check_ = std::move(check);
  identify_ = std::move(identify);
}

void FakeEvents::publish(const std::string& vault, const std::string& text, const std::string& user) {
  {
    std::lock_guard l(m_);
    for (auto* s : subscribers_)
      if (s->vault == vault && (user.empty() || s->user == user)) s->frames.push_back(text);
  }
  cv_.notify_all();
}

void FakeEvents::disconnect_all() {
  {
    std::lock_guard l(m_);
    for (auto* s : subscribers_) s->drop = true;
  }
  cv_.notify_all();
}

std::size_t FakeEvents::live() const {
  std::lock_guard l(m_);
  return subscribers_.size();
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

  // The events socket takes an accepted bearer of a member of the vault.
  events_.set_check(
      [this](const FakeRequest& r) -> std::optional<FakeResponse> {
        if (!authorized(r)) return unauthorized();
        auto session = files_session(r);
        if (!session) return std::nullopt;
        std::string vault = r.query_param("vault").value_or("");
        std::transform(vault.begin(), vault.end(), vault.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (!vault.empty() && !files_->role(vault, session->user_id))
          return FakeResponse::error(403, "forbidden", "not a member of this vault");
        return std::nullopt;
      },
      [this](const FakeRequest& r) {
        auto session = files_session(r);
        return session ? session->user_id : std::string();
      });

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
    if (auto session = files_session(r)) return members_answer(*session, r.param("vault"));
    std::lock_guard l(m_);
    auto it = members_.find(r.param("vault"));
    if (it == members_.end()) return FakeResponse::error(404, "not_found", "no such vault");
    return FakeResponse::json(it->second);
  });
  auto member_change = [this](const FakeRequest& r) {
    if (!authorized(r)) return unauthorized();
    if (auto session = files_session(r)) return this->member_change(*session, r);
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
        // A server knows its role words; a member is a viewer or an editor.
        if (!body.is_object() || !body.contains("role") || (body["role"] != "view" && body["role"] != "edit"))
          return FakeResponse::error(400, "bad_request", "a member's role is view or edit");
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
    if (auto session = files_session(r)) return invite_create(*session, r);
    std::lock_guard l(m_);
    if (invite_answer_) return *invite_answer_;
    auto body = r.json();
    if (!body.is_object() || (body.value("mode", "") != "member" && body.value("mode", "") != "peer"))
      return FakeResponse::error(400, "bad_request", "an invite's mode is member or peer");
    if (body.value("role", "") != "view" && body.value("role", "") != "edit")
      return FakeResponse::error(400, "bad_request", "an invite's role is view or edit");
    nlohmann::json invite = {{"id", new_ulid()},
                             {"mode", body.value("mode", "")},
                             {"role", body.value("role", "")},
                             {"expiresAt", "2030-01-01T00:00:00Z"},
                             {"url", "https://invite.example/" + r.param("vault")}};
    invite["qrPng"] = invite_qr(invite["url"]);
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

void FakeVaults::use_files(FakeVaultFiles& files, FakeApi& api) {
  {
    std::lock_guard l(m_);
    files_ = &files;
    invites_api_ = &api;
  }
  files.set_change_listener([this](const std::string& vault, const nlohmann::json& change) {
    events_.publish(vault, nlohmann::json{{"type", "change"}, {"vault", vault}, {"change", change}}.dump());
  });
  api.set_accept_hook([this](const FakeInvite& invite, const FakeAccount& account) {
    std::string vault = invite.details.value("vault", "");
    auto role = role_from_word(invite.details.value("role", ""));
    if (vault.empty() || !role || !files_->has_vault(vault)) return;
    // An owner stays the owner whatever invite they open.
    if (files_->role(vault, account.user_id) != FakeRole::Owner) files_->set_role(vault, account.user_id, *role);
  });
}

std::optional<FakeSession> FakeVaults::files_session(const FakeRequest& r) const {
  std::lock_guard l(m_);
  if (!files_ || !api_) return std::nullopt;
  return api_->authorize(r);
}

std::string FakeVaults::user_text(const std::string& user_id) const {
  auto account = api_ ? api_->account(user_id) : std::nullopt;
  return (account ? account->username : user_id) + "@" + server_id_;
}

FakeResponse FakeVaults::members_answer(const FakeSession& s, const std::string& vault) const {
  if (!files_->has_vault(vault)) return FakeResponse::error(404, "not_found", "no such vault");
  if (!files_->role(vault, s.user_id)) return FakeResponse::error(403, "forbidden", "not a member of this vault");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [user, role] : files_->members_of(vault))
    out.push_back({{"user", user_text(user)},
                   {"role", role_word(role)},
                   {"via", role == FakeRole::Owner ? "owner" : "member"},
                   {"joinedAt", "2026-01-01T00:00:00Z"}});
  return FakeResponse::json(out);
}

FakeResponse FakeVaults::member_change(const FakeSession& s, const FakeRequest& r) {
  const std::string vault = r.param("vault");
  if (!files_->has_vault(vault)) return FakeResponse::error(404, "not_found", "no such vault");
  if (files_->role(vault, s.user_id) != FakeRole::Owner)
    return FakeResponse::error(403, "forbidden", "only the owner changes members");
  // The user id is "username@serverid" of this server.
  const std::string user = r.param("user");
  auto at = user.find('@');
  auto account = at == std::string::npos || user.substr(at + 1) != server_id_ ? std::nullopt
                                                                               : api_->account_by_name(user.substr(0, at));
  if (!account || !files_->role(vault, account->user_id)) return FakeResponse::error(404, "not_found", "no such member");
  if (account->user_id == s.user_id) return FakeResponse::error(400, "bad_request", "the owner stays the owner");
  std::string event;
  if (r.method == "DELETE") {
    files_->remove_role(vault, account->user_id);
    event = "revoked";
  } else {
    auto body = r.json();
    auto role = body.is_object() && body.contains("role") && body["role"].is_string()
                    ? role_from_word(body["role"].get<std::string>())
                    : std::nullopt;
    if (!role || *role == FakeRole::Owner) return FakeResponse::error(400, "bad_request", "a member's role is view or edit");
    files_->set_role(vault, account->user_id, *role);
    event = "changed";
  }
  events_.publish(vault, nlohmann::json{{"type", "access"}, {"vault", vault}, {"event", event}}.dump(),
                  account->user_id);
  return FakeResponse::json(nlohmann::json::object());
}

FakeResponse FakeVaults::invite_create(const FakeSession& s, const FakeRequest& r) {
  const std::string vault = r.param("vault");
  if (!files_->has_vault(vault)) return FakeResponse::error(404, "not_found", "no such vault");
  if (files_->role(vault, s.user_id) != FakeRole::Owner)
    return FakeResponse::error(403, "forbidden", "only the owner invites");
  auto body = r.json();
  const std::string mode = body.is_object() ? body.value("mode", "") : "";
  const std::string role = body.is_object() ? body.value("role", "") : "";
  if (mode != "member" && mode != "peer") return FakeResponse::error(400, "bad_request", "an invite's mode is member or peer");
  if (role != "view" && role != "edit") return FakeResponse::error(400, "bad_request", "an invite's role is view or edit");
  std::lock_guard l(m_);
  if (invite_answer_) return *invite_answer_;
  std::string name;
  for (const auto& v : listed_)
    if (v.is_object() && v.value("id", "") == vault) name = v.value("name", "");
  nlohmann::json invite = {{"id", new_ulid()},
                           {"mode", mode},
                           {"role", role},
                           {"expiresAt", "2030-01-01T00:00:00Z"}};
  const std::string token = new_ulid();
  invites_api_->add_invite(token, {{"vault", vault},
                                                 {"vaultName", name},
                                                 {"owner", user_text(s.user_id)},
                                                 {"role", role},
                                                 {"mode", mode},
                                                 {"expiresAt", invite["expiresAt"]}});
  auto& list = invites_[vault];
  if (!list.is_array()) list = nlohmann::json::array();
  list.push_back(invite);
  invite["url"] = server_.base_url() + "/join/" + token;
  invite["qrPng"] = invite_qr(invite["url"]);
  return FakeResponse::json(invite);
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
  std::optional<FakeAccount> account = session ? api_->account(session->user_id) : std::nullopt;
  // With the files' membership: the caller's vaults only, with its role.
  std::optional<std::map<std::string, FakeRole>> mine;
  {
    std::lock_guard l(m_);
    if (files_ && session) mine = files_->vaults_of(session->user_id);
  }
  std::lock_guard l(m_);
  if (me_answer_) return *me_answer_;
  nlohmann::json vaults = nlohmann::json::array();
  if (mine) {
    for (const auto& v : listed_) {
      if (!v.is_object()) continue;
      auto role = mine->find(v.value("id", ""));
      if (role == mine->end()) continue;
      nlohmann::json entry = v;
      entry["role"] = role_word(role->second);
      entry["via"] = role->second == FakeRole::Owner ? "owner" : "member";
      vaults.push_back(std::move(entry));
    }
  } else {
    vaults = listed_;
  }
  nlohmann::json answer = {
      {"user", {{"id", session ? session->user_id : user_id_}, {"username", account ? account->username : "ann"}}},
      {"vaults", std::move(vaults)}};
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
  // A template is one the server knows; its files (not its descriptor) go
  // into the new vault.
  std::vector<std::pair<std::string, std::string>> layout;
  if (body.contains("template") && !body["template"].is_null()) {
    if (!body["template"].is_string()) return FakeResponse::error(400, "bad_request", "template is not a text");
    const std::string prefix = body["template"].get<std::string>() + "/";
    bool known = false;
    for (const auto& [path, text] : app::template_files()) {
      if (!path.starts_with(prefix)) continue;
      known = true;
      if (path.substr(prefix.size()) != "template.yaml") layout.emplace_back(path.substr(prefix.size()), text);
    }
    if (!known) return FakeResponse::error(400, "bad_request", "no vault template named " + prefix.substr(0, prefix.size() - 1));
  }
  nlohmann::json fields = {{"name", body["name"]}};
  if (body.contains("template")) fields["template"] = body["template"];
  std::optional<FakeSession> session;
  FakeVaultFiles* files = nullptr;
  {
    std::lock_guard l(m_);
    if (api_) session = api_->authorize(r);
    files = files_;
  }
  if (files && session) fields["owner"] = user_text(session->user_id);
  nlohmann::json summary = add_vault(fields);
  if (files && session) {
    const std::string id = summary["id"];
    files->add_vault(id, summary);
    files->set_role(id, session->user_id, FakeRole::Owner);
    for (const auto& [path, text] : layout) files->put_file(id, path, text, nlohmann::json("local"));
  }
  CreateHook hook;
  {
    std::lock_guard l(m_);
    hook = on_create_;
  }
  if (hook && session) hook(summary, *session);
  return FakeResponse::json(summary);
}

}  // namespace tarnelo::testing
