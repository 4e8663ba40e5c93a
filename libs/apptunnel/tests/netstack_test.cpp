// NetStack and TunnelStream edges against the scripted peer, with the real
// stack task: local ports, half-closes, reaping, resets and the task's end.
#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <thread>

#include "apptunnel/netstack.hpp"
#include "scripted_server.hpp"
#include "support/scripted_tcp_peer.hpp"

namespace tarnelo::apptunnel {
namespace {

namespace ns = platform::netstack;
using testing::ScriptedTcpPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ns::Ipv4 kSelf = ns::Ipv4::of(10, 72, 0, 5), kServer = ns::Ipv4::of(10, 72, 0, 1);

using Server = testing::ScriptedServer;

std::string read_some(TunnelStream& s) {
  std::vector<std::uint8_t> buf(1024);
  auto n = s.read(buf, {}, Clock::now() + 5s);
  EXPECT_TRUE(n);
  return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "";
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 2s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end)
    if (f()) return true;
    else std::this_thread::sleep_for(5ms);
  return f();
}

TunnelStream open(Server& s, std::uint16_t port = 80) {
  auto t = TunnelStream::connect(s.stack, kServer, port);
  if (!t) throw std::runtime_error(t.error().text);
  return std::move(*t);
}

struct Edge {
  const char* name;
  std::function<void(Server&)> run;
};

const Edge kEdges[] = {
    {"ports go round and skip a port still held",
     [](Server& s) {
       s.set_next_port(64999);
       auto a = open(s);
       auto b = open(s);
       auto c = open(s);
       EXPECT_EQ(a.local_port(), 64999);
       EXPECT_EQ(b.local_port(), 65000);
       EXPECT_EQ(c.local_port(), 40000) << "65,000 wraps to 40,000";
       // After another wrap 40,000 is still c's: the next connection must not
       // take it, or the stack would mix the two connections' segments.
       s.set_next_port(40000);
       auto d = open(s);
       EXPECT_EQ(d.local_port(), 40001);
       s.send(40000, "for c");
       s.send(40001, "for d");
       EXPECT_EQ(read_some(c), "for c");
       EXPECT_EQ(read_some(d), "for d");
     }},
    {"port 0 is refused at once and its local port stays used",
     [](Server& s) {
       s.set_next_port(50000);
       auto bad = TunnelStream::connect(s.stack, kServer, 0);
       ASSERT_FALSE(bad);
       EXPECT_EQ(bad.error().kind, TunnelError::Kind::InvalidInput);
       EXPECT_EQ(bad.error().text, "connect: unaddressable destination");
       EXPECT_EQ(open(s).local_port(), 50001);
     }},
    {"the peer's close ends reading after its data; writing goes on",
     [](Server& s) {
       auto t = open(s);
       const auto port = t.local_port();
       s.send(port, "abc");
       s.fin(port);
       ASSERT_TRUE(eventually([&] { return t.state() == ns::TcpState::CloseWait; }));
       EXPECT_EQ(read_some(t), "abc");
       EXPECT_EQ(read_some(t), "");
       EXPECT_FALSE(t.was_reset());
       std::string x = "reply";
       ASSERT_TRUE(t.write({reinterpret_cast<const std::uint8_t*>(x.data()), x.size()}));
       EXPECT_TRUE(eventually([&] { return s.received(port) == "reply"; }));
     }},
    {"our shutdown ends writing; reading goes on",
     [](Server& s) {
       auto t = open(s);
       const auto port = t.local_port();
       t.shutdown();
       std::string x = "late";
       auto w = t.write({reinterpret_cast<const std::uint8_t*>(x.data()), x.size()});
       ASSERT_FALSE(w);
       EXPECT_EQ(w.error().kind, TunnelError::Kind::BrokenPipe);
       EXPECT_EQ(w.error().text, "the tunnel connection is closed");
       ASSERT_TRUE(eventually([&] { return t.state() == ns::TcpState::FinWait2; }));
       s.send(port, "still coming");
       EXPECT_EQ(read_some(t), "still coming");
     }},
    {"a released connection in Fin-Wait-2 stays until the peer's FIN",
     [](Server& s) {
       std::uint16_t port;
       {
         auto t = open(s);
         port = t.local_port();
       }  // released: FIN sent, acknowledged, peer silent
       std::this_thread::sleep_for(300ms);
       EXPECT_EQ(s.sockets(), 1u);
       {
         std::lock_guard l(s.stack->mutex);
         EXPECT_EQ(s.stack->closing.size(), 1u);
       }
       s.fin(port);
       EXPECT_TRUE(eventually([&] { return s.sockets() == 0; }, 200ms)) << "removed in the pass that saw Time-Wait";
     }},
    {"a reset is told from an orderly close",
     [](Server& s) {
       auto t = open(s);
       s.rst(t.local_port());
       EXPECT_EQ(read_some(t), "");
       EXPECT_TRUE(t.was_reset());
       auto w = t.write({reinterpret_cast<const std::uint8_t*>("x"), 1});
       ASSERT_FALSE(w);
       EXPECT_EQ(w.error().text, "the tunnel connection is closed");
     }},
    {"a refused connection fails at once",
     [](Server& s) {
       s.with_peer([](ScriptedTcpPeer& p) {
         p.set_mode(81, ScriptedTcpPeer::Mode::Refuse);
         return 0;
       });
       auto t0 = Clock::now();
       auto t = TunnelStream::connect(s.stack, kServer, 81);
       ASSERT_FALSE(t);
       EXPECT_EQ(t.error().kind, TunnelError::Kind::ConnectionRefused);
       EXPECT_EQ(t.error().text, "the tunnel connection was refused");
       EXPECT_LT(Clock::now() - t0, 1s);
       EXPECT_TRUE(eventually([&] { return s.sockets() == 0; }));
     }},
    {"a stopped token or the caller's deadline ends a wait",
     [](Server& s) {
       auto t = open(s);
       std::vector<std::uint8_t> buf(10);
       auto t0 = Clock::now();
       auto r = t.read(buf, {}, Clock::now() + 200ms);
       ASSERT_FALSE(r);
       EXPECT_EQ(r.error().kind, TunnelError::Kind::TimedOut);
       EXPECT_GE(Clock::now() - t0, 200ms);
       std::stop_source stop;
       std::thread later([&] {
         std::this_thread::sleep_for(100ms);
         stop.request_stop();
       });
       auto r2 = t.read(buf, stop.get_token());
       later.join();
       ASSERT_FALSE(r2);
       EXPECT_EQ(r2.error().kind, TunnelError::Kind::Cancelled);
     }},
};

class StackEdge : public ::testing::TestWithParam<Edge> {};

TEST_P(StackEdge, Holds) {
  Server s;
  GetParam().run(s);
}

INSTANTIATE_TEST_SUITE_P(NetStack, StackEdge, ::testing::ValuesIn(kEdges), [](const auto& info) {
  std::string n;
  for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

TEST(NetStackTask, EndsSoonAfterTheLastHolder) {
  auto created = create_net_stack(kSelf, 16);
  std::weak_ptr<NetStack> weak = created.stack;
  {
    std::lock_guard l(created.stack->mutex);
    EXPECT_GE(created.stack->next_port, 40000);
    EXPECT_LT(created.stack->next_port, 60000);
  }
  std::this_thread::sleep_for(50ms);  // the task is waiting now
  created.stack.reset();
  auto t0 = Clock::now();
  while (!weak.expired() && Clock::now() - t0 < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_LE(Clock::now() - t0, 750ms);  // at most one 500 ms wait, plus scheduling on a busy machine
}

std::size_t netstack_test_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The stack owns its task: the last holder's release stops it and waits for
// it, so no thread of the stack is left once the release returns.
TEST(NetStackTask, TheLastHoldersReleaseJoinsTheTask) {
  const std::size_t before = netstack_test_threads();
  auto created = create_net_stack(kSelf, 16);
  EXPECT_EQ(netstack_test_threads(), before + 1);
  std::this_thread::sleep_for(50ms);  // the task is waiting now
  created.stack.reset();
  EXPECT_EQ(netstack_test_threads(), before);
}

TEST(NetStackTask, ClosedPacketsChannelEndsTheTask) {
  std::shared_ptr<NetStack> stack;
  {
    auto created = create_net_stack(kSelf, 16);
    stack = created.stack;
  }  // the driver side is gone
  auto t = TunnelStream::connect(stack, kServer, 80, {}, Clock::now() + 700ms);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "the tunnel connection timed out");
  // Nothing polls any more: a delivered packet stays where it was put.
  stack->deliver({1, 2, 3});
  std::this_thread::sleep_for(600ms);
  std::lock_guard l(stack->inbound_mutex);
  EXPECT_EQ(stack->inbound.size(), 1u);
}

TEST(NetStackTime, ClockBeforeOriginIsZero) {
  auto created = create_net_stack(kSelf, 16);
  EXPECT_EQ(created.stack->stack_time(created.stack->origin - 1s), 0);
  EXPECT_EQ(created.stack->stack_time(created.stack->origin + 1500ms), 1'500'000);
}

}  // namespace
}  // namespace tarnelo::apptunnel
