// Our WireGuard peer against wireguard-go in the private namespace: its
// interface 10.72.0.1/16, the outer path on 127.0.0.1, our peer 10.72.0.5/32
// behind a one-thread pump. Also the whole path TunnelStream → NetStack → our
// peer → UDP proxy with loss → wireguard-go → socat.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "apptunnel/netstack.hpp"
#include "apptunnel/transport.hpp"
#include "interop.hpp"
#include "support/udp_proxy.hpp"
#include "support/wg_pump.hpp"

namespace tarnelo::interop {
namespace {

namespace ns = platform::netstack;
namespace wg = platform::wireguard;
using apptunnel::TunnelStream;
using namespace std::chrono_literals;

const ns::Ipv4 kWgServer = ns::Ipv4::of(10, 72, 0, 1), kWgSelf = ns::Ipv4::of(10, 72, 0, 5);

std::string b64(const wg::Key& k) { return testing::wg_key_text(k); }
using testing::free_udp_port;

using testing::wait_until;

// wireguard-go on an interface named after this process, with our one peer.
class WireGuardGo : public testing::WireGuardGo {
 public:
  explicit WireGuardGo(const wg::Key& peer_public)
      : testing::WireGuardGo("wgt" + std::to_string(::getpid())), peer_(b64(peer_public)) {
    add_peer(std::nullopt);
  }
  void add_peer(std::optional<std::uint16_t> endpoint_port) {
    set_peer(peer_, "10.72.0.5/32",
             endpoint_port ? std::optional("127.0.0.1:" + std::to_string(*endpoint_port)) : std::nullopt);
  }
  void remove_peer() { testing::WireGuardGo::remove_peer(peer_); }
  long latest_handshake() { return testing::WireGuardGo::latest_handshake(peer_); }
  std::string endpoint() { return testing::WireGuardGo::endpoint(peer_); }

 private:
  std::string peer_;
};

// Our side: transport on 127.0.0.1, stack at 10.72.0.5, pump toward `endpoint_port`.
struct OurPeer {
  wg::Key secret = wg::random_secret();
  wg::Key pub = wg::x25519_public(secret);
  std::shared_ptr<apptunnel::UdpTransport> transport;
  std::shared_ptr<apptunnel::NetStack> stack;
  std::unique_ptr<testing::WgPump> pump;

