// The tunnel driver on a virtual clock, sending into a recording transport,
// with one of our WireGuard peers playing the server.
#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "apptunnel/driver.hpp"
#include "apptunnel/lib.hpp"
#include "support/test_helpers.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::apptunnel {
namespace {

using namespace std::chrono_literals;
using platform::netstack::Ipv4;
namespace wg = platform::wireguard;

struct Sent {
  std::vector<std::uint8_t> bytes;
  SocketAddr to;
};

class RecordingTransport final : public Transport {
 public:
  tl::expected<Received, std::error_code> recv_from(std::span<std::uint8_t>, std::stop_token st) override {
    platform::runtime::sleep_for(st, 24h);
    return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  tl::expected<std::size_t, std::error_code> try_send_to(std::span<const std::uint8_t> b, const SocketAddr& to) override {
    std::lock_guard l(m);
    sent.push_back({{b.begin(), b.end()}, to});
    return b.size();
  }
  tl::expected<SocketAddr, std::error_code> local_addr() const override { return SocketAddr::v4(0, 40000); }
  std::vector<Sent> take() {
    std::lock_guard l(m);
    return std::exchange(sent, {});
  }
  std::mutex m;
  std::vector<Sent> sent;
};

SocketAddr addr(const char* ip, std::uint16_t port) { return *SocketAddr::parse(ip, port); }

const SocketAddr kDirect = addr("192.0.2.1", 51820);
const SocketAddr kRendezvous = addr("192.0.2.9", 51821);
const Ipv4 kServerIp = Ipv4::of(10, 72, 0, 1), kDeviceIp = Ipv4::of(10, 72, 0, 5);
const Instant T0 = Instant(std::chrono::hours(1000));

bool is_initiation(const std::vector<std::uint8_t>& b) { return b.size() == wg::kInitiationSize && b[0] == 1; }
bool is_rendezvous(const std::vector<std::uint8_t>& b, std::uint8_t kind) {
  return b.size() >= 6 && std::memcmp(b.data(), "TNRV", 4) == 0 && b[5] == kind;
}

// An IPv4 TCP packet from `src` to the device.
std::vector<std::uint8_t> tcp_packet(Ipv4 src, Ipv4 dst, std::uint8_t flags, std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload, 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = std::uint8_t(src.value >> (24 - 8 * i));
    p[16 + i] = std::uint8_t(dst.value >> (24 - 8 * i));
  }
  p[20] = 0x1f;  // ports 8080 → 40000
  p[21] = 0x90;
  p[22] = 0x9c;
  p[23] = 0x40;
  p[32] = 0x50;  // data offset 5 words
  p[33] = flags;
  return p;
}

struct Rig {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<StatusChannel> status = std::make_shared<StatusChannel>();
  // No stack task: the test reads what the driver delivers.
  std::shared_ptr<NetStack> inbound =
      std::make_shared<NetStack>(platform::netstack::InterfaceConfig{kDeviceIp, 16, kStackMtu, 1}, kFirstPort);
  wg::Key device_secret{}, server_secret{};
  std::unique_ptr<wg::Peer> server;
  std::unique_ptr<TunnelDriver> driver;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kScratchSize);

  explicit Rig(bool with_rendezvous = false, std::chrono::nanoseconds base = 60s) {
    for (int i = 0; i < 32; ++i) device_secret[i] = std::uint8_t(i + 1), server_secret[i] = std::uint8_t(100 + i);
    wg::PeerConfig sc;
    sc.secret_key = server_secret;
    sc.remote_public = wg::x25519_public(device_secret);
    server = std::make_unique<wg::Peer>(sc, T0);
    DriverConfig c;
    c.secret_key = device_secret;
    c.server_key = wg::x25519_public(server_secret);
    c.server_tunnel_ip = kServerIp;
    c.transport = transport;
    c.inbound = inbound;
    c.endpoint_text = "server.test:51820";
    if (with_rendezvous) c.rendezvous_host = rendezvous::HostPort{"rv.test", 51821};
    c.status = status;
    c.backoff_base = base;
    c.resolver = [](const std::string& host, std::uint16_t) -> tl::expected<std::vector<SocketAddr>, std::string> {
      if (host == "server.test") return std::vector{kDirect};
      if (host == "rv.test") return std::vector{kRendezvous};
      return tl::unexpected(std::string("no such host"));
    };
    driver = std::make_unique<TunnelDriver>(std::move(c), T0);
  }

