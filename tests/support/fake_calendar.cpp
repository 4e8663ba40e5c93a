#include "support/fake_calendar.hpp"

namespace tarnelo::testing {

namespace {

std::size_t count_cards(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find("BEGIN:VCARD", pos)) != std::string::npos; pos += 11) ++n;
  return n;
}

}  // namespace

FakeCalendar::FakeCalendar(FakeServer& server, std::string token, const FakeApi* api)
    : token_(std::move(token)), api_(api) {
  const std::string base = "/api/v1/vaults/{vault}";
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/calendar/events"},
           {"PUT", "/calendar/events/{id}"},
           {"DELETE", "/calendar/events/{id}"},
           {"GET", "/contacts"},
           {"PUT", "/contacts/{id}"},
           {"DELETE", "/contacts/{id}"},
           {"POST", "/addressbooks/{book}/import"}}) {
    const std::string key = method + " " + route;
    server.route(method, base + route, [this, key](const FakeRequest& r) { return handle(r, key); });
  }
}

void FakeCalendar::set_events(const std::string& vault, nlohmann::json events) {
  std::lock_guard l(m_);
  vaults_[vault].listed_events = std::move(events);
}

void FakeCalendar::set_contacts(const std::string& vault, nlohmann::json contacts) {
  std::lock_guard l(m_);
  vaults_[vault].listed_contacts = std::move(contacts);
}

void FakeCalendar::set_answer(const std::string& vault, nlohmann::json body) {
  std::lock_guard l(m_);
  vaults_[vault].answer = std::move(body);
}

void FakeCalendar::fail(const std::string& vault, int status, std::string code, std::string message) {
  std::lock_guard l(m_);
  vaults_[vault].error = FakeResponse::error(status, std::move(code), std::move(message));
}

std::vector<FakeCalendar::Seen> FakeCalendar::requests() const {
  std::lock_guard l(m_);
  return seen_;
}

std::optional<nlohmann::json> FakeCalendar::event(const std::string& vault, const std::string& id) const {
  std::lock_guard l(m_);
  auto v = vaults_.find(vault);
  if (v == vaults_.end()) return std::nullopt;
  auto e = v->second.events.find(id);
  if (e == v->second.events.end()) return std::nullopt;
  return e->second;
}

FakeResponse FakeCalendar::handle(const FakeRequest& request, const std::string& route) {
  std::lock_guard l(m_);
  seen_.push_back(Seen{request.method, request.path, request.query, request.header("Content-Type"), request.body});
  const bool allowed = api_ ? api_->authorize(request).has_value() : request.header("Authorization") == "Bearer " + token_;
  if (!allowed)
    return FakeResponse::error(401, "unauthorized", "no valid session");
  Vault& vault = vaults_[request.param("vault")];
  if (vault.error) return *vault.error;
  const std::string id = request.param("id");

  const auto list_of = [](const std::map<std::string, nlohmann::json>& items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [_, item] : items) out.push_back(item);
    return out;
  };
  const auto put = [&](std::map<std::string, nlohmann::json>& items) {
    nlohmann::json body = request.json();
    if (!body.is_object()) return FakeResponse::error(400, "bad_request", "the body is not a JSON object");
    body["id"] = id;
    items[id] = body;
    return FakeResponse::json(body);
  };
  const auto remove = [&](std::map<std::string, nlohmann::json>& items, const std::string& what) {
    if (items.erase(id) == 0) return FakeResponse::error(404, "not_found", "no " + what + " " + id);
    return FakeResponse::json({{"deleted", id}});
  };

  if (route == "GET /calendar/events") {
    if (vault.answer) return FakeResponse::json(*vault.answer);
    return FakeResponse::json(vault.listed_events ? *vault.listed_events : list_of(vault.events));
  }
  if (route == "GET /contacts") {
    if (vault.answer) return FakeResponse::json(*vault.answer);
    return FakeResponse::json(vault.listed_contacts ? *vault.listed_contacts : list_of(vault.contacts));
  }
  if (route == "PUT /calendar/events/{id}") return put(vault.events);
  if (route == "PUT /contacts/{id}") return put(vault.contacts);
  if (route == "DELETE /calendar/events/{id}") return remove(vault.events, "event");
  if (route == "DELETE /contacts/{id}") return remove(vault.contacts, "contact");
  // POST …/import
  const auto type = request.header("Content-Type");
  if (!type || type->rfind("text/vcard", 0) != 0)
    return FakeResponse::error(415, "bad_request", "an import takes text/vcard");
  return FakeResponse::json({{"imported", count_cards(request.body)}, {"book", request.param("book")}});
}

}  // namespace tarnelo::testing
