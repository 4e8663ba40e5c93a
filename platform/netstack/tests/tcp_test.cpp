// The TCP stack on a virtual clock against the scripted peer: handshake
// options, resets for unknown connections, dropped packets, retransmission
// timing, out-of-order data, delayed ACKs and fast retransmit.
#include <gtest/gtest.h>

#include <random>

#include "netstack/netstack.hpp"
#define TARNELO_HEAP_COUNTER_REPLACES_NEW
#include "support/heap_counter.hpp"
#include "support/scripted_tcp_peer.hpp"

namespace tarnelo::platform::netstack {
namespace {

using testing::ScriptedTcpPeer;
using testing::TcpSegment;
namespace f = testing::tcpflag;
using Packets = std::vector<std::vector<std::uint8_t>>;

const Ipv4 kSelf = Ipv4::of(10, 72, 0, 5), kServer = Ipv4::of(10, 72, 0, 1);

struct Rig {
  Interface iface{{kSelf, 16, 1380, 99}};
  Device dev;
  SocketSet set;
  ScriptedTcpPeer peer{kServer, 7};
  Micros now = 0;
  SocketSet::Handle h = 0;

  Packets poll() {
    iface.poll(now, dev, set);
    Packets out(std::make_move_iterator(dev.transmit_queue.begin()), std::make_move_iterator(dev.transmit_queue.end()));
    dev.transmit_queue.clear();
    return out;
  }
  // Polls and lets the peer answer until nothing more moves.
  void exchange() {
    for (int i = 0; i < 100; ++i) {
      auto out = poll();
      if (out.empty()) return;
      for (auto& p : out)
        for (auto& a : peer.on_packet(p)) dev.receive_queue.push_back(a);
    }
  }
  TcpSocket& sock() { return set.get(h); }
  void connect(std::uint16_t port = 80, std::uint16_t local = 40000) {
    auto s = std::make_unique<TcpSocket>(262144, 262144);
    std::string err;
    ASSERT_TRUE(s->connect(iface, kServer, port, local, err)) << err;
    h = set.add(std::move(s));
  }
  void establish() {
    connect();
    exchange();
    ASSERT_EQ(sock().state(), TcpState::Established);
  }
  void give(const std::vector<std::uint8_t>& p) { dev.receive_queue.push_back(p); }
  // A pure ACK from the server's port 80, at the peer's send point.
  testing::TcpSegment server_ack(std::uint16_t port, std::uint32_t acked) {
    testing::TcpSegment ack;
    ack.src = kServer;
    ack.dst = kSelf;
    ack.sport = 80;
    ack.dport = port;
    ack.seq = peer.conn(port)->snd_nxt;
    ack.ack = acked;
    ack.flags = testing::tcpflag::kAck;
    return ack;
  }
};

TEST(Tcp, HandshakeAnnouncesMssAndScaledWindow) {
  Rig r;
  r.connect();
  auto syn = r.poll();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0][6] & 0x40, 0x40) << "DF set";
  auto s = testing::parse_tcp(syn[0]);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->has(f::kSyn));
  EXPECT_EQ(s->mss, 1340);
  EXPECT_EQ(s->wscale, 3);  // 65,535 << 3 covers 262,144 bytes
  for (auto& a : r.peer.on_packet(syn[0])) r.give(a);
  auto ack = r.poll();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(r.sock().state(), TcpState::Established);
  auto a = testing::parse_tcp(ack[0]);
  EXPECT_EQ(a->window, 262144 >> 3);
  // A write goes out in MSS-sized segments, at most ten before an ACK.
  std::vector<std::uint8_t> big(20000, 7);
  EXPECT_EQ(r.sock().send(big), big.size());
  auto burst = r.poll();
  ASSERT_EQ(burst.size(), 10u);
  for (auto& p : burst) EXPECT_EQ(testing::parse_tcp(p)->data.size(), 1340u);
}

