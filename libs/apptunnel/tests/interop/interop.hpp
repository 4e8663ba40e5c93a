// Shared pieces of the interop tests: namespace state, child processes,
// files and hashes.
#pragma once

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace tarnelo::interop {

extern bool g_netns;

#define REQUIRE_NETNS() \
  if (!::tarnelo::interop::g_netns) GTEST_SKIP() << "network namespaces not allowed here"

// A child killed by pid when the test ends.
class ChildGuard {
 public:
  explicit ChildGuard(tarnelo::testing::Child c) : c_(c) {}
  ~ChildGuard() { stop(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  int pid() const { return c_.pid; }
  // Waits up to `limit` for the child to exit by itself; true if it did.
  bool wait_exit(std::chrono::milliseconds limit) {
    if (c_.pid < 0) return true;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(c_.pid, &st, WNOHANG) == c_.pid) {
        close_fd();
        c_.pid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (c_.pid > 0) {
      ::kill(c_.pid, SIGKILL);
      ::waitpid(c_.pid, nullptr, 0);
      c_.pid = -1;
    }
    close_fd();
  }

 private:
  void close_fd() {
    if (c_.out_fd >= 0) ::close(c_.out_fd);
    c_.out_fd = -1;
  }
  tarnelo::testing::Child c_;
};

inline tarnelo::testing::ProcessResult run(const std::vector<std::string>& argv) {
  tarnelo::testing::ProcessOptions o;
  o.timeout_seconds = 30;
  return tarnelo::testing::run_process(argv, o);
}

// The hash sha256sum prints for a file.
inline std::string sha256sum(const std::filesystem::path& p) {
  auto r = run({"/usr/bin/sha256sum", p.string()});
  return r.out.substr(0, 64);
}

// Until a TCP socket listens on `port` (from /proc/net/tcp).
inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    char line[512];
    bool found = false;
    while (f && std::fgets(line, sizeof line, f))
      if (std::string(line).find(std::string(hex) + " 00000000:0000 0A") != std::string::npos) found = true;
    if (f) std::fclose(f);
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tarnelo::interop
