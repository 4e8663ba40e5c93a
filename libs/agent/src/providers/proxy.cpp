/*
 * Streams a chat answer from a model provider reached through a proxy server. ProxyClient derives
 * its name and chat URL once; each stream call then turns the Request into a JSON body and opens
 * an event stream with a ProxyMapper on it. The mapper has read_proxy_event parse the data of an
 * incoming event and pushes the result to the sink. Mapping stops at a done event, at "[DONE]", at
 * the first event that cannot be read, or when the sink refuses more.
 */
#include "agent/providers/proxy.hpp"

#include "agent/providers/sse.hpp"
#include "contracts/api_error.hpp"
#include "base/codec.hpp"
#include "base/path_segment.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"

#include <charconv>
#include <cmath>

namespace tarnelo::agent {

namespace cjson = base::json;

namespace {

struct ProxyToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  static constexpr std::string_view json_name = "ToolCall";
  static constexpr auto json_fields() {
    return std::tuple{cjson::field("id", &ProxyToolCall::id), cjson::field("name", &ProxyToolCall::name),
                      cjson::field("arguments", &ProxyToolCall::arguments)};
  }
};

// A wrapper of its own, so that ReadTraits can be specialized for the proxy's wire form without
// fixing how Event itself is read.
struct ProxyEvent {
  Event event;
};

using ApiError = contracts::ApiErrorRecord<>;

// The position carries the meaning: the reader below takes index 0 as a text delta, 1 as a tool
// call and whatever is left as done. A new word needs its own branch there.
constexpr std::array<std::string_view, 3> kEventWords = {"text", "toolCall", "done"};

// Keeps a port and drops the path: after the scheme is gone, "host:8443/base" gives "host:8443".
// Without a slash, find returns npos and substr keeps the whole rest. The result is a view into
// base.
std::string_view host_part(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  while (base.starts_with("http://")) base.remove_prefix(7);
  return base.substr(0, base.find('/'));
}

std::string_view trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string json_text(const nlohmann::json& value) { return cjson::dump_compact(value); }

}  // namespace

}  // namespace tarnelo::agent

namespace tarnelo::base::json {

// The adjacently tagged Event: {"type": word, "data": value} in any order, or
// [word, value].
template <>
struct ReadTraits<agent::ProxyEvent> {
  // Finds the two slots first, then checks the word, then the data. An unknown word is therefore
  // reported even when the data is missing too.
  static bool read(const Node& node, agent::ProxyEvent& out, Reader& r) {
    const Node* type = nullptr;
    const Node* data = nullptr;
    if (node.is_object()) {
      for (const Member& m : node.members) {
        // Picks the slot this key fills. Other keys are skipped, so extra fields do no harm, while
        // a second "type" or "data" is an error.
        const Node** slot = m.key == "type" ? &type : m.key == "data" ? &data : nullptr;
        if (slot == nullptr) continue;
        if (*slot != nullptr) return r.duplicate_field(m.key, m);
        *slot = &m.value;
      }
      if (type == nullptr) return r.missing_field("type", node);
    } else if (node.is_array()) {
      if (node.items.empty()) return r.invalid_length(0, "tuple struct Event with 2 elements", node);
      type = &node.items[0];
      if (node.items.size() > 1) data = &node.items[1];
      // Both slots are set by now, but a third element still makes the array invalid.
      if (node.items.size() > 2) return r.invalid_length(node.items.size(), "tuple struct Event with 2 elements", node);
    } else {
      return r.invalid_type(node, "adjacently tagged enum Event");
    }
    if (!type->is_string()) return r.invalid_type(*type, "variant identifier");
    const std::string& word = type->str;
    std::size_t k = 0;
    while (k < agent::kEventWords.size() && agent::kEventWords[k] != word) ++k;
    if (k == agent::kEventWords.size())
      return r.unknown_variant(word, agent::kEventWords.data(), agent::kEventWords.size(), type->end);
    // For an array this means exactly one element, as the empty one was refused above; hence the
    // fixed length 1.
    if (data == nullptr) {
      if (node.is_array()) return r.invalid_length(1, "tuple struct Event with 2 elements", node);
      return r.missing_field("data", node);
    }
    if (k == 0) {
      std::string text;
      if (!ReadTraits<std::string>::read(*data, text, r)) return false;
      out.event = agent::TextDelta{std::move(text)};
    } else if (k == 1) {
      agent::ProxyToolCall call;
      if (!ReadTraits<agent::ProxyToolCall>::read(*data, call, r)) return false;
      out.event = agent::ToolCall{std::move(call.id), std::move(call.name), std::move(call.arguments)};
    } else {
      agent::Usage usage;
      if (!ReadTraits<agent::Usage>::read(*data, usage, r)) return false;
      out.event = agent::Done{usage};
    }
    return true;
  }
  static std::string expecting() { return "adjacently tagged enum Event"; }
};

}  // namespace tarnelo::base::json

