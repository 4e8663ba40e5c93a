// The tunnel's UDP transport on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "apptunnel/transport.hpp"

namespace tarnelo::apptunnel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<UdpTransport> bound() {
  auto t = UdpTransport::bind(SocketAddr::v4(0x7f000001, 0));
  EXPECT_TRUE(t);
  return *t;
}

TEST(UdpTransport, DatagramsCarryTheirSenderAndAreCutToTheBuffer) {
  auto a = bound(), b = bound();
  const auto to_b = *b->local_addr();
  std::vector<std::uint8_t> big(1500, 0x5a), buf(65600);
  ASSERT_EQ(a->try_send_to(big, to_b).value(), 1500u);
  auto r = b->recv_from(buf, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 1500u);
  EXPECT_EQ(r->from, *a->local_addr());
  ASSERT_TRUE(a->try_send_to(big, to_b));
  std::vector<std::uint8_t> small(100);
  auto cut = b->recv_from(small, {});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size, 100u);
}

TEST(UdpTransport, WaitEndsOnStopAndIpv6FailsOnTheIpv4Socket) {
  auto a = bound();
  std::stop_source stop;
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  std::vector<std::uint8_t> buf(100);
  auto r = a->recv_from(buf, stop.get_token());
  later.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::operation_canceled);
  auto v6 = SocketAddr::parse("::1", 9);
  ASSERT_TRUE(v6);
  auto s = a->try_send_to(buf, *v6);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error(), std::errc::operation_would_block);
}

TEST(UdpTransport, LocalAddressTowardRefusesLoopback) {
  EXPECT_FALSE(local_address_toward(SocketAddr::v4(0x7f000001, 53), 4000));
  EXPECT_FALSE(local_address_toward(*SocketAddr::parse("::1", 53), 4000));
  // Toward a documentation address the answer, if any, is a real local
  // address with our port.
  if (auto a = local_address_toward(*SocketAddr::parse("192.0.2.1", 53), 4000)) {
    EXPECT_EQ(a->port(), 4000);
    EXPECT_NE(a->text().rfind("127.", 0), 0u);
    EXPECT_NE(a->text(), "0.0.0.0:4000");
  }
  auto t = bound();
  EXPECT_EQ(t->local_addr()->text().rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace tarnelo::apptunnel
