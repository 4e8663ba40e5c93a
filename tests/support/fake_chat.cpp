#include "support/fake_chat.hpp"

#include "support/fake_api.hpp"

#include <chrono>
#include <ctime>

namespace tarnelo::testing {

namespace {

std::string chat_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}


bool string_or_absent(const nlohmann::json& body, const char* key) {
  return !body.contains(key) || body[key].is_string();
}

}  // namespace

FakeChat::UserOf FakeChat::fixed_bearer(std::string token, std::string user) {
  return [token = std::move(token), user = std::move(user)](const FakeRequest& r) -> std::optional<std::string> {
    if (r.header("authorization") == "Bearer " + token) return user;
    return std::nullopt;
  };
}

FakeChat::FakeChat(FakeServer& server, FakeEvents& events, UserOf user_of)
    : server_(server), events_(events), user_of_(std::move(user_of)) {
  const std::string base = "/api/v1/chat/conversations";
  server_.route("GET", "/api/v1/providers", [this](const FakeRequest& r) { return route(r, "providers"); });
  server_.route("GET", base, [this](const FakeRequest& r) { return route(r, "list"); });
  server_.route("POST", base, [this](const FakeRequest& r) { return route(r, "create"); });
  server_.route("GET", base + "/{id}", [this](const FakeRequest& r) { return route(r, "get"); });
  server_.route("DELETE", base + "/{id}", [this](const FakeRequest& r) { return route(r, "delete"); });
  for (std::string kind : {"messages", "uploads", "file", "confirm"})
    server_.route("POST", base + "/{id}/" + kind, [this, kind](const FakeRequest& r) { return route(r, kind); });
  server_.route("PUT", base + "/{id}/endpoint", [this](const FakeRequest& r) { return route(r, "endpoint"); });
}

void FakeChat::push_turn(Turn turn) {
  std::lock_guard l(m_);
  turns_.push_back(std::move(turn));
}

void FakeChat::set_providers(nlohmann::json list) {
  std::lock_guard l(m_);
  providers_ = std::move(list);
}

void FakeChat::add_conversation(const std::string& user, nlohmann::json conversation) {
  std::lock_guard l(m_);
  std::string id = conversation.value("id", new_ulid());
  if (!conversation.contains("messages")) conversation["messages"] = nlohmann::json::array();
  conversations_[id] = Stored{user, std::move(conversation)};
}

std::vector<FakeChat::Received> FakeChat::received(const std::string& kind) const {
  std::lock_guard l(m_);
  auto it = received_.find(kind);
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

std::optional<nlohmann::json> FakeChat::conversation(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return std::nullopt;
  return it->second.object;
}

FakeResponse FakeChat::route(const FakeRequest& r, const std::string& kind) {
  auto user = user_of_(r);
  if (!user) return FakeResponse::error(401, "unauthorized", "no session");
  std::unique_lock l(m_);
  if (kind == "providers") return FakeResponse::json(providers_);
  if (kind == "list") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, stored] : conversations_) {
      if (stored.user != *user) continue;
      nlohmann::json entry = stored.object;
      entry.erase("messages");
      out.push_back(std::move(entry));
    }
    return FakeResponse::json(out);
  }
  nlohmann::json body = r.json();
  if (kind == "create") {
    if (!body.is_object() || !string_or_absent(body, "vault") || !string_or_absent(body, "title"))
      return bad_request("a conversation takes a vault and a title, both strings");
    nlohmann::json object = {{"id", new_ulid()},
                             {"title", body.value("title", "New conversation")},
                             {"updatedAt", chat_now_text()},
                             {"messages", nlohmann::json::array()}};
    if (body.contains("vault")) object["vault"] = body["vault"];
    conversations_[object["id"]] = Stored{*user, object};
    object.erase("messages");
    return FakeResponse::json(object);
  }
  std::string id = r.param("id");
  auto it = conversations_.find(id);
  if (it == conversations_.end() || it->second.user != *user) {
    // A conversation copied in by a device's mirror is one of the account's
    // conversations too: it can be looked up like any other.
    if (kind == "get" && imports_)
      if (auto copy = imports_->copy(id))
        return FakeResponse::json({{"id", id}, {"title", copy->title}, {"messages", copy->messages}});
    return FakeResponse::error(404, "not_found", "no such conversation");
  }
  nlohmann::json& object = it->second.object;
  if (kind == "get") return FakeResponse::json(object);
  if (kind == "delete") {
    conversations_.erase(it);
    return FakeResponse::json(nlohmann::json::object());
  }
  received_[kind].push_back(Received{id, r.body, r.header("content-type")});
  if (kind == "uploads") {
    auto type = r.header("content-type").value_or("");
    if (type.rfind("multipart/form-data; boundary=", 0) != 0) return bad_request("an upload is multipart/form-data");
    return FakeResponse::json({{"id", new_ulid()}, {"size", r.body.size()}});
  }
  if (kind == "confirm") {
    if (!body.is_object() || !body.contains("confirm") || !body["confirm"].is_string() || !body.contains("allow") ||
        !body["allow"].is_boolean())
      return bad_request("a confirmation takes confirm (string) and allow (boolean)");
    return FakeResponse::json(nlohmann::json::object());
  }
  if (kind == "endpoint") {
    if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string())
      return bad_request("an endpoint change takes endpoint (string)");
    object["endpoint"] = body["endpoint"];
    return FakeResponse::json(nlohmann::json::object());
  }
  if (kind == "file") {
    if (!body.is_object() || !body.contains("vault") || !body["vault"].is_string() || !body.contains("asPage") ||
        !body["asPage"].is_string())
      return bad_request("filing takes vault and asPage, both strings");
    return FakeResponse::json({{"path", body["asPage"]}});
  }
  // messages
  if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
    return bad_request("a message takes text (string)");
  object["messages"].push_back({{"role", "user"}, {"content", body["text"]}});
  object["updatedAt"] = chat_now_text();
  l.unlock();
  return play(id, body);
}