TEST(Tcp, ResetsAndDropsForeignPackets) {
  Rig r;
  struct Case {
    const char* name;
    std::uint8_t flags;
    bool expect_reply;
    std::uint8_t reply_flags;
  } cases[] = {
      {"SYN to no socket", f::kSyn, true, f::kRst | f::kAck},
      {"ACK to no socket", f::kAck, true, f::kRst},
      {"RST to no socket", f::kRst, false, 0},
  };
  for (const auto& c : cases) {
    TcpSegment s;
    s.src = kServer;
    s.dst = kSelf;
    s.sport = 80;
    s.dport = 41000;
    s.seq = 5000;
    s.ack = 777;
    s.flags = c.flags;
    r.give(testing::build_tcp(s));
    auto out = r.poll();
    ASSERT_EQ(out.size(), c.expect_reply ? 1u : 0u) << c.name;
    if (!c.expect_reply) continue;
    auto rst = testing::parse_tcp(out[0]);
    EXPECT_EQ(rst->flags, c.reply_flags) << c.name;
    if (c.flags & f::kAck)
      EXPECT_EQ(rst->seq, 777u) << c.name;
    else
      EXPECT_EQ(rst->ack, 5001u) << c.name;
  }
  // Damaged or fragmented packets are dropped without a word.
  TcpSegment s;
  s.src = kServer;
  s.dst = kSelf;
  s.sport = 80;
  s.dport = 41000;
  s.flags = f::kSyn;
  auto bad = testing::build_tcp(s);
  bad[30] ^= 0xff;  // inside the TCP header: checksum wrong
  auto frag = testing::build_tcp(s);
  frag[6] = 0x20;  // more fragments
  frag[10] = frag[11] = 0;
  std::uint16_t c = checksum(std::span(frag).first(20));
  frag[10] = static_cast<std::uint8_t>(c >> 8);
  frag[11] = static_cast<std::uint8_t>(c);
  auto other = s;
  other.dst = Ipv4::of(10, 72, 0, 9);
  const auto before = r.iface.dropped();
  for (auto& p : {bad, frag, testing::build_tcp(other)}) r.give(p);
  EXPECT_TRUE(r.poll().empty());
  EXPECT_EQ(r.iface.dropped(), before + 3);
}

TEST(Tcp, SynRetriesBackOffThenClose) {
  Rig r;
  r.peer.set_mode(80, ScriptedTcpPeer::Mode::Silent);
  r.connect();
  std::vector<Micros> sent;
  for (r.now = 0; r.now < 200'000'000 && r.sock().state() != TcpState::Closed; r.now += 10'000)
    if (!r.poll().empty()) sent.push_back(r.now);
  ASSERT_EQ(sent.size(), kMaxSynRetries + 1);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NEAR(sent[i] - sent[i - 1], kInitialRto << (i - 1), 10'000);
  EXPECT_EQ(r.sock().state(), TcpState::Closed);
  EXPECT_TRUE(r.sock().timed_out());
}

TEST(Tcp, DataRetransmissionDoublesUpToTheCeilingThenCloses) {
  Rig r;
  r.now = 0;
  r.establish();
  std::vector<std::uint8_t> d(100, 1);
  r.sock().send(d);
  std::vector<Micros> sent;
  for (; r.now < 3'600'000'000 && r.sock().state() != TcpState::Closed; r.now += 10'000)
    for (auto& p : r.poll())
      if (!testing::parse_tcp(p)->data.empty()) sent.push_back(r.now);
  ASSERT_EQ(sent.size(), kMaxRetries + 1);
  Micros expect = r.sock().rto();
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], kMinRto);
    EXPECT_LE(sent[i] - sent[i - 1], kMaxRto + 10'000);
  }
  EXPECT_NEAR(sent.back() - sent[sent.size() - 2], kMaxRto, 10'000) << expect;
  EXPECT_EQ(r.sock().state(), TcpState::Closed);
  EXPECT_TRUE(r.sock().was_reset());
}

// A hostile sender cuts and overlaps segments past a hole, each from another
// start: what the socket holds stays within its window (each byte once), and
// the bytes read after the hole fills are the stream's own.
TEST(Tcp, OverlappingOutOfOrderSegmentsAreHeldOnceWithinTheWindow) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  auto stream_byte = [](std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 9)); };
  TcpSegment seg = r.server_ack(port, r.peer.conn(port)->rcv_nxt);
  seg.flags = f::kAck | f::kPsh;
  const std::uint32_t hole = seg.seq;
  const std::size_t window = 262144, len = 20000;
  r.poll();
  const std::int64_t before = testing::heap::live();
  std::int64_t most = 0;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const std::uint64_t start = 1 + (i * 7919) % (window - len - 1);
    seg.seq = hole + static_cast<std::uint32_t>(start);
    seg.data.resize(len);
    for (std::size_t k = 0; k < len; ++k) seg.data[k] = stream_byte(start + k);
    r.give(testing::build_tcp(seg));
    r.poll();
    most = std::max(most, testing::heap::live() - before);
  }
  EXPECT_LE(r.sock().out_of_order_bytes(), window);
  EXPECT_LE(most, static_cast<std::int64_t>(window + len * 4)) << "bytes held past the hole";
  EXPECT_EQ(r.sock().recv_queue(), 0u);

  // The hole fills: everything contiguous after it comes in, in order.
  seg.seq = hole;
  seg.data = {stream_byte(0)};
  r.give(testing::build_tcp(seg));
  r.poll();
  std::vector<std::uint8_t> got(window);
  const std::size_t n = r.sock().recv(got);
  EXPECT_GT(n, window / 2);
  for (std::size_t k = 0; k < n; ++k)
    if (got[k] != stream_byte(k)) {
      ADD_FAILURE() << "byte " << k << " is not the stream's";
      break;
    }
}

