#include "agent/providers/mod.hpp"

#include "agent/providers/sse.hpp"
#include "base/ascii.hpp"
#include "base/excerpt.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "runtime/channels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace tarnelo::agent {

namespace http = platform::http;
namespace runtime = platform::runtime;

namespace {

std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return {};
  }
}

// The address as the person typed it, without a query (where some services
// take keys) or a user part.
std::string shown_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string out(url);
  const std::size_t scheme = out.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = out.find('@', host);
  if (at != std::string::npos && at < out.find('/', host)) out.erase(host, at + 1 - host);
  return out;
}


const nlohmann::json* string_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json* v = provider_json::at_pointer(value, pointer);
  return v && v->is_string() ? v : nullptr;
}

std::string body_text(const nlohmann::json* found) { return found ? found->get<std::string>() : std::string(); }

std::string provider_text(const ProviderError& e) {
  switch (e.kind) {
    case ProviderErrorKind::Auth:
      return fmt::format("provider {}: authentication failed", e.provider);
    case ProviderErrorKind::RateLimited:
      return fmt::format("provider {}: rate limited", e.provider);
    case ProviderErrorKind::Timeout:
      return fmt::format("provider {}: timed out", e.provider);
    case ProviderErrorKind::Http: {
      if (e.status == 0)
        return e.message.empty() ? fmt::format("provider {}: the connection broke off", e.provider)
                                 : fmt::format("provider {}: cannot reach {}", e.provider, e.message);
      std::string text = fmt::format("provider {}: the server answered {}", e.provider, e.status);
      if (auto reason = status_reason(e.status); !reason.empty()) text += " " + std::string(reason);
      if (!e.message.empty()) text += " at " + e.message;
      return text;
    }
    case ProviderErrorKind::Protocol:
      return fmt::format("provider {}: protocol error: {}", e.provider, e.message);
    case ProviderErrorKind::Unsupported:
      return fmt::format("provider {}: unsupported: {}", e.provider, e.message);
  }
  return {};
}

}  // namespace

std::string without_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& key : secrets) {
    if (key.empty()) continue;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 5))
      text.replace(at, key.size(), "[key]");
  }
  // A text cut short ("…") before its keys were taken out (a stream's error
  // event is cleaned where it is read) may end in the first part of one.
  constexpr std::string_view kCut = "…";
  if (!text.ends_with(kCut)) return text;
  std::string_view body(text.data(), text.size() - kCut.size());
  for (const std::string& key : secrets)
    for (std::size_t n = std::min(key.size(), body.size()); n >= 3; --n)
      if (body.ends_with(std::string_view(key).substr(0, n))) {
        body.remove_suffix(n);
        text = std::string(body) + "[key]" + std::string(kCut);
        return text;
      }
  return text;
}

std::optional<ServerRefusal> read_refusal(std::string_view body, bool plain, const std::vector<std::string>& secrets) {
  // Far more than any message; the text shown is cut to 200 characters anyway.
  body = body.substr(0, kMaxRefusalBytes);
  auto parsed = provider_json::parse(base::utf8_lossy(body));
  // The keys go before the text is cleaned and cut, which could split one.
  auto shown = [&](std::string text) { return shown_server_text(without_secrets(std::move(text), secrets)); };
  ServerRefusal out;
  if (parsed) {
    const nlohmann::json& v = *parsed;
    const nlohmann::json* message = string_at(v, "/error/message");
    if (!message) message = string_at(v, "/error");
    if (!message) message = string_at(v, "/message");
    if (!message) message = string_at(v, "/detail");
    if (!message) return std::nullopt;
    out.message = shown(message->get<std::string>());
    const nlohmann::json* param = string_at(v, "/error/param");
    const nlohmann::json* code = string_at(v, "/error/code");
    out.param = shown(body_text(param ? param : string_at(v, "/param")));
    out.code = shown(body_text(code ? code : string_at(v, "/code")));
  } else if (plain) {
    out.message = shown(base::utf8_lossy(body));
  }
  if (out.message.empty()) return std::nullopt;
  return out;
}

std::string shown_server_text(std::string_view text) { return base::server_words(text, 200); }

std::string fmt_provider_error(const ProviderError& e) {
  std::string text = provider_text(e);
  if (e.refusal && !e.refusal->message.empty()) text += ": “" + e.refusal->message + "”";
  return text;
}

