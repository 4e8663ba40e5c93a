// Our TCP stack against the Linux kernel through a TUN device in the private
// namespace, with socat as the server: bulk transfers both ways (also with
// loss and reordering put in by the pump), refusal, a black-holed SYN, and
// zero windows on both sides.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <fstream>
#include <random>

#include "apptunnel/netstack.hpp"
#include "interop.hpp"
#include "support/netns.hpp"

namespace tarnelo::interop {
namespace {

namespace ns = platform::netstack;
using apptunnel::TunnelStream;
using namespace std::chrono_literals;

const ns::Ipv4 kServer = ns::Ipv4::of(10, 72, 0, 1), kSelf = ns::Ipv4::of(10, 72, 0, 5);

struct Faults {
  double loss = 0, reorder = 0;
  bool black_hole = false;
};

// Moves packets between the stack and a TUN device whose kernel side is
// 10.72.0.1/16, putting in seeded faults in both directions.
class TunLink {
 public:
  explicit TunLink(std::uint32_t seed) : rng_(seed) {
    std::string err;
    fd_ = testing::open_tun("tnltcp0", err);
    if (fd_ < 0) throw std::runtime_error("tun: " + err);
    run({"/usr/sbin/ip", "addr", "add", "10.72.0.1/16", "dev", "tnltcp0"});
    run({"/usr/sbin/ip", "link", "set", "tnltcp0", "mtu", "1380", "up"});
    auto created = apptunnel::create_net_stack(kSelf, 16, seed);
    stack = created.stack;
    out_ = std::thread([this, p = std::move(created.packets)]() mutable { pump_out(p); });
    in_ = std::thread([this] { pump_in(); });
  }
  ~TunLink() {
    stop_.request_stop();
    out_.join();
    in_.join();
    ::close(fd_);
  }
  void set_faults(Faults f) {
    std::lock_guard l(m_);
    faults_ = f;
  }
  std::shared_ptr<apptunnel::NetStack> stack;

 private:
  bool pass(std::vector<std::uint8_t>& held, std::vector<std::uint8_t>& p, std::vector<std::vector<std::uint8_t>>& out) {
    std::lock_guard l(m_);
    std::uniform_real_distribution<double> u(0, 1);
    if (faults_.black_hole || u(rng_) < faults_.loss) return false;
    if (held.empty() && u(rng_) < faults_.reorder) {
      held = std::move(p);
      return false;
    }
    out.push_back(std::move(p));
    if (!held.empty()) out.push_back(std::exchange(held, {}));
    return true;
  }
  // A held packet goes out behind the next one, or on its own after a quiet
  // 50 ms: late, as reordering makes it, not lost.
  template <class Send>
  static void release(std::vector<std::uint8_t>& held, Send send) {
    if (held.empty()) return;
    auto q = std::exchange(held, {});
    send(q);
  }
  void pump_out(apptunnel::PacketReceiver& packets) {
    std::vector<std::uint8_t> held;
    while (!stop_.stop_requested()) {
      auto p = packets.recv(stop_.get_token(), 50ms);
      if (!p) {
        release(held, [&](auto& q) { (void)!::write(fd_, q.data(), q.size()); });
        continue;
      }
      std::vector<std::vector<std::uint8_t>> out;
      pass(held, *p, out);
      for (auto& q : out) (void)!::write(fd_, q.data(), q.size());
    }
  }
  void pump_in() {
    std::vector<std::uint8_t> buf(65536), held;
    while (!stop_.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        release(held, [&](auto& q) { stack->deliver(std::move(q)); });
        continue;
      }
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      std::vector<std::uint8_t> pkt(buf.begin(), buf.begin() + n);
      std::vector<std::vector<std::uint8_t>> out;
      pass(held, pkt, out);
      for (auto& q : out) stack->deliver(std::move(q));
    }
  }
  int fd_ = -1;
  std::mutex m_;
  Faults faults_;
  std::mt19937 rng_;
  std::stop_source stop_;
  std::thread out_, in_;
};

struct Transfer {
  const char* name;
  Faults faults;
};

class LinuxTcp : public ::testing::TestWithParam<Transfer> {};

TEST_P(LinuxTcp, TenMiBEachWayAgainstSocat) {
  REQUIRE_NETNS();
  testing::TempDir dir;
  TunLink link(7);
  link.set_faults(GetParam().faults);
  const std::size_t size = 10u << 20;
  upload_checked(link.stack, 7001, dir.path(), size, 1);
  download_checked(link.stack, 7002, dir.path(), size, 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, LinuxTcp,
                         ::testing::Values(Transfer{"clean", {}}, Transfer{"loss3_reorder", {0.03, 0.03, false}}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LinuxTcpEdges, RefusedAtOnceAndBlackHoleTimesOut) {
  REQUIRE_NETNS();
  TunLink link(8);
  auto t0 = std::chrono::steady_clock::now();
  auto refused = TunnelStream::connect(link.stack, kServer, 7009);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the tunnel connection was refused");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  link.set_faults({0, 0, true});
  t0 = std::chrono::steady_clock::now();
  auto silent = TunnelStream::connect(link.stack, kServer, 7009);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "the tunnel connection timed out");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
}

// Counters of the stream's socket, read under the stack's lock.
ns::TcpSocket::Stats stats_of(apptunnel::NetStack& stack, std::uint16_t port) {
  std::lock_guard l(stack.mutex);
  ns::TcpSocket::Stats st;
  stack.sockets.for_each([&](ns::TcpSocket& s) {
    if (s.local_port() == port) st = s.stats();
  });
  return st;
}

TEST(LinuxTcpEdges, ZeroWindowsResume) {
  REQUIRE_NETNS();
  testing::TempDir dir;
  TunLink link(9);
  const std::size_t size = 8u << 20;
  // Their reader paused (socat stopped): our sender meets a zero window and
  // probes it until the reader goes on.
  {
    auto sent = dir.path() / "sent.bin", got = dir.path() / "got.bin";
    auto data = random_file(sent, size, 3);
    ChildGuard socat(testing::start_process(
        {"/usr/bin/socat", "-u", "TCP-LISTEN:7003,bind=10.72.0.1,reuseaddr,rcvbuf=65536", "CREATE:" + got.string()}));
    ASSERT_TRUE(wait_listening(7003));
    auto s = TunnelStream::connect(link.stack, kServer, 7003);
    ASSERT_TRUE(s) << s.error().text;
    ::kill(socat.pid(), SIGSTOP);
    std::thread resume([&] {
      std::this_thread::sleep_for(4s);
      ::kill(socat.pid(), SIGCONT);
    });
    write_all(*s, data);
    resume.join();
    EXPECT_GT(stats_of(*link.stack, s->local_port()).persist_probes, 0u);
    EXPECT_EQ(read_all(*s), "");
    ASSERT_TRUE(socat.wait_exit(60s));
    EXPECT_EQ(sha256sum(got), sha256sum(sent));
  }
  // Our reader paused: our window closes, Linux waits, our window update
  // after the reads lets it go on.
  download_checked(link.stack, 7004, dir.path(), size, 4, nullptr, [] { std::this_thread::sleep_for(2s); });
}

}  // namespace
}  // namespace tarnelo::interop