// One-byte segments at every other byte past a hole: each would be a range
// of its own, which costs far more than its byte. The socket holds a bounded
// number of ranges and drops the segments past them, still answering each
// with a duplicate ACK; once the sender fills the gaps the stream reads whole.
TEST(Tcp, OutOfOrderRangesPastTheBoundAreDropped) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  auto stream_byte = [](std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + 3); };
  TcpSegment seg = r.server_ack(port, r.peer.conn(port)->rcv_nxt);
  seg.flags = f::kAck | f::kPsh;
  const std::uint32_t hole = seg.seq;
  const std::size_t window = 262144;
  r.poll();
  const std::int64_t before = testing::heap::live();
  std::int64_t most = 0;
  std::size_t dup_acks = 0;
  for (std::uint64_t start = 2; start < window; start += 2) {
    seg.seq = hole + static_cast<std::uint32_t>(start);
    seg.data = {stream_byte(start)};
    r.give(testing::build_tcp(seg));
    for (auto& p : r.poll()) dup_acks += testing::parse_tcp(p)->ack == hole;
    most = std::max(most, testing::heap::live() - before);
  }
  EXPECT_EQ(dup_acks, window / 2 - 1) << "every segment past the hole is answered";
  EXPECT_EQ(r.sock().out_of_order_ranges(), kMaxOutOfOrderRanges);
  EXPECT_EQ(r.sock().out_of_order_bytes(), kMaxOutOfOrderRanges);
  EXPECT_EQ(r.sock().stats().ooo_dropped, window / 2 - 1 - kMaxOutOfOrderRanges);
  EXPECT_LE(most, 64 * 1024) << "bytes of heap held for the ranges past the hole";

  // The sender goes back to the hole: what arrives in order joins what was
  // kept, and the stream comes out as sent.
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(window);
  for (std::uint64_t start = 0; start < window;) {
    const std::size_t len = std::min<std::size_t>(1340, window - start);
    seg.seq = hole + static_cast<std::uint32_t>(start);
    seg.data.resize(len);
    for (std::size_t k = 0; k < len; ++k) seg.data[k] = stream_byte(start + k);
    r.give(testing::build_tcp(seg));
    r.poll();
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.sock().recv(buffer)));
    start = got.size();
  }
  ASSERT_EQ(got.size(), window);
  for (std::size_t k = 0; k < got.size(); ++k)
    if (got[k] != stream_byte(k)) {
      ADD_FAILURE() << "byte " << k << " is not the stream's";
      break;
    }
  EXPECT_EQ(r.sock().out_of_order_ranges(), 0u);
}