  void register_at_rendezvous(Instant now) {
    rendezvous::Registered r{rendezvous::SocketAddr::v4(198, 51, 100, 7, 40000), 600};
    driver->handle_datagram(now, rendezvous::encode_rendezvous_message(r), kRendezvous);
    ASSERT_TRUE(driver->registration() && rendezvous::is_registered(*driver->registration(), now));
  }

  // Answers the last initiation the driver sent, as the server, from `from`.
  void answer_handshake(Instant now, const SocketAddr& from) {
    auto sent = transport->take();
    const std::vector<std::uint8_t>* init = nullptr;
    for (auto& s : sent)
      if (is_initiation(s.bytes)) init = &s.bytes;
    ASSERT_NE(init, nullptr) << "no initiation was sent";
    auto key = from.key_bytes();
    std::span<const std::uint8_t> fb(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    auto r = server->decapsulate(now, fb, *init, out);
    ASSERT_EQ(r.kind, wg::Result::Kind::WriteToNetwork);
    driver->handle_datagram(now, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), from);
    ASSERT_TRUE(driver->path());
    // The device's first data message confirms the session for the server.
    for (auto& s : transport->take()) {
      if (s.bytes.size() >= 4 && s.bytes[0] == 4) {
        auto c = server->decapsulate(now, fb, s.bytes, out);
        (void)c;
      }
    }
  }

  // One packet from the server, encrypted, arriving from `from`.
  void server_sends(Instant now, const std::vector<std::uint8_t>& packet, const SocketAddr& from) {
    auto r = server->encapsulate(now, packet, out);
    ASSERT_EQ(r.kind, wg::Result::Kind::WriteToNetwork);
    driver->handle_datagram(now, std::vector<std::uint8_t>(r.data.begin(), r.data.end()), from);
  }

  std::size_t inbound_size() {
    std::lock_guard l(inbound->inbound_mutex);
    return inbound->inbound.size();
  }
};

TEST(TunnelDriver, FirstInitiationGoesOutBeforeTheFirstTickThenEveryOneAndAHalfSeconds) {
  Rig rig;
  rig.driver->resolve_endpoints(T0);
  rig.driver->add_candidate(addr("203.0.113.4", 9000));
  rig.driver->add_candidate(kDirect);  // equal to direct: sent to once
  rig.driver->start_handshake(T0);
  auto first = rig.transport->take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(is_initiation(first[0].bytes));
  EXPECT_EQ(first[0].to, kDirect);
  EXPECT_EQ(first[1].to, addr("203.0.113.4", 9000));

  // Ticks every 250 ms: the next initiation only once 1.5 s have passed.
  std::vector<int> sent_at;
  for (int ms = 0; ms <= 3000; ms += 250) {
    rig.driver->tick(T0 + std::chrono::milliseconds(ms));
    for (auto& s : rig.transport->take())
      if (is_initiation(s.bytes) && s.to == kDirect) sent_at.push_back(ms);
  }
  EXPECT_EQ(sent_at, (std::vector<int>{1500, 3000}));
}

TEST(TunnelDriver, AfterThreeSecondsAValidRegistrationTakesEveryDatagramThroughTheRelay) {
  struct Case {
    bool registered;
    int at_ms;
    bool relay_only;
  } cases[] = {{true, 2750, false}, {true, 3000, true}, {false, 3000, false}, {false, 6000, false}};
  for (auto c : cases) {
    Rig rig(true);
    rig.driver->resolve_endpoints(T0);
    if (c.registered) rig.register_at_rendezvous(T0);
    rig.transport->take();
    rig.driver->send_datagram(T0 + std::chrono::milliseconds(c.at_ms), std::vector<std::uint8_t>(32, 7));
    auto sent = rig.transport->take();
    ASSERT_EQ(sent.size(), 1u) << c.at_ms;
    EXPECT_EQ(sent[0].to == kRendezvous, c.relay_only) << c.at_ms;
    EXPECT_EQ(is_rendezvous(sent[0].bytes, 0x10), c.relay_only) << c.at_ms;
  }
}