std::string fmt_model_call_error(const ModelCallError& error) {
  if (const auto* p = std::get_if<ProviderError>(&error.error)) return fmt_provider_error(*p);
  if (const auto* u = std::get_if<ModelCallError::Unavailable>(&error.error)) return "unavailable: " + u->message;
  return std::get<ModelCallError::Other>(error.error).message;
}

ProviderError status_error(std::string_view provider, std::uint16_t status, std::string_view url) {
  std::string name(provider);
  switch (status) {
    case 401:
    case 403:
      return ProviderError::auth(std::move(name));
    case 408:
    case 504:
      return ProviderError::timeout(std::move(name));
    case 429:
      return ProviderError::rate_limited(std::move(name));
    default: {
      ProviderError e = ProviderError::http(std::move(name), status);
      if (!url.empty()) e.message = shown_url(url);
      return e;
    }
  }
}

ProviderError transport_error(std::string_view provider, const http::Error& error, std::string_view url) {
  if (error.kind == http::ErrorKind::Timeout) return ProviderError::timeout(std::string(provider));
  ProviderError e = ProviderError::http(std::string(provider), 0);
  if (!url.empty()) e.message = shown_url(url) + (error.message.empty() ? "" : ": " + error.message);
  return e;
}

std::string model_api_root(std::string base_url) {
  // A query (Azure's "?api-version=…") stays at the end, after the path.
  const std::size_t scheme = base_url.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t query = std::min(base_url.find_first_of("?#", host), base_url.size());
  std::string rest = base_url.substr(query);
  base_url.resize(query);
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (base_url.find('/', host) == std::string::npos) base_url += "/v1";
  return base_url + rest;
}

std::string model_api_address(std::string_view root, std::string_view path) {
  const std::size_t scheme = root.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t query = std::min(root.find_first_of("?#", host), root.size());
  return std::string(root.substr(0, query)) + std::string(path) + std::string(root.substr(query));
}

std::optional<ProviderError> CallBytes::add(std::string_view provider, std::size_t held, std::size_t added) {
  if (held + added > kMaxToolCallBytes)
    return ProviderError::protocol(std::string(provider), "a tool call passed " +
                                                              std::to_string(kMaxToolCallBytes >> 20) + " MiB");
  total_ += added;
  if (total_ > kMaxAnswerCallBytes)
    return ProviderError::protocol(std::string(provider), "the tool calls of one answer passed " +
                                                              std::to_string(kMaxAnswerCallBytes >> 20) + " MiB");
  return std::nullopt;
}

ProviderError broken_off(std::string_view provider) { return ProviderError::http(std::string(provider), 0); }

tl::expected<nlohmann::json, ProviderError> parse_tool_arguments(std::string_view provider, std::string_view text) {
  if (base::trim_unicode(text).empty()) return nlohmann::json::object();
  auto value = provider_json::parse(text);
  if (!value) return tl::unexpected(ProviderError::protocol(std::string(provider), "tool arguments are not JSON: " + value.error()));
  return std::move(*value);
}

// ---------------------------------------------------------------------------
// The stream.

struct EventStream::Shared {
  runtime::Mpsc<StreamItem> queue{kEventQueueCapacity};
  std::stop_source stop;
  std::thread reader;
  bool end_seen = false;

  ~Shared() {
    queue.close();
    stop.request_stop();
    if (reader.joinable()) reader.join();
  }
};

