// The loopback end of a sign-in: the browser is redirected to
// http://localhost:{port}/callback?… when the user has signed in, and the
// session's listener hands that query to the relay, waits for the server's
// "callbackResult", and answers the browser with a small page.
//
// One listener per "url" frame, on a thread of its own running one
// io_context: every connection is served there asynchronously (no thread per
// connection), at most kMaxConnections at once; a connection beyond that is
// closed as soon as it is accepted. It binds 127.0.0.1 (required) and ::1
// (when it can), never a wildcard address.
//
// A connection: the head is read in pieces of at most 2048 bytes until
// CR LF CR LF, within the head deadline and 16384 bytes, else it is closed
// without a byte. Then:
//
//   not GET /callback?<non-empty query>                → 404 "Not found"
//   the sign-in address named a state, this query's
//   first "state" is not exactly it (both decoded)     → 404 "Not found"
//   a valid callback after the first                   → 409 failure page
//   the first valid callback: handed to the relay, the reply awaited for the
//   reply deadline → 200 "Signed in" or 502 failure page, a "callback" event,
//   and the listener stops.
//
// The state check keeps a foreign page or process from using up the one
// answer with a plain GET: its request is not relayed and leaves the
// answered-once flag as it was.
//
// Thread-safety: stop() may be called from any thread, any number of times.
// The query and the state are sign-in secrets and are never logged.
#pragma once

#include "app/signin/sessions.hpp"
#include "app/state/seams.hpp"
#include "contracts/events.hpp"
#include "runtime/pool.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnelo::app::signin {

using Millis = std::chrono::milliseconds;

inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kReadPiece = 2048;
inline constexpr std::size_t kMaxHead = 16384;


// The port of the first "redirect_uri" of a sign-in address when it is
// exactly http://localhost:{port}/callback or http://127.0.0.1:{port}/callback.
std::optional<std::uint16_t> find_redirect_uri(std::string_view address);
// The decoded value of the address's first "state" parameter, if any.
std::optional<std::string> find_state(std::string_view address);

// How a reply value reads: `status` counts when it is a non-negative integer.
std::optional<std::uint64_t> reply_status(const nlohmann::json& reply);
bool reply_ok(const nlohmann::json& reply);

// Status (200 or 502) and the page for a reply value.
std::pair<std::uint16_t, std::string> signin_page_html(const nlohmann::json& reply);
// One whole HTTP/1.1 answer: the head and the body.
std::string http_answer(std::uint16_t status, std::string_view reason, std::string_view body);

class CallbackListener {
 public:
  struct Impl;
  // Binds the port and starts serving in `tasks`; nullptr when 127.0.0.1
  // cannot be bound. `state` is the sign-in address's state, when it has one.
  // `*timing` must outlive the listener (the state's seams, whose sign-in
  // tasks end before them).
  static std::shared_ptr<CallbackListener> start(std::uint16_t port, std::optional<std::string> state,
                                                 std::string session, std::shared_ptr<SessionChannel> channel,
                                                 contracts::EventSink sink, platform::runtime::TaskGroup& tasks,
                                                 const SigninTiming& timing);
  explicit CallbackListener(std::shared_ptr<Impl> impl);
  ~CallbackListener();  // stops
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // Closes the sockets and cuts every open connection; does not wait.
  void stop();
  // The same, and waits (at most `limit`) until the port is free to bind
  // again; false when the wait ran out.
  bool stop_and_release(Millis limit);
  bool stopped() const;
  bool serves_ipv6() const;
  // Connections open now, and the most at once.
  std::size_t open_connections() const;
  std::size_t peak_connections() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnelo::app::signin