TEST(Tcp, OutOfOrderKeptDelayedAckAndFastRetransmit) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  std::vector<std::uint8_t> a(1340, 'a'), b(1340, 'b'), small(10, 's');
  // b before a: b is kept and a duplicate ACK goes out at once.
  auto pa = r.peer.data(port, a);
  auto pb = r.peer.data(port, b);
  r.give(pb);
  auto dup = r.poll();
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(r.sock().recv_queue(), 0u);
  r.give(pa);
  auto filled = r.poll();
  ASSERT_EQ(filled.size(), 1u) << "filling a hole is acknowledged at once";
  EXPECT_EQ(testing::parse_tcp(filled[0])->ack, testing::parse_tcp(dup[0])->ack + 2680);
  std::vector<std::uint8_t> got(4000);
  ASSERT_EQ(r.sock().recv(got), 2680u);
  EXPECT_EQ(got[0], 'a');
  EXPECT_EQ(got[1340], 'b');
  r.exchange();
  // One small segment: the ACK waits 40 ms.
  r.give(r.peer.data(port, small));
  EXPECT_TRUE(r.poll().empty());
  EXPECT_LE(*r.iface.poll_delay(r.now, r.set), kDelayedAck);
  r.now += kDelayedAck;
  EXPECT_EQ(r.poll().size(), 1u);
  // Two full segments: acknowledged at once.
  r.give(r.peer.data(port, a));
  r.give(r.peer.data(port, b));
  EXPECT_EQ(r.poll().size(), 1u);
  r.sock().recv(got);
  r.exchange();

  // Fast retransmit: the first of five segments is lost; three duplicate
  // ACKs bring it back before any timer.
  std::vector<std::uint8_t> five(5 * 1340, 'x');
  r.sock().send(five);
  auto segs = r.poll();
  ASSERT_EQ(segs.size(), 5u);
  const std::uint32_t lost_seq = testing::parse_tcp(segs[0])->seq;
  std::vector<std::uint8_t> retransmitted;
  for (std::size_t i = 1; i < 5; ++i) {
    for (auto& ans : r.peer.on_packet(segs[i])) r.give(ans);
    for (auto& p : r.poll())
      if (testing::parse_tcp(p)->seq == lost_seq && !testing::parse_tcp(p)->data.empty()) retransmitted = p;
  }
  ASSERT_FALSE(retransmitted.empty());
  EXPECT_EQ(r.sock().stats().fast_retransmits, 1u);
  EXPECT_EQ(r.sock().stats().timeouts, 0u);
}

}  // namespace
}  // namespace tarnelo::platform::netstack

namespace tarnelo::platform::netstack {
namespace {

// Our FIN goes out with the last data, a segment before it is lost, the timer
// rewinds the send point; then the peer, which kept everything, acknowledges
// the data and the FIN in one ACK. That ACK must count for the FIN: a second
// FIN one number further is data after the end to the peer, which answers
// with a reset.
TEST(Tcp, AnAckCoveringTheFinAfterARewindEndsOurSide) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  std::vector<std::uint8_t> three(3 * 1340, 'z');
  ASSERT_EQ(r.sock().send(three), three.size());
  r.sock().close();
  auto first = r.poll();
  ASSERT_EQ(first.size(), 3u);
  auto last = *testing::parse_tcp(first.back());
  ASSERT_TRUE(last.has(f::kFin));
  const std::uint32_t fin_end = last.seq + static_cast<std::uint32_t>(last.data.size()) + 1;

  r.now += r.sock().rto() + 1;
  auto again = r.poll();
  ASSERT_EQ(again.size(), 1u) << "the timer sends the first segment again";
  EXPECT_EQ(testing::parse_tcp(again[0])->seq, testing::parse_tcp(first[0])->seq);

  testing::TcpSegment ack = r.server_ack(port, fin_end);
  r.give(testing::build_tcp(ack));
  for (auto& p : r.poll()) EXPECT_FALSE(testing::parse_tcp(p)->has(f::kFin)) << "no second FIN";
  EXPECT_EQ(r.sock().state(), TcpState::FinWait2);

