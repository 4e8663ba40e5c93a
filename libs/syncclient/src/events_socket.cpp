#include "syncclient/events_socket.hpp"

#include "contracts/log.hpp"

#include <boost/asio/io_context.hpp>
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

#include <atomic>
#include <mutex>

namespace tarnelo::syncclient {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "syncclient::events";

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

SyncError offline(std::string text) { return SyncError::offline(std::move(text)); }

}  // namespace

// --- the client -------------------------------------------------------------

struct EventsClient::Impl {
  EventsClientOptions options;
  std::unique_ptr<ssl::context> tls;
};

EventsClient::EventsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventsClient::~EventsClient() = default;
const EventsClientOptions& EventsClient::options() const { return impl_->options; }

SyncResult<std::shared_ptr<const EventsClient>> build_events_client(bool certificate_checks_off) {
  EventsClientOptions options;
  options.certificate_checks_off = certificate_checks_off;
  return build_events_client(options);
}

SyncResult<std::shared_ptr<const EventsClient>> build_events_client(const EventsClientOptions& options) {
  auto impl = std::make_unique<EventsClient::Impl>();
  impl->options = options;
  try {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (options.certificate_checks_off) {
      impl->tls->set_verify_mode(ssl::verify_none);
      log::warn(kTarget, "certificate checks of the events socket are off");
    } else {
      impl->tls->set_default_verify_paths();
      impl->tls->set_verify_mode(ssl::verify_peer);
    }
  } catch (const std::exception& e) {
    return tl::unexpected(offline(std::string("ws client: ") + e.what()));
  }
  return std::make_shared<const EventsClient>(std::move(impl));
}

std::string events_url(std::string_view base, const std::optional<VaultId>& vault) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/api/v1/events";
  if (vault) url += "?vault=" + vault->str();
  return url;
}

Millis next_backoff(Millis current, Millis max) { return std::min(current * 2, max); }

// --- one connection ---------------------------------------------------------

struct EventsSocket::Impl {
  virtual ~Impl() = default;
  virtual SyncResult<void> connect(const Endpoint& endpoint, std::string_view token, std::stop_token stop) = 0;
  virtual std::optional<std::string> next(std::stop_token stop) = 0;
  virtual void close_without_code() = 0;
};

namespace {

template <bool Tls>
class Connection final : public EventsSocket::Impl {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit Connection(const EventsClient& client)
    requires(!Tls)
      : client_(client), ws_(ioc_), idle_(ioc_) {}
  explicit Connection(const EventsClient& client)
    requires(Tls)
      : client_(client), ws_(ioc_, *client.impl().tls), idle_(ioc_) {}

  ~Connection() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  SyncResult<void> connect(const Endpoint& e, std::string_view token, std::stop_token stop) override {
    const auto& o = client_.options();
    std::stop_callback on_stop(stop, [this] { abort_from_outside(); });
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
    if (stopped(stop)) return tl::unexpected(offline("stopped"));
    if (ec) return tl::unexpected(offline(ec.message()));

    done = false;
    tcp_layer.expires_after(o.connect_timeout);
    tcp_layer.async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
      ec = ec2;
      done = true;
    });
    if (!run_until(done)) ec = net::error::operation_aborted;
    if (stopped(stop)) return tl::unexpected(offline("stopped"));
    if (ec) return tl::unexpected(offline(ec.message()));

