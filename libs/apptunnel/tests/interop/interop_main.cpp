// Our WireGuard peer and TCP stack against real peers, inside a private
// network namespace made at the start of main (before any thread), so every
// address and child lives and dies with this process:
//   - TCP: our stack against Linux through a TUN (no WireGuard) and socat;
//   - WireGuard: our peer against wireguard-go configured with wg;
//   - the whole path TunnelStream → NetStack → our peer → UDP proxy (loss) →
//     wireguard-go → socat.
// Where namespaces are not allowed the WireGuard scenarios run between two of
// our own peers on 127.0.0.1 and the Linux ones are skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "interop.hpp"
#include "support/netns.hpp"

namespace tarnelo::interop {
bool g_netns = false;
}

int main(int argc, char** argv) {
  auto outcome = tarnelo::testing::enter_private_netns();
  tarnelo::interop::g_netns = outcome.ok;
  if (!outcome.ok)
    std::printf("network namespaces not allowed here (%s: %s); testing against a second instance of our own peer\n",
                outcome.step.c_str(), outcome.error.c_str());
  // wireguard-go stays in the foreground so it can be killed by pid.
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