  ack.flags = f::kAck | f::kFin;
  r.give(testing::build_tcp(ack));
  auto answer = r.poll();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(testing::parse_tcp(answer[0])->seq, fin_end);
  EXPECT_EQ(testing::parse_tcp(answer[0])->ack, ack.seq + 1);
  EXPECT_EQ(r.sock().state(), TcpState::TimeWait);
  EXPECT_FALSE(r.sock().was_reset());
}

// Our side closed and the peer acknowledged the FIN but never sends its own:
// a minute of its silence ends the connection (each segment from it starts
// the minute again), and the poll delay wakes the owner for it.
TEST(Tcp, FinWait2EndsAfterAMinuteOfSilence) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  r.sock().close();
  r.exchange();
  ASSERT_EQ(r.sock().state(), TcpState::FinWait2);
  ASSERT_TRUE(r.iface.poll_delay(r.now, r.set));
  EXPECT_LE(*r.iface.poll_delay(r.now, r.set), kFinWait2Timeout);
  r.now += kFinWait2Timeout - 1'000'000;
  r.exchange();
  ASSERT_EQ(r.sock().state(), TcpState::FinWait2);
  std::vector<std::uint8_t> late(100, 'l');
  r.give(r.peer.data(port, late));
  r.exchange();
  r.now += kFinWait2Timeout - 1'000'000;
  r.exchange();
  EXPECT_EQ(r.sock().state(), TcpState::FinWait2) << "data from the peer starts the minute again";
  std::vector<std::uint8_t> got(200);
  EXPECT_EQ(r.sock().recv(got), late.size());
  r.now += 1'000'000;
  r.exchange();
  EXPECT_EQ(r.sock().state(), TcpState::Closed);
  EXPECT_TRUE(r.sock().timed_out());
}

