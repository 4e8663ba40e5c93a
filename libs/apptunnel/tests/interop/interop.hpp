// Shared pieces of the interop tests: namespace state, child processes,
// files and hashes.
#pragma once

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <string_view>

#include "apptunnel/netstack.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"
#include "support/wireguard_go.hpp"

namespace tarnelo::interop {

extern bool g_netns;

#define REQUIRE_NETNS() \
  if (!::tarnelo::interop::g_netns) GTEST_SKIP() << "network namespaces not allowed here"

using tarnelo::testing::ChildGuard;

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

// Seeded random bytes, also written to `p`.
inline std::string random_file(const std::filesystem::path& p, std::size_t size, std::uint32_t seed) {
  auto data = tarnelo::testing::random_bytes(size, seed);
  std::ofstream(p, std::ios::binary) << data;
  return data;
}

// socat on 10.72.0.1:`port` writing what it receives to `file` (sink) or
// sending `file` and closing (source); answers once it listens.
inline tarnelo::testing::Child socat_sink(std::uint16_t port, const std::filesystem::path& file) {
  auto c = tarnelo::testing::start_process({"/usr/bin/socat", "-u",
                                            "TCP-LISTEN:" + std::to_string(port) + ",bind=10.72.0.1,reuseaddr",
                                            "CREATE:" + file.string()});
  wait_listening(port);
  return c;
}
inline tarnelo::testing::Child socat_source(std::uint16_t port, const std::filesystem::path& file) {
  auto c = tarnelo::testing::start_process({"/usr/bin/socat", "-u", "OPEN:" + file.string(),
                                            "TCP-LISTEN:" + std::to_string(port) + ",bind=10.72.0.1,reuseaddr"});
  wait_listening(port);
  return c;
}

// Writes all of `data`, then shuts down the sending side.
inline void write_all(apptunnel::TunnelStream& s, std::string_view data) {
  using namespace std::chrono_literals;
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = s.write({reinterpret_cast<const std::uint8_t*>(data.data()) + off, data.size() - off}, {},
                     std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(n) << n.error().text;
    off += *n;
  }
  s.shutdown();
}

// Reads to the end of the stream, calling `midway` once half of `expect`
// bytes have come. No read waits more than a minute: through the lossy link a
// lost retransmission costs one timer period, as every ACK times it.
inline std::string read_all(apptunnel::TunnelStream& s, std::size_t expect = 0,
                            const std::function<void()>& midway = nullptr) {
  using namespace std::chrono_literals;
  std::string got;
  std::vector<std::uint8_t> buf(65536);
  bool called = false;
  for (;;) {
    auto n = s.read(buf, {}, std::chrono::steady_clock::now() + 60s);
    EXPECT_TRUE(n) << (n ? "" : n.error().text);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (midway && !called && got.size() >= expect / 2) {
      called = true;
      midway();
    }
  }
  return got;
}

// `size` seeded bytes up to a socat sink at 10.72.0.1:`port`, closed in
// order; the file socat wrote must hash the same.
inline void upload_checked(const std::shared_ptr<apptunnel::NetStack>& stack, std::uint16_t port,
                           const std::filesystem::path& dir, std::size_t size, std::uint32_t seed) {
  using namespace std::chrono_literals;
  auto sent = dir / ("up-sent-" + std::to_string(port)), got = dir / ("up-got-" + std::to_string(port));
  auto data = random_file(sent, size, seed);
  ChildGuard socat(socat_sink(port, got));
  auto s = apptunnel::TunnelStream::connect(stack, platform::netstack::Ipv4::of(10, 72, 0, 1), port);
  ASSERT_TRUE(s) << s.error().text;
  write_all(*s, data);
  EXPECT_EQ(read_all(*s), "");
  EXPECT_FALSE(s->was_reset());
  ASSERT_TRUE(socat.wait_exit(60s));
  EXPECT_EQ(sha256sum(got), sha256sum(sent));
}

// `size` seeded bytes down from a socat source at 10.72.0.1:`port`, after
// `before_read` (if any); `midway` runs once half has come.
inline void download_checked(const std::shared_ptr<apptunnel::NetStack>& stack, std::uint16_t port,
                             const std::filesystem::path& dir, std::size_t size, std::uint32_t seed,
                             const std::function<void()>& midway = nullptr,
                             const std::function<void()>& before_read = nullptr) {
  auto src = dir / ("down-src-" + std::to_string(port)), got = dir / ("down-got-" + std::to_string(port));
  random_file(src, size, seed);
  ChildGuard socat(socat_source(port, src));
  auto s = apptunnel::TunnelStream::connect(stack, platform::netstack::Ipv4::of(10, 72, 0, 1), port);
  ASSERT_TRUE(s) << s.error().text;
  if (before_read) before_read();
  std::ofstream(got, std::ios::binary) << read_all(*s, size, midway);
  EXPECT_FALSE(s->was_reset());
  EXPECT_EQ(sha256sum(got), sha256sum(src));
}

}  // namespace tarnelo::interop