TEST(TunnelDriver, LooksTheServerUpOnceASecondWhileSearchingWithARegistration) {
  Rig rig(true);
  rig.driver->resolve_endpoints(T0);
  rig.register_at_rendezvous(T0);
  int lookups = 0, relayed_initiations = 0;
  for (int ms = 0; ms < 3500; ms += 250) {
    rig.driver->tick(T0 + std::chrono::milliseconds(ms));
    for (auto& s : rig.transport->take()) {
      if (is_rendezvous(s.bytes, 0x05)) ++lookups;
      if (is_rendezvous(s.bytes, 0x10) && ms == 3000) ++relayed_initiations;
    }
  }
  EXPECT_EQ(lookups, 4);  // 0, 1, 2 and 3 s
  // The first initiation that can take the relay goes at once at 3 s.
  EXPECT_EQ(relayed_initiations, 1);
}

TEST(TunnelDriver, RestsGrowFromTheBaseToTheCap) {
  struct Case {
    std::chrono::seconds base;
    std::uint32_t failures;
    std::chrono::seconds rest;
  } cases[] = {{60s, 1, 60s},   {60s, 2, 120s},     {60s, 5, 960s},      {60s, 6, 1920s},
               {60s, 40, 1920s}, {60s, 0xffffffff, 1920s}, {3000s, 1, 3000s}, {3000s, 9, 3000s}};
  for (auto c : cases) EXPECT_EQ(backoff_rest(c.base, c.failures), c.rest) << c.base.count() << "/" << c.failures;
}

TEST(TunnelDriver, UnansweredDataEndsThePathWithARestAndAnOldSessionWithout) {
  testing::LogCapture logs;
  Rig rig;
  rig.driver->resolve_endpoints(T0);
  rig.driver->start_handshake(T0);
  rig.answer_handshake(T0, kDirect);
  ASSERT_EQ(rig.driver->path()->kind, Path::Kind::Udp);

  // A pure ACK wants no answer; data does.
  rig.driver->handle_outgoing_packet(T0 + 1s, tcp_packet(kDeviceIp, kServerIp, 0x10, 0));
  EXPECT_FALSE(rig.driver->unanswered_since());
  rig.driver->handle_outgoing_packet(T0 + 1s, tcp_packet(kDeviceIp, kServerIp, 0x18, 100));
  EXPECT_TRUE(rig.driver->unanswered_since());
  rig.driver->tick(T0 + 8s + 999ms);  // 7.999 s: still waiting
  EXPECT_TRUE(rig.driver->path());
  rig.driver->tick(T0 + 9s);
  EXPECT_FALSE(rig.driver->path());
  EXPECT_EQ(rig.driver->failures(), 1u);
  EXPECT_EQ(rig.driver->backoff_until(), T0 + 9s + 60s);
  EXPECT_EQ(rig.driver->reason(), "no answer to data through the tunnel (direct)");
  auto warn = logs.lines("tunnel failed on data; using the server's address until the back-off passes");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["rest_secs"], 60);

  // Resting: packets are dropped without encryption.
  rig.transport->take();
  rig.driver->handle_outgoing_packet(T0 + 10s, tcp_packet(kDeviceIp, kServerIp, 0x02, 0));
  EXPECT_TRUE(rig.transport->take().empty());
  EXPECT_TRUE(rig.status->get().backoff_left);

  // A second tunnel whose session simply ages: INFO, no rest, no failure.
  Rig aged;
  aged.driver->resolve_endpoints(T0);
  aged.driver->start_handshake(T0);
  aged.answer_handshake(T0, kDirect);
  aged.driver->tick(T0 + 181s);
  EXPECT_FALSE(aged.driver->path());
  EXPECT_FALSE(aged.driver->backoff_until());
  EXPECT_EQ(aged.driver->failures(), 0u);
  auto lost = logs.lines("tunnel path lost; searching again");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["why"], "session expired");
}

