// The loopback fake server every server test talks to.
//
//   FakeServer server({.tls = false});   // 127.0.0.1, a free port, own threads
//   server.route("GET", "/api/v1/vaults/{vault}/chunks/{hash}",
//                [](const FakeRequest& r) { return FakeResponse::text(r.param("hash")); });
//   server.add_fault("PUT", "/api/v1/vaults/{vault}/chunks/{hash}", Fault::close(), 2);
//   … client calls server.base_url() …
//   EXPECT_TRUE(server.wait_for_requests("PUT", "/api/v1/vaults/{vault}/chunks/{hash}", 3, 5s));
//
// Paths and patterns: a pattern is matched segment by segment against the raw
// path of the request target (before '?'). A literal segment matches the raw
// segment exactly; "{name}" captures one segment; "{name...}" (last only)
// captures the rest, '/' included, at least one character. Captures are kept
// raw and percent-decoded. Among the routes that match, the one with more
// literal segments first wins (literal > {name} > {name...}, segment by
// segment), and among equals the one registered last, so a test can override
// a route a domain module registered. No route for the path: 404; a route for
// the path but not the method: 405; both with an error body
// {"error":{"code":…,"message":…}}.
//
// Domain modules (accounts, vaults, files, …) register their routes on a
// FakeServer from files of their own beside this one.
//
// Threads: one thread accepts, and each connection is served on a thread of its
// own, so handlers may block (a slow or stalled server is just a handler or a
// fault that waits). Handlers run concurrently and must guard shared state. All
// methods of FakeServer are thread-safe. Handlers that wait should use
// sleep_for(), which returns early when the server stops. The destructor stops
// the server: it closes every connection and joins every thread.
//
// Fault rules: for one method ("*": any) and one pattern, either always or for
// the nth matching request only (counted from the rule's creation, 1-based):
// delay, answer a status instead (a body given whole or made as it is sent),
// close without answering, truncate or corrupt the body, run the handler and
// then drop the connection, or send the handler's body changed by a function. Rules are tried in
// the order they were added; the first that fires applies. A fault's delay
// comes first, then its action.
//
// TLS mode generates a self-signed certificate for 127.0.0.1 and localhost at
// start, so tests can see self-signed HTTPS refused unless checks are off.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::testing {

using Millis = std::chrono::milliseconds;

// A server that is down: nothing listens on loopback's discard port, and no
// server of a test is given it. (The port of a server that has stopped may
// be taken at once by a server another test starts.)
inline const std::string kDownServerUrl = "http://127.0.0.1:9";

struct FakeHeader {
  std::string name;
  std::string value;
};

struct FakeRequest {
  std::string method;
  std::string target;  // raw request target, query included
  std::string path;    // raw path: target before '?'
  std::string query;   // raw query: after '?', without it
  std::vector<FakeHeader> headers;
  std::string body;  // whole body (empty for a streaming route)
  std::uint64_t body_size = 0;
  std::string peer;              // the client's address ("10.72.0.5")
  std::uint16_t local_port = 0;  // the port the request came in on
  std::map<std::string, std::string> params;      // captures, percent-decoded
  std::map<std::string, std::string> raw_params;  // captures as sent

  // Header lookups ignore ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // A capture, decoded; empty when the pattern has no such name.
  std::string param(std::string_view name) const;
  // A query parameter, decoded ('+' read as a blank).
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const;
};

struct FakeResponse {
  int status = 200;
  std::vector<FakeHeader> headers;
  std::string body;
  // A streamed body: each call puts the next piece into `out` and answers
  // true, or answers false at the end. An empty piece sends nothing but lets
  // the server see whether the client has gone (then the answer ends), so a
  // stalling stream returns empty pieces while it waits. Sent with stream_length as
  // Content-Length, or chunked without it.
  std::function<bool(std::string& out)> stream;
  std::optional<std::uint64_t> stream_length;

  static FakeResponse json(const nlohmann::json& value, int status = 200);
  static FakeResponse text(std::string body, int status = 200, std::string content_type = "text/plain");
  static FakeResponse bytes(std::string body, int status = 200);  // application/octet-stream
  // {"error":{"code":code,"message":message}}
  static FakeResponse error(int status, std::string code, std::string message);
  static FakeResponse empty(int status = 204);
};

