// A private network namespace for tests that need real interfaces: call
// enter_private_netns() at the start of main, before any thread starts, so
// every thread and child (wireguard-go, wg, socat, ping) lives in it and the
// namespace vanishes with the process. The machine's own namespace is never
// configured.
#pragma once

#include <string>

namespace tarnelo::testing {

struct NetnsOutcome {
  bool ok = false;
  std::string step;   // the step that failed: "unshare", "lo", "tun"
  std::string error;  // the system's text
};

// unshare(CLONE_NEWNET), else unshare(CLONE_NEWUSER | CLONE_NEWNET) with this
// user mapped to root; then lo up and /dev/net/tun opened once as a check.
NetnsOutcome enter_private_netns();

// Opens a TUN device (IP packets, no packet information header) named `name`;
// -1 with `error` set when it cannot.
int open_tun(const std::string& name, std::string& error);

}  // namespace tarnelo::testing
