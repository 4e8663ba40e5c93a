// The in-app tunnel end to end, inside a private network namespace made at
// the start of main (before any thread): wireguard-go as the server's tunnel
// on 10.72.0.1/16, the fake server on 127.0.0.1 (its own URL) and on
// 10.72.0.1:8787, and the program's state in this process. Where namespaces
// are not allowed (or TARNELO_E2E_RESPONDER is "1") the server's tunnel is
// our own responder on loopback instead, carrying to the fake server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/netns.hpp"

namespace tarnelo::app::e2e {
std::string g_netns_refused;
}

int main(int argc, char** argv) {
  const char* responder = std::getenv("TARNELO_E2E_RESPONDER");
  tarnelo::testing::NetnsOutcome outcome;
  if (responder && std::string(responder) == "1")
    outcome = {false, "TARNELO_E2E_RESPONDER", "our own responder asked for"};
  else
    outcome = tarnelo::testing::enter_private_netns();
  if (!outcome.ok) tarnelo::app::e2e::g_netns_refused = outcome.step + ": " + outcome.error;
  // wireguard-go stays in the foreground so it can be killed by pid.
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