// A released connection (its owner will never read or write again) against a
// peer that keeps it busy: an ACK every 30 s in Fin-Wait-2, data after the
// release, data left unread at the release, a window held shut under our
// last bytes. Each ends within a bounded time (the first a minute after the
// release), with a RST wherever bytes were refused, instead of holding the
// socket's buffers as long as the peer likes.
TEST(Tcp, APeerCannotHoldAReleasedConnection) {
  struct Case {
    const char* name;
    bool unread_at_release;
    bool zero_window;
    bool data_after_release;
    Micros within;
    bool reset_sent;
  };
  const Case cases[] = {
      {"ACKs in Fin-Wait-2", false, false, false, kFinWait2Timeout + 1'000'000, false},
      {"data after the release", false, false, true, 1'000'000, true},
      {"data unread at the release", true, false, false, 1'000'000, true},
      {"a window held shut", false, true, false, 30LL * 60'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.establish();
    const std::uint16_t port = r.sock().local_port();
    if (c.unread_at_release) {
      std::vector<std::uint8_t> unread(500, 'u');
      r.give(r.peer.data(port, unread));
      r.exchange();
      ASSERT_EQ(r.sock().recv_queue(), unread.size());
    }
    if (c.zero_window) {
      TcpSegment shut = r.server_ack(port, r.peer.conn(port)->rcv_nxt);
      shut.window = 0;
      r.give(testing::build_tcp(shut));
      r.poll();
      std::vector<std::uint8_t> last(3000, 'w');
      ASSERT_EQ(r.sock().send(last), last.size());
    }
    bool reset = false;
    auto answer = [&](const Packets& out) {
      for (const auto& p : out) {
        auto seg = testing::parse_tcp(p);
        if (!seg) continue;
        reset = reset || seg->has(f::kRst);
        if (c.zero_window && !seg->has(f::kRst)) {
          // Every probe is answered: still no room.
          TcpSegment shut = r.server_ack(port, r.peer.conn(port)->rcv_nxt);
          shut.window = 0;
          r.give(testing::build_tcp(shut));
        } else {
          for (auto& a : r.peer.on_packet(p)) r.give(a);
        }
      }
    };
    r.sock().release();
    const Micros released_at = r.now;
    if (!c.zero_window)
      for (int i = 0; i < 10; ++i) answer(r.poll());
    if (c.data_after_release) {
      ASSERT_EQ(r.sock().state(), TcpState::FinWait2);
      std::vector<std::uint8_t> more(200, 'm');
      r.give(r.peer.data(port, more));
      answer(r.poll());
    }
    Micros next_ack = r.now + 30'000'000;
    while (r.sock().state() != TcpState::Closed && r.now - released_at <= c.within) {
      auto delay = r.iface.poll_delay(r.now, r.set);
      r.now = std::min(next_ack, r.now + (delay ? std::max<Micros>(*delay, 1000) : 30'000'000));
      if (r.now >= next_ack) {
        if (!c.zero_window) r.give(testing::build_tcp(r.server_ack(port, r.peer.conn(port)->rcv_nxt)));
        next_ack += 30'000'000;
      }
      answer(r.poll());
    }
    EXPECT_EQ(r.sock().state(), TcpState::Closed) << "after " << (r.now - released_at) / 1'000'000 << " s";
    EXPECT_EQ(reset, c.reset_sent);
  }
}

// Fixed-seed fuzzing of the segment input of a connection: well-formed
// segments with any flags, sequence numbers around the window, data and
// options, and raw packets with bytes flipped. Nothing may crash (the
// sanitizer build runs this too) and the socket's holdings stay within its
// buffers whatever arrives.
TEST(TcpFuzz, SegmentInputTakesAnyPacket) {
  std::mt19937_64 rng(1218);
  const std::size_t capacity = 262144;
  for (int round = 0; round < 20; ++round) {
    Rig r;
    r.establish();
    const std::uint16_t port = r.sock().local_port();
    std::vector<std::uint8_t> out(1000, 'o');
    r.sock().send(out);
    r.exchange();
    const std::uint32_t rcv = r.peer.conn(port)->snd_nxt, snd = r.peer.conn(port)->rcv_nxt;
    for (int i = 0; i < 1500; ++i) {
      TcpSegment seg = r.server_ack(port, snd);
      const auto near = [&](std::uint32_t base) {
        switch (rng() % 4) {
          case 0: return base;
          case 1: return base + static_cast<std::uint32_t>(rng() % (2 * capacity));
          case 2: return base - static_cast<std::uint32_t>(rng() % 70000);
          default: return static_cast<std::uint32_t>(rng());
        }
      };
      seg.seq = near(rcv);
      seg.ack = near(snd);
      seg.flags = static_cast<std::uint8_t>(rng());
      seg.window = static_cast<std::uint16_t>(rng());
      if (rng() % 3 == 0) seg.ts = std::make_pair(static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()));
      if (rng() % 5 == 0) seg.mss = static_cast<std::uint16_t>(rng());
      if (rng() % 5 == 0) seg.wscale = static_cast<std::uint8_t>(rng());
      seg.data.resize(rng() % 4 == 0 ? rng() % 3000 : 0);
      for (auto& b : seg.data) b = static_cast<std::uint8_t>(rng());
      auto packet = testing::build_tcp(seg);
      if (rng() % 4 == 0) {
        // Raw damage: the checksums then fail, or a header field lies.
        for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; ++k)
          packet[rng() % packet.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        if (rng() % 2) packet.resize(rng() % (packet.size() + 1));
      }
      r.give(packet);
      if (rng() % 8 == 0) r.now += static_cast<Micros>(rng() % 3'000'000);
      r.poll();
      if (rng() % 16 == 0) {
        std::vector<std::uint8_t> sink(rng() % 70000);
        r.sock().recv(sink);
      }
      ASSERT_LE(r.sock().recv_queue(), capacity);
      ASSERT_LE(r.sock().out_of_order_bytes(), capacity);
      if (r.sock().state() == TcpState::Closed) break;
    }
  }
}

// Three segments past a hole, taken in one poll, give three duplicate ACKs
// (the sender resends after three), each naming the hole.
TEST(Tcp, EverySegmentPastAHoleIsAnsweredAlone) {
  Rig r;
  r.establish();
  const std::uint16_t port = r.sock().local_port();
  std::vector<std::uint8_t> seg(1340, 'h');
  auto lost = r.peer.data(port, seg);
  const std::uint32_t hole = testing::parse_tcp(lost)->seq;
  for (int i = 0; i < 3; ++i) r.give(r.peer.data(port, seg));
  auto acks = r.poll();
  ASSERT_EQ(acks.size(), 3u);
  for (auto& a : acks) EXPECT_EQ(testing::parse_tcp(a)->ack, hole);
  r.give(lost);
  auto filled = r.poll();
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(testing::parse_tcp(filled[0])->ack, hole + 4 * 1340);
}

}  // namespace
}  // namespace tarnelo::platform::netstack

