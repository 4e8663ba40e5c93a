/*
 * Holds a WebSocket connection to the server's events endpoint, opens a new one when it is lost,
 * and feeds the decoded events into a channel. An EventsClient carries the options and the
 * reusable WebSocket client, connect_events_socket opens an EventsSocket with it, and
 * run_events_socket calls next() on that until no frame comes. It then waits with a growing delay
 * and connects again. Once the loop ends the channel is closed, so a channel serves a single run.
 */
#include "syncclient/events_socket.hpp"

#include "base/log.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tarnelo::syncclient {

namespace ws = platform::websocket;

namespace {

constexpr std::string_view kEventsLog = "syncclient::events";

SyncError offline(std::string text) { return SyncError::offline(std::move(text)); }

}  // namespace

// --- the client -------------------------------------------------------------

struct EventsClient::Impl {
  // Kept beside the client because idle_timeout is not handed to the WebSocket layer;
  // connect_events_socket reads it from here for each socket.
  EventsClientOptions options;
  std::shared_ptr<const ws::Client> client;
};

EventsClient::EventsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
EventsClient::~EventsClient() = default;
const EventsClientOptions& EventsClient::options() const { return impl_->options; }

SyncResult<std::shared_ptr<const EventsClient>> build_events_client(bool certificate_checks_off) {
  EventsClientOptions options;
  options.certificate_checks_off = certificate_checks_off;
  return build_events_client(options);
}

SyncResult<std::shared_ptr<const EventsClient>> build_events_client(const EventsClientOptions& options) {
  auto built = ws::build_client(
      {options.certificate_checks_off, options.connect_timeout, options.handshake_timeout});
  if (!built) return tl::unexpected(offline(built.error()));
  if (options.certificate_checks_off) log::warn(kEventsLog, "certificate checks of the events socket are off");
  auto impl = std::make_unique<EventsClient::Impl>();
  impl->options = options;
  impl->client = std::move(*built);
  return std::make_shared<const EventsClient>(std::move(impl));
}

// Gives the bare WebSocket client with the layer's own time-outs, whereas build_events_client
// passes those of EventsClientOptions.
SyncResult<std::shared_ptr<const ws::Client>> ws_client(bool certificate_checks_off) {
  ws::ClientOptions options;
  options.certificate_checks_off = certificate_checks_off;
  auto built = ws::build_client(options);
  if (!built) return tl::unexpected(offline(built.error()));
  return std::move(*built);
}

// Strips every trailing slash first, so the base h// with vault v gives h/api/v1/events?vault=v.
// Without a vault the query is left out.
std::string events_url(std::string_view base, const std::optional<VaultId>& vault) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/api/v1/events";
  if (vault) url += "?vault=" + vault->str();
  return url;
}

// Doubles up to the cap: from 1000 ms with a cap of 5000 the waits are 1000, 2000, 4000, 5000,
// 5000. A start of zero stays zero.
Millis next_backoff(Millis current, Millis max) { return std::min(current * 2, max); }

// --- one connection ---------------------------------------------------------

// The shared WebSocket connection plus the silence probe of the events
// socket: after half the idle time-out without a frame the client pings, and
// after the other half still without one the connection counts as dead.
struct EventsSocket::Impl {
  // The timer is built from the socket's context, so socket must stay declared before idle. The
  // handler captures this, so the object must not move; EventsSocket holds it by unique_ptr.
  Impl(std::unique_ptr<ws::Socket> s, Millis idle_after)
      : socket(std::move(s)), idle_timeout(idle_after), idle(socket->context()) {
    socket->on_control([this](ws::ControlKind, std::string_view) {
      // Any control frame shows the peer is alive.
      pinged = false;
      arm_idle();
    });
  }

  // Waits for the next text frame. An empty result is final: the connection has ended or stop was
  // requested, and later calls return empty at once.
  std::optional<std::string> next(std::stop_token stop) {
    if (!open) return std::nullopt;
    // Runs on the thread that requests the stop, or right here if that has already happened, to
    // break off a read in progress.
    std::stop_callback on_stop(stop, [this] { socket->abort(); });
    for (;;) {
      if (stop.stop_requested()) return fail();
      bool done = false;
      ws::ReadResult frame;
      pinged = false;
      reading = true;
      arm_idle();
      socket->async_read([&](ws::ReadResult r) {
        frame = std::move(r);
        done = true;
        reading = false;
        idle.cancel();
      });
      // Stop is tested once more after the read, so a frame that arrives together with the stop is
      // dropped.
      if (!socket->run_until(done) || !frame.data || stop.stop_requested()) return fail();
      // Frames of another kind are passed over, but they count as a sign of life: the next round
      // starts the silence timer afresh.
      if (frame.kind != ws::FrameKind::Text) continue;
      return std::move(frame.data);
    }
  }

  void close_without_code() {
    if (!open) return;
    socket->close_blocking();
    open = false;
  }

  std::optional<std::string> fail() {
    open = false;
    socket->close_now();
    return std::nullopt;
  }

