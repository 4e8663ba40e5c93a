// build/tarnelo_fake_rendezvous: the loopback rendezvous as a process of its
// own. Prints {"port":P} on one line once it listens, then serves until
// SIGINT or SIGTERM.
//
//   tarnelo_fake_rendezvous [--host 127.0.0.1|::1] [--lease SECONDS]
#include "support/fake_rendezvous.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  tarnelo::testing::FakeRendezvousOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else if (arg == "--lease" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long lease = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || lease > 65535) {
        std::fprintf(stderr, "tarnelo_fake_rendezvous: the lease is 0 to 65535 seconds\n");
        return 2;
      }
      options.lease_seconds = static_cast<std::uint16_t>(lease);
    } else {
      std::fprintf(stderr, "usage: tarnelo_fake_rendezvous [--host ADDRESS] [--lease SECONDS]\n");
      return 2;
    }
  }

  // Block the stop signals before the server thread starts, so only sigwait
  // below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    tarnelo::testing::FakeRendezvous fake(options);
    std::printf("{\"port\":%u}\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnelo_fake_rendezvous: %s\n", e.what());
    return 1;
  }
  return 0;
}