// The 400 answer a route gives a request it cannot take.
inline FakeResponse bad_request(std::string message) {
  return FakeResponse::error(400, "bad_request", std::move(message));
}

// The string member `key` of an object; empty for a missing member, another
// type or a value that is no object.
inline std::string string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Pulls the body of a streaming route. read() puts the next piece into `out`;
// false at the end of the body or when the connection broke.
class FakeBodyReader {
 public:
  virtual ~FakeBodyReader() = default;
  virtual bool read(std::string& out) = 0;
  virtual std::uint64_t bytes_read() const = 0;
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;
using StreamingHandler = std::function<FakeResponse(const FakeRequest&, FakeBodyReader&)>;

struct WsMessage {
  bool text = true;
  std::string data;
};

// One accepted WebSocket, handed to a WebSocket route's handler, which scripts
// the server's side: frames to send, pings, close, and what the client sent.
// The connection lives while the handler runs; when the handler returns, the
// socket is closed (with a close frame if none was exchanged). Methods answer
// false once the connection is gone.
class FakeWebSocket {
 public:
  virtual ~FakeWebSocket() = default;
  virtual const FakeRequest& request() const = 0;  // the upgrade request
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  virtual bool ping(std::string_view payload = {}) = 0;
  virtual bool close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  // The next text or binary message from the client; nullopt when the wait
  // ran out or the connection is gone.
  virtual std::optional<WsMessage> read(Millis timeout) = 0;
  // The payload of the next pong from the client.
  virtual std::optional<std::string> wait_pong(Millis timeout) = 0;
  // Waits until the client closed or the connection broke.
  virtual bool wait_closed(Millis timeout) = 0;
  // The code of the client's close frame, once one came.
  virtual std::optional<std::uint16_t> client_close_code() const = 0;
};

using WsHandler = std::function<void(FakeWebSocket&)>;
// Looks at an upgrade request first: an answer refuses the upgrade with it.
using WsCheck = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

struct Fault {
  enum class Action {
    None,          // only the delay
    Answer,        // answer status, headers and body instead of the handler
    Close,         // close the connection without answering (the handler does not run)
    Truncate,      // send the headers with the full length, then `at` body bytes, then close
    Corrupt,       // flip one bit of body byte `at`
    ApplyThenDrop,  // run the handler, then close without answering
    Transform,     // run the handler, then answer `transform` of its body
    Respond        // answer what `respond` makes of the request instead of the handler
  };
  Action action = Action::None;
  Millis delay{0};
  int status = 500;
  std::vector<FakeHeader> headers;
  std::string body;
  // Truncate: body bytes sent (default: half the length, or the first piece of
  // a chunked stream). Corrupt: the byte changed (default: the middle one, or
  // the first of a chunked stream).
  std::optional<std::uint64_t> at;
  // After the delay, the request waits until release_held() (or the stop):
  // a test can act while a client's call is certainly in progress.
  bool hold = false;
  // During the delay and while held, an interim "102 Processing" every this
  // long (0: none): a server that says it is still at work and never
  // answers. Requests of a WebSocket route get none.
  Millis alive_every{0};
  // Instead of holding before the handler: the handler's answer goes out at
  // once, its body a byte every this long (chunked) until release_held(),
  // then the rest (0: not so). A slow server that is still there, for as
  // long as its body lasts; the request counts as held meanwhile. Only for
  // an answer made whole, of a route that is not streaming.
  Millis trickle_every{0};
  // With trickle_every, the bytes sent before the release are spaces ahead
  // of the body, which then goes whole: whitespace before a JSON text is
  // part of it, so a JSON answer lasts for as long as it is held, at a pace
  // any client's minimum rate accepts.
  bool trickle_spaces = false;
  // Answer: the body made piece by piece as it is sent (chunked, no length),
  // as FakeResponse::stream, instead of `body`: a body of any size, or one
  // that never ends, costs the fake no memory.
  std::function<bool(std::string& out)> stream;
  // Transform: the handler's whole body in, the body to send out.
  std::function<std::string(std::string body)> transform;
  // Respond: an answer made for each request (a page after the one asked).
  std::function<FakeResponse(const FakeRequest&)> respond;

