// The fake server's provider sign-in: the WebSocket /api/v1/providers/{id}/signin
// and DELETE /api/v1/providers/{id}/signin, as a server that runs the
// provider's program in a terminal serves them.
//
//   FakeServer server;
//   FakeSignin signin(server, "tok-123");     // or every session of a FakeApi
//   … the app opens the socket; the first frame must be "resize" …
//
// A session waits for the client's first frame (the "resize" with the
// terminal's size), then starts fake_signin.py under a real pseudo-terminal
// (forkpty) with that size:
//   terminal output        → binary frames; binary frames → the terminal
//   "resize"               → TIOCSWINSZ (the script prints the size it sees)
//   the script's address   → {"type":"url","url":…}
//   "code" / "callback"    → typed into the script, which checks the state;
//                            its answer → {"type":"callbackResult",…}
//   the script exits (N)   → {"type":"exit","code":N}, then the socket closes
// The client closing the socket ends the script.
//
// Other behaviours for the next sessions (set_behaviour): silent (reads,
// never sends), closing right after the "url" frame, pings and junk frames
// before the script starts. Refusals (403, 502) are the server's faults
// (FakeServer::add_fault on the route). Bearer: 401 without a valid one.
// Thread-safe.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeApi;

// A socket listening on 127.0.0.1 at a free port (its port in `port`), or -1.
int loopback_listener(std::uint16_t& port);
// A port on 127.0.0.1 that nobody listens on right now.
std::uint16_t unused_loopback_port();

struct SigninBehaviour {
  bool silent = false;
  bool close_after_url = false;
  bool pings_and_junk = false;
  std::string state = "st-7f3a9c";
};

class FakeSignin {
 public:
  // Sessions: the one `token`, or every session of `api`.
  FakeSignin(FakeServer& server, std::string token, const FakeApi* api = nullptr);
  ~FakeSignin();
  FakeSignin(const FakeSignin&) = delete;
  FakeSignin& operator=(const FakeSignin&) = delete;

  void set_behaviour(SigninBehaviour behaviour);

  // Every frame clients sent, in order, over all sessions.
  std::vector<WsMessage> frames() const;
  // Waits until a frame satisfying `pred` came.
  bool wait_frame(const std::function<bool(const WsMessage&)>& pred, Millis timeout) const;
  // What the script was given by "code" frames, in order.
  std::vector<std::string> codes() const;
  bool wait_codes(std::size_t n, Millis timeout) const;
  // Provider ids of DELETE …/signin, in order.
  std::vector<std::string> ended() const;
  // Sessions whose socket is open now; pongs received.
  int open_sessions() const;
  bool wait_open_sessions(int n, Millis timeout) const;
  std::vector<std::string> pongs() const;

 private:
  struct Session;
  void run(FakeWebSocket& socket);
  void run_script(FakeWebSocket& socket, const nlohmann::json& first, const SigninBehaviour& behaviour);
  bool authorized(const FakeRequest& request) const;

  std::string token_;
  const FakeApi* api_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  SigninBehaviour behaviour_;
  std::vector<WsMessage> frames_;
  std::vector<std::string> codes_;
  std::vector<std::string> ended_;
  std::vector<std::string> pongs_;
  int open_ = 0;
};

}  // namespace tarnelo::testing
