// The events socket of one vault copy: a WebSocket to the vault's server on
// which the server pushes WsEvent frames, kept open with back-off for as long
// as the copy runs.
//
//   GET {base without trailing '/'}/api/v1/events?vault=<VAULT ID>   (HTTP/1.1)
//   authorization: Bearer <device token>       upgrade: websocket
//   sec-websocket-version: 13                  sec-websocket-key: <fresh, 24 chars>
//
// Success is 101 with the Sec-WebSocket-Accept that RFC 6455 derives from the
// key; any other answer is a failure (401: unauthorized, else the status).
//
// run_events_socket, one per copy, on a thread of its own:
//
//   ┌─► channel closed? ── yes ──► end
//   │   base = resolve(stored URL), token = current token     (read anew each attempt)
//   │   connect ── 401 ──► wait, re-read the token: renewed → try it; same → warn, end
//   │      │  ── other failure ──► wait back-off, double it (1,2,4,…,60,60 s) ─┐
//   │      ▼ connected: back-off = 1 s                                       │
//   │   read frames: text → parse → send (waits while the channel is full)   │
//   │                ping → pong   binary/pong → ignored                     │
//   │   closed / read error / silent too long ──► wait back-off, double it ──┤
//   └────────────────────────────────────────────────────────────────────────┘
//
// The run tells its caller when the server was lost and when it is back
// (`on_link`): false once a connection ends, true once one is made after a
// lost connection or a failed attempt. The copy's sync loop runs a cycle on
// each, so its status follows the server at once rather than at the next
// quiet cycle. A run's first connection, made at the first try, is not
// told: the copy's first cycle covers it.
//
// A connection that goes quiet is probed: after half the idle time-out
// without a frame the client pings, and after the other half still without a
// frame it counts as dead, so a half-open TCP connection is noticed.
//
// Ownership: the run owns the sending side of its channel and closes the
// channel when it ends (for any reason), so the consumer drains what is left
// and ends. The consumer closing the channel ends the run: a close frame
// without code goes to the server. A stop request ends the run at once and
// closes the connection.
//
// Threads: every call blocks its caller; a run keeps its own io_context and
// touches nothing shared but the callbacks it is given and the channel.
#pragma once

#include "contracts/ids.hpp"
#include "runtime/channels.hpp"
#include "syncclient/events.hpp"
#include "syncclient/state_error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tarnelo::platform::websocket {
class Client;
}

namespace tarnelo::syncclient {

using Millis = std::chrono::milliseconds;

// The largest event frame read: an event is a small JSON object, and the
// channel holds 64 of them. A larger message ends that connection (retried
// after the back-off like any other read error).
inline constexpr std::size_t kMaxEventMessageBytes = std::size_t{1} << 20;

struct EventsClientOptions {
  bool certificate_checks_off = false;
  Millis connect_timeout{10'000};    // name resolution and TCP connect
  Millis handshake_timeout{30'000};  // TLS, the upgrade exchange, the closing handshake
  // No frame at all for this long: the connection is dead (a ping goes out
  // halfway). Long, since every open copy holds a socket and an idle
  // machine is not to be woken for them; the copy's 30-second cycles keep
  // it in step while a dead connection goes unnoticed.
  Millis idle_timeout{600'000};
};

// TLS settings and time-outs shared by the connections of one copy.
class EventsClient {
 public:
  struct Impl;
  explicit EventsClient(std::unique_ptr<Impl> impl);
  ~EventsClient();
  EventsClient(const EventsClient&) = delete;
  EventsClient& operator=(const EventsClient&) = delete;
  const EventsClientOptions& options() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// HTTP/1 only, system trust store unless checks are off. Offline
// "ws client: …" when the TLS settings cannot be made.
SyncResult<std::shared_ptr<const EventsClient>> build_events_client(bool certificate_checks_off);
SyncResult<std::shared_ptr<const EventsClient>> build_events_client(const EventsClientOptions& options);

// The WebSocket client of upgrades other than the events socket's (HTTP/1.1,
// 10 s connect time-out, the same trust settings). Offline "ws client: …"
// when the TLS settings cannot be made.
SyncResult<std::shared_ptr<const platform::websocket::Client>> ws_client(bool certificate_checks_off);

// The upgrade URL: base with every trailing '/' cut, "/api/v1/events", and
// "?vault=<ID>" when a vault is given.
std::string events_url(std::string_view base, const std::optional<VaultId>& vault);

// One open connection. Frames are read one at a time by next().
class EventsSocket {
 public:
  struct Impl;
  explicit EventsSocket(std::unique_ptr<Impl> impl);
  ~EventsSocket();  // closes the connection without a closing handshake
  EventsSocket(const EventsSocket&) = delete;
  EventsSocket& operator=(const EventsSocket&) = delete;

  // The next text frame's payload; nullopt once the connection closed, broke,
  // went silent past the idle time-out, or the stop was requested. Pings are
  // answered with the same payload while it waits; binary frames are skipped.
  std::optional<std::string> next(std::stop_token stop = {});
  // Sends a close frame without a code and waits (bounded) for the answer.
  void close_without_code();

 private:
  std::unique_ptr<Impl> impl_;
};

// One attempt, no retries. Failures: offline (no answer, TLS, a failed or
// mismatched upgrade), unauthorized "events socket refused" (401), server
// answer (status, no code, "events socket: no upgrade").
SyncResult<std::unique_ptr<EventsSocket>> connect_events_socket(const EventsClient& client, std::string_view base,
                                                                std::string_view token,
                                                                const std::optional<VaultId>& vault,
                                                                std::stop_token stop = {});

// The next back-off delay: doubled, at most `max`.
Millis next_backoff(Millis current, Millis max = Millis{60'000});

struct EventsTiming {
  Millis first_backoff{1'000};
  Millis max_backoff{60'000};
  // After a 401, how long the copy's connection gets to renew the token
  // before the run reads it again and gives up when it is unchanged.
  Millis token_renewal_wait{30'000};
  // How the run waits; answers false when it must end (stop requested).
  // Tests replace it to record and shorten the waits.
  std::function<bool(std::stop_token, Millis)> sleep;
};

struct EventsRun {
  std::optional<VaultId> vault;
  std::string base;                                        // the server URL as stored
  std::function<std::string(const std::string&)> resolve;  // stored URL → API base now; empty: the URL itself
  std::function<std::string()> token;                      // the current device token
  std::shared_ptr<const EventsClient> client;
  std::shared_ptr<platform::runtime::Mpsc<WsEvent>> channel;
  EventsTiming timing;
  std::function<void(bool connected)> on_link;  // optional; called on the run's thread
};

// Runs until the channel closes, a 401 stands, or the stop is requested.
// Logs under "syncclient::events".
void run_events_socket(EventsRun run, std::stop_token stop);

}  // namespace tarnelo::syncclient
