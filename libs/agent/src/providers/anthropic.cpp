#include "agent/providers/anthropic.hpp"

#include "agent/providers/sse.hpp"
#include "base/unicode.hpp"

#include <limits>

namespace tarnelo::agent {

namespace pj = provider_json;
using nlohmann::json;

namespace {

json ephemeral_cache_control() { return {{"type", "ephemeral"}}; }

// The API refuses a text block that is empty or only white space ("text
// content blocks must contain non-whitespace text"), and with it the turn.
bool sendable_text(const Text& t) { return !base::trim_unicode(t.text).empty(); }

std::vector<json> user_blocks(const Message& m) {
  std::vector<json> out;
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<Text>(&part)) {
      if (sendable_text(*t)) out.push_back({{"text", t->text}, {"type", "text"}});
    } else if (const auto* i = std::get_if<Image>(&part))
      out.push_back({{"source", {{"data", i->data_base64}, {"media_type", i->mime}, {"type", "base64"}}}, {"type", "image"}});
  }
  return out;
}

std::vector<json> assistant_blocks(const Message& m) {
  std::vector<json> out;
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<Text>(&part)) {
      if (sendable_text(*t)) out.push_back({{"text", t->text}, {"type", "text"}});
    } else if (const auto* c = std::get_if<ToolCall>(&part)) {
      out.push_back({{"id", c->id}, {"input", c->arguments}, {"name", c->name}, {"type", "tool_use"}});
    }
  }
  return out;
}

std::vector<json> tool_result_blocks(const Message& m) {
  std::vector<json> out;
  for (const auto& part : m.content)
    if (const auto* r = std::get_if<ToolResult>(&part))
      out.push_back({{"content", r->content}, {"is_error", r->is_error}, {"tool_use_id", r->call_id}, {"type", "tool_result"}});
  return out;
}

struct PendingToolUse {
  std::string id;
  std::string name;
  std::string arguments;
};

class AnthropicMapper final : public StreamMapper {
 public:
  explicit AnthropicMapper(std::string provider) : provider_(std::move(provider)) {}

  bool on_event(const SseEvent& event, EventSink& sink) override {
    auto parsed = pj::parse(event.data);
    if (!parsed) return true;
    const json& value = *parsed;
    std::string type;
    if (event.event) type = *event.event;
    else if (auto t = pj::string_member(value, "type")) type = *t;
    std::uint64_t index = 0;
    if (const json* i = pj::member(value, "index"); i && i->is_number_unsigned()) index = i->get<std::uint64_t>();

    if (type == "message_start") {
      if (const json* u = pj::at_pointer(value, "/message/usage")) {
        std::uint64_t sum = 0;
        if (u->is_object())
          for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
            if (const json* n = pj::member(*u, key); n && n->is_number_unsigned())
              sum = std::min<std::uint64_t>(sum + std::min<std::uint64_t>(n->get<std::uint64_t>(), 0xffffffffu), 0xffffffffu);
        usage_.input_tokens = static_cast<std::uint32_t>(sum);
      }
    } else if (type == "message_delta") {
      if (const json* u = pj::member(value, "usage")) usage_.output_tokens = pj::token_count(pj::member(*u, "output_tokens"));
      if (const json* reason = pj::at_pointer(value, "/delta/stop_reason"); reason && *reason == "max_tokens")
        at_cap_ = true;
    } else if (held_ && type != "message_stop" && type != "error") {
      // After a call that did not parse, only the answer's end counts.
    } else if (type == "content_block_start") {
      const json* block = pj::member(value, "content_block");
      if (block == nullptr) return true;
      if (pj::string_member(*block, "type") == "tool_use") {
        PendingToolUse use{pj::string_member(*block, "id").value_or(""), pj::string_member(*block, "name").value_or(""), {}};
        if (auto over = calls_.add(provider_, 0, use.id.size() + use.name.size())) {
          sink.push(tl::unexpected(std::move(*over)));
          return false;
        }
        // Blocks that are opened and never stopped would be held for ever.
        if (!pending_.contains(index) && pending_.size() >= kMaxAnswerCalls) {
          sink.push(tl::unexpected(ProviderError::protocol(
              provider_, "an answer holds more than " + std::to_string(kMaxAnswerCalls) + " tool calls")));
          return false;
        }
        pending_[index] = std::move(use);
      } else if (auto text = pj::string_member(*block, "text"); text && !text->empty()) {
        return sink.push(Event(TextDelta{std::move(*text)}));
      }
    } else if (type == "content_block_delta") {
      const json* delta = pj::member(value, "delta");
      if (delta == nullptr) return true;
      auto delta_type = pj::string_member(*delta, "type");
      if (delta_type == "text_delta") {
        if (auto text = pj::string_member(*delta, "text"); text && !text->empty())
          return sink.push(Event(TextDelta{std::move(*text)}));
      } else if (delta_type == "input_json_delta") {
        auto fragment = pj::string_member(*delta, "partial_json");
        auto it = pending_.find(index);
        if (fragment && it != pending_.end()) {
          const PendingToolUse& use = it->second;
          if (auto over = calls_.add(provider_, use.id.size() + use.name.size() + use.arguments.size(), fragment->size())) {
            sink.push(tl::unexpected(std::move(*over)));
            return false;
          }
          it->second.arguments += *fragment;
        }
      }
    } else if (type == "content_block_stop") {
      auto it = pending_.find(index);
      if (it == pending_.end()) return true;
      PendingToolUse entry = std::move(it->second);
      pending_.erase(it);
      auto args = parse_tool_arguments(provider_, entry.arguments);
      if (!args) {
        // The stop reason comes after the block: a call cut by the token cap
        // is told as such when the answer ends.
        held_ = args.error();
        return true;
      }
      if (entry.name == "structured_output") return sink.push(Event(TextDelta{pj::dump(*args)}));
      return sink.push(Event(ToolCall{std::move(entry.id), std::move(entry.name), std::move(*args)}));
    } else if (type == "message_stop") {
      finish(sink);
      return false;
    } else if (type == "error") {
      const json* m = pj::at_pointer(value, "/error/message");
      sink.push(tl::unexpected(
          ProviderError::protocol(provider_, m && m->is_string() ? shown_server_text(m->get<std::string>()) : std::string("error"))));
      return false;
    }
    return true;
  }