  OurPeer() {
    auto t = apptunnel::UdpTransport::bind(apptunnel::SocketAddr::v4(0x7f000001, 0));
    if (!t) throw std::runtime_error("bind failed");
    transport = *t;
  }
  std::uint16_t port() const { return transport->local_addr()->port(); }
  void start(const wg::Key& server_pub, std::uint16_t endpoint_port, ns::Ipv4 self = kWgSelf,
             ns::Ipv4 server = kWgServer) {
    auto created = apptunnel::create_net_stack(self, 32);
    stack = created.stack;
    wg::PeerConfig cfg{secret, server_pub, std::nullopt, 25};
    pump = std::make_unique<testing::WgPump>(cfg, stack, std::move(created.packets), transport,
                                             apptunnel::SocketAddr::v4(0x7f000001, endpoint_port), self, server);
  }
  // Sends an echo request and waits for its reply.
  bool echo(std::uint16_t seq, ns::Ipv4 self = kWgSelf, ns::Ipv4 server = kWgServer) {
    const std::string text = "tarnelo echo " + std::to_string(seq);
    pump->inject(testing::icmp_echo(self, server, false, 0x4242, seq,
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return wait_until(
        [&] {
          for (auto& r : pump->take_echo_replies())
            if (r.size() >= 28 && r[26] == (seq >> 8) && r[27] == (seq & 255)) return true;
          return false;
        },
        5s);
  }
};

TEST(WireGuardGo, HandshakeAndEchoAnsweredByTheKernel) {
  REQUIRE_NETNS();
  OurPeer ours;
  WireGuardGo server(ours.pub);
  ours.start(server.pub, server.port);
  EXPECT_TRUE(ours.echo(1));
  EXPECT_GT(server.latest_handshake(), 0);
  EXPECT_TRUE(ours.echo(2));
}

TEST(WireGuardGo, ItInitiatesAndOurResponderAnswersPing) {
  REQUIRE_NETNS();
  OurPeer ours;
  WireGuardGo server(ours.pub);
  ours.start(server.pub, server.port);
  ASSERT_TRUE(ours.echo(1));
  server.remove_peer();
  server.add_peer(ours.port());
  auto ping = run({"/usr/bin/ping", "-c", "3", "-W", "3", "10.72.0.5"});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  EXPECT_GE(ours.pump->echo_requests_answered(), 3u);
}

TEST(WireGuardGo, RekeyOnOurVirtualClock) {
  REQUIRE_NETNS();
  OurPeer ours;
  WireGuardGo server(ours.pub);
  ours.start(server.pub, server.port);
  ASSERT_TRUE(ours.echo(1));
  const long first = server.latest_handshake();
  ASSERT_GT(first, 0);
  std::this_thread::sleep_for(1100ms);  // wg shows whole seconds
  const auto before = ours.pump->handshakes_seen();
  ours.pump->advance_clock(121s);
  EXPECT_TRUE(ours.echo(2));  // sent on the old keys; asks for a new handshake
  EXPECT_TRUE(wait_until([&] { return server.latest_handshake() > first; }, 5s));
  EXPECT_GT(ours.pump->handshakes_seen(), before);
  EXPECT_TRUE(ours.echo(3));
  ASSERT_TRUE(ours.pump->handshake_age());
  EXPECT_LT(*ours.pump->handshake_age(), 10s);
}

TEST(WireGuardGo, RoamingMidTransferIsFollowed) {
  REQUIRE_NETNS();
  testing::TempDir dir;
  OurPeer ours;
  WireGuardGo server(ours.pub);
  testing::UdpProxy proxy(server.port, 11);
  ours.start(server.pub, proxy.port());
  ASSERT_TRUE(ours.echo(1));
  const std::string before = server.endpoint();
  EXPECT_EQ(before, "127.0.0.1:" + std::to_string(proxy.upstream_port()));
  download_checked(ours.stack, 7101, dir.path(), 8u << 20, 5, [&] { proxy.roam(); });
  const std::string after = server.endpoint();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, "127.0.0.1:" + std::to_string(proxy.upstream_port()));
}

TEST(WireGuardGo, WholePathThirtyTwoMiBEachWayWithLoss) {
  REQUIRE_NETNS();
  testing::TempDir dir;
  OurPeer ours;
  WireGuardGo server(ours.pub);
  testing::UdpProxy proxy(server.port, 12, {0.03, 0, 0});
  ours.start(server.pub, proxy.port());
  upload_checked(ours.stack, 7201, dir.path(), 32u << 20, 6);
  download_checked(ours.stack, 7202, dir.path(), 32u << 20, 7);
  EXPECT_GT(proxy.dropped(), 0u);
}

// Runs everywhere (and is what remains where namespaces are not allowed): two
// of our own peers on 127.0.0.1, one answering the other's echoes.
TEST(OwnPeers, HandshakeAndEchoOverLoopback) {
  OurPeer a, b;
  a.start(b.pub, b.port(), kWgSelf, kWgServer);
  b.start(a.pub, a.port(), kWgServer, kWgSelf);
  EXPECT_TRUE(a.echo(1, kWgSelf, kWgServer));
  EXPECT_TRUE(b.echo(2, kWgServer, kWgSelf));
  EXPECT_GE(b.pump->echo_requests_answered(), 1u);
  EXPECT_GE(a.pump->echo_requests_answered(), 1u);
}

}  // namespace
}  // namespace tarnelo::interop