  static Fault delay_by(Millis delay);
  static Fault answer(int status, std::string body = {}, std::string content_type = "application/json");
  static Fault close();
  static Fault truncate(std::optional<std::uint64_t> at = std::nullopt);
  static Fault corrupt(std::optional<std::uint64_t> at = std::nullopt);
  static Fault apply_then_drop();
  static Fault streamed(int status, std::function<bool(std::string& out)> stream,
                        std::string content_type = "application/json");
  static Fault transformed(std::function<std::string(std::string body)> transform);
  static Fault responding(std::function<FakeResponse(const FakeRequest&)> respond);
};

struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<FakeHeader> headers;
  std::string body;  // empty for a streaming route
  std::uint64_t body_size = 0;
  std::chrono::system_clock::time_point at;
  std::string peer;
  std::uint16_t local_port = 0;

  std::optional<std::string> header(std::string_view name) const;
};

struct RouteStats {
  std::uint64_t requests = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t peak_in_flight = 0;
};

struct FakeServerOptions {
  bool tls = false;
  // A kept-alive connection that sends nothing for this long is closed, as
  // a real server's idle time-out does (0: never).
  Millis idle_close{15000};
};

class FakeServer {
 public:
  using RouteId = std::size_t;
  using FaultId = std::size_t;

  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit FakeServer(FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:P" or "https://127.0.0.1:P", no trailing '/'.
  std::string base_url() const;
  std::uint16_t port() const;
  bool tls() const;
  // The self-signed certificate of TLS mode (PEM); empty otherwise.
  std::string certificate_pem() const;

  // Serves the same routes on a further address (port 0: a free one), plain
  // or TLS (the same certificate); answers the port. Throws when it cannot.
  std::uint16_t listen_also(const std::string& address, std::uint16_t port, bool tls);
  // Connections to base_url() are closed at once while this holds; the
  // further addresses go on serving.
  void refuse_on_primary(bool refuse);

  // method: "GET", "PUT", … or "*".
  RouteId route(std::string method, std::string pattern, Handler handler);
  // The handler pulls the body itself, so uploads of any size stay small.
  RouteId route_streaming(std::string method, std::string pattern, StreamingHandler handler);
  // GET upgrade requests on `pattern` become WebSockets run by `handler`,
  // unless `check` answers the request instead.
  RouteId ws_route(std::string pattern, WsHandler handler, WsCheck check = {});
  RouteStats route_stats(RouteId id) const;

  // nth = 0: every matching request; nth ≥ 1: only the nth matching one.
  FaultId add_fault(std::string method, std::string pattern, Fault fault, int nth = 0);
  void remove_fault(FaultId id);
  void clear_faults();
  // How many requests matched the rule so far (whether or not it fired on
  // them); nullopt for a rule that is gone.
  std::optional<std::uint64_t> fault_matches(FaultId id) const;

  // Every request read so far, in arrival order. A request is logged once its
  // body is read: for a streaming route, after its handler returned.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view method, std::string_view pattern) const;
  std::size_t request_count() const;
  bool wait_for_requests(std::string_view method, std::string_view pattern, std::size_t count, Millis timeout) const;
  void clear_requests();

  // Requests being handled now (read, not yet fully answered) and the most at
  // once since the start or reset_peak().
  std::uint64_t in_flight() const;
  std::uint64_t peak_in_flight() const;
  void reset_peak();

  // Requests waiting under a holding fault now, and letting every one of
  // them go on (answers how many).
  std::uint64_t held() const;
  std::uint64_t release_held();

  // TCP connections accepted so far (shows whether a client reuses them).
  std::uint64_t connection_count() const;
  // Changes the idle time-out of kept-alive connections (FakeServerOptions).
  void set_idle_close(Millis idle);

  // Waits, or less when the server stops; false when it stopped.
  bool sleep_for(Millis duration) const;
  bool stopping() const;

  // Closes every connection and joins every thread (also done by the
  // destructor). Handlers still running see sleep_for() return false.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnelo::testing