TEST(TunnelDriver, OnTheRelayItTriesToLeaveEveryFifteenSeconds) {
  Rig rig(true);
  rig.driver->resolve_endpoints(T0);
  rig.register_at_rendezvous(T0);
  auto punched = addr("203.0.113.4", 9000);
  rig.driver->add_candidate(punched);
  rig.driver->start_handshake(T0 + 3s);  // through the relay
  auto sent = rig.transport->take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(is_rendezvous(sent[0].bytes, 0x10));
  auto relay_send = std::get<rendezvous::RelaySend>(*rendezvous::decode_rendezvous_message(sent[0].bytes));
  auto r = rig.server->decapsulate(T0 + 3s, std::nullopt, relay_send.payload, rig.out);
  ASSERT_EQ(r.kind, wg::Result::Kind::WriteToNetwork);
  rendezvous::Relayed back{wg::x25519_public(rig.server_secret), {r.data.begin(), r.data.end()}};
  rig.driver->handle_datagram(T0 + 3s, rendezvous::encode_rendezvous_message(back), kRendezvous);
  ASSERT_EQ(rig.driver->path(), Path::relay());
  rig.transport->take();

  std::vector<int> punches_at, lookups_at;
  for (int s = 4; s <= 31; ++s) {
    rig.driver->tick(T0 + std::chrono::seconds(s));
    for (auto& x : rig.transport->take()) {
      if (is_rendezvous(x.bytes, 0x08) && x.to == punched) punches_at.push_back(s);
      if (is_rendezvous(x.bytes, 0x05)) lookups_at.push_back(s);
    }
  }
  EXPECT_EQ(punches_at, (std::vector<int>{15, 30}));
  EXPECT_EQ(lookups_at, (std::vector<int>{15, 30}));
}

TEST(TunnelDriver, CandidatesAreKeptToEightAndTheOldestGoes) {
  Rig rig;
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(rig.driver->add_candidate(addr("203.0.113.1", std::uint16_t(1000 + i))));
  ASSERT_EQ(rig.driver->candidates().size(), 8u);
  EXPECT_EQ(rig.driver->candidates().front(), addr("203.0.113.1", 1002));
  EXPECT_FALSE(rig.driver->add_candidate(addr("203.0.113.1", 1009)));  // already there
  EXPECT_FALSE(rig.driver->add_candidate(addr("0.0.0.0", 5)));
  EXPECT_FALSE(rig.driver->add_candidate(addr("203.0.113.1", 0)));
  EXPECT_TRUE(rig.driver->add_candidate(addr("::ffff:198.51.100.3", 7)));
  EXPECT_EQ(rig.driver->candidates().back(), addr("198.51.100.3", 7));
}

TEST(TunnelDriver, OnlyTheServersTunnelAddressIsDeliveredAndOnlyRealAnswersCarry) {
  Rig rig;
  rig.driver->resolve_endpoints(T0);
  rig.driver->start_handshake(T0);
  rig.answer_handshake(T0, kDirect);
  auto roamed = addr("203.0.113.50", 4444);

  // Another source inside the tunnel: the path follows, nothing is delivered.
  rig.server_sends(T0 + 1s, tcp_packet(Ipv4::of(10, 72, 0, 9), kDeviceIp, 0x12, 0), roamed);
  EXPECT_EQ(rig.driver->path(), Path::udp(roamed));
  EXPECT_EQ(rig.inbound_size(), 0u);
  EXPECT_FALSE(rig.driver->carrying());

  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    bool carries;
  } cases[] = {{"pure ACK", 0x10, 0, false}, {"RST", 0x04, 0, false}, {"RST with data", 0x14, 10, false},
               {"SYN-ACK", 0x12, 0, true},   {"data", 0x18, 10, true}};
  for (auto c : cases) {
    Rig r;
    r.driver->resolve_endpoints(T0);
    r.driver->start_handshake(T0);
    r.answer_handshake(T0, kDirect);
    r.driver->publish_status(T0);
    auto version = r.status->version();
    r.server_sends(T0 + 1s, tcp_packet(kServerIp, kDeviceIp, c.flags, c.payload), kDirect);
    EXPECT_EQ(r.inbound_size(), 1u) << c.name;
    EXPECT_EQ(r.driver->carrying(), c.carries) << c.name;
    r.driver->publish_status(T0 + 1s);
    EXPECT_EQ(r.status->version() != version, c.carries) << c.name;
    if (c.carries) {
      EXPECT_EQ(r.status->get().carrying, PathKind::Direct) << c.name;
    }
  }
}

