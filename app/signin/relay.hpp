// The relay of one sign-in session: the only reader and writer of its
// WebSocket to the server's terminal, on a thread of its own running the
// socket's io_context. The socket read is always pending; pane messages are
// posted in by the channel's waker and taken one at a time, each send
// awaited before the next message is taken.
//
//   server ─ binary ──────────────► "output" event (base64, frame by frame)
//          ─ {"type":"url"} ──────► listener on the redirect's port, "url" event
//          ─ {"type":"exit"} ─────► exit code kept (reported at the end)
//          ─ {"type":"callbackResult"} ► oldest pending reply slot
//          ─ close / break ───────► end
//   pane   ─ Input ─► binary   Resize ─► resize   Code ─► code
//          ─ Callback ─► callback (its slot pending)   Close ─► close, end
//
// The end, in this order: the listener stops, the session leaves the
// registry, the "exit" event goes out, the pending slots and the channel are
// closed. A stop of the task ends the session the same way.
//
// Typed bytes, codes and callback queries are sign-in secrets: nothing here
// logs them.
#pragma once

#include "app/signin/sessions.hpp"
#include "app/state/seams.hpp"
#include "contracts/events.hpp"
#include "runtime/pool.hpp"
#include "websocket/websocket.hpp"

#include <memory>
#include <stop_token>
#include <string>

namespace tarnelo::app::signin {

struct RelayStart {
  std::string session;
  std::unique_ptr<platform::websocket::Socket> socket;  // open, the first resize frame sent
  std::shared_ptr<SessionChannel> channel;
  contracts::EventSink sink;
  platform::runtime::TaskGroup* tasks = nullptr;  // where listeners run; outlives the task
  const SigninTiming* timing = nullptr;           // the listeners' deadlines; outlives the task
  std::shared_ptr<SessionRegistry> sessions;      // where the session is registered
};

// Runs until the session ends.
void signin_session_task(RelayStart start, std::stop_token stop);

}  // namespace tarnelo::app::signin
