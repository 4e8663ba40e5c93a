// The one interface of every model client, its streamed answer and its errors.
//
//   auto stream = provider->stream(request);     // blocks until the status is known
//   if (!stream) show(fmt_provider_error(stream.error()));
//   while (auto item = stream->next()) {         // text…, toolCall…, done — or one error
//     if (!*item) { fail(item->error()); break; }
//     std::visit(handle, **item);
//   }
//
// A call posts one JSON body to the endpoint and reads the answer as
// server-sent events (sse.hpp). The reading runs on a thread that the
// EventStream owns: the HTTP client's body sink feeds the SSE reader and the
// client's mapper, which push into a bounded queue of 64 items, so a slow
// consumer slows the reading and memory stays small. Dropping the EventStream
// closes the queue and stops the transfer: the connection closes at once,
// also while the server is silent.
//
// Every failure reaches the caller as exactly one ProviderError: as the result
// of stream() (no connection, a status of 300 or more, a request that cannot
// be sent) or as the last item of the stream. An answer below 300 whose body
// holds no server-sent event at all (empty, a JSON error, an HTML page) is a
// Protocol error, never an empty finished answer; one whose body ends before
// its dialect's end marker broke off (broken_off), never a finished answer,
// however cleanly the body itself ended. The error body of a status
// of 400 or more is read (its first 64 KiB) for the server's own message,
// which the error's text quotes, cut to 200 characters and without control
// characters: it names the cause ("max_tokens is not supported…"). No text
// ever carries the key or a header value.
//
// Clients are immutable once built and shared: stream() may run on one client
// from any number of threads at once.
#pragma once

#include "agent/providers/types.hpp"
#include "http/http.hpp"
#include "syncclient/events_steps.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::agent {

struct SseEvent;

// Tokens an answer used, and its cost when the endpoint reports one.
using Usage = syncclient::Usage;

struct ModelCapabilities {
  std::uint32_t context_tokens = 0;
  bool tools = false;
  bool images = false;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// A piece of answer text, as it arrives.
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
// The answer is over. `at_token_cap`: the model stopped because it reached
// the request's token cap (finish_reason "length", stop_reason "max_tokens",
// incomplete for "max_output_tokens"), so its text is cut and the calls it
// was making are dropped.
struct Done {
  Usage usage;
  bool at_token_cap = false;
  friend bool operator==(const Done&, const Done&) = default;
};
using Event = std::variant<TextDelta, ToolCall, Done>;

enum class ProviderErrorKind : std::uint8_t { Auth, RateLimited, Timeout, Http, Protocol, Unsupported };

// What a server said of its refusal, read from its error body: its message
// (bounded, shown quoted), and the request member and code word it names
// when it names them (OpenAI's "param" and "code").
struct ServerRefusal {
  std::string message;
  std::string param;
  std::string code;
  friend bool operator==(const ServerRefusal&, const ServerRefusal&) = default;
};

// The refusal an error body holds, in the shapes model servers answer:
// {"error":{"message","param","code"}} (OpenAI-style, Ollama, llama.cpp),
// {"type":"error","error":{"message"}} (Anthropic), {"error":"…"},
// {"message":"…"}, {"detail":"…"}; with `plain` a body that is not JSON is
// itself the message. Nothing when it holds no message. Each of `secrets`
// (the request's keys) is taken out of the text as it reads once decoded, so
// neither a JSON escape nor the cut hides one.
std::optional<ServerRefusal> read_refusal(std::string_view body, bool plain = false,
                                          const std::vector<std::string>& secrets = {});
// A server's words as an error text may hold them: at most 200 characters,
// no control character.
std::string shown_server_text(std::string_view text);
// The text with each of `secrets` replaced by "[key]", and a text cut
// short ("…") also without the first part of one it ends in.
std::string without_secrets(std::string text, const std::vector<std::string>& secrets);
// How much of an error body is read.
inline constexpr std::size_t kMaxRefusalBytes = 64u << 10;

// The failure of a model call; every kind names the client.
struct ProviderError {
  ProviderErrorKind kind = ProviderErrorKind::Http;
  std::string provider;
  std::uint16_t status = 0;  // Http
  std::string message;       // Protocol, Unsupported
  std::optional<ServerRefusal> refusal;  // the server's own words, any kind