// Only the server moves the path: a stranger who knows the device's public
// key (it travels in clear to the rendezvous) makes the device answer cookie
// replies under load, and one who saw an initiation can forge a cookie reply
// the device takes. Neither proves the sender; data that decrypts does.
TEST(TunnelDriver, OnlyAuthenticatedDatagramsMoveThePath) {
  Rig rig;
  rig.driver->resolve_endpoints(T0);
  rig.driver->start_handshake(T0);
  auto sent = rig.transport->take();
  std::vector<std::uint8_t> init;
  for (auto& s : sent)
    if (is_initiation(s.bytes)) init = s.bytes;
  ASSERT_EQ(init.size(), wg::kInitiationSize);
  auto key = kDirect.key_bytes();
  std::span<const std::uint8_t> fb(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  auto resp = rig.server->decapsulate(T0, fb, init, rig.out);
  ASSERT_EQ(resp.kind, wg::Result::Kind::WriteToNetwork);
  rig.driver->handle_datagram(T0, std::vector<std::uint8_t>(resp.data.begin(), resp.data.end()), kDirect);
  ASSERT_EQ(rig.driver->path(), Path::udp(kDirect));
  rig.transport->take();

  // 60 initiations with a valid mac1 from a stranger within one second.
  const SocketAddr stranger = addr("203.0.113.66", 6666);
  const wg::Key device_public = wg::x25519_public(rig.device_secret);
  wg::Peer forger({wg::random_secret(), device_public, std::nullopt, std::nullopt}, T0);
  std::vector<std::uint8_t> buf(kScratchSize);
  for (int i = 0; i < 60; ++i) {
    auto f = forger.handshake_initiation(T0 + 1s, buf);
    ASSERT_EQ(f.kind, wg::Result::Kind::WriteToNetwork);
    rig.driver->handle_datagram(T0 + 1s, std::vector<std::uint8_t>(f.data.begin(), f.data.end()), stranger);
  }
  std::size_t cookie_replies = 0;
  for (auto& s : rig.transport->take())
    if (s.to == stranger && s.bytes.size() == wg::kCookieReplySize && s.bytes[0] == 3) ++cookie_replies;
  EXPECT_GT(cookie_replies, 0u) << "the device never came under load";
  EXPECT_EQ(rig.driver->path(), Path::udp(kDirect));

  // A cookie reply forged from what travels in clear: the device's index and
  // mac1 from its initiation, the cookie key from the server's public key.
  std::vector<std::uint8_t> cookie(wg::kCookieReplySize, 0);
  cookie[0] = 3;
  std::memcpy(&cookie[4], &init[4], 4);
  std::array<std::uint8_t, 24> nonce{};
  nonce[0] = 7;
  std::memcpy(&cookie[8], nonce.data(), 24);
  const wg::Key server_public = wg::x25519_public(rig.server_secret);
  const wg::Key cookie_key = wg::hash({wg::Bytes(reinterpret_cast<const std::uint8_t*>("cookie--"), 8), server_public});
  std::array<std::uint8_t, 16> anything{};
  anything.fill(0x5a);
  wg::xaead_seal(&cookie[32], cookie_key, nonce, anything, wg::Bytes(&init[116], 16));
  rig.driver->handle_datagram(T0 + 2s, cookie, stranger);
  EXPECT_EQ(rig.driver->path(), Path::udp(kDirect));

  // Genuine roaming: data from the server at a new address moves the path.
  const SocketAddr roamed = addr("198.51.100.20", 7777);
  rig.server_sends(T0 + 3s, tcp_packet(kServerIp, kDeviceIp, 0x18, 10), roamed);
  EXPECT_EQ(rig.driver->path(), Path::udp(roamed));
  // A replay of that datagram from the stranger is refused and moves nothing.
  auto r = rig.server->encapsulate(T0 + 4s, tcp_packet(kServerIp, kDeviceIp, 0x18, 10), rig.out);
  std::vector<std::uint8_t> data(r.data.begin(), r.data.end());
  rig.driver->handle_datagram(T0 + 4s, data, roamed);
  rig.driver->handle_datagram(T0 + 4s, data, stranger);
  EXPECT_EQ(rig.driver->path(), Path::udp(roamed));
}

TEST(TunnelDriver, StatusReadersWakeOnlyForCountedChanges) {
  Rig rig;
  rig.driver->resolve_endpoints(T0);
  rig.driver->publish_status(T0);
  auto v = rig.status->version();
  rig.driver->publish_status(T0 + 1s);  // only searching_for moved
  EXPECT_EQ(rig.status->version(), v);
  EXPECT_EQ(rig.status->get().searching_for, 1s);
  rig.driver->start_handshake(T0 + 1s);
  rig.answer_handshake(T0 + 1s, kDirect);
  rig.driver->publish_status(T0 + 2s);  // handshake and path appeared
  EXPECT_EQ(rig.status->version(), v + 1);
  auto s = rig.status->get();
  EXPECT_EQ(s.path_kind, PathKind::Direct);
  EXPECT_EQ(s.endpoint, kDirect);
  EXPECT_FALSE(s.searching_for);
}

// Punches from strangers must not make the device send initiations at the
// strangers' rate: one handshake per 250 ms at most.
TEST(TunnelDriver, PunchesAndLookupAnswersStartAtMostOneHandshakePerQuarterSecond) {
  Rig rig(true);
  rig.driver->resolve_endpoints(T0);
  rig.register_at_rendezvous(T0);
  rig.transport->take();
  auto punch = rendezvous::encode_rendezvous_punch(wg::x25519_public(rig.server_secret));
  std::set<int> initiation_bursts;
  for (int i = 0; i < 40; ++i) {
    auto now = T0 + std::chrono::milliseconds(25 * i);
    rig.driver->handle_datagram(now, punch, addr("203.0.113.7", std::uint16_t(2000 + i)));
    for (auto& s : rig.transport->take())
      if (is_initiation(s.bytes)) initiation_bursts.insert(25 * i);
  }
  EXPECT_EQ(initiation_bursts, (std::set<int>{0, 250, 500, 750}));
  // A lookup answer from anyone but the rendezvous adds nothing.
  Rig other(true);
  other.driver->resolve_endpoints(T0);
  other.register_at_rendezvous(T0);
  rendezvous::LookupReply reply{wg::x25519_public(other.server_secret), {rendezvous::SocketAddr::v4(203, 0, 113, 8, 5)}};
  other.driver->handle_datagram(T0, rendezvous::encode_rendezvous_message(reply), addr("203.0.113.99", 51821));
  EXPECT_TRUE(other.driver->candidates().empty());
  other.driver->handle_datagram(T0, rendezvous::encode_rendezvous_message(reply), kRendezvous);
  EXPECT_EQ(other.driver->candidates().size(), 1u);
}

TEST(TunnelDriver, AFiveByteDatagramWithTheMagicGoesToThePeer) {
  testing::LogCapture logs;
  Rig rig;
  rig.driver->handle_datagram(T0, std::vector<std::uint8_t>{'T', 'N', 'R', 'V', 1}, kDirect);
  EXPECT_EQ(logs.lines("tunnel datagram rejected").size(), 1u);
}

// Releasing the handle stops the engine: the status channel closes and no
// datagram leaves afterwards.
TEST(TunnelEngine, ReleasingTheLastHandleStopsTheDriver) {
  auto server = UdpTransport::bind(SocketAddr::v4(0x7f000001, 0));
  ASSERT_TRUE(server);
  TunnelConfig c;
  c.endpoint = "127.0.0.1:" + std::to_string((*server)->local_addr()->port());
  for (int i = 0; i < 32; ++i) c.secret_key[i] = std::uint8_t(i + 1), c.server_key[i] = std::uint8_t(9);
  c.server_key = wg::x25519_public(c.server_key);
  c.device_address = kDeviceIp;
  c.server_tunnel_ip = kServerIp;
  auto handle = start_tunnel(c);
  ASSERT_TRUE(handle);
  auto snap = status_snapshot(**handle);
  EXPECT_FALSE(snap.path_kind);
  EXPECT_FALSE(snap.registered);
  EXPECT_EQ((*handle)->stack()->iface.address(), kDeviceIp);

  std::vector<std::uint8_t> buf(2048);
  std::stop_source wait;
  auto first = (*server)->recv_from(buf, wait.get_token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, wg::kInitiationSize);

  auto status = (*handle)->status();
  handle->reset();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!status->closed() && std::chrono::steady_clock::now() < deadline) status->wait_changed(status->version(), {}, 100ms);
  ASSERT_TRUE(status->closed());
  // Drain what was sent before the stop, then nothing more comes.
  auto fd = (*server)->fd();
  while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
  std::stop_source later;
  std::thread stopper([&] {
    std::this_thread::sleep_for(1600ms);  // longer than the handshake pacing
    later.request_stop();
  });
  auto after = (*server)->recv_from(buf, later.get_token());
  stopper.join();
  EXPECT_FALSE(after);
}

