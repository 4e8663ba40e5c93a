// The child-process helper: no peer outlives its test. A test process (this
// binary, running the driver below on its own) starts a peer and aborts: the
// peer goes with it, and nothing holds the test's output open afterwards. A
// peer stopped by its guard takes what it started with it.
#include "support/process.hpp"
#include "support/wireguard_go.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarnelo::testing::ChildGuard;
using tarnelo::testing::ProcessOptions;

// Ended, or a zombie left for whoever adopted it.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

bool gone_within(int pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gone(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return gone(pid);
}

}  // namespace

// Run by ChildProcesses.APeerGoesWithATestThatAborts, in a process of its own.
TEST(ChildProcessDriver, StartsAPeerAndAborts) {
  if (!std::getenv("TARNELO_CHILD_DRIVER")) GTEST_SKIP() << "run by ChildProcesses.APeerGoesWithATestThatAborts";
  auto child = tarnelo::testing::start_process({"/bin/sleep", "600"});
  std::printf("peer %d\n", child.pid);
  std::fflush(stdout);
  std::abort();
}

TEST(ChildProcesses, APeerGoesWithATestThatAborts) {
  ProcessOptions options;
  options.env["TARNELO_CHILD_DRIVER"] = "1";
  options.timeout_seconds = 30;
  const auto start = std::chrono::steady_clock::now();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = tarnelo::testing::run_process({self, "--gtest_filter=ChildProcessDriver.StartsAPeerAndAborts"}, options);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  // The peer had the test's standard error: had it stayed, the run would
  // have read on until its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  const auto at = run.out.find("peer ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const int peer = std::stoi(run.out.substr(at + 5));
  EXPECT_TRUE(gone_within(peer, 10s)) << "the peer outlived the test that started it";
}

TEST(ChildProcesses, AStoppedPeerTakesWhatItStartedWithIt) {
  auto child = tarnelo::testing::start_process({"/bin/sh", "-c", "sleep 600 & echo $!; wait"});
  std::string line;
  char ch;
  pollfd p{child.out_fd, POLLIN, 0};
  while (::poll(&p, 1, 10'000) > 0 && ::read(child.out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
  { ChildGuard peer(child); }
  ASSERT_FALSE(line.empty()) << "the peer started nothing";
  EXPECT_TRUE(gone_within(std::stoi(line), 10s)) << "the peer's own child outlived it";
}