    if constexpr (Tls) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), e.host.c_str()))
        return tl::unexpected(offline("tls: the server name cannot be set"));
      if (!o.certificate_checks_off) tls.set_verify_callback(ssl::host_name_verification(e.host));
      done = false;
      tcp_layer.expires_after(o.handshake_timeout);
      tls.async_handshake(ssl::stream_base::client, [&](beast::error_code ec2) {
        ec = ec2;
        done = true;
      });
      if (!run_until(done)) ec = net::error::operation_aborted;
      if (stopped(stop)) return tl::unexpected(offline("stopped"));
      if (ec) return tl::unexpected(offline(ec.message()));
    }

    // From here the WebSocket layer keeps the time: the handshakes are
    // bounded by its own time-out, silence by the idle probe below.
    tcp_layer.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = o.handshake_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // One event is a small JSON object; the layer's 16 MiB default, times the
    // 64 events the channel holds, would let a server fill about 1 GiB.
    ws_.read_message_max(kMaxEventMessageBytes);
    std::string bearer = "Bearer " + std::string(token);
    ws_.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      req.set(http::field::authorization, bearer);
      req.erase(http::field::user_agent);
    }));
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      // Any control frame shows the peer is alive.
      pinged_ = false;
      arm_idle();
    });

    websocket::response_type answer;
    done = false;
    // Beast sends a fresh random key and holds the answer's
    // Sec-WebSocket-Accept against it (RFC 6455).
    ws_.async_handshake(answer, e.host_header, e.target, [&](beast::error_code ec2) {
      ec = ec2;
      done = true;
    });
    if (!run_until(done)) ec = net::error::operation_aborted;
    if (stopped(stop)) return tl::unexpected(offline("stopped"));
    if (ec == websocket::error::upgrade_declined) {
      unsigned status = answer.result_int();
      if (status == 401) return tl::unexpected(SyncError{SyncError::Unauthorized{"events socket refused"}});
      if (status == 101) return tl::unexpected(offline("upgrade failed: " + ec.message()));
      return tl::unexpected(
          SyncError{SyncError::Server{static_cast<std::uint16_t>(status), std::nullopt, "events socket: no upgrade"}});
    }
    if (ec) return tl::unexpected(offline("upgrade failed: " + ec.message()));
    open_ = true;
    return {};
  }

  std::optional<std::string> next(std::stop_token stop) override {
    if (!open_) return std::nullopt;
    std::stop_callback on_stop(stop, [this] { abort_from_outside(); });
    for (;;) {
      if (stopped(stop)) return fail();
      bool done = false;
      beast::error_code ec;
      pinged_ = false;
      reading_ = true;
      arm_idle();
      ws_.async_read(buffer_, [&](beast::error_code ec2, std::size_t) {
        ec = ec2;
        done = true;
        reading_ = false;
        idle_.cancel();
      });
      if (!run_until(done) || ec || stopped(stop)) return fail();
      if (!ws_.got_text()) {
        buffer_.consume(buffer_.size());
        continue;
      }
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return text;
    }
  }

  void close_without_code() override {
    if (!open_) return;
    bool done = false;
    ws_.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
    run_until(done);
    open_ = false;
  }

 private:
  // Runs the io_context on this thread until `done` is set by a handler;
  // false if the context ran out of work first.
  bool run_until(const bool& done) {
    ioc_.restart();
    while (!done && ioc_.run_one()) {
    }
    // Handlers of cancelled waits still queued run now, not on a later call.
    ioc_.poll();
    return done;
  }

  static bool stopped(const std::stop_token& stop) { return stop.stop_requested(); }

  std::optional<std::string> fail() {
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    return std::nullopt;
  }

  // Called from any thread: the socket is closed on its own thread.
  void abort_from_outside() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().cancel(ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      idle_.cancel();
    });
  }

  // Silence probe: half the idle time-out without a frame sends a ping, the
  // other half still without one ends the connection.
  void arm_idle() {
    if (!reading_) return;
    auto half = client_.options().idle_timeout / 2;
    idle_.expires_after(half);
    idle_.async_wait([this](beast::error_code ec) {
      if (ec || !reading_) return;
      if (!pinged_) {
        pinged_ = true;
        ws_.async_ping({}, [](beast::error_code) {});
        arm_idle_keep_ping();
      } else {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      }
    });
  }
  void arm_idle_keep_ping() {
    auto half = client_.options().idle_timeout / 2;
    idle_.expires_after(half);
    idle_.async_wait([this](beast::error_code ec) {
      if (ec || !reading_) return;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  const EventsClient& client_;  // outlives the connection (the run holds it)
  net::io_context ioc_;
  websocket::stream<Next> ws_;
  net::steady_timer idle_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool reading_ = false;
  bool pinged_ = false;
};

}  // namespace

EventsSocket::EventsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventsSocket::~EventsSocket() = default;
std::optional<std::string> EventsSocket::next(std::stop_token stop) { return impl_->next(std::move(stop)); }
void EventsSocket::close_without_code() { impl_->close_without_code(); }

SyncResult<std::unique_ptr<EventsSocket>> connect_events_socket(const EventsClient& client, std::string_view base,
                                                                std::string_view token,
                                                                const std::optional<VaultId>& vault,
                                                                std::stop_token stop) {
  auto endpoint = parse_endpoint(events_url(base, vault));
  if (!endpoint) return tl::unexpected(offline("the server URL cannot be read"));
  std::unique_ptr<EventsSocket::Impl> impl;
  try {
    if (endpoint->tls)
      impl = std::make_unique<Connection<true>>(client);
    else
      impl = std::make_unique<Connection<false>>(client);
    auto connected = impl->connect(*endpoint, token, std::move(stop));
    if (!connected) return tl::unexpected(connected.error());
  } catch (const std::exception& e) {
    return tl::unexpected(offline(e.what()));
  }
  return std::make_unique<EventsSocket>(std::move(impl));
}

// --- the run ----------------------------------------------------------------

namespace {

bool default_sleep(std::stop_token stop, Millis d) { return platform::runtime::sleep_for(stop, d); }

}  // namespace

void run_events_socket(EventsRun run, std::stop_token stop) {
  auto sleep = run.timing.sleep ? run.timing.sleep : &default_sleep;
  const auto& channel = run.channel;
  Millis backoff = run.timing.first_backoff;
  auto wait_backoff = [&] {
    bool go_on = sleep(stop, backoff);
    backoff = next_backoff(backoff, run.timing.max_backoff);
    return go_on && !stop.stop_requested();
  };

  try {
    while (!stop.stop_requested() && !channel->closed()) {
      std::string base = run.resolve ? run.resolve(run.base) : run.base;
      std::string token = run.token ? run.token() : std::string();
      if (!run.client) break;
      auto socket = connect_events_socket(*run.client, base, token, run.vault, stop);
      if (stop.stop_requested()) break;

      if (!socket && socket.error().is<SyncError::Unauthorized>()) {
        // The copy's server connection renews its token when it finds it
        // refused; give it that chance once before giving up for good.
        if (!sleep(stop, run.timing.token_renewal_wait) || stop.stop_requested()) break;
        std::string renewed = run.token ? run.token() : std::string();
        if (renewed != token && !channel->closed()) continue;
        log::warn(kTarget, "events socket unauthorized; giving up", {{"error", "events socket refused"}});
        break;
      }
      if (!socket) {
        log::debug(kTarget, "events socket unavailable", {{"error", sync_error_text(socket.error())}});
        if (!wait_backoff()) break;
        continue;
      }

      backoff = run.timing.first_backoff;
      log::debug(kTarget, "events socket connected", {{"base", run.base}});
      bool consumer_gone = false;
      while (auto frame = (*socket)->next(stop)) {
        auto event = parse_ws_event(*frame);
        if (!event) continue;  // dropped without a word
        if (!channel->send(std::move(*event), stop)) {
          if (!stop.stop_requested()) consumer_gone = true;
          break;
        }
      }
      if (stop.stop_requested()) break;
      if (consumer_gone) {
        (*socket)->close_without_code();
        break;
      }
      socket->reset();
      log::debug(kTarget, "events socket closed", {{"base", run.base}});
      if (!wait_backoff()) break;
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "events socket ended", {{"error", e.what()}});
  }
  // The run holds the only sending side: closing lets the consumer finish.
  channel->close();
}

}  // namespace tarnelo::syncclient