  static ProviderError auth(std::string provider) { return {ProviderErrorKind::Auth, std::move(provider), 0, {}, std::nullopt}; }
  static ProviderError rate_limited(std::string provider) {
    return {ProviderErrorKind::RateLimited, std::move(provider), 0, {}, std::nullopt};
  }
  static ProviderError timeout(std::string provider) {
    return {ProviderErrorKind::Timeout, std::move(provider), 0, {}, std::nullopt};
  }
  static ProviderError http(std::string provider, std::uint16_t status) {
    return {ProviderErrorKind::Http, std::move(provider), status, {}, std::nullopt};
  }
  static ProviderError protocol(std::string provider, std::string message) {
    return {ProviderErrorKind::Protocol, std::move(provider), 0, std::move(message), std::nullopt};
  }
  static ProviderError unsupported(std::string provider, std::string message) {
    return {ProviderErrorKind::Unsupported, std::move(provider), 0, std::move(message), std::nullopt};
  }
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// "provider {}: authentication failed", "… rate limited", "… timed out",
// "… the server answered {status} {reason}[ at {url}]", "… cannot reach
// {url}: {reason}", "… the connection broke off", "… protocol error: {}",
// "… unsupported: {}"; then ": “{the server's message}”" when it gave one.
std::string fmt_provider_error(const ProviderError& error);

// A failed model call of a delegated run, as the agent runtime reports it.
struct ModelCallError {
  struct Unavailable {
    std::string message;
  };
  struct Other {
    std::string message;
  };
  std::variant<ProviderError, Unavailable, Other> error;
};
// The provider error's own text, "unavailable: {}", or the message alone.
std::string fmt_model_call_error(const ModelCallError& error);

using StreamItem = tl::expected<Event, ProviderError>;

// The items of one streamed answer. Move-only; the destructor stops the
// reading thread and waits for it (the transfer ends at once).
class EventStream {
 public:
  struct Shared;
  explicit EventStream(std::unique_ptr<Shared> shared);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next item; nullopt once the stream has ended (see ended()), or when
  // the token stopped or the time ran out first.
  std::optional<StreamItem> next(std::stop_token stop = {},
                                 std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  // True once every item has been taken and no more will come.
  bool ended() const;
  // Items waiting for the consumer (never more than 64).
  std::size_t queued() const;

 private:
  std::unique_ptr<Shared> shared_;
};

inline constexpr std::size_t kEventQueueCapacity = 64;

// What bounds the wait for an answer's head: the caller's stop token and a
// deadline (a run's time left, a test's bound). Past the deadline the call
// answers Timeout and its transfer ends; on stop it answers Timeout too,
// and a caller that stopped knows why.
struct StreamLimits {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual std::string_view name() const = 0;
  virtual ModelCapabilities capabilities() const = 0;
  // Blocks until the answer's status is known, the deadline passes or the
  // stop token fires, whichever comes first.
  virtual tl::expected<EventStream, ProviderError> stream(Request request, const StreamLimits& limits = {}) const = 0;
};

// The root the clients put their API path under ("{root}/chat/completions",
// "{root}/messages"), from the configured base address without its trailing
// '/': an address with no path gets "/v1"; one with a path, "/v1" or another
// ("…/v1beta/openai", "…/api/paas/v4"), is used as given.
std::string model_api_root(std::string base_url);
// The address of the API path under a root: before the root's query, if any.
std::string model_api_address(std::string_view root, std::string_view path);

// 401/403 Auth, 408/504 Timeout, 429 RateLimited, else Http with the status
// and, as its message, the address asked (without query or user part).
ProviderError status_error(std::string_view provider, std::uint16_t status, std::string_view url = {});
// A time-out of the HTTP client is Timeout; every other failure Http 0, with
// the address and the client's reason as its message when the request never
// got an answer.
ProviderError transport_error(std::string_view provider, const platform::http::Error& error,
                              std::string_view url = {});
// An answer whose body ended before its dialect's end marker ("[DONE]" or a
// finish reason, "response.completed", "message_stop", a done event): the
// connection broke off inside it, whatever the transport said. Http 0,
// "provider {}: the connection broke off".
ProviderError broken_off(std::string_view provider);
// Empty or blank (Unicode white space): {}. Otherwise one JSON value of any
// kind, or Protocol "tool arguments are not JSON: …".
tl::expected<nlohmann::json, ProviderError> parse_tool_arguments(std::string_view provider, std::string_view text);

// What one streamed answer may make the program hold: the arguments (with id
// and name) of one tool call, those of all the answer's calls together, the
// number of its calls, and the answer's text (held by the run loop). Past a
// bound the answer ends with a protocol error, so a hostile or broken
// endpoint cannot grow memory without limit: calls of a few bytes each would
// otherwise cost far more to hold than their bytes count.
inline constexpr std::size_t kMaxToolCallBytes = 8u << 20;
inline constexpr std::size_t kMaxAnswerCallBytes = 16u << 20;
inline constexpr std::size_t kMaxAnswerCalls = 256;
inline constexpr std::size_t kMaxAnswerTextBytes = 16u << 20;

// Counts the bytes of an answer's tool calls as they arrive.
class CallBytes {
 public:
  // `added` more bytes for a call that holds `held` already: the error that
  // ends the answer past a bound, else nothing.
  std::optional<ProviderError> add(std::string_view provider, std::size_t held, std::size_t added);

