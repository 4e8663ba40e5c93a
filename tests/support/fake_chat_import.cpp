#include "support/fake_chat_import.hpp"

#include "support/fake_api.hpp"

#include <algorithm>
#include <cstdio>

namespace tarnelo::testing {

namespace {

bool base64_text(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      ++pad;
      if (i + 2 < s.size()) return false;
      continue;
    }
    if (pad) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return pad <= 2;
}

std::optional<std::string> shape_error(const nlohmann::json& body, bool first) {
  if (!body.is_object()) return "the body is an object";
  if (first) {
    if (!body.contains("title") || !body["title"].is_string()) return "title is a text";
    if (!body.contains("endpoint") || !body["endpoint"].is_string()) return "endpoint is a text";
  } else if (!body.contains("from") || !body["from"].is_number_unsigned()) {
    return "from is an unsigned integer";
  }
  if (!body.contains("messages") || !body["messages"].is_array()) return "messages is an array";
  if (!body.contains("uploads") || !body["uploads"].is_array()) return "uploads is an array";
  for (const auto& m : body["messages"])
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
        !m["content"].is_string() || !m.contains("at") || !m["at"].is_string() || !m.contains("citations") ||
        !m.contains("toolCalls"))
      return "a message has role, content, citations, toolCalls and at";
  for (const auto& u : body["uploads"]) {
    if (!u.is_object()) return "an upload is an object";
    for (const char* k : {"id", "name", "mime", "bytesBase64"})
      if (!u.contains(k) || !u[k].is_string()) return std::string("an upload's ") + k + " is a text";
    if (!base64_text(u["bytesBase64"].get<std::string>())) return "bytesBase64 is standard base64";
  }
  return std::nullopt;
}

nlohmann::json without_bytes(nlohmann::json body) {
  if (body.is_object() && body.contains("uploads"))
    for (auto& u : body["uploads"])
      if (u.is_object() && u.contains("bytesBase64")) u["bytesBase64"] = u["bytesBase64"].get<std::string>().size();
  return body;
}

}  // namespace

FakeChatImport::FakeChatImport(FakeServer& server, std::string token, const FakeApi* api)
    : server_(server), token_(std::move(token)), api_(api) {
  server.route("POST", "/api/v1/chat/conversations/import", [this](const FakeRequest& r) { return import_new(r); });
  server.route("POST", "/api/v1/chat/conversations/{id}/import",
               [this](const FakeRequest& r) { return import_more(r); });
  server.route("GET", "/api/v1/chat/conversations/{id}", [this](const FakeRequest& r) {
    if (!authorized(r)) return FakeResponse::error(401, "unauthorized", "no valid session");
    std::lock_guard l(m_);
    const std::string id = r.param("id");
    if (copies_.count(id) || std::find(held_.begin(), held_.end(), id) != held_.end())
      return FakeResponse::json({{"id", id}});
    return FakeResponse::error(404, "not_found", "no conversation " + id);
  });
}

std::optional<FakeChatImport::Copy> FakeChatImport::copy(const std::string& id) const {
  std::lock_guard l(m_);
  auto it = copies_.find(id);
  if (it == copies_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeChatImport::copy_ids() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (const auto& [id, c] : copies_) out.push_back(id);
  return out;
}

void FakeChatImport::remove(const std::string& id) {
  std::lock_guard l(m_);
  copies_.erase(id);
}

void FakeChatImport::hold(const std::string& id) {
  std::lock_guard l(m_);
  held_.push_back(id);
}

std::vector<FakeChatImport::Body> FakeChatImport::bodies() const {
  std::lock_guard l(m_);
  return bodies_;
}

std::size_t FakeChatImport::received_messages() const {
  std::lock_guard l(m_);
  return received_messages_;
}

void FakeChatImport::record_bodies(bool on) {
  std::lock_guard l(m_);
  record_ = on;
}

void FakeChatImport::hang(bool on) {
  std::lock_guard l(m_);
  hanging_ = on;
}

void FakeChatImport::fail(std::optional<FakeResponse> answer) {
  std::lock_guard l(m_);
  failure_ = std::move(answer);
}

bool FakeChatImport::authorized(const FakeRequest& request) const {
  if (api_) return api_->authorize(request).has_value();
  return request.header("Authorization") == "Bearer " + token_;
}

std::optional<FakeResponse> FakeChatImport::held_or_failed(const FakeRequest& request) {
  if (!authorized(request)) return FakeResponse::error(401, "unauthorized", "no valid session");
  {
    std::lock_guard l(m_);
    bodies_.push_back({request.target, record_ ? request.json() : without_bytes(request.json())});
  }
  for (;;) {
    {
      std::lock_guard l(m_);
      if (!hanging_) break;
    }
    if (!server_.sleep_for(Millis(20))) return FakeResponse::error(503, "unavailable", "stopping");
  }
  std::lock_guard l(m_);
  if (failure_) return *failure_;
  return std::nullopt;
}

FakeResponse FakeChatImport::import_new(const FakeRequest& request) {
  if (auto early = held_or_failed(request)) return *early;
  nlohmann::json body = request.json();
  std::lock_guard l(m_);
  if (auto bad = shape_error(body, true)) return FakeResponse::error(400, "bad_request", *bad);
  char id[32];
  std::snprintf(id, sizeof id, "01COPY%020llu", static_cast<unsigned long long>(next_id_++));
  Copy c;
  c.title = body["title"];
  c.endpoint = body["endpoint"];
  for (auto& m : body["messages"]) c.messages.push_back(std::move(m));
  received_messages_ += c.messages.size();
  for (auto& u : body["uploads"]) c.uploads.push_back(record_ ? std::move(u) : without_bytes(std::move(u)));
  copies_[id] = std::move(c);
  return FakeResponse::json({{"id", id}});
}

FakeResponse FakeChatImport::import_more(const FakeRequest& request) {
  if (auto early = held_or_failed(request)) return *early;
  nlohmann::json body = request.json();
  std::lock_guard l(m_);
  if (auto bad = shape_error(body, false)) return FakeResponse::error(400, "bad_request", *bad);
  auto it = copies_.find(request.param("id"));
  if (it == copies_.end()) return FakeResponse::error(404, "not_found", "no conversation " + request.param("id"));
  Copy& c = it->second;
  const auto from = body["from"].get<std::uint64_t>();
  if (from > c.messages.size()) return FakeResponse::error(409, "conflict", "from is past the copy's messages");
  received_messages_ += body["messages"].size();
  c.messages.resize(from);
  for (auto& m : body["messages"]) c.messages.push_back(std::move(m));
  for (auto& u : body["uploads"]) c.uploads.push_back(record_ ? std::move(u) : without_bytes(std::move(u)));
  return FakeResponse::json(nlohmann::json::object());
}

}  // namespace tarnelo::testing
