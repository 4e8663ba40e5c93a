#include "websocket/websocket.hpp"
#include "base/try.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <stdexcept>

namespace tarnelo::platform::websocket {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

struct Endpoint {
  bool tls = false;
  std::string host;         // for the resolver and TLS checks, no brackets
  std::string port;         // service text
  std::string host_header;  // Host: as written in the URL
  std::string target;       // path and query
};

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Endpoint e;
  if (u->scheme_id() == boost::urls::scheme::https)
    e.tls = true;
  else if (u->scheme_id() != boost::urls::scheme::http)
    return std::nullopt;
  if (!u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  e.host = u->host_address();
  e.port = u->has_port() ? std::string(u->port()) : std::string(e.tls ? "443" : "80");
  e.host_header = std::string(u->encoded_host_and_port());
  e.target = std::string(u->encoded_target());
  if (e.target.empty() || e.target.front() != '/') e.target.insert(e.target.begin(), '/');
  return e;
}

ConnectFailure failure(ConnectFailure::Kind kind, std::string text) {
  ConnectFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}
ConnectFailure transport(std::string text) { return failure(ConnectFailure::Kind::Transport, std::move(text)); }

}  // namespace

// --- the client -------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  // The TLS settings are made by the first TLS connection: a client that only
  // ever speaks plain HTTP never loads the trust store.
  std::once_flag tls_once;
  std::unique_ptr<ssl::context> tls;
  std::string tls_failure;

  // Throws std::runtime_error with the "ws client: " text when the settings
  // cannot be made (and again on every later call).
  ssl::context& tls_context();
};

namespace {

// The system trust store, read once for the process and shared by every
// checking context: reading the CA bundle costs tens of milliseconds, and a
// program with many copies would otherwise read it once per copy.
X509_STORE* system_trust_store() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

}  // namespace