 private:
  std::size_t total_ = 0;
};

// Where a client's mapper pushes; false once the consumer is gone.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool push(StreamItem item) = 0;
};

// Turns one dialect's server-sent events into items. on_event answers false
// when the answer is over for it (it pushed done or an error, or a push
// failed); on_end runs when the body ended without that.
class StreamMapper {
 public:
  virtual ~StreamMapper() = default;
  virtual bool on_event(const SseEvent& event, EventSink& sink) = 0;
  virtual void on_end(EventSink& sink) = 0;
};

// One answer's body through the SSE reader into a mapper: what the reading
// thread does with each chunk (tests drive it directly).
class AnswerReader {
 public:
  // `secrets`: the request's keys, never to be shown in an error text.
  AnswerReader(std::string provider, StreamMapper& mapper, EventSink& sink, std::vector<std::string> secrets = {});
  ~AnswerReader();
  // false once the answer is over (done, an error, or the consumer left).
  bool feed(std::span<const std::uint8_t> chunk);
  // The body ended: pending events, then the mapper's end, or Protocol "the
  // answer is not an event stream" when the body held no event at all.
  void end();
  // The body broke off: the transport error, unless the answer was over.
  void fail(const platform::http::Error& error);
  bool over() const { return over_; }

 private:
  void deliver();
  std::string provider_;
  StreamMapper& mapper_;
  EventSink& sink_;
  std::unique_ptr<class SseReader> reader_;
  std::vector<SseEvent> events_;
  std::vector<std::string> secrets_;
  bool over_ = false;
  bool any_event_ = false;
};

// The frame every client shares: a POST to `url` with "accept" =
// "text/event-stream" first.
platform::http::Request new_event_request(std::string url);
// The body as given, with "content-type" = "application/json" unless one is set.
void set_json_body(platform::http::Request& request, std::string body);
// "authorization" = "Bearer {key}", marked sensitive.
void set_bearer_key(platform::http::Request& request, std::string_view key);
// Every extra header in name order, after those already set; a name already
// present is sent twice.
void add_extra_headers(platform::http::Request& request, const std::map<std::string, std::string>& headers);

// Sends the request and, once the status is below 300, answers the stream
// that `mapper` fills from the body on a thread of the stream's own. The
// wait for the status ends at the limits' deadline or stop (Timeout), and
// the transfer with it.
tl::expected<EventStream, ProviderError> open_event_stream(std::string provider,
                                                           std::shared_ptr<const platform::http::Client> http,
                                                           platform::http::Request request,
                                                           std::unique_ptr<StreamMapper> mapper,
                                                           const StreamLimits& limits = {});

// A stream over items known in advance, fed through the same bounded queue
// (a scripted client; tests).
EventStream scripted_event_stream(std::vector<StreamItem> items);

// Helpers the dialect mappers share on vendor JSON.
namespace provider_json {
// One JSON value (nesting limited as everywhere), or the reader's description.
tl::expected<nlohmann::json, std::string> parse(std::string_view text);
// The value as a token count when it is a non-negative JSON integer written
// without fraction or exponent (its low 32 bits), else 0.
std::uint32_t token_count(const nlohmann::json* value);
// The member when `value` is an object that has it, else nullptr.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The value at a JSON pointer, or nullptr.
const nlohmann::json* at_pointer(const nlohmann::json& value, const char* pointer);
// A string member, or nullopt.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);
// A 32-bit temperature widened to double; not finite: null.
nlohmann::json vendor_temperature(float t);
// Compact text, keys in byte order.
std::string dump(const nlohmann::json& value);
}  // namespace provider_json

}  // namespace tarnelo::agent
