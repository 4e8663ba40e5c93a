// The program's one WebSocket client (client role, RFC 6455) over plain TCP
// or TLS: the upgrade through HTTP/1.1 with a bearer token, then frames.
//
//   auto client = build_client({.certificate_checks_off = false});
//   auto socket = connect(**client, "https://host/api/v1/events", token, {});
//   socket->write_blocking(true, R"({"cols":80,"rows":24,"type":"resize"})");
//   socket->async_read([](ReadResult r) { … });   // then run socket->context()
//
// The upgrade: GET with Host, "authorization: Bearer …", a fresh random
// Sec-WebSocket-Key; success is 101 with the Sec-WebSocket-Accept that
// RFC 6455 derives from the key, any other Accept is a failed upgrade. Name
// resolution and the TCP connect share the connect time-out; TLS and the
// upgrade exchange are bounded by the handshake time-out.
//
// Frames: text and binary messages are read whole; pings are answered with
// a pong of the same payload by the library while a read is pending, and
// every control frame (ping, pong, close) is shown to on_control. Writes send
// text, binary, ping, pong or close, one at a time.
//
// Threads: each Socket owns an io_context. The caller either drives it from
// one thread with the *_blocking calls, or runs context() itself and uses the
// async_* calls from handlers on that thread. abort() alone may be called
// from any thread. Failures are values; no exception leaves this interface.
#pragma once

#include <tl/expected.hpp>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarnelo::platform::websocket {

using Millis = std::chrono::milliseconds;

struct ClientOptions {
  bool certificate_checks_off = false;
  Millis connect_timeout{10'000};    // name resolution and TCP connect
  Millis handshake_timeout{30'000};  // TLS, the upgrade exchange, the closing handshake
};

// TLS settings (system trust store unless checks are off, TLS 1.2 at least)
// and time-outs shared by the connections made with it.
class Client {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  const ClientOptions& options() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The failure text is "ws client: " and the TLS library's message.
tl::expected<std::shared_ptr<const Client>, std::string> build_client(const ClientOptions& options);

struct ConnectOptions {
  // The largest message read; 0 keeps the library's default.
  std::size_t read_message_max = 0;
};

struct ConnectFailure {
  enum class Kind {
    Transport,  // before the upgrade: URL, name, connect, TLS, time-out, stop
    Declined,   // an HTTP answer other than 101: status and body are set
    BadUpgrade  // the upgrade exchange broke off, or a 101 without a valid Accept
  };
  Kind kind = Kind::Transport;
  std::string text;  // the library's text of the cause
  unsigned status = 0;
  std::string body;
};

enum class FrameKind { Text, Binary };
enum class ControlKind { Ping, Pong, Close };

struct ReadResult {
  // Empty when the connection closed (the peer's close frame, or a break).
  std::optional<std::string> data;
  FrameKind kind = FrameKind::Text;
  std::string error;  // the library's text when data is empty
};

class Socket {
 public:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  ~Socket();  // closes the TCP connection without a closing handshake
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  boost::asio::io_context& context();

  // Control frames as they arrive, on the context's thread.
  void on_control(std::function<void(ControlKind, std::string_view payload)> callback);

  // One whole message. At most one read at a time.
  void async_read(std::function<void(ReadResult)> done);
  // One frame; the completion carries true when it was written. At most one
  // write (of any kind) at a time.
  void async_write(FrameKind kind, std::string data, std::function<void(bool)> done);
  void async_ping(std::string payload, std::function<void(bool)> done);
  void async_pong(std::string payload, std::function<void(bool)> done);
  // A close frame without status code and reason.
  void async_close(std::function<void(bool)> done);

  // The same, driven on the caller's thread (which must not be running the
  // context already). A stop ends the wait, and the connection.
  ReadResult read_blocking(std::stop_token stop = {});
  bool write_blocking(FrameKind kind, std::string data);
  bool close_blocking();

  // Closes the TCP connection now (on the context's thread).
  void close_now();
  // From any thread: cancels what is pending and closes the connection.
  void abort();

  // Runs the context until done is set by a handler; false when it ran out
  // of work first.
  bool run_until(const bool& done);

 private:
  std::unique_ptr<Impl> impl_;
};

// One attempt to open a WebSocket at an http:// or https:// URL (the scheme
// picks plain TCP or TLS). The bearer is sent as "authorization: Bearer …"
// when not empty.
tl::expected<std::unique_ptr<Socket>, ConnectFailure> connect(const Client& client, std::string_view url,
                                                              std::string_view bearer, const ConnectOptions& options,
                                                              std::stop_token stop = {});

}  // namespace tarnelo::platform::websocket
