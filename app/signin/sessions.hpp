// Provider sign-in sessions: a server's command-line model provider signs in
// inside a terminal on the server, relayed over a WebSocket into the sign-in
// pane (relay.hpp), with a loopback listener for the browser's redirect
// (callback.hpp).
//
// A session is reached only through its channel: a bounded queue of 64
// PaneMessage values, read by the session's relay alone. The state's
// registry (made with its first session) maps session ids (ULID texts, compared byte for byte) to that
// channel; its lock is held for one map operation and never across a send.
// The relays themselves run in the state's signin_tasks: a state that ends
// ends its sessions, and they leave the registry as they go.
//
//   signin_open ── register ──► registry ◄── lookup ── signin_write/_resize/
//        │                         ▲                    _code/_close/_callback
//        └─► relay task ── remove ─┘ (when it ends; then it closes the channel,
//                                     so later sends are refused)
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/error.hpp"
#include "runtime/channels.hpp"
#include "runtime/pool.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tarnelo::app::signin {

using contracts::ShellResult;

inline constexpr std::size_t kSessionChannelCapacity = 64;

struct PaneInput {
  std::vector<std::uint8_t> bytes;
};
struct PaneResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct PaneCode {
  std::string code;
};
// The reply slot takes the server's whole "callbackResult" object; dropped
// unfilled when the frame could not be sent or the session ended.
struct PaneCallback {
  std::string query;
  std::shared_ptr<platform::runtime::OneShot<nlohmann::json>::Sender> reply;
};
struct PaneClose {};

using PaneMessage = std::variant<PaneInput, PaneResize, PaneCode, PaneCallback, PaneClose>;
using SessionChannel = platform::runtime::Mpsc<PaneMessage>;

class SessionRegistry {
 public:
  platform::runtime::Guarded<std::map<std::string, std::shared_ptr<SessionChannel>>> channels{"sign-in sessions"};
};

// The state's registry; shared, so a relay that outlives a command keeps it.
std::shared_ptr<SessionRegistry> sessions_of(AppState& state);

// Inserts (or replaces) the entry. internal "sign-in sessions" when the
// registry's lock has failed.
ShellResult<void> signin_session_register(SessionRegistry& sessions, const std::string& id,
                                          std::shared_ptr<SessionChannel> channel);
// not_found "no such sign-in session"; internal "sign-in sessions".
ShellResult<std::shared_ptr<SessionChannel>> signin_session_lookup(SessionRegistry& sessions, const std::string& id);
void signin_session_remove(SessionRegistry& sessions, const std::string& id);
// How many sessions are registered now.
std::size_t signin_session_count(SessionRegistry& sessions);
// Puts Close on every registered session's channel without waiting: a full
// channel gets a small waiter, a task of `waiters` (the state's sign-in
// tasks, which stop and join it), a closed one nothing.
void signin_sessions_close_all(SessionRegistry& sessions, platform::runtime::TaskGroup& waiters);

// {"cols":C,"rows":R,"type":"resize"}
std::string resize_frame(std::uint16_t cols, std::uint16_t rows);

}  // namespace tarnelo::app::signin