  // The body ended before "message_stop": its text and any tool_use block
  // still open are cut.
  void on_end(EventSink& sink) override {
    if (held_ && !at_cap_) {
      sink.push(tl::unexpected(std::move(*held_)));
      return;
    }
    sink.push(tl::unexpected(broken_off(provider_)));
  }

 private:
  void finish(EventSink& sink) {
    if (held_ && !at_cap_) {
      sink.push(tl::unexpected(std::move(*held_)));
      return;
    }
    sink.push(Event(Done{usage_, at_cap_}));
  }

  std::string provider_;
  bool at_cap_ = false;
  std::optional<ProviderError> held_;  // a call whose arguments are not JSON
  std::map<std::uint64_t, PendingToolUse> pending_;
  CallBytes calls_;
  Usage usage_;
};

}  // namespace

json anthropic_messages_body(const Request& request) {
  json body = json::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  body["stream"] = true;
  if (!request.system.empty())
    body["system"] = json::array({{{"cache_control", ephemeral_cache_control()}, {"text", request.system}, {"type", "text"}}});
  if (request.temperature) body["temperature"] = pj::vendor_temperature(*request.temperature);

  json tools = json::array();
  for (const auto& t : request.tools)
    tools.push_back({{"description", t.description}, {"input_schema", t.schema}, {"name", t.name}});
  if (request.json_schema) {
    tools.push_back({{"description", "The answer, as JSON matching the schema."},
                     {"input_schema", *request.json_schema},
                     {"name", "structured_output"}});
    body["tool_choice"] = {{"name", "structured_output"}, {"type", "tool"}};
  }
  if (!tools.empty()) {
    tools.back()["cache_control"] = ephemeral_cache_control();
    body["tools"] = std::move(tools);
  }

  json messages = json::array();
  for (const auto& m : request.messages) {
    std::vector<json> blocks = m.role == Role::User        ? user_blocks(m)
                               : m.role == Role::Assistant ? assistant_blocks(m)
                                                           : tool_result_blocks(m);
    if (blocks.empty()) continue;
    const char* role = m.role == Role::Assistant ? "assistant" : "user";
    if (!messages.empty() && messages.back()["role"] == role) {
      for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
    } else {
      json content = json::array();
      for (auto& b : blocks) content.push_back(std::move(b));
      messages.push_back({{"content", std::move(content)}, {"role", role}});
    }
  }
  if (!messages.empty() && !messages.back()["content"].empty())
    messages.back()["content"].back()["cache_control"] = ephemeral_cache_control();
  body["messages"] = std::move(messages);
  return body;
}

std::unique_ptr<StreamMapper> map_anthropic_stream(std::string provider) {
  return std::make_unique<AnthropicMapper>(std::move(provider));
}

AnthropicClient::AnthropicClient(std::string name, std::string base_url, std::optional<std::string> key,
                                 ModelCapabilities capabilities, std::shared_ptr<const platform::http::Client> http,
                                 std::map<std::string, std::string> headers)
    : name_(std::move(name)),
      base_url_(model_api_root(std::move(base_url))),
      key_(std::move(key)),
      capabilities_(capabilities),
      http_(std::move(http)),
      headers_(std::move(headers)) {}

tl::expected<EventStream, ProviderError> AnthropicClient::stream(Request request, const StreamLimits& limits) const {
  json body = anthropic_messages_body(request);
  auto http_request = new_event_request(url());
  http_request.add_header("anthropic-version", std::string(kAnthropicVersion));
  set_json_body(http_request, pj::dump(body));
  if (key_) http_request.add_header("x-api-key", *key_, true);
  add_extra_headers(http_request, headers_);
  return open_event_stream(name_, http_, std::move(http_request), map_anthropic_stream(name_), limits);
}

}  // namespace tarnelo::agent
