#include "support/fake_models.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace tarnelo::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Notes the end of an answer's stream when the last copy of its body
// function goes, which is when the server has finished with the connection.
struct CloseNote {
  std::function<void()> note;
  ~CloseNote() {
    if (note) note();
  }
};

}  // namespace

std::vector<std::string> split_body(const std::string& body, Chunking chunking, std::uint32_t seed) {
  std::vector<std::string> pieces;
  switch (chunking) {
    case Chunking::Whole:
      if (!body.empty()) pieces.push_back(body);
      break;
    case Chunking::OneByte:
      for (char c : body) pieces.emplace_back(1, c);
      break;
    case Chunking::Random: {
      std::mt19937 rng(seed);
      std::size_t at = 0;
      while (at < body.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        pieces.push_back(body.substr(at, n));
        at += n;
      }
      break;
    }
    case Chunking::AtLineEnds: {
      std::size_t start = 0;
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' || body[i] == '\n') {
          if (i > start) pieces.push_back(body.substr(start, i - start));
          pieces.push_back(body.substr(i, 1));
          start = i + 1;
        }
      }
      if (start < body.size()) pieces.push_back(body.substr(start));
      break;
    }
  }
  return pieces;
}

std::vector<std::string> FakeModels::Recorded::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequal(h.name, name)) out.push_back(h.value);
  return out;
}

FakeModels::FakeModels(FakeServer& server) : server_(server) {
  server.route("POST", "/v1/chat/completions", [this](const FakeRequest& r) { return answer(r, "openai"); });
  server.route("POST", "/v1/responses", [this](const FakeRequest& r) { return answer(r, "openai"); });
  server.route("POST", "/v1/messages", [this](const FakeRequest& r) { return answer(r, "anthropic"); });
  server.route("POST", "/api/v1/providers/{provider}/chat", [this](const FakeRequest& r) { return answer(r, "proxy"); });
  server.route("GET", "/_fake/sse/{id}", [this](const FakeRequest& r) {
    ModelScript script;
    {
      std::lock_guard l(m_);
      auto it = published_.find(r.param("id"));
      if (it == published_.end()) return FakeResponse::error(404, "not_found", "no such stream");
      script = it->second;
    }
    return serve(script);
  });
}

std::string FakeModels::tool_answer(const std::string& request_body) {
  const auto body = nlohmann::json::parse(request_body, nullptr, false);
  std::string answered = "<no tool message>";
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return answered;
  for (const auto& message : body["messages"])
    if (message.is_object() && message.value("role", "") == "tool") answered = message.value("content", "");
  return answered;
}

std::string FakeModels::fixture(const std::string& relative) {
  auto path = std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/fixtures/sse" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FakeModels::push(ModelScript script) {
  std::lock_guard l(m_);
  queue_.push_back(std::move(script));
}

void FakeModels::set_default(ModelScript script) {
  std::lock_guard l(m_);
  default_ = std::move(script);
}

void FakeModels::require_key(std::string key) {
  std::lock_guard l(m_);
  key_ = std::move(key);
}

void FakeModels::publish(const std::string& id, ModelScript script) {
  std::lock_guard l(m_);
  published_[id] = std::move(script);
}

std::vector<FakeModels::Recorded> FakeModels::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

bool FakeModels::wait_closed(std::size_t count, Millis timeout) const {
  std::unique_lock l(closes_->m);
  return closes_->cv.wait_for(l, timeout, [&] { return closes_->at.size() >= count; });
}

std::vector<std::chrono::steady_clock::time_point> FakeModels::closed_at() const {
  std::lock_guard l(closes_->m);
  return closes_->at;
}