namespace tarnelo::platform::netstack {
namespace {

// Our FIN is lost (alone, or riding on the last short segment, or sent from
// Close-Wait): the timer must send it again, carried by the retransmission,
// until the peer acknowledges it. Nothing after a FIN can draw duplicate
// ACKs, so the timer is its only way back.
TEST(Tcp, ALostFinIsSentAgainByTheTimer) {
  struct Case {
    const char* name;
    std::size_t tail;     // bytes still unacknowledged when the FIN goes
    bool peer_closed;     // the peer's FIN came first (Close-Wait → Last-Ack)
    TcpState after_ack;
  } cases[] = {
      {"FIN alone", 0, false, TcpState::FinWait2},
      {"FIN on a short last segment", 700, false, TcpState::FinWait2},
      {"FIN from Close-Wait", 0, true, TcpState::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.establish();
    const std::uint16_t port = r.sock().local_port();
    std::vector<std::uint8_t> head(2000, 'a');
    ASSERT_EQ(r.sock().send(head), head.size());
    r.exchange();  // the peer has it all
    if (c.peer_closed) {
      r.give(r.peer.fin(port));
      r.exchange();
      ASSERT_EQ(r.sock().state(), TcpState::CloseWait);
    }
    std::vector<std::uint8_t> tail(c.tail, 'b');
    ASSERT_EQ(r.sock().send(tail), tail.size());
    r.sock().close();
    auto lost = r.poll();  // never reaches the peer
    ASSERT_EQ(lost.size(), 1u);
    ASSERT_TRUE(testing::parse_tcp(lost[0])->has(f::kFin));

    // Several timeouts in a row, each lost too: every one carries the FIN.
    for (int round = 0; round < 3; ++round) {
      r.now += r.sock().rto() + 1;
      auto again = r.poll();
      ASSERT_EQ(again.size(), 1u) << "round " << round;
      auto s = *testing::parse_tcp(again[0]);
      EXPECT_TRUE(s.has(f::kFin)) << "round " << round;
      EXPECT_EQ(s.data.size(), c.tail) << "round " << round;
    }
    r.now += r.sock().rto() + 1;
    r.exchange();
    EXPECT_TRUE(r.peer.conn(port)->fin_received);
    EXPECT_EQ(r.peer.conn(port)->received.size(), head.size() + tail.size());
    EXPECT_EQ(r.sock().state(), c.after_ack);
    EXPECT_FALSE(r.sock().was_reset());
  }
}

}  // namespace
}  // namespace tarnelo::platform::netstack

namespace tarnelo::platform::netstack {
namespace {

// A peer that answers the SYN's timestamps gets them on every segment after
// it (paid for out of the MSS); the echo we send is the timestamp of the
// segment that met our last ACK, never one of data past a hole; and the
// peer's echo times even retransmissions, so a timer backed off by lost
// retransmissions comes back with the first ACK of new data (without
// timestamps Karn's rule keeps it backed off until fresh data is timed).
TEST(Tcp, TimestampsTimeRetransmissionsAndEchoTheLeftEdge) {
  for (bool timestamps : {true, false}) {
    SCOPED_TRACE(timestamps ? "with timestamps" : "without timestamps");
    Rig r;
    r.peer.set_timestamps(timestamps);
    r.connect();
    auto syn = r.poll();
    ASSERT_EQ(syn.size(), 1u);
    ASSERT_TRUE(testing::parse_tcp(syn[0])->ts) << "always offered";
    EXPECT_EQ(testing::parse_tcp(syn[0])->ts->second, 0u);
    for (auto& a : r.peer.on_packet(syn[0])) r.give(a);
    r.exchange();
    ASSERT_EQ(r.sock().state(), TcpState::Established);
    const std::uint16_t port = r.sock().local_port();

    std::vector<std::uint8_t> big(20000, 't');
    ASSERT_EQ(r.sock().send(big), big.size());
    r.now += 3000;
    auto burst = r.poll();
    ASSERT_EQ(burst.size(), 10u);
    for (auto& p : burst) {
      auto s = *testing::parse_tcp(p);
      EXPECT_EQ(s.ts.has_value(), timestamps);
      EXPECT_EQ(s.data.size(), timestamps ? 1328u : 1340u);
      EXPECT_EQ(p.size(), 1380u) << "a full segment fills the MTU";
    }
    for (auto& p : burst)
      for (auto& a : r.peer.on_packet(p)) r.give(a);
    r.exchange();
    ASSERT_EQ(r.peer.conn(port)->received.size(), big.size());
    const Micros base = r.sock().rto();

    // One segment, lost three times; the timer doubles each time.
    std::vector<std::uint8_t> small(100, 's');
    r.sock().send(small);
    ASSERT_EQ(r.poll().size(), 1u);
    for (int i = 0; i < 3; ++i) {
      r.now += r.sock().rto() + 1;
      ASSERT_EQ(r.poll().size(), 1u);
    }
    EXPECT_EQ(r.sock().rto(), base * 8);
    // The fourth try gets through and is acknowledged at once.
    r.now += r.sock().rto() + 1;
    auto fourth = r.poll();
    ASSERT_EQ(fourth.size(), 1u);
    r.now += 2000;
    for (auto& a : r.peer.on_packet(fourth[0])) r.give(a);
    r.poll();
    if (timestamps)
      EXPECT_EQ(r.sock().rto(), base) << "the echo timed the retransmission";
    else
      EXPECT_EQ(r.sock().rto(), base * 16) << "Karn: no sample from a retransmission";

    if (!timestamps) continue;
    // An ACK of new data echoing a time we never sent (from the future, or
    // from further back than the timer's ceiling) times nothing.
    for (std::uint32_t skew : {1000000u, 0x80000000u}) {
      r.sock().send(small);
      auto seg = testing::parse_tcp(r.poll().at(0));
      testing::TcpSegment ack = r.server_ack(port, seg->seq + static_cast<std::uint32_t>(seg->data.size()));
      ack.ts = std::make_pair(1u, seg->ts->first + skew);
      r.peer.conn(port)->rcv_nxt = ack.ack;
      r.give(testing::build_tcp(ack));
      r.now += 1000;
      r.poll();
      EXPECT_EQ(r.sock().rto(), base) << skew;
    }
    // Data from the peer: b past a hole, then a. The dup ACK for b echoes
    // the older timestamp; the ACK after a echoes a's.
    r.exchange();
    std::vector<std::uint8_t> a(1328, 'a'), b(1328, 'b');
    auto pa = r.peer.data(port, a), pb = r.peer.data(port, b);
    const std::uint32_t ts_a = testing::parse_tcp(pa)->ts->first, ts_b = testing::parse_tcp(pb)->ts->first;
    r.give(pb);
    auto dup = r.poll();
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_NE(testing::parse_tcp(dup[0])->ts->second, ts_b);
    EXPECT_LT(testing::parse_tcp(dup[0])->ts->second, ts_a);
    r.give(pa);
    auto filled = r.poll();
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(testing::parse_tcp(filled[0])->ts->second, ts_a);
  }
}

}  // namespace
}  // namespace tarnelo::platform::netstack

namespace tarnelo::platform::netstack {
namespace {

// A SYN-ACK announcing an MSS of 0 (or any tiny one) must not leave the
// sender making empty segments forever: the MSS is raised to a floor.
TEST(Tcp, ATinyAnnouncedMssIsRaisedToTheFloor) {
  for (std::uint16_t mss : {0, 1, 40}) {
    SCOPED_TRACE(mss);
    Rig r;
    r.connect();
    auto syn = testing::parse_tcp(r.poll().at(0));
    testing::TcpSegment sa;
    sa.src = kServer;
    sa.dst = kSelf;
    sa.sport = 80;
    sa.dport = syn->sport;
    sa.seq = 5000;
    sa.ack = syn->seq + 1;
    sa.flags = f::kSyn | f::kAck;
    sa.mss = mss;
    r.give(testing::build_tcp(sa));
    r.poll();
    ASSERT_EQ(r.sock().state(), TcpState::Established);
    std::vector<std::uint8_t> d(1000, 'm');
    ASSERT_EQ(r.sock().send(d), d.size());
    auto out = r.poll();
    ASSERT_EQ(out.size(), 10u) << "the initial window of ten segments";
    for (auto& p : out) EXPECT_EQ(testing::parse_tcp(p)->data.size(), kMinMss);
  }
}

}  // namespace
}  // namespace tarnelo::platform::netstack
