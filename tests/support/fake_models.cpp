/*
 * Plays scripted model answers over HTTP. The constructor ties the model POST routes to one path:
 * record the request, refuse what a vendor would refuse, take the next queued script or the
 * default, and stream it; a separate GET route replays scripts published by id. ChatTurn builds
 * such scripts as event streams in the OpenAI or Anthropic shape, with byte offsets for stalls.
 * One mutex, m_, guards the settings, queue and request log, while the closing times sit behind
 * closes_ with its own lock, so that streams can note their end without this object.
 */
#include "support/fake_models.hpp"

#include "base/ascii.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace tarnelo::testing {

namespace {

// Notes the end of an answer's stream when the last copy of its body
// function goes, which is when the server has finished with the connection.
struct CloseNote {
  std::function<void()> note;
  // Keep this behind a shared_ptr, as serve does: every copy of the struct itself would call note
  // again when it goes.
  ~CloseNote() {
    if (note) note();
  }
};

// Empty text counts as blank too, so a caller that wants another message for empty text must test
// that first.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The match is exact and case-sensitive. An empty type, which data_url_mime gives for an address
// of another kind, is turned down.
bool accepted_image(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// The media type of a "data:{mime};base64,…" address.
std::string data_url_mime(std::string_view url) {
  // An address of another scheme, https for example, has no media type to read and gives an empty
  // string.
  if (!url.starts_with("data:")) return {};
  url.remove_prefix(5);
  // Stops at the first ';' or ',', so "data:image/png;base64,AA" gives "image/png". With neither
  // present, find_first_of returns npos and substr takes all the rest.
  return std::string(url.substr(0, url.find_first_of(";,")));
}

// param and code are JSON values and not strings, so that a caller can pass nullptr and have a
// JSON null in the answer.
FakeResponse openai_refusal(const std::string& message, const nlohmann::json& param, const nlohmann::json& code) {
  return FakeResponse::json(
      {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}}, 400);
}

FakeResponse anthropic_refusal(const std::string& message) {
  return FakeResponse::json({{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}},
                            400);
}

// Calls and results paired as every API wants them: each call of an
// assistant message answered right after it, no result without its call.
// The refusal's text, in the dialect's words, or nothing.
std::optional<FakeResponse> unpaired_tools(const nlohmann::json& body, std::string_view dialect, std::string_view path) {
  // Left to answer, which turns a body that is not an object away with its own 400 later on.
  if (!body.is_object()) return std::nullopt;
  if (dialect == "openai" && path.ends_with("/responses")) {
    if (!body.contains("input") || !body["input"].is_array()) return std::nullopt;
    // One pass in input order: an output must come after its call, though other items may stand
    // between them.
    std::set<std::string> calls, answered;
    for (const auto& item : body["input"]) {
      if (!item.is_object()) continue;
      if (item.value("type", "") == "function_call") calls.insert(item.value("call_id", ""));
      if (item.value("type", "") == "function_call_output") {
        const std::string id = item.value("call_id", "");
        // calls holds just the ids seen so far, so an output placed before its own call is refused
        // as well.
        if (!calls.contains(id))
          return openai_refusal("No tool call found for function call output with call_id " + id + ".", "input", nullptr);
        answered.insert(id);
      }
    }
    // Runs after the whole input is read, as an output may come much later than its call. The set
    // is sorted, so the smallest unanswered id is named, not the earliest.
    for (const auto& id : calls)
      if (!answered.contains(id))
        return openai_refusal("No tool output found for function call " + id + ".", "input", nullptr);
    return std::nullopt;
  }
  if (!body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const auto& messages = body["messages"];
  if (dialect == "openai") {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (!m.is_object()) continue;
      if (m.value("role", "") == "tool") {
        // Only right after the assistant message with the calls, among its other results.
        std::size_t j = i;
        while (j > 0 && messages[j - 1].is_object() && messages[j - 1].value("role", "") == "tool") --j;
        // j now stands at the first result of the run, so the message before it must hold the
        // calls. With calls at 2 and results at 3 and 4, i = 4 walks j back to 3 and looks at
        // message 2. A run that starts at message 0 has nothing before it and is refused.
        const bool after_calls = j > 0 && messages[j - 1].is_object() && messages[j - 1].contains("tool_calls");
        bool known = false;
        if (after_calls)
          for (const auto& c : messages[j - 1]["tool_calls"])
            known = known || (c.is_object() && c.value("id", "") == m.value("tool_call_id", ""));
        if (!known)
          return openai_refusal("Invalid parameter: messages with role 'tool' must be a response to a preceeding "
                                "message with 'tool_calls'.",
                                "messages.[" + std::to_string(i) + "].role", nullptr);
      }
      if (m.value("role", "") == "assistant" && m.contains("tool_calls") && m["tool_calls"].is_array()) {
        // Gathers the results that follow without a gap. The first message of another role ends
        // the run, so a result that comes after it counts as missing.
        std::set<std::string> answered;
        for (std::size_t k = i + 1; k < messages.size() && messages[k].is_object() && messages[k].value("role", "") == "tool"; ++k)
          answered.insert(messages[k].value("tool_call_id", ""));
        // Lists all the unanswered ids in call order: calls a, b and c with only b answered give
        // "a, c".
        std::string missing;
        for (const auto& c : m["tool_calls"])
          if (c.is_object() && !answered.contains(c.value("id", ""))) missing += (missing.empty() ? "" : ", ") + c.value("id", "");
        if (!missing.empty())
          return openai_refusal("An assistant message with 'tool_calls' must be followed by tool messages responding to "
                                "each 'tool_call_id'. The following tool_call_ids did not have response messages: " +
                                    missing,
                                "messages.[" + std::to_string(i) + "].role", nullptr);
      }
    }
  } else if (dialect == "anthropic") {
    // Collects the ids under key from one message's blocks of the given type. Content that is a
    // plain string has no blocks and gives an empty set.
    auto blocks = [](const nlohmann::json& m, const char* type, const char* key) {
      std::set<std::string> out;
      if (m.is_object() && m.contains("content") && m["content"].is_array())
        for (const auto& b : m["content"])
          if (b.is_object() && b.value("type", "") == type) out.insert(b.value(key, ""));
      return out;
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto uses = blocks(messages[i], "tool_use", "id");
      const auto results = blocks(messages[i], "tool_result", "tool_use_id");
      // The first message has nothing before it, so any tool_result in it is refused.
      const auto before = i > 0 ? blocks(messages[i - 1], "tool_use", "id") : std::set<std::string>{};
      for (const auto& id : results)
        if (!before.contains(id))
          return anthropic_refusal("messages." + std::to_string(i) + ".content: unexpected `tool_use_id` found in "
                                   "`tool_result` blocks: " + id +
                                   ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                                   "previous message.");
      if (uses.empty()) continue;
      // A tool_use in the last message meets an empty set here and is refused. If message 1 uses a
      // and b and message 2 answers only a, the refusal for b comes at i = 1, before message 2 is
      // looked at.
      const auto after = i + 1 < messages.size() ? blocks(messages[i + 1], "tool_result", "tool_use_id") : std::set<std::string>{};
      for (const auto& id : uses)
        if (!after.contains(id))
          return anthropic_refusal("messages." + std::to_string(i) + ": `tool_use` ids were found without "
                                   "`tool_result` blocks immediately after: " + id +
                                   ". Each `tool_use` block must have a corresponding `tool_result` block in the next "
                                   "message.");
    }
  }
  // The "proxy" dialect matches no branch above, so its calls and results go unchecked.
  return std::nullopt;
}

// What the real service refuses of a well-formed request, in its own words.
std::optional<FakeResponse> vendor_refusal(const nlohmann::json& body, std::string_view dialect, std::string_view path,
                                           bool reasoning, bool plain) {
  if (!body.is_object()) return std::nullopt;
  // A null to bind to when there are no messages: is_array() is then false below. The contains()
  // test has to come first, since operator[] on a const object needs the key to exist.
  const nlohmann::json none;
  const nlohmann::json& messages = body.contains("messages") ? body["messages"] : none;
  // Matching the end of the path covers both the /v1 route and the /v1beta/openai one.
  if (dialect == "openai" && path.ends_with("/chat/completions")) {
    // A model in the reasoning list must not get max_tokens, and one in the plain list must not
    // get max_completion_tokens. A model in neither list may be sent either.
    if (reasoning && body.contains("max_tokens"))
      return openai_refusal("Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                            "'max_completion_tokens' instead.",
                            "max_tokens", "unsupported_parameter");
    if (plain && body.contains("max_completion_tokens"))
      return openai_refusal("Unsupported parameter: 'max_completion_tokens' is not supported with this model. Use "
                            "'max_tokens' instead.",
                            "max_completion_tokens", "unsupported_parameter");
    // The JSON library compares integers and floats by value, so both 1 and 1.0 pass, while 0.7 is
    // refused and quoted in the message.
    if (reasoning && body.contains("temperature") && body["temperature"] != 1.0)
      return openai_refusal("Unsupported value: 'temperature' does not support " + body["temperature"].dump() +
                                " with this model. Only the default (1) value is supported.",
                            "temperature", "unsupported_value");
    if (!messages.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (!m.is_object()) continue;
      // An empty tool_calls array counts as no calls. An assistant message may leave its content
      // null or out only when it has at least one call.
      const bool no_calls = !m.contains("tool_calls") || !m["tool_calls"].is_array() || m["tool_calls"].empty();
      if (m.value("role", "") == "assistant" && (!m.contains("content") || m["content"].is_null()) && no_calls)
        return openai_refusal("Invalid value for 'content': expected a string, got null.",
                              "messages.[" + std::to_string(i) + "].content", nullptr);
      if (m.contains("content") && m["content"].is_array())
        for (const auto& part : m["content"])
          if (part.is_object() && part.value("type", "") == "image_url" && part.contains("image_url") &&
              part["image_url"].is_object() && !accepted_image(data_url_mime(part["image_url"].value("url", ""))))
            return openai_refusal("You uploaded an unsupported image. Please make sure your image has of one the "
                                  "following formats: ['png', 'jpeg', 'gif', 'webp'].",
                                  nullptr, "invalid_image_format");
    }
  } else if (dialect == "openai") {
    // Of the registered routes only /v1/responses comes here. Unlike chat completions, it refuses
    // any temperature for a reasoning model, even 1.
    if (reasoning && body.contains("temperature"))
      return openai_refusal("Unsupported parameter: 'temperature' is not supported with this model.", "temperature",
                            "unsupported_parameter");
  } else if (dialect == "anthropic" && messages.is_array()) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
      for (std::size_t j = 0; j < m["content"].size(); ++j) {
        const auto& block = m["content"][j];
        if (!block.is_object()) continue;
        const std::string type = block.value("type", "");
        // A text block without a text field counts as empty. This test must stay ahead of the next
        // one, because blank() is also true for empty text and would hide this message.
        if (type == "text" && block.value("text", "").empty())
          return anthropic_refusal("messages: text content blocks must be non-empty");
        if (type == "text" && blank(block.value("text", "")))
          return anthropic_refusal("messages: text content blocks must contain non-whitespace text");
        // A source without a media_type reads as an empty type and is refused too.
        if (type == "image" && block.contains("source") && block["source"].is_object() &&
            !accepted_image(block["source"].value("media_type", "")))
          return anthropic_refusal("messages." + std::to_string(i) + ".content." + std::to_string(j) +
                                   ".source.base64.media_type: Input should be 'image/jpeg', 'image/png', "
                                   "'image/gif' or 'image/webp'");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// In every mode the pieces joined together give the body again, none of them is empty, and an
// empty body gives no pieces.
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
      // The same seed gives the same cuts with one standard library; uniform_int_distribution may
      // give other sizes with another.
      std::mt19937 rng(seed);
      std::size_t at = 0;
      while (at < body.size()) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
        // substr shortens the last piece to what is left. A body of 50 bytes with sizes 30 and 40
        // gives pieces of 30 and 20; at then stands at 70 and the loop ends.
        pieces.push_back(body.substr(at, n));
        at += n;
      }
      break;
    }
    case Chunking::AtLineEnds: {
      std::size_t start = 0;
      for (std::size_t i = 0; i < body.size(); ++i) {
        // Each '\r' and '\n' becomes a piece of its own, so a CRLF pair is split between two
        // pieces: "a\r\n\r\nb" gives six.
        if (body[i] == '\r' || body[i] == '\n') {
          // Skipped when two line-end bytes touch, which would otherwise make an empty piece.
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

// A repeated header gives all its values, in the order they came; the name matches in any ASCII
// case.
std::vector<std::string> FakeModels::Recorded::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (base::ascii_iequals(h.name, name)) out.push_back(h.value);
  return out;
}

// The handlers hold this, so the object must stay in place for as long as the server can call
// them. The dialect given here picks the refusals and the key header in answer.
FakeModels::FakeModels(FakeServer& server) : server_(server) {
  server.route("POST", "/v1/chat/completions", [this](const FakeRequest& r) { return answer(r, "openai"); });
  server.route("POST", "/v1/responses", [this](const FakeRequest& r) { return answer(r, "openai"); });
  // An OpenAI-style API under another path than /v1, as Gemini's.
  server.route("POST", "/v1beta/openai/chat/completions", [this](const FakeRequest& r) { return answer(r, "openai"); });
  server.route("POST", "/v1/messages", [this](const FakeRequest& r) { return answer(r, "anthropic"); });
  server.route("POST", "/api/v1/providers/{provider}/chat", [this](const FakeRequest& r) { return answer(r, "proxy"); });
  // Goes round answer: nothing is recorded, no key is asked for and the queue is left alone.
  server.route("GET", "/_fake/sse/{id}", [this](const FakeRequest& r) {
    ModelScript script;
    {
      std::lock_guard l(m_);
      auto it = published_.find(r.param("id"));
      if (it == published_.end()) return FakeResponse::error(404, "not_found", "no such stream");
      // A copy, so that the same id can be replayed and a later publish does not change a stream
      // under way.
      script = it->second;
    }
    // head_delay has no effect on this route, as only answer waits for it.
    return serve(script);
  });
}

// With several tool messages the last one wins. Only "messages" is searched, so a /v1/responses
// body gives the placeholder text.
std::string FakeModels::tool_answer(const std::string& request_body) {
  // With exceptions turned off, bad JSON parses to a discarded value, which is not an object and
  // so ends in the placeholder.
  const auto body = nlohmann::json::parse(request_body, nullptr, false);
  std::string answered = "<no tool message>";
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return answered;
  for (const auto& message : body["messages"])
    if (message.is_object() && message.value("role", "") == "tool") answered = message.value("content", "");
  return answered;
}

std::string FakeModels::fixture(const std::string& relative) {
  // Opened in binary below, so that line endings reach the stream byte for byte, which matters to
  // tests of how events are split.
  auto path = std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/fixtures/sse" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Scripts are used up in the order they were pushed, one for each request that gets past the
// vendor checks.
void FakeModels::push(ModelScript script) {
  std::lock_guard l(m_);
  queue_.push_back(std::move(script));
}

// Used whenever the queue is empty, and copied each time, so it never runs out.
void FakeModels::set_default(ModelScript script) {
  std::lock_guard l(m_);
  default_ = std::move(script);
}

void FakeModels::require_key(std::string key) {
  std::lock_guard l(m_);
  key_ = std::move(key);
}

// Names are compared exactly with the "model" string of the request.
void FakeModels::set_reasoning_models(std::vector<std::string> models) {
  std::lock_guard l(m_);
  reasoning_models_ = std::move(models);
}

void FakeModels::set_plain_models(std::vector<std::string> models) {
  std::lock_guard l(m_);
  plain_models_ = std::move(models);
}

// Publishing under an id already in use replaces its script.
void FakeModels::publish(const std::string& id, ModelScript script) {
  std::lock_guard l(m_);
  published_[id] = std::move(script);
}

// A copy, so the caller can go through it while further requests are being recorded.
std::vector<FakeModels::Recorded> FakeModels::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

// Waits until at least count streams have ended in all, counting those that ended before the call.
// Returns false if the timeout comes first.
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
    // The lock covers the shared state only. It is released before the head_delay wait, so other
    // requests and the setters are not held up by a slow script.
    std::lock_guard l(m_);
    // Recorded ahead of every check, so requests() lists refused requests as well.
    requests_.push_back(Recorded{request.target, request.headers, request.body});
    key = key_;
    const nlohmann::json body = request.json();
    auto named_in = [&](const std::vector<std::string>& models) {
      return body.is_object() && body.contains("model") && body["model"].is_string() &&
             std::find(models.begin(), models.end(), body["model"].get<std::string>()) != models.end();
    };
    const bool reasoning = named_in(reasoning_models_);
    const bool plain = named_in(plain_models_);
    // Both refusals come before the queue is touched: a request refused here leaves the next
    // script for the one that follows. The header and key checks further down come after, so a
    // request that fails them has already used its script up.
    if (auto refused = vendor_refusal(body, dialect, request.path, reasoning, plain)) return std::move(*refused);
    if (auto refused = unpaired_tools(body, dialect, request.path)) return std::move(*refused);
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    } else {
      script = default_;
    }
  }
  // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes.
  auto content_type = request.header("content-type");
  if (!content_type || content_type->rfind("application/json", 0) != 0)
    return FakeResponse::error(400, "bad_request", "the body must be application/json");
  // Must match as a whole: a missing header or a longer list of types is refused.
  if (request.header("accept") != "text/event-stream")
    return FakeResponse::error(400, "bad_request", "the answer is an event stream");
  if (!request.json().is_object()) return FakeResponse::error(400, "bad_request", "the body is not a JSON object");
  if (dialect == "anthropic" && !request.header("anthropic-version"))
    return FakeResponse::error(400, "bad_request", "anthropic-version header is required");
  if (key) {
    // Anthropic takes the bare key in x-api-key; the other dialects, "proxy" among them, take it
    // after "Bearer ". A missing header equals no key and fails.
    bool ok = dialect == "anthropic" ? request.header("x-api-key") == *key
                                     : request.header("authorization") == "Bearer " + *key;
    if (!ok) return FakeResponse::error(401, "unauthorized", "invalid key");
  }
  // A slow start: the status line waits (or never comes before the server stops).
  if (script.head_delay.count() > 0 && !server_.sleep_for(script.head_delay))
    return FakeResponse::error(503, "unavailable", "the server is stopping");
  return serve(script);
}

FakeResponse FakeModels::serve(const ModelScript& script) {
  FakeResponse res = FakeResponse::text("", script.status, script.content_type);
  for (const auto& h : script.headers) res.headers.push_back(h);
  // The stream function below holds this pointer. The note is therefore written when the last copy
  // of that function goes, however the stream ended.
  auto note = std::make_shared<CloseNote>();
  // Holds closes_ itself and not this, so that a connection ending late still has somewhere to
  // write.
  note->note = [closes = closes_] {
    {
      std::lock_guard l(closes->m);
      closes->at.push_back(std::chrono::steady_clock::now());
    }
    // Called after the inner block has let go of the lock, so a woken waiter does not run straight
    // into it.
    closes->cv.notify_all();
  };
  // Held by shared_ptr, so copies of the stream function share one position. next counts pieces,
  // while sent counts bytes of the body, which is what stall_at and pause_at are measured in.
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
  // substr throws for a start past the end, so an offset beyond the body, perhaps after cut_at
  // shortened it, is brought back to its size.
  mark = std::min(mark, body.size());
  state->pieces = split_body(body.substr(0, mark), script.chunking, script.seed);
  auto rest = split_body(body.substr(mark), script.chunking, script.seed + 1);
  state->pieces.insert(state->pieces.end(), rest.begin(), rest.end());
  // Depends only on cut_at being set: with a value past the end, the whole body goes out and the
  // connection is still broken off.
  const bool cut = script.cut_at.has_value();
  // The server outlives the connections it serves; this object may not.
  res.stream = [&server = server_, state, note, script, cut](std::string& out) {
    // Called again for each piece: true asks for another call, even with nothing in out, false
    // ends the answer, and an exception breaks it off.
    auto& s = *state;
    // Tested before the pieces, so nothing of the body after this point is sent. A stall_at of 0
    // sends no body bytes at all.
    if (script.stall_at && s.sent >= *script.stall_at) {
      if (script.keep_alive) {
        // Nothing but keep-alives, as long as the client stays.
        if (!server.sleep_for(*script.keep_alive)) return false;
        // A line that starts with a colon is a comment in an event stream, so clients skip it. It
        // is not added to sent, which counts the script's own bytes.
        out = ": keep-alive\n\n";
        return true;
      }
      // Silent until the client leaves or the server stops.
      if (!server.sleep_for(Millis(10))) return false;
      return true;
    }
    // sent stays past pause_at from here on, so without the paused flag every later piece would
    // wait too.
    if (script.pause_at && !s.paused && s.sent >= *script.pause_at) {
      s.paused = true;
      if (!server.sleep_for(script.pause)) return false;
    }
    if (s.next < s.pieces.size()) {
      out = s.pieces[s.next++];
      s.sent += out.size();
      return true;
    }
    // Comes before keep_open, so a script with both set is cut.
    if (cut) throw std::runtime_error("cut");  // ends the connection without the last chunk
    if (script.keep_open) {
      if (!server.sleep_for(Millis(10))) return false;
      return true;
    }
    return false;
  };
  return res;
}

// Builds a chat completions stream: text, calls, finish reason, usage, then the end mark. The
// order matters, since stall_at is taken from the length of the body so far.
ModelScript ChatTurn::script() const {
  auto event = [](const nlohmann::json& delta, const nlohmann::json& finish) {
    nlohmann::json chunk = {{"object", "chat.completion.chunk"},
                            {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
  };
  ModelScript s;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    // Marks the start of delta i, so exactly stall_after deltas go out first: a value of 2 lets
    // deltas 0 and 1 through.
    if (stall_after && i == *stall_after) s.stall_at = s.body.size();
    s.body += event({{"content", deltas[i]}}, nullptr);
  }
  // A count that reaches or passes the number of deltas stalls after all the text, ahead of any
  // call or finish reason.
  if (stall_after && *stall_after >= deltas.size()) s.stall_at = s.body.size();
  // Each call goes out whole in one event. With ollama set they all carry index 0, so a client can
  // tell them apart by id but not by index.
  for (std::size_t i = 0; i < calls.size(); ++i)
    s.body += event({{"tool_calls", nlohmann::json::array({{{"index", ollama ? 0 : i},
                                                            {"id", calls[i].id},
                                                            {"type", "function"},
                                                            {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}}})}},
                    nullptr);
  // The stream ends after this line, with no finish reason, usage or [DONE]. "error" is not a
  // field that the event stream format knows, so a parser that reads only data lines sees nothing.
  if (llama_error) {
    s.body += "error: " + *llama_error + "\n\n";
    return s;
  }
  // The token cap wins over calls, so a capped turn with calls still reports "length".
  s.body += event(nlohmann::json::object(), at_token_cap ? "length" : calls.empty() ? "stop" : "tool_calls");
  // Usage comes in a chunk of its own with an empty choices array, so a client cannot count on
  // choices[0] in every chunk.
  s.body += "data: " +
            nlohmann::json({{"choices", nlohmann::json::array()},
                            {"usage", {{"prompt_tokens", input_tokens}, {"completion_tokens", output_tokens}}}})
                .dump() +
            "\n\n";
  s.body += "data: [DONE]\n\n";
  return s;
}

// The same turn as Anthropic message events. ollama and llama_error play no part here.
ModelScript ChatTurn::messages_script() const {
  // data is taken by value because the type is added to it; the name then stands both in the event
  // line and in the JSON.
  auto event = [](const char* type, nlohmann::json data) {
    data["type"] = type;
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  ModelScript s;
  // The output count of 1 is only a start; the turn's real figure follows in message_delta.
  s.body += event("message_start", {{"message",
                                     {{"id", "msg_1"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"content", nlohmann::json::array()},
                                      {"stop_reason", nullptr},
                                      {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
  // Text and calls share one numbering: with text, it is block 0 and the calls start at 1; without
  // text, the first call is block 0.
  std::size_t index = 0;
  if (!deltas.empty()) {
    s.body += event("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      // The stall falls inside the text block, which has been started but not yet stopped.
      if (stall_after && i == *stall_after) s.stall_at = s.body.size();
      s.body += event("content_block_delta",
                      {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", deltas[i]}}}});
    }
    s.body += event("content_block_stop", {{"index", index}});
    ++index;
  }
  // Here the text block is already closed. With no deltas at all, the stall comes right after
  // message_start.
  if (stall_after && *stall_after >= deltas.size()) s.stall_at = s.body.size();
  for (const auto& call : calls) {
    s.body += event("content_block_start",
                    {{"index", index},
                     {"content_block",
                      {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", nlohmann::json::object()}}}});
    // The block starts with an empty input, and the arguments follow as a single piece of JSON
    // text, so a client has to take them from the delta.
    s.body += event("content_block_delta",
                    {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", call.arguments}}}});
    s.body += event("content_block_stop", {{"index", index}});
    ++index;
  }
  const char* stop = at_token_cap ? "max_tokens" : calls.empty() ? "end_turn" : "tool_use";
  s.body += event("message_delta",
                  {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", output_tokens}}}});
  s.body += event("message_stop", nlohmann::json::object());
  return s;
}

}  // namespace tarnelo::testing
