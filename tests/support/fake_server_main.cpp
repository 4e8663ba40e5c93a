// build/tarnelo_fake_server: the loopback fake server as a process of its own,
// for tests that drive the program as a child process.
//
//   tarnelo_fake_server [--tls]
//
// Prints one JSON line {"port":P,"baseUrl":"http://127.0.0.1:P"} on stdout
// once it listens, then serves until it is killed or its stdin closes.
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  tarnelo::testing::FakeServerOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else {
      std::fprintf(stderr, "tarnelo_fake_server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    tarnelo::testing::FakeServer server(options);
    nlohmann::ordered_json line = {{"port", server.port()}, {"baseUrl", server.base_url()}};
    std::cout << line.dump() << std::endl;
    char buffer[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnelo_fake_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