namespace tarnelo::agent {

namespace {

// The code must be one of the error words.
bool read_api_error(std::string_view data, std::string& message, std::string& why) {
  // Exactly one of the two strings is set: message on success, why on failure. Text that is not
  // JSON, JSON of another shape and an unknown error code all count as failures.
  auto node = cjson::parse(data);
  if (!node) {
    why = node.error().text();
    return false;
  }
  cjson::Reader r(data);
  ApiError error;
  if (!cjson::ReadTraits<ApiError>::read(*node, error, r)) {
    why = r.error();
    return false;
  }
  if (!contracts::error_code_from_word(error.error.code.text)) {
    // The code's node serves only to place the error in the text; without it the end of the whole
    // document is used.
    const cjson::Node* at = nullptr;
    if (const auto* e = node->find("error")) at = e->find("code");
    const auto& words = contracts::error_code_words();
    r.unknown_variant(error.error.code.text, words.data(), words.size(), at ? at->end : node->end);
    why = r.error();
    return false;
  }
  message = std::move(error.error.message.text);
  return true;
}

class ProxyMapper final : public StreamMapper {
 public:
  explicit ProxyMapper(std::string provider) : provider_(std::move(provider)) {}

  bool on_event(const SseEvent& event, EventSink& sink) override {
    // Trimmed first, so white space around the marker does not matter. The marker brings no token
    // counts, so this Done carries default usage.
    if (base::trim_unicode(event.data) == "[DONE]") {
      sink.push(Event(Done{}));
      return false;
    }
    auto read = read_proxy_event(event.data);
    if (!read) {
      sink.push(tl::unexpected(ProviderError::protocol(provider_, std::move(read.error()))));
      return false;
    }
    // Must be asked before the push below, which moves the event out.
    const bool done = std::holds_alternative<Done>(*read);
    // A refused push means the sink takes no more, so the stream ends even in the middle of an
    // answer.
    if (!sink.push(std::move(*read))) return false;
    return !done;
  }

  // Neither a done event nor "[DONE]": the answer was cut.
  void on_end(EventSink& sink) override { sink.push(tl::unexpected(broken_off(provider_))); }

 private:
  std::string provider_;
};

}  // namespace

using base::json::Node;

// Tries the data as an event first and as an API error second. A recognized API error returns its
// own message; otherwise the text says why the second reading failed, not the first.
tl::expected<Event, std::string> read_proxy_event(std::string_view data) {
  if (auto event = cjson::read_text<ProxyEvent>(data)) return std::move(event->event);
  std::string message, why;
  if (read_api_error(data, message, why)) return tl::unexpected(std::move(message));
  return tl::unexpected("event is not JSON: " + why);
}

std::string proxy_client_name(std::string_view base_url, std::string_view provider_id) {
  return std::string(provider_id) + "@" + std::string(host_part(base_url));
}

std::string proxy_chat_url(std::string_view base_url, std::string_view provider_id) {
  return std::string(trim_slashes(base_url)) + "/api/v1/providers/" + base::path_segment(provider_id) +
         "/chat";
}

// Writes the shortest digits that read back as the same float, always as a JSON number with a
// fraction or exponent: 0.7f gives "0.7", 1 gives "1" and then "1.0". JSON has no infinity or NaN,
// so those become null.
std::string proxy_temperature_text(float t) {
  if (!std::isfinite(t)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t);
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Assembled by hand in a fixed field order, with each string escaped by json_text. An unset schema
// or temperature leaves its field out altogether, whereas maxTokens is sent on every request.
std::string proxy_chat_body(const Request& request) {
  std::string out = "{\"model\":" + json_text(request.model);
  out += ",\"system\":" + json_text(request.system);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i) out += ',';
    out += serialize_message(request.messages[i]);
  }
  out += "],\"tools\":[";
  for (std::size_t i = 0; i < request.tools.size(); ++i) {
    const auto& t = request.tools[i];
    if (i) out += ',';
    out += "{\"name\":" + json_text(t.name) + ",\"description\":" + json_text(t.description) +
           ",\"schema\":" + json_text(t.schema) + "}";
  }
  out += ']';
  if (request.json_schema) out += ",\"jsonSchema\":" + json_text(*request.json_schema);
  out += ",\"maxTokens\":" + std::to_string(request.max_tokens);
  if (request.temperature) out += ",\"temperature\":" + proxy_temperature_text(*request.temperature);
  out += '}';
  return out;
}

std::unique_ptr<StreamMapper> map_proxy_stream(std::string provider) {
  return std::make_unique<ProxyMapper>(std::move(provider));
}

// Both views are read only while the members are built, so the caller's strings need not outlive
// the constructor.
ProxyClient::ProxyClient(std::string_view base_url, std::string_view provider_id, std::string token,
                         ModelCapabilities capabilities, std::shared_ptr<const platform::http::Client> http)
    : name_(proxy_client_name(base_url, provider_id)),
      chat_url_(proxy_chat_url(base_url, provider_id)),
      token_(std::move(token)),
      capabilities_(capabilities),
      http_(std::move(http)) {}

// The same name goes to the stream and to the mapper, so errors from either one name the same
// provider and host.
tl::expected<EventStream, ProviderError> ProxyClient::stream(Request request, const StreamLimits& limits) const {
  auto http_request = new_event_request(chat_url_);
  set_bearer_key(http_request, token_);
  set_json_body(http_request, proxy_chat_body(request));
  return open_event_stream(name_, http_, std::move(http_request), map_proxy_stream(name_), limits);
}

}  // namespace tarnelo::agent