FakeResponse FakeModels::answer(const FakeRequest& request, std::string_view dialect) {
  std::optional<std::string> key;
  ModelScript script;
  {
    std::lock_guard l(m_);
    requests_.push_back(Recorded{request.target, request.headers, request.body});
    key = key_;
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    } else {
      script = default_;
    }
  }
  auto content_type = request.header("content-type");
  if (!content_type || content_type->rfind("application/json", 0) != 0)
    return FakeResponse::error(400, "bad_request", "the body must be application/json");
  if (request.header("accept") != "text/event-stream")
    return FakeResponse::error(400, "bad_request", "the answer is an event stream");
  if (!request.json().is_object()) return FakeResponse::error(400, "bad_request", "the body is not a JSON object");
  if (dialect == "anthropic" && !request.header("anthropic-version"))
    return FakeResponse::error(400, "bad_request", "anthropic-version header is required");
  if (key) {
    bool ok = dialect == "anthropic" ? request.header("x-api-key") == *key
                                     : request.header("authorization") == "Bearer " + *key;
    if (!ok) return FakeResponse::error(401, "unauthorized", "invalid key");
  }
  return serve(script);
}

FakeResponse FakeModels::serve(const ModelScript& script) {
  FakeResponse res = FakeResponse::text("", script.status, script.content_type);
  for (const auto& h : script.headers) res.headers.push_back(h);
  auto note = std::make_shared<CloseNote>();
  note->note = [closes = closes_] {
    {
      std::lock_guard l(closes->m);
      closes->at.push_back(std::chrono::steady_clock::now());
    }
    closes->cv.notify_all();
  };
  struct State {
    std::vector<std::string> pieces;
    std::size_t next = 0;
    std::size_t sent = 0;
    bool paused = false;
    bool finished = false;
  };
  std::string body = script.body;
  if (script.cut_at && *script.cut_at < body.size()) body.resize(*script.cut_at);
  auto state = std::make_shared<State>();
  // Pieces end at every point where a mode acts, so the bytes before it go out first.
  std::size_t mark = script.stall_at ? *script.stall_at : script.pause_at ? *script.pause_at : body.size();
  mark = std::min(mark, body.size());
  state->pieces = split_body(body.substr(0, mark), script.chunking, script.seed);
  auto rest = split_body(body.substr(mark), script.chunking, script.seed + 1);
  state->pieces.insert(state->pieces.end(), rest.begin(), rest.end());
  const bool cut = script.cut_at.has_value();
  // The server outlives the connections it serves; this object may not.
  res.stream = [&server = server_, state, note, script, cut](std::string& out) {
    auto& s = *state;
    if (script.stall_at && s.sent >= *script.stall_at) {
      // Silent until the client leaves or the server stops.
      if (!server.sleep_for(Millis(10))) return false;
      return true;
    }
    if (script.pause_at && !s.paused && s.sent >= *script.pause_at) {
      s.paused = true;
      if (!server.sleep_for(script.pause)) return false;
    }
    if (s.next < s.pieces.size()) {
      out = s.pieces[s.next++];
      s.sent += out.size();
      return true;
    }
    if (cut) throw std::runtime_error("cut");  // ends the connection without the last chunk
    if (script.keep_open) {
      if (!server.sleep_for(Millis(10))) return false;
      return true;
    }
    return false;
  };
  return res;
}

ModelScript ChatTurn::script() const {
  auto event = [](const nlohmann::json& delta, const nlohmann::json& finish) {
    nlohmann::json chunk = {{"object", "chat.completion.chunk"},
                            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  ModelScript s;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (stall_after && i == *stall_after) s.stall_at = s.body.size();
    s.body += event({{"content", deltas[i]}}, nullptr);
  }
  if (stall_after && *stall_after >= deltas.size()) s.stall_at = s.body.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    s.body += event({{"tool_calls", nlohmann::json::array({{{"index", i},
                                                            {"id", calls[i].id},
                                                            {"type", "function"},
                                                            {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}}})}},
                    nullptr);
  s.body += event(nlohmann::json::object(), calls.empty() ? "stop" : "tool_calls");
  s.body += "data: " +
            nlohmann::json({{"choices", nlohmann::json::array()},
                            {"usage", {{"prompt_tokens", input_tokens}, {"completion_tokens", output_tokens}}}})
                .dump() +
            "\n\n";
  s.body += "data: [DONE]\n\n";
  return s;
}

}  // namespace tarnelo::testing