std::size_t driver_test_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The tunnel owns its threads (the driver, its receiver, the stack): the
// last handle's release returns once all of them have ended, the status
// channel closed.
TEST(TunnelEngine, ReleasingTheLastHandleJoinsItsThreads) {
  auto server = UdpTransport::bind(SocketAddr::v4(0x7f000001, 0));
  ASSERT_TRUE(server);
  const std::size_t before = driver_test_threads();
  TunnelConfig c;
  c.endpoint = "127.0.0.1:" + std::to_string((*server)->local_addr()->port());
  for (int i = 0; i < 32; ++i) c.secret_key[i] = std::uint8_t(i + 1), c.server_key[i] = std::uint8_t(9);
  c.server_key = wg::x25519_public(c.server_key);
  c.device_address = kDeviceIp;
  c.server_tunnel_ip = kServerIp;
  auto handle = start_tunnel(c);
  ASSERT_TRUE(handle);
  std::vector<std::uint8_t> buf(2048);
  std::stop_source wait;
  ASSERT_TRUE((*server)->recv_from(buf, wait.get_token())) << "the driver runs";
  EXPECT_GT(driver_test_threads(), before);
  auto status = (*handle)->status();
  handle->reset();
  EXPECT_TRUE(status->closed());
  EXPECT_EQ(driver_test_threads(), before);
  EXPECT_EQ(live_tasks(), 0u);
}