ssl::context& Client::Impl::tls_context() {
  std::call_once(tls_once, [this] {
    try {
      // OpenSSL 3 loads its default provider on first use and keeps one that
      // a caller installed; the context below is where that happens.
      auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
      made->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      if (options.certificate_checks_off) {
        made->set_verify_mode(ssl::verify_none);
      } else {
        X509_STORE* store = system_trust_store();
        if (!store) {
          // The library's own words for the failure, as the unshared load gives them.
          made->set_default_verify_paths();
        } else {
          SSL_CTX_set1_cert_store(made->native_handle(), store);
        }
        made->set_verify_mode(ssl::verify_peer);
      }
      tls = std::move(made);
    } catch (const std::exception& e) {
      tls_failure = std::string("ws client: ") + e.what();
    }
  });
  if (!tls) throw std::runtime_error(tls_failure);
  return *tls;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;
const ClientOptions& Client::options() const { return impl_->options; }

tl::expected<std::shared_ptr<const Client>, std::string> build_client(const ClientOptions& options) {
  auto impl = std::make_unique<Client::Impl>();
  impl->options = options;
  return std::make_shared<const Client>(std::move(impl));
}

// --- one connection ---------------------------------------------------------

struct Socket::Impl {
  virtual ~Impl() = default;
  virtual tl::expected<void, ConnectFailure> connect(const Endpoint& endpoint, std::string_view bearer,
                                                     const ConnectOptions& options, std::stop_token stop) = 0;
  virtual net::io_context& context() = 0;
  virtual void on_control(std::function<void(ControlKind, std::string_view)> callback) = 0;
  virtual void async_read(std::function<void(ReadResult)> done) = 0;
  virtual void async_write(FrameKind kind, std::string data, std::function<void(bool)> done) = 0;
  virtual void async_ping(std::string payload, bool pong, std::function<void(bool)> done) = 0;
  virtual void async_close(std::function<void(bool)> done) = 0;
  virtual void close_now() = 0;
  virtual void abort() = 0;
  virtual bool run_until(const bool& done) = 0;
};

namespace {

template <bool Tls>
class Connection final : public Socket::Impl {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit Connection(const Client& client)
    requires(!Tls)
      : client_(client), ws_(ioc_) {}
  explicit Connection(const Client& client)
    requires(Tls)
      : client_(client), ws_(ioc_, client.impl().tls_context()) {}

  ~Connection() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  tl::expected<void, ConnectFailure> connect(const Endpoint& e, std::string_view bearer, const ConnectOptions& options,
                                             std::stop_token stop) override {
    const auto& o = client_.options();
    std::stop_callback on_stop(stop, [this] { abort(); });
    auto& tcp_layer = beast::get_lowest_layer(ws_);

    // Name resolution and the TCP connect share the connect time-out.
    tcp::resolver resolver(ioc_);
    net::steady_timer deadline(ioc_);
    deadline.expires_after(o.connect_timeout);
    deadline.async_wait([&](beast::error_code ec) {
      if (!ec) resolver.cancel();
    });
    beast::error_code ec;
    tcp::resolver::results_type results;
    bool done = false;
    resolver.async_resolve(e.host, e.port, [&](beast::error_code ec2, tcp::resolver::results_type r) {
      ec = ec2;
      results = std::move(r);
      done = true;
      deadline.cancel();
    });
    if (!run_until(done)) ec = net::error::operation_aborted;
    if (stop.stop_requested()) return tl::unexpected(transport("stopped"));
    if (ec) return tl::unexpected(transport(ec.message()));

    done = false;
    tcp_layer.expires_after(o.connect_timeout);
    tcp_layer.async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
      ec = ec2;
      done = true;
    });
    if (!run_until(done)) ec = net::error::operation_aborted;
    if (stop.stop_requested()) return tl::unexpected(transport("stopped"));
    if (ec) return tl::unexpected(transport(ec.message()));

    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str()))
        return tl::unexpected(transport("tls: the server name cannot be set"));
      if (!o.certificate_checks_off) tls.set_verify_callback(ssl::host_name_verification(e.host));
      done = false;
      tcp_layer.expires_after(o.handshake_timeout);
      tls.async_handshake(ssl::stream_base::client, [&](beast::error_code ec2) {
        ec = ec2;
        done = true;
      });
      if (!run_until(done)) ec = net::error::operation_aborted;
      if (stop.stop_requested()) return tl::unexpected(transport("stopped"));
      if (ec) return tl::unexpected(transport(ec.message()));
    }

    // From here the WebSocket layer keeps the time of its handshakes; how
    // long a quiet connection may stay is the caller's business.
    tcp_layer.expires_never();
    ws::stream_base::timeout limits{};
    limits.handshake_timeout = o.handshake_timeout;
    limits.idle_timeout = ws::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    if (options.read_message_max) ws_.read_message_max(options.read_message_max);
    std::string authorization = bearer.empty() ? std::string() : "Bearer " + std::string(bearer);
    ws_.set_option(ws::stream_base::decorator([authorization](ws::request_type& req) {
      if (!authorization.empty()) req.set(http::field::authorization, authorization);
      req.erase(http::field::user_agent);
    }));
    ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
      if (!control_) return;
      ControlKind k = kind == ws::frame_type::ping   ? ControlKind::Ping
                      : kind == ws::frame_type::pong ? ControlKind::Pong
                                                     : ControlKind::Close;
      control_(k, std::string_view(payload.data(), payload.size()));
    });

    ws::response_type answer;
    done = false;
    // Beast sends a fresh random key and holds the answer's
    // Sec-WebSocket-Accept against it.
    ws_.async_handshake(answer, e.host_header, e.target, [&](beast::error_code ec2) {
      ec = ec2;
      done = true;
    });
    if (!run_until(done)) ec = net::error::operation_aborted;
    if (stop.stop_requested()) return tl::unexpected(transport("stopped"));
    if (ec == ws::error::upgrade_declined) {
      ConnectFailure declined = failure(ConnectFailure::Kind::Declined, ec.message());
      declined.status = answer.result_int();
      declined.body = answer.body();
      return tl::unexpected(std::move(declined));
    }
    // A 101 without a valid Accept, or an exchange that broke off.
    if (ec) return tl::unexpected(failure(ConnectFailure::Kind::BadUpgrade, ec.message()));
    return {};
  }

  net::io_context& context() override { return ioc_; }

  void on_control(std::function<void(ControlKind, std::string_view)> callback) override {
    control_ = std::move(callback);
  }

  void async_read(std::function<void(ReadResult)> done) override {
    ws_.async_read(buffer_, [this, done = std::move(done)](beast::error_code ec, std::size_t) {
      ReadResult r;
      if (ec) {
        r.error = ec.message();
      } else {
        r.kind = ws_.got_text() ? FrameKind::Text : FrameKind::Binary;
        r.data = beast::buffers_to_string(buffer_.data());
      }
      buffer_.consume(buffer_.size());
      done(std::move(r));
    });
  }

  void async_write(FrameKind kind, std::string data, std::function<void(bool)> done) override {
    auto held = std::make_shared<std::string>(std::move(data));
    ws_.text(kind == FrameKind::Text);
    ws_.async_write(net::buffer(*held),
                    [held, done = std::move(done)](beast::error_code ec, std::size_t) { done(!ec); });
  }

  void async_ping(std::string payload, bool pong, std::function<void(bool)> done) override {
    if (payload.size() > 125) {
      net::post(ioc_, [done = std::move(done)] { done(false); });
      return;
    }
    ws::ping_data data(payload.data(), payload.size());
    auto finish = [done = std::move(done)](beast::error_code ec) { done(!ec); };
    if (pong)
      ws_.async_pong(data, std::move(finish));
    else
      ws_.async_ping(data, std::move(finish));
  }

  void async_close(std::function<void(bool)> done) override {
    ws_.async_close(ws::close_reason{}, [done = std::move(done)](beast::error_code ec) { done(!ec); });
  }

  void close_now() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Called from any thread: the socket is closed on its own thread.
  void abort() override {
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().cancel(ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  bool run_until(const bool& done) override {
    ioc_.restart();
    while (!done && ioc_.run_one()) {
    }
    // Handlers of cancelled waits still queued run now, not on a later call.
    ioc_.poll();
    return done;
  }

 private:
  const Client& client_;  // outlives the connection (its owner holds it)
  net::io_context ioc_;
  ws::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::function<void(ControlKind, std::string_view)> control_;
};

}  // namespace

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;
net::io_context& Socket::context() { return impl_->context(); }
void Socket::on_control(std::function<void(ControlKind, std::string_view)> callback) {
  impl_->on_control(std::move(callback));
}
void Socket::async_read(std::function<void(ReadResult)> done) { impl_->async_read(std::move(done)); }
void Socket::async_write(FrameKind kind, std::string data, std::function<void(bool)> done) {
  impl_->async_write(kind, std::move(data), std::move(done));
}
void Socket::async_ping(std::string payload, std::function<void(bool)> done) {
  impl_->async_ping(std::move(payload), false, std::move(done));
}
void Socket::async_pong(std::string payload, std::function<void(bool)> done) {
  impl_->async_ping(std::move(payload), true, std::move(done));
}
void Socket::async_close(std::function<void(bool)> done) { impl_->async_close(std::move(done)); }
void Socket::close_now() { impl_->close_now(); }
void Socket::abort() { impl_->abort(); }
bool Socket::run_until(const bool& done) { return impl_->run_until(done); }