EventStream::EventStream(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<StreamItem> EventStream::next(std::stop_token stop, std::optional<std::chrono::steady_clock::duration> timeout) {
  if (!shared_ || shared_->end_seen) return std::nullopt;
  auto item = shared_->queue.recv(stop, timeout);
  if (!item && shared_->queue.closed() && shared_->queue.size() == 0) shared_->end_seen = true;
  return item;
}

bool EventStream::ended() const {
  return !shared_ || shared_->end_seen || (shared_->queue.closed() && shared_->queue.size() == 0);
}

std::size_t EventStream::queued() const { return shared_ ? shared_->queue.size() : 0; }

// ---------------------------------------------------------------------------
// One answer's body.

AnswerReader::AnswerReader(std::string provider, StreamMapper& mapper, EventSink& sink, std::vector<std::string> secrets)
    : provider_(std::move(provider)),
      mapper_(mapper),
      sink_(sink),
      reader_(std::make_unique<SseReader>(provider_)),
      secrets_(std::move(secrets)) {}

AnswerReader::~AnswerReader() = default;

void AnswerReader::deliver() {
  for (const auto& ev : events_) {
    any_event_ = true;
    if (over_) break;
    if (ev.error) {
      // The server failed the answer in the middle: what came before is not
      // the whole answer.
      ProviderError e = ProviderError::protocol(provider_, "the server ended the answer with an error");
      e.refusal = read_refusal(*ev.error, true, secrets_);
      sink_.push(tl::unexpected(std::move(e)));
      over_ = true;
      break;
    }
    if (!mapper_.on_event(ev, sink_)) over_ = true;
  }
  events_.clear();
}

bool AnswerReader::feed(std::span<const std::uint8_t> chunk) {
  if (over_) return false;
  auto fed = reader_->feed(chunk, events_);
  deliver();
  if (!over_ && !fed) {
    sink_.push(tl::unexpected(fed.error()));
    over_ = true;
  }
  return !over_;
}

void AnswerReader::end() {
  if (over_) return;
  reader_->finish(events_);
  deliver();
  if (over_) return;
  over_ = true;
  if (!any_event_) {
    sink_.push(tl::unexpected(ProviderError::protocol(provider_, "the answer is not an event stream")));
    return;
  }
  mapper_.on_end(sink_);
}

void AnswerReader::fail(const http::Error& error) {
  if (over_) return;
  over_ = true;
  // The events before the break stand; pending ones go.
  sink_.push(tl::unexpected(transport_error(provider_, error)));
}

// ---------------------------------------------------------------------------
// The request frame.

http::Request new_event_request(std::string url) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.add_header("accept", "text/event-stream");
  return r;
}

void set_json_body(http::Request& request, std::string body) {
  bool has_type = false;
  for (const auto& h : request.headers) has_type = has_type || base::ascii_iequals(h.name, "content-type");
  if (!has_type) request.add_header("content-type", "application/json");
  request.body = std::move(body);
}

void set_bearer_key(http::Request& request, std::string_view key) {
  request.add_header("authorization", "Bearer " + std::string(key), true);
}

void add_extra_headers(http::Request& request, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) request.add_header(name, value);
}

namespace {

// Pushes into the queue; a push waits for room and fails once the consumer
// has dropped the stream. The text of an error (a stream's own error
// message, as the mapper read it) has the request's keys taken out.
class QueueSink final : public EventSink {
 public:
  QueueSink(runtime::Mpsc<StreamItem>& queue, const std::vector<std::string>& secrets)
      : queue_(queue), secrets_(secrets) {}
  bool push(StreamItem item) override {
    if (gone_) return false;
    if (!item) item.error().message = without_secrets(std::move(item.error().message), secrets_);
    if (!queue_.send(std::move(item))) gone_ = true;
    return !gone_;
  }
  bool gone() const { return gone_; }