FakeResponse FakeChat::play(const std::string& id, const nlohmann::json&) {
  Turn turn;
  {
    std::lock_guard l(m_);
    if (!turns_.empty()) {
      turn = std::move(turns_.front());
      turns_.erase(turns_.begin());
    } else {
      turn.steps = {{{"kind", "text"}, {"text", "ok"}},
                    {{"kind", "done"}, {"usage", {{"inputTokens", 1}, {"outputTokens", 1}}}}};
    }
  }
  // A client opens its socket before it posts, but the socket's handler may
  // not have subscribed yet when the post arrives.
  for (int i = 0; i < 1000 && events_.live() == 0; ++i) server_.sleep_for(Millis(5));
  for (auto step : turn.steps) {
    std::string frame;
    if (step.contains("_raw")) {
      frame = step["_raw"].get<std::string>();
    } else {
      std::string conversation = step.value("_conversation", id);
      step.erase("_conversation");
      frame = nlohmann::json{{"type", "chat"}, {"conversation", conversation}, {"step", step}}.dump();
    }
    events_.publish("", frame);
  }
  if (turn.drop) events_.disconnect_all();
  remember_answer(id, turn);
  return FakeResponse::json(nlohmann::json::object());
}

// As a server does, the turn's answer is kept with the conversation: its own
// text steps joined, its citations and tool calls. A dropped turn keeps none.
void FakeChat::remember_answer(const std::string& id, const Turn& turn) {
  if (turn.drop) return;
  std::string text;
  nlohmann::json citations = nlohmann::json::array();
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& step : turn.steps) {
    if (step.contains("_raw") || step.contains("_conversation")) continue;
    const std::string kind = step.value("kind", "");
    if (kind == "text" && step.contains("text") && step["text"].is_string()) text += step["text"].get<std::string>();
    if (kind == "citation") citations.push_back({{"path", step.value("path", "")}, {"vault", step.value("vault", "")}});
    if (kind == "toolCall") calls.push_back({{"arguments", step.value("arguments", nlohmann::json())}, {"name", step.value("name", "")}});
  }
  if (text.empty() && calls.empty()) return;
  std::lock_guard l(m_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return;
  it->second.object["messages"].push_back(
      {{"citations", std::move(citations)}, {"content", text}, {"role", "assistant"}, {"toolCalls", std::move(calls)}});
}

}  // namespace tarnelo::testing