ReadResult Socket::read_blocking(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { abort(); });
  bool done = false;
  ReadResult out;
  async_read([&](ReadResult r) {
    out = std::move(r);
    done = true;
  });
  if (!run_until(done) || stop.stop_requested()) {
    close_now();
    return ReadResult{std::nullopt, FrameKind::Text, "stopped"};
  }
  return out;
}

bool Socket::write_blocking(FrameKind kind, std::string data) {
  bool done = false, ok = false;
  async_write(kind, std::move(data), [&](bool written) {
    ok = written;
    done = true;
  });
  return run_until(done) && ok;
}

bool Socket::close_blocking() {
  bool done = false, ok = false;
  async_close([&](bool sent) {
    ok = sent;
    done = true;
  });
  return run_until(done) && ok;
}

tl::expected<std::unique_ptr<Socket>, ConnectFailure> connect(const Client& client, std::string_view url,
                                                              std::string_view bearer, const ConnectOptions& options,
                                                              std::stop_token stop) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) return tl::unexpected(transport("the server URL cannot be read"));
  std::unique_ptr<Socket::Impl> impl;
  try {
    if (endpoint->tls)
      impl = std::make_unique<Connection<true>>(client);
    else
      impl = std::make_unique<Connection<false>>(client);
    auto connected = impl->connect(*endpoint, bearer, options, std::move(stop));
    TARNELO_TRY(connected);
  } catch (const std::exception& e) {
    return tl::unexpected(transport(e.what()));
  }
  return std::make_unique<Socket>(std::move(impl));
}

}  // namespace tarnelo::platform::websocket