 private:
  runtime::Mpsc<StreamItem>& queue_;
  const std::vector<std::string>& secrets_;
  bool gone_ = false;
};

using HeadOutcome = std::optional<ProviderError>;  // nullopt: streaming

// The request's keys: a server that echoes the key it refuses must not put
// it into a text that is shown and logged.
std::vector<std::string> request_secrets(const http::Request& request) {
  std::vector<std::string> out;
  for (const auto& h : request.headers) {
    if (!h.sensitive) continue;
    std::string_view key = h.value;
    if (key.starts_with("Bearer ")) key.remove_prefix(7);
    if (key.size() >= 4) out.emplace_back(key);
  }
  return out;
}

void read_answer(const std::string& provider, const http::Client& client, const http::Request& request,
                 StreamMapper& mapper, runtime::Mpsc<StreamItem>& queue,
                 runtime::OneShot<HeadOutcome>::Sender& head_sender) {
  const std::vector<std::string> secrets = request_secrets(request);
  QueueSink sink(queue, secrets);
  AnswerReader answer(provider, mapper, sink, secrets);
  bool head_known = false;
  bool refused = false;
  // A refusal's body, read for the server's own message.
  std::optional<int> refused_status;
  std::string refusal_body;
  bool plain = false;
  auto result = client.send_streaming(
      request,
      [&](int status, const http::Headers& headers) {
        head_known = true;
        if (status >= 400) {
          refused_status = status;
          auto type = headers.get("content-type");
          plain = type && type->starts_with("text/plain");
          return true;
        }
        HeadOutcome outcome;
        // A redirect is not followed: its status is the answer.
        if (status >= 300) outcome = status_error(provider, static_cast<std::uint16_t>(status), request.url);
        refused = outcome.has_value();
        head_sender.send(std::move(outcome));
        return !refused;
      },
      [&](std::span<const std::uint8_t> data) {
        if (!refused_status) return answer.feed(data);
        const std::size_t room = kMaxRefusalBytes - refusal_body.size();
        refusal_body.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
        return refusal_body.size() < kMaxRefusalBytes;
      });
  if (refused_status) {
    // Whatever broke off after the status, the status is the answer.
    ProviderError e = status_error(provider, static_cast<std::uint16_t>(*refused_status), request.url);
    e.refusal = read_refusal(refusal_body, plain, secrets);
    head_sender.send(HeadOutcome(std::move(e)));
    return;
  }
  if (!head_known) {
    head_sender.send(result ? HeadOutcome(status_error(provider, static_cast<std::uint16_t>(result->status), request.url))
                            : HeadOutcome(transport_error(provider, result.error(), request.url)));
    return;
  }
  if (refused || sink.gone()) return;
  if (!result)
    answer.fail(result.error());
  else
    answer.end();
}

}  // namespace

tl::expected<EventStream, ProviderError> open_event_stream(std::string provider,
                                                           std::shared_ptr<const http::Client> client,
                                                           http::Request request,
                                                           std::unique_ptr<StreamMapper> mapper,
                                                           const StreamLimits& limits) {
  auto shared = std::make_unique<EventStream::Shared>();
  request.stop = shared->stop.get_token();
  auto [head_sender, head_receiver] = runtime::OneShot<HeadOutcome>::make();
  auto* queue = &shared->queue;
  shared->reader = std::thread([provider, client = std::move(client), request = std::move(request),
                                mapper = std::move(mapper), queue, sender = std::move(head_sender)]() mutable {
    read_answer(provider, *client, request, *mapper, *queue, sender);
    // Dropping the sending side ends the consumer's stream once it is drained.
    queue->close();
  });
  std::optional<runtime::Clock::duration> left;
  if (limits.deadline) {
    const auto now = std::chrono::steady_clock::now();
    left = *limits.deadline > now ? *limits.deadline - now : runtime::Clock::duration::zero();
  }
  auto head = head_receiver.recv(limits.stop, left);
  if (!head) {
    // The deadline or the caller came first (Shared's destructor ends the
    // transfer); or the thread ended without a word, which it cannot.
    if (limits.stop.stop_requested() || (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline))
      return tl::unexpected(ProviderError::timeout(provider));
    return tl::unexpected(ProviderError::http(provider, 0));
  }
  if (*head) {
    ProviderError error = std::move(**head);
    return tl::unexpected(std::move(error));  // Shared's destructor joins the thread
  }
  return EventStream(std::move(shared));
}

EventStream scripted_event_stream(std::vector<StreamItem> items) {
  auto shared = std::make_unique<EventStream::Shared>();
  auto* queue = &shared->queue;
  shared->reader = std::thread([items = std::move(items), queue, stop = shared->stop.get_token()]() mutable {
    for (auto& item : items)
      if (!queue->send(std::move(item), stop)) break;
    queue->close();
  });
  return EventStream(std::move(shared));
}

// ---------------------------------------------------------------------------
// Vendor JSON.

namespace provider_json {

tl::expected<nlohmann::json, std::string> parse(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node) return tl::unexpected(node.error().text());
  return base::json::to_nlohmann(*node);
}

std::uint32_t token_count(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xffffffffu);
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json* at = &value;
  std::string_view p(pointer);
  while (!p.empty()) {
    p.remove_prefix(1);  // '/'
    auto slash = p.find('/');
    std::string_view token = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    if (at->is_object()) {
      at = member(*at, token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (token.empty() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

nlohmann::json vendor_temperature(float t) {
  if (!std::isfinite(t)) return nullptr;
  return static_cast<double>(t);
}

std::string dump(const nlohmann::json& value) { return base::json::dump_compact(value); }

}  // namespace provider_json

}  // namespace tarnelo::agent