TEST(TunnelEngine, ConfigsWithoutAWayToTheServerOrWithABadRendezvousFail) {
  TunnelConfig none;
  none.device_address = kDeviceIp;
  none.server_tunnel_ip = kServerIp;
  EXPECT_EQ(start_tunnel(none).error().text(), "the tunnel needs an endpoint or a rendezvous");
  TunnelConfig bad = none;
  bad.rendezvous = "http://x:y:z";
  EXPECT_EQ(start_tunnel(bad).error().text(), "rendezvous URL http://x:y:z is not udp://host:port, host:port or host");
}

TEST(TunnelEngine, PrefixLengthsKeepTheServerInsideTheInterface) {
  struct Case {
    Ipv4 device, server;
    int prefix;
  } cases[] = {{Ipv4::of(10, 72, 0, 5), Ipv4::of(10, 72, 0, 1), 16},
               {Ipv4::of(10, 73, 0, 2), Ipv4::of(10, 72, 0, 1), 15},
               {Ipv4::of(10, 72, 3, 4), Ipv4::of(10, 200, 0, 1), 8},
               {Ipv4::of(192, 168, 1, 2), Ipv4::of(10, 72, 0, 1), 0},
               {Ipv4::of(10, 72, 0, 1), Ipv4::of(10, 72, 0, 1), 16}};
  for (auto c : cases) EXPECT_EQ(tunnel_prefix_length(c.device, c.server), c.prefix) << c.device.text();
}

}  // namespace
}  // namespace tarnelo::apptunnel