  // With an idle time-out of 60 s, the ping goes out after 30 s of silence and the socket is
  // closed at 60 s. A pong at 31 s starts the count again, so the next ping is due at 61 s.
  void arm_idle() {
    if (!reading) return;
    // Setting a new expiry cancels the wait still pending, whose handler then gets an error code
    // and returns. Re-arming thus replaces the timer instead of adding a second one.
    idle.expires_after(idle_timeout / 2);
    idle.async_wait([this](boost::system::error_code ec) {
      if (ec || !reading) return;
      if (!pinged) {
        pinged = true;
        socket->async_ping({}, [](bool) {});
        arm_idle_keep_ping();
      } else {
        socket->close_now();
      }
    });
  }
  void arm_idle_keep_ping() {
    idle.expires_after(idle_timeout / 2);
    idle.async_wait([this](boost::system::error_code ec) {
      if (ec || !reading) return;
      socket->close_now();
    });
  }

  std::unique_ptr<ws::Socket> socket;
  Millis idle_timeout;
  boost::asio::steady_timer idle;
  bool open = true;
  bool reading = false;
  bool pinged = false;
};

EventsSocket::EventsSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventsSocket::~EventsSocket() = default;
std::optional<std::string> EventsSocket::next(std::stop_token stop) { return impl_->next(std::move(stop)); }
void EventsSocket::close_without_code() { impl_->close_without_code(); }

SyncResult<std::unique_ptr<EventsSocket>> connect_events_socket(const EventsClient& client, std::string_view base,
                                                                std::string_view token,
                                                                const std::optional<VaultId>& vault,
                                                                std::stop_token stop) {
  // One event is a small JSON object; the layer's 16 MiB default, times the
  // 64 events the channel holds, would let a server fill about 1 GiB.
  auto socket = ws::connect(*client.impl().client, events_url(base, vault), token,
                            ws::ConnectOptions{kMaxEventMessageBytes}, std::move(stop));
  if (!socket) {
    const auto& f = socket.error();
    // The error kind steers run_events_socket: Unauthorized leads to the token check, while
    // Offline and Server are both retried after the back-off.
    switch (f.kind) {
      case ws::ConnectFailure::Kind::Transport:
        return tl::unexpected(offline(f.text));
      case ws::ConnectFailure::Kind::BadUpgrade:
        return tl::unexpected(offline("upgrade failed: " + f.text));
      case ws::ConnectFailure::Kind::Declined:
        if (f.status == 401) return tl::unexpected(SyncError{SyncError::Unauthorized{"events socket refused"}});
        return tl::unexpected(
            SyncError{SyncError::Server{static_cast<std::uint16_t>(f.status), std::nullopt, "events socket: no upgrade"}});
    }
  }
  return std::make_unique<EventsSocket>(
      std::make_unique<EventsSocket::Impl>(std::move(*socket), client.options().idle_timeout));
}

// --- the run ----------------------------------------------------------------

namespace {

bool default_sleep(std::stop_token stop, Millis d) { return platform::runtime::sleep_for(stop, d); }

}  // namespace

void run_events_socket(EventsRun run, std::stop_token stop) {
  auto sleep = run.timing.sleep ? run.timing.sleep : &default_sleep;
  const auto& channel = run.channel;
  Millis backoff = run.timing.first_backoff;
  // Sleeps for the current delay and doubles it for the next time; false means the run should end.
  auto wait_backoff = [&] {
    bool go_on = sleep(stop, backoff);
    backoff = next_backoff(backoff, run.timing.max_backoff);
    return go_on && !stop.stop_requested();
  };
  bool lost = false;  // a connection ended or an attempt failed since the last one made
  // Reports true only after a loss, so a first connection that succeeds at once is not announced.
  // False is sent when an established connection drops, not when an attempt fails.
  auto tell = [&](bool connected) {
    if (run.on_link) run.on_link(connected);
  };

  try {
    while (!stop.stop_requested() && !channel->closed()) {
      // Address and token are asked for in each round, so a changed address or a renewed token is
      // used at the next attempt.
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
        // A different token is tried at once, without back-off. The same token, which includes
        // having no token source at all, ends the run.
        if (renewed != token && !channel->closed()) continue;
        log::warn(kEventsLog, "events socket unauthorized; giving up", {{"error", "events socket refused"}});
        break;
      }
      if (!socket) {
        log::debug(kEventsLog, "events socket unavailable", {{"error", sync_error_text(socket.error())}});
        lost = true;
        if (!wait_backoff()) break;
        continue;
      }

      // Any connection made resets the delay, so the wait after a drop starts from first_backoff
      // again.
      backoff = run.timing.first_backoff;
      log::debug(kEventsLog, "events socket connected", {{"base", run.base}});
      if (lost) tell(true);
      lost = false;
      bool consumer_gone = false;
      while (auto frame = (*socket)->next(stop)) {
        auto event = parse_ws_event(*frame);
        if (!event) continue;  // dropped without a word
        if (!channel->send(std::move(*event), stop)) {
          // A refused send without a stop means the receiving side is gone, and reconnecting would
          // serve nobody.
          if (!stop.stop_requested()) consumer_gone = true;
          break;
        }
      }
      if (stop.stop_requested()) break;
      if (consumer_gone) {
        (*socket)->close_without_code();
        break;
      }
      // Destroys the old socket before the callback and the wait, so it is not held open during
      // the back-off.
      socket->reset();
      log::debug(kEventsLog, "events socket closed", {{"base", run.base}});
      lost = true;
      tell(false);
      if (!wait_backoff()) break;
    }
  } catch (const std::exception& e) {
    log::warn(kEventsLog, "events socket ended", {{"error", e.what()}});
  }
  // The run holds the only sending side: closing lets the consumer finish.
  channel->close();
}

}  // namespace tarnelo::syncclient
