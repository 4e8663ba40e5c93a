// A process that opens loopback TCP connections to a port and holds them,
// as this user or as another one ("nobody", through setpriv), so a test can
// see what a listener grants to processes other than its own.
//
// The holder (Debian's python3) connects `count` times, then, when a request
// text is given, sends it on one more connection and reads what comes back
// until the end of the stream (5 s at most). It then waits until the
// listener has closed `expect_closed` of its connections (60 s at most: a
// listener on a busy machine takes its time to accept and judge each one),
// and a second longer, so that a close beyond those is seen too; then it
// reports one JSON line: {"held": connections that connected, "closed": how
// many of them the listener has closed, "answer": the bytes read back, or
// null}, and keeps everything open until it is ended.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tarnelo::testing {

// Why this test process cannot start a program as another user (it is not
// root, or its user namespace maps no other user); nullopt when it can.
std::optional<std::string> other_user_unavailable();

class LoopbackHolder {
 public:
  LoopbackHolder(int port, int count, bool as_other_user, int expect_closed, const std::string& request = "");
  ~LoopbackHolder();
  LoopbackHolder(const LoopbackHolder&) = delete;
  LoopbackHolder& operator=(const LoopbackHolder&) = delete;

  // The holder's report (null when it did not report within 90 s).
  const nlohmann::json& report() const { return report_; }

 private:
  int pid_ = -1;
  nlohmann::json report_;
};

}  // namespace tarnelo::testing
