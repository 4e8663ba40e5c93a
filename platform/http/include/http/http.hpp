// The one HTTP client of the program, on libcurl with OpenSSL.
//
// A Client is built once (Client::create) and shared through a shared_ptr by
// every caller. All its methods are thread-safe: any number of threads may send
// at once. Each transfer runs on the caller's thread; finished transfers hand
// their connection back to a small pool so the next request to the same server
// reuses it. DNS answers and TLS sessions are shared by all transfers.
//
// No call hangs for ever:
//   connect time-out   establishing a connection (TCP and TLS), 10 s default;
//                      reported as a time-out (ErrorKind::Timeout)
//   idle time-out      any stretch with no byte moving either way once the
//                      connection stands (a stalled server), 5 min default;
//                      time a body sink spends before it returns is the
//                      receiver's, not the server's, and does not count;
//                      nor do interim answers (a "102 Processing" now and
//                      then is a server still at work, not an answer)
//   total time-out     the whole exchange; none unless a request sets one
//   minimum rate       once the connection stands, fewer body bytes moving
//                      either way than the rate asks in any one window of
//                      the request's length (a server that answers a byte
//                      at a time); none unless a request sets one
//   stop token         a stopping task ends its transfer at once
// The time-outs are set per client (Settings) and may be overridden per request.
// Body readers and sinks are called on the sending thread, during the call.
//
// Errors are values (Error). Their messages are this layer's own fixed texts
// ("could not connect", "operation timed out (no data for 30 s)",
// "certificate problem: self-signed certificate"): they never carry the URL,
// the host, a token or any header value, so they may be shown and logged as
// they are. Nothing here logs a header, a path or a query; headers marked
// sensitive (Authorization) are additionally never echoed anywhere.
//
// Redirects are not followed unless a request asks for them, and only http and
// https are spoken. HTTP/1.1 is used throughout, so header compression never
// sees a credential.
//
// TARNELO_INSECURE_TLS switches certificate checks off only when its value is
// exactly "1"; it is read when the client is built (Settings::from_environment)
// and a warning is logged once per process.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::platform::http {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

enum class ErrorKind : std::uint8_t {
  Connect,    // no connection: refused, unresolvable
  Timeout,    // the connect, idle or total time-out ran out
  Tls,        // handshake or certificate failure
  Io,         // the exchange broke off: send/receive failure, short body, body reader failure
  TooLarge,   // a whole-body answer went over its size cap
  Cancelled,  // the stop token fired, or a body sink asked to stop
  Other,      // malformed request (bad URL, bad header), redirect limit, …
};

// "connect", "timeout", "tls", "io", "too_large", "cancelled", "other"
std::string_view error_kind_word(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never logged, never echoed in an error
};

// Response headers in arrival order; lookups ignore ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  void clear() { entries_.clear(); }
  // The first value under `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<Header>& entries() const { return entries_; }

 private:
  std::vector<Header> entries_;
};

// Fills `out` with the next bytes of an upload and answers how many it wrote;
// 0 ends the body. An error text ends the request (ErrorKind::Io).
using BodyReader = std::function<tl::expected<std::size_t, std::string>(std::span<std::uint8_t> out)>;

// A body produced while it is sent, so an upload of any size holds only one
// buffer in memory. Without a size it goes out with chunked transfer coding.
struct StreamBody {
  BodyReader read;
  std::optional<std::uint64_t> size;
  // Starts the body again from its first byte (a resend on a fresh connection
  // or a followed redirect needs it). Without it such a resend is impossible,
  // so the request is sent on a connection of its own.
  std::function<bool()> rewind;
};

// No body; text or bytes held whole (shared, so a resend copies nothing); or a
// stream.
using Body = std::variant<std::monostate, std::string, std::shared_ptr<const Bytes>, StreamBody>;

// At least `bytes` body bytes, sent and received together, in every window of
// `window` (ErrorKind::Timeout otherwise).
struct MinRate {
  std::uint64_t bytes = 0;
  Millis window{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Body body;

  // Overrides of the client's settings for this request.
  std::optional<Millis> connect_timeout;
  std::optional<Millis> idle_timeout;
  std::optional<Millis> total_timeout;        // none unless set here
  std::optional<MinRate> min_rate;            // none unless set here
  std::optional<std::uint64_t> max_body_bytes;  // cap of a whole-body read
  int max_redirects = 0;  // 0: a 3xx answer comes back as it is
  std::stop_token stop;   // stop_requested() ends the transfer: ErrorKind::Cancelled
  // Called on the sending thread each time bytes of the body or of the
  // answer have moved (what the idle time-out counts as progress), with the
  // body bytes moved either way so far.
  std::function<void(std::uint64_t moved)> progressed;

  // Adds a header, replacing any earlier one of the same name (ASCII case
  // ignored).
  Request& set_header(std::string name, std::string value, bool sensitive = false);
  // Adds a header after the others; a name already present is sent twice.
  Request& add_header(std::string name, std::string value, bool sensitive = false);
};

struct Response {
  int status = 0;
  Headers headers;
  // The whole body; empty when it went to a sink.
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

// Receives the body of a streamed answer piece by piece; false stops the
// transfer (ErrorKind::Cancelled).
using DataSink = std::function<bool(std::span<const std::uint8_t> data)>;

// Sees the status and headers of the final answer as soon as they are in,
// before any of its body; false stops the transfer (ErrorKind::Cancelled).
using HeadSink = std::function<bool(int status, const Headers& headers)>;

// The idle bound of a call to one of the user's servers whose answer is
// small and quick (a sync request, a list read): a server that accepts the
// connection and then says nothing for this long is out of reach, and the
// caller names it so instead of waiting out the client's five minutes. As
// long as the connect time-out plus a little, so a server that stops
// answering is named about as soon as one that refuses.
inline constexpr Millis kServerAnswerIdle{15'000};
// What such a call must move, either way, in each stretch of that bound: a
// server that sends a byte now and then never lets the idle bound run out,
// and is out of reach all the same. 1 KiB in 15 s is under 70 bytes a
// second, which the slowest real link beats many times over.
inline constexpr MinRate kServerAnswerMinRate{1024, kServerAnswerIdle};

struct Settings {
  bool insecure_tls = false;
  Millis connect_timeout{10'000};
  Millis idle_timeout{300'000};
  std::uint64_t max_body_bytes = 256ull << 20;
  std::size_t pooled_connections = 16;  // idle connections kept for reuse

  // Defaults, with insecure_tls read from TARNELO_INSECURE_TLS now.
  static Settings from_environment();
};

// True only for exactly "1" (nullptr: unset).
bool insecure_tls_from_env_value(const char* value);
// The same rule read from TARNELO_INSECURE_TLS now, for the clients that are
// not this one (the WebSocket connections).
bool insecure_tls_from_env();

// Where a request really goes: the URL to ask (its host names the server
// for SNI, Host and the certificate) and libcurl's connect-to line
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" for the connection.
struct Routed {
  std::string url;
  std::string connect_to;
};
using Router = std::function<std::optional<Routed>(const std::string& url)>;

class Client {
 public:
  // Fails only when libcurl cannot be set up (ErrorKind::Other).
  static Result<std::shared_ptr<Client>> create(Settings settings = Settings::from_environment());

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const;

  // Consulted for every request; nullopt sends it as it is.
  void set_router(Router router);

  // Sends the request and reads the whole answer, its body capped at
  // max_body_bytes (ErrorKind::TooLarge beyond). Any status is an answer.
  Result<Response> send(const Request& request) const;

  // Sends the request; the body of a 2xx answer goes to `sink` as it arrives
  // (Response::body stays empty, no cap), while the body of any other status
  // is read whole under the cap, so the caller can read the server's error.
  Result<Response> send_to(const Request& request, const DataSink& sink) const;

  // Sends the request; `head` sees the final answer's status and headers
  // first, then the body of that answer, whatever its status, goes to `sink`
  // as it arrives (no cap). The answer comes back without its body.
  Result<Response> send_streaming(const Request& request, const HeadSink& head, const DataSink& sink) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Joins a base URL and a path with exactly one '/' between them: every '/' at
// the end of the base and at the start of the path goes, then one is put back.
//   join_url("https://h/", "/api/v1")  == "https://h/api/v1"
//   join_url("https://h//", "api/v1/") == "https://h/api/v1/"
//   join_url("https://h/", "")         == "https://h"
// Nothing is encoded: path segments come from percent_encode_component or
// percent_encode_path (base/codec.hpp).
std::string join_url(std::string_view base, std::string_view path);

}  // namespace tarnelo::platform::http
