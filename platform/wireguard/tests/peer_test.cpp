// Two of our peers on a virtual clock: handshake, data, timers, replay and
// cookie rules, one scenario per row.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "base/codec.hpp"
#include "support/process.hpp"
#include "wireguard/peer.hpp"

namespace wg = tarnelo::platform::wireguard;
using namespace std::chrono_literals;
using Kind = wg::Result::Kind;
using Buf = std::vector<std::uint8_t>;

namespace {

using tarnelo::base::to_hex;

// An IPv4 packet from `src` carrying `payload` (protocol 17, no checksums:
// the peer only reads the header's length and source).
Buf ip_packet(std::array<std::uint8_t, 4> src, const std::string& payload) {
  // A 20-byte header without options, then the payload. The total length goes high byte first into
  // bytes 2 and 3: a payload of 300 gives 320, stored as 0x01 0x40. The field has 16 bits, so
  // payloads must stay at or below 65515 bytes.
  Buf p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[20], payload.data(), payload.size());
  return p;
}
// Skips the fixed 20-byte header, so the packet must be at least that long.
std::string payload_of(const Buf& p) { return std::string(p.begin() + 20, p.end()); }

const std::array<std::uint8_t, 4> kA{10, 72, 0, 5}, kB{10, 72, 0, 1};
// Outer source addresses as handed to decapsulate, unrelated to the tunnel addresses above. They
// differ in the last byte only, which is enough to make a cookie issued for one of them useless
// for the other.
const Buf kAddrA{127, 0, 0, 1, 0x10, 0x01}, kAddrB{127, 0, 0, 1, 0x10, 0x02};

// Two peers holding each other's public keys, sharing a clock that moves only when a scenario
// changes `now`. Members are initialised in the order declared, so the secrets and the clock must
// stay above the peers built from them.
struct Net {
  wg::Key sa = wg::random_secret(), sb = wg::random_secret();
  wg::Instant now = wg::Instant{} + 1000h;
  wg::Peer a{{sa, wg::x25519_public(sb), std::nullopt, std::nullopt}, now};
  wg::Peer b{{sb, wg::x25519_public(sa), std::nullopt, std::nullopt}, now};
  // Results point into the output buffer they were given. The next call on the same buffer
  // overwrites them, so copy a datagram into a Buf before reusing buf or buf2.
  Buf buf = Buf(65600), buf2 = Buf(65600);

  // Compares addresses, so pass n.a or n.b themselves; a copy or a third Peer would be taken for
  // b.
  wg::Peer& other(wg::Peer& p) { return &p == &a ? b : a; }
  const Buf& addr_of(wg::Peer& p) { return &p == &a ? kAddrA : kAddrB; }

  std::vector<Buf> inbox_a, inbox_b;
  std::vector<Buf>& inbox(wg::Peer& p) { return &p == &a ? inbox_a : inbox_b; }

  // Hands a datagram to `to`; answers go back and forth until quiet, queued
  // packets drained. Returns the IP packets `to` received meanwhile.
  std::vector<Buf> deliver(wg::Peer& to, const Buf& d, std::vector<Buf>* = nullptr, wg::Result* first = nullptr) {
    // The inboxes keep growing over a scenario, so the old size marks where this call's packets
    // begin.
    const std::size_t before = inbox(to).size();
    // Each level of the recursion has its own output buffer. It ends with the call, so of a result
    // returned through `first` only the kind, error and flags may be read afterwards, not the
    // data.
    Buf out(65600);
    // The datagram appears to come from the other peer's usual address, which is what a cookie is
    // checked against.
    auto r = to.decapsulate(now, wg::Bytes(addr_of(other(to))), d, out);
    if (first) *first = r;
    // An answer for the network goes to the other side by recursion; then decapsulate is called
    // with an empty datagram to fetch the next queued packet. An initiation given to b thus brings
    // its response to a, and a's queued data back into b's inbox, before the outer call returns.
    // Any other kind of result ends the loop.
    while (true) {
      if (r.kind == Kind::WriteToTunnelV4) inbox(to).emplace_back(r.data.begin(), r.data.end());
      if (r.kind != Kind::WriteToNetwork) break;
      deliver(other(to), Buf(r.data.begin(), r.data.end()));
      r = to.decapsulate(now, std::nullopt, {}, out);
    }
    return std::vector<Buf>(inbox(to).begin() + static_cast<std::ptrdiff_t>(before), inbox(to).end());
  }
  // Encapsulates at `from` and delivers whatever comes out to the other side.
  std::vector<Buf> send(wg::Peer& from, const Buf& packet) {
    wg::Peer& to = other(from);
    const std::size_t before = inbox(to).size();
    // Without a session this yields an initiation while the packet waits in the queue; the
    // exchange inside deliver then brings it across. So one send returns the packet in either
    // case, or nothing if encapsulate had nothing for the network.
    auto r = from.encapsulate(now, packet, buf);
    if (r.kind == Kind::WriteToNetwork) deliver(to, Buf(r.data.begin(), r.data.end()));
    return std::vector<Buf>(inbox(to).begin() + static_cast<std::ptrdiff_t>(before), inbox(to).end());
  }
  // Encrypts without delivering, so a scenario can hold back, reorder, alter or replay the
  // datagram.
  Buf seal(wg::Peer& from, const Buf& packet) {
    auto r = from.encapsulate(now, packet, buf);
    EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    return Buf(r.data.begin(), r.data.end());
  }
  // Leaves both sides with a session in which a was the initiator. A failed ASSERT here returns
  // only from this helper, and the calling scenario carries on.
  void establish() {
    auto got = send(a, ip_packet(kA, "hello"));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(payload_of(got[0]), "hello");
  }
};

// One row of the table; `run` gets a Net of its own, so rows share no sessions, clocks or queues.
struct Scenario {
  const char* name;
  std::function<void(Net&)> run;
};

const Scenario kScenarios[] = {
    {"handshake and data both ways",
     [](Net& n) {
       // The first packet waits in a's queue and goes once the session is up.
       auto r = n.a.encapsulate(n.now, ip_packet(kA, "queued"), n.buf);
       ASSERT_EQ(r.kind, Kind::WriteToNetwork);
       ASSERT_EQ(r.data.size(), wg::kInitiationSize);
       EXPECT_EQ(n.a.queued(), 1u);
       // This single delivery runs the whole handshake, and its last step carries the queued
       // packet to b.
       n.deliver(n.b, Buf(r.data.begin(), r.data.end()));
       ASSERT_EQ(n.inbox_b.size(), 1u);
       EXPECT_EQ(payload_of(n.inbox_b[0]), "queued");
       EXPECT_EQ(n.a.queued(), 0u);
       for (int i = 0; i < 3; ++i) {
         auto ab = n.send(n.a, ip_packet(kA, "a" + std::to_string(i)));
         ASSERT_EQ(ab.size(), 1u);
         EXPECT_EQ(payload_of(ab[0]), "a" + std::to_string(i));
         // Packets of 1020, 1021 and 1022 bytes, none a multiple of the 16 that data messages are
         // padded to. The payload matches only if the padding is cut off by the header's length.
         auto ba = n.send(n.b, ip_packet(kB, std::string(1000 + i, 'b')));
         ASSERT_EQ(ba.size(), 1u);
         EXPECT_EQ(payload_of(ba[0]), std::string(1000 + i, 'b'));
       }
       // Exactly zero, because the clock has not moved since the handshake.
       EXPECT_EQ(n.a.time_since_last_handshake(n.now), std::chrono::nanoseconds(0));
       // A tampered datagram does not decrypt.
       auto d = n.seal(n.a, ip_packet(kA, "x"));
       // A data message has a 16-byte header, so byte 20 is ciphertext. The receiver and counter
       // stay valid and it is the tag that fails.
       d[20] ^= 1;
       wg::Result first;
       n.deliver(n.b, d, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::InvalidAeadTag);
     }},
    {"rekey at 120 s keeps packets in flight on the previous keypair",
     [](Net& n) {
       n.establish();
       // Between the two limits: old enough at 120 s to want new keys, but still under 180 s, so
       // the session carries data.
       n.now += 121s;
       // Sealed before the new handshake and delivered after it, so that a has to find the
       // previous keypair to open it.
       Buf in_flight = n.seal(n.b, ip_packet(kB, "old key"));
       // Sending on an old session still works and asks for a new handshake.
       auto got = n.send(n.a, ip_packet(kA, "before"));
       ASSERT_EQ(got.size(), 1u);
       // The send above went out as ordinary data; the initiation it asked for comes from the next
       // timer call.
       auto r = n.a.update_timers(n.now, n.buf);
       ASSERT_EQ(r.kind, Kind::WriteToNetwork);
       ASSERT_EQ(r.data.size(), wg::kInitiationSize);
       n.deliver(n.b, Buf(r.data.begin(), r.data.end()));
       // Back to zero, so the handshake was completed at the current time and not merely started.
       EXPECT_EQ(n.a.time_since_last_handshake(n.now), std::chrono::nanoseconds(0));
       auto late = n.deliver(n.a, in_flight);
       ASSERT_EQ(late.size(), 1u);
       EXPECT_EQ(payload_of(late[0]), "old key");
       auto after = n.send(n.b, ip_packet(kB, "new key"));
       ASSERT_EQ(after.size(), 1u);
       n.now += 100s;  // 221 s after the first session: only the new keys work
       EXPECT_EQ(n.send(n.a, ip_packet(kA, "still")).size(), 1u);
     }},
    {"nothing is sent on keys older than 180 s",
     [](Net& n) {
       n.establish();
       // Sealed while the keys were new. What is refused later is therefore the age on the
       // receiver's clock, not the age at sending.
       Buf old = n.seal(n.b, ip_packet(kB, "late"));
       n.now += 181s;
       auto r = n.a.encapsulate(n.now, ip_packet(kA, "x"), n.buf);
       ASSERT_EQ(r.kind, Kind::WriteToNetwork);
       // The first byte of a message is its type: 1 initiation, 2 response, 3 cookie reply, 4
       // data. Both sides, initiator and responder alike, must fall back to a new handshake.
       EXPECT_EQ(r.data[0], 1) << "an initiation, not data";
       auto rb = n.b.encapsulate(n.now, ip_packet(kB, "y"), n.buf2);
       ASSERT_EQ(rb.kind, Kind::WriteToNetwork);
       EXPECT_EQ(rb.data[0], 1);
       wg::Result first;
       n.deliver(n.a, old, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::ConnectionExpired);
     }},
    {"keepalive after 10 s of one-way traffic",
     [](Net& n) {
       n.establish();
       EXPECT_EQ(n.send(n.a, ip_packet(kA, "one way")).size(), 1u);
       n.now += 9s;
       // Nothing at 9 s and a message at 10 s pins the delay from both sides.
       EXPECT_EQ(n.b.update_timers(n.now, n.buf).kind, Kind::Done);
       n.now += 1s;
       auto r = n.b.update_timers(n.now, n.buf);
       ASSERT_EQ(r.kind, Kind::WriteToNetwork);
       EXPECT_EQ(r.data[0], 4);
       // 16 bytes of header and 16 of tag around no payload at all. Delivering it must therefore
       // put no IP packet into a's inbox.
       EXPECT_EQ(r.data.size(), 32u) << "an empty data message";
       EXPECT_TRUE(n.deliver(n.a, Buf(r.data.begin(), r.data.end())).empty());
       // Asked 20 s ahead without moving the clock. A keepalive must not count as traffic that
       // needs another one.
       EXPECT_EQ(n.b.update_timers(n.now + 20s, n.buf).kind, Kind::Done) << "one keepalive only";
     }},
    {"handshake retried every 5 s and given up after 90 s",
     [](Net& n) {
       auto start = n.now;
       ASSERT_EQ(n.a.encapsulate(n.now, ip_packet(kA, "lost"), n.buf).kind, Kind::WriteToNetwork);
       std::vector<wg::Instant> sent{start};
       bool gave_up = false;
       // Polls every 100 ms, so an event is seen up to 100 ms late. The loop stops at 100 s, so a
       // peer that never gives up fails the assertion below and does not hang the test.
       for (int ms = 100; ms <= 100000 && !gave_up; ms += 100) {
         n.now = start + std::chrono::milliseconds(ms);
         auto r = n.a.update_timers(n.now, n.buf);
         if (r.kind == Kind::WriteToNetwork) {
           EXPECT_EQ(r.data[0], 1);
           sent.push_back(n.now);
         } else if (r.kind == Kind::Err) {
           EXPECT_EQ(r.error, wg::WireGuardError::ConnectionExpired);
           EXPECT_GE(n.now - start, 90s);
           // The slack is two polling steps.
           EXPECT_LT(n.now - start, 90s + 200ms);
           gave_up = true;
         }
       }
       ASSERT_TRUE(gave_up);
       for (std::size_t i = 1; i < sent.size(); ++i) {
         EXPECT_GE(sent[i] - sent[i - 1], 5s);
         // Retries may come later than 5 s, but by at most 434 ms, which includes the step of up
         // to 100 ms lost to polling.
         EXPECT_LE(sent[i] - sent[i - 1], 5s + 434ms);
       }
       // At the widest spacing 16 retries fit into 90 s (16 × 5.434 = 86.9), which makes 17 with
       // the first message. The limit leaves room for one fewer.
       EXPECT_GE(sent.size(), 16u);
       EXPECT_EQ(n.a.queued(), 0u) << "queued packets are dropped on giving up";
     }},
    {"replayed and too-old counters refused, out of order accepted",
     [](Net& n) {
       n.establish();
       std::vector<Buf> d;
       // Sealed in order, so their counters are consecutive; delivery then goes 0, 3, 1 and, much
       // later, 4 and 2.
       for (int i = 0; i < 5; ++i) d.push_back(n.seal(n.a, ip_packet(kA, std::to_string(i))));
       EXPECT_EQ(n.deliver(n.b, d[0]).size(), 1u);
       wg::Result first;
       n.deliver(n.b, d[0], nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::DuplicateCounter);
       EXPECT_EQ(n.deliver(n.b, d[3]).size(), 1u);
       EXPECT_EQ(n.deliver(n.b, d[1]).size(), 1u) << "older but inside the window";
       // Pushes the newest counter 2,100 past d[4] and 2,102 past d[2]. Neither has been delivered
       // yet, so both must still be accepted.
       for (int i = 0; i < 2100; ++i) n.deliver(n.b, n.seal(n.a, ip_packet(kA, "fill")));
       EXPECT_EQ(n.deliver(n.b, d[4]).size(), 1u) << "2,100 behind is inside the window";
       EXPECT_EQ(n.deliver(n.b, d[2]).size(), 1u) << "2,100 behind is inside the window";
       Buf stale = n.seal(n.a, ip_packet(kA, "stale"));
       // Moves the newest counter 8,200 past `stale`, which was never delivered: it is refused for
       // its age, under the same error as a duplicate. Calling decapsulate directly keeps these
       // packets out of b's inbox, and with the clock standing still the session cannot expire
       // meanwhile.
       for (int i = 0; i < 8200; ++i) n.b.decapsulate(n.now, std::nullopt, n.seal(n.a, ip_packet(kA, "f")), n.buf2);
       n.deliver(n.b, stale, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::DuplicateCounter) << "too old for the window";
     }},
    {"replayed initiation, older TAI64N and low-order keys refused",
     [](Net& n) {
       auto r1 = n.a.handshake_initiation(n.now, n.buf);
       // Copied before the next call writes its own initiation into the same buffer.
       Buf i1(r1.data.begin(), r1.data.end());
       auto r2 = n.a.handshake_initiation(n.now, n.buf);
       Buf i2(r2.data.begin(), r2.data.end());
       wg::Result first;
       // The later initiation goes first. After it b takes only a newer timestamp, so an equal one
       // (the replay) and an earlier one (i1) end in the same error.
       n.deliver(n.b, i2, nullptr, &first);
       EXPECT_EQ(first.kind, Kind::WriteToNetwork);
       n.deliver(n.b, i2, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::WrongTai64nTimestamp) << "replayed";
       n.deliver(n.b, i1, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::WrongTai64nTimestamp) << "older";
       // An ephemeral key of small order, with a valid mac1.
       auto r3 = n.a.handshake_initiation(n.now, n.buf);
       Buf i3(r3.data.begin(), r3.data.end());
       // Bytes 8 to 39 hold the ephemeral key, after four bytes of type and four of sender index.
       // All zeros is a point of small order.
       std::memset(&i3[8], 0, 32);
       const std::string label = "mac1----";
       // The mac1 key is the hash of the label and the responder's public key; the mac covers the
       // first 116 bytes and is stored right behind them. Without this step the altered key would
       // be reported as InvalidMac and never reach the key check.
       wg::Key mk = wg::hash({wg::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), 8), n.b.public_key()});
       auto m1 = wg::mac(mk, {wg::Bytes(i3).first(116)});
       std::memcpy(&i3[116], m1.data(), 16);
       n.deliver(n.b, i3, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::LowOrderKey);
       // A bad mac1 is refused before anything else.
       i3[116] ^= 1;
       // The datagram still carries the zero key, so getting InvalidMac and not LowOrderKey shows
       // which check runs first.
       n.deliver(n.b, i3, nullptr, &first);
       EXPECT_EQ(first.error, wg::WireGuardError::InvalidMac);
       // A remote static key of small order can never shake hands.
       wg::Peer bad({wg::random_secret(), wg::Key{}, std::nullopt, std::nullopt}, n.now);
       // Such a key is accepted by the constructor and reported as a result only when a handshake
       // is tried.
       EXPECT_EQ(bad.handshake_initiation(n.now, n.buf).error, wg::WireGuardError::LowOrderKey);
     }},
    {"under load a cookie reply, then the retry with mac2 succeeds",
     [](Net& n) {
       n.b.force_under_load(true);
       auto r = n.a.encapsulate(n.now, ip_packet(kA, "after cookie"), n.buf);
       Buf init(r.data.begin(), r.data.end());
       // A buffer apart from buf and buf2, because c.data is still read for the script below after
       // both have been used again.
       Buf reply(64);
       auto c = n.b.decapsulate(n.now, wg::Bytes(kAddrA), init, reply);
       ASSERT_EQ(c.kind, Kind::WriteToNetwork);
       ASSERT_EQ(c.data.size(), wg::kCookieReplySize);
       EXPECT_EQ(c.data[0], 3);
       // The cookie is taken in silently: nothing is sent at once, and the retry waits for the
       // timer.
       EXPECT_EQ(n.a.decapsulate(n.now, std::nullopt, c.data, n.buf2).kind, Kind::Done);
       // Beyond the 5 s retry interval, with 400 ms to spare for the extra delay a retry may have.
       n.now += 5400ms;
       auto retry = n.a.update_timers(n.now, n.buf);
       ASSERT_EQ(retry.kind, Kind::WriteToNetwork);
       Buf second(retry.data.begin(), retry.data.end());
       // Checked independently: the cookie decrypts with the responder's
       // cookie key over our mac1, and mac2 is keyed with it.
       const char* script = R"(
import sys, hashlib, nacl.bindings as nb
pub, init, reply, retry = [bytes.fromhex(x) for x in sys.stdin.read().split()]
key = hashlib.blake2s(b'cookie--' + pub).digest()
cookie = nb.crypto_aead_xchacha20poly1305_ietf_decrypt(reply[32:64], init[116:132], reply[8:32], key)
assert reply[4:8] == init[4:8], 'receiver index'
m1 = hashlib.blake2s(retry[:116], key=hashlib.blake2s(b'mac1----' + pub).digest(), digest_size=16).digest()
assert retry[116:132] == m1, 'mac1'
assert retry[132:148] == hashlib.blake2s(retry[:132], key=cookie, digest_size=16).digest(), 'mac2'
assert init[132:148] == bytes(16), 'no mac2 before the cookie'
print('ok')
)";
       tarnelo::testing::ProcessOptions opt;
       opt.stdin_text = to_hex(n.b.public_key()) + " " + to_hex(init) + " " + to_hex(c.data) + " " + to_hex(second);
       auto py = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script}, opt);
       // A failed assert or a missing Python module prints no "ok", so comparing the output
       // catches both and shows the traceback.
       EXPECT_EQ(py.out, "ok\n") << py.err;
       // From another address the cookie does not fit: a new cookie reply.
       EXPECT_EQ(n.b.decapsulate(n.now, wg::Bytes(kAddrB), second, reply).data.size(), wg::kCookieReplySize);
       // deliver passes a's address, the one the cookie was made for, so mac2 holds although b is
       // still under load.
       n.deliver(n.b, second);
       ASSERT_EQ(n.inbox_b.size(), 1u);
       EXPECT_EQ(payload_of(n.inbox_b[0]), "after cookie");
       // Without a source address nothing can be bound: refused.
       n.b.force_under_load(true);
       // `second` was accepted just above and would now be a replay; UnderLoad shows that the load
       // check comes before the timestamp check.
       EXPECT_EQ(n.b.decapsulate(n.now, std::nullopt, second, reply).error, wg::WireGuardError::UnderLoad);
     }},
    {"a replayed initiation is refused by a Peer made after a restart; only proof moves anything",
     [](Net& n) {
       auto r = n.a.handshake_initiation(n.now, n.buf);
       Buf init(r.data.begin(), r.data.end());
       Buf resp(200);
       auto first = n.b.decapsulate(n.now, wg::Bytes(kAddrA), init, resp);
       ASSERT_EQ(first.kind, Kind::WriteToNetwork);
       EXPECT_TRUE(first.authenticated);
       // The tunnel restarts: a new Peer of the same keys, the same datagram.
       wg::Peer restarted({n.sb, wg::x25519_public(n.sa), std::nullopt, std::nullopt}, n.now + 1s);
       EXPECT_EQ(restarted.decapsulate(n.now + 1s, wg::Bytes(kAddrB), init, resp).error,
                 wg::WireGuardError::WrongTai64nTimestamp);
       // A newer initiation still gets through, and its response proves the responder.
       auto again = n.a.handshake_initiation(n.now + 2s, n.buf);
       Buf init2(again.data.begin(), again.data.end());
       auto second = restarted.decapsulate(n.now + 2s, wg::Bytes(kAddrA), init2, resp);
       ASSERT_EQ(second.kind, Kind::WriteToNetwork);
       auto confirm = n.a.decapsulate(n.now + 2s, std::nullopt, second.data, n.buf2);
       // Nothing is queued at a, so the answer to the response is an empty message; it is what
       // proves the initiator to the restarted side.
       ASSERT_EQ(confirm.kind, Kind::WriteToNetwork);  // the confirming keepalive
       EXPECT_TRUE(confirm.authenticated);
       auto keepalive = restarted.decapsulate(n.now + 2s, std::nullopt, confirm.data, n.buf2);
       EXPECT_EQ(keepalive.kind, Kind::Done);
       EXPECT_TRUE(keepalive.authenticated);
       // A cookie reply, made under load or received, proves nothing.
       restarted.force_under_load(true);
       auto third = n.a.handshake_initiation(n.now + 3s, n.buf);
       Buf init3(third.data.begin(), third.data.end());
       Buf cookie(64);
       auto c = restarted.decapsulate(n.now + 3s, wg::Bytes(kAddrA), init3, cookie);
       ASSERT_EQ(c.kind, Kind::WriteToNetwork);
       // The initiation is genuine and newer than the last, yet a cookie answer must leave the
       // flag unset on both sides.
       EXPECT_FALSE(c.authenticated);
       auto taken = n.a.decapsulate(n.now + 3s, std::nullopt, c.data, n.buf2);
       EXPECT_EQ(taken.kind, Kind::Done);
       EXPECT_FALSE(taken.authenticated);
     }},
    {"keys zeroed after 540 s; persistent keepalive",
     [](Net& n) {
       // A third Peer with a's keys, which b cannot tell from a; the 25 is the persistent
       // keepalive interval in seconds.
       wg::Peer pk({n.sa, wg::x25519_public(n.sb), std::nullopt, 25}, n.now);
       // With that interval set, the timer starts the handshake by itself, with no packet waiting.
       auto r = pk.update_timers(n.now, n.buf);
       ASSERT_EQ(r.kind, Kind::WriteToNetwork);
       Buf init(r.data.begin(), r.data.end());
       Buf resp(200);
       auto rr = n.b.decapsulate(n.now, wg::Bytes(kAddrA), init, resp);
       ASSERT_EQ(rr.kind, Kind::WriteToNetwork);
       auto k = pk.decapsulate(n.now, std::nullopt, rr.data, n.buf2);
       ASSERT_EQ(k.kind, Kind::WriteToNetwork);  // confirming keepalive
       EXPECT_EQ(pk.update_timers(n.now + 24s, n.buf).kind, Kind::Done);
       auto ka = pk.update_timers(n.now + 25s, n.buf);
       ASSERT_EQ(ka.kind, Kind::WriteToNetwork);
       EXPECT_EQ(ka.data.size(), 32u);
       n.establish();
       ASSERT_TRUE(n.b.time_since_last_handshake(n.now));
       // Only the expiry is ruled out here, since at this age the timer may well have something
       // else to report. 540 s is three times the 180 s limit on using a key.
       EXPECT_NE(n.b.update_timers(n.now + 539s, n.buf).error, wg::WireGuardError::ConnectionExpired);
       auto z = n.b.update_timers(n.now + 540s, n.buf);
       EXPECT_EQ(z.error, wg::WireGuardError::ConnectionExpired);
       // The handshake time is gone along with the keys: the optional is empty.
       EXPECT_FALSE(n.b.time_since_last_handshake(n.now + 540s));
     }},
};

// Fixed-seed fuzzing of what arrives from the network: genuine datagrams of
// every kind, cut, grown and with bytes flipped, and plain noise. Nothing may
// crash or read past its input (the sanitizer build runs this too), no result
// may point outside the output buffer, and only a datagram that is one of
// the genuine ones may count as authenticated.
TEST(PeerFuzz, DecapsulateTakesAnyDatagram) {
  Net n;
  n.establish();
  std::vector<Buf> genuine;
  // Copies the datagram, since buf is reused at once. Results of another kind are skipped
  // silently, which the count of five below would reveal.
  auto keep = [&](const wg::Result& r) {
    if (r.kind == Kind::WriteToNetwork) genuine.emplace_back(r.data.begin(), r.data.end());
  };
  keep(n.a.handshake_initiation(n.now, n.buf));
  Buf resp(200);
  auto rr = n.b.decapsulate(n.now, wg::Bytes(kAddrA), genuine.back(), resp);
  keep(rr);
  keep(n.b.encapsulate(n.now, ip_packet(kB, std::string(300, 'p')), n.buf));
  keep(n.b.encapsulate(n.now, {}, n.buf));  // keepalive
  n.b.force_under_load(true);
  // The same initiation b has already answered still earns a cookie reply, because load is checked
  // first. It is the fifth kind, after initiation, response, data and keepalive.
  keep(n.b.decapsulate(n.now, wg::Bytes(kAddrA), genuine[0], n.buf));  // cookie reply
  n.b.force_under_load(std::nullopt);
  ASSERT_EQ(genuine.size(), 5u);

  std::mt19937_64 rng(20261218);
  Buf out(65600);
  std::size_t authenticated = 0;
  for (int i = 0; i < 20000; ++i) {
    Buf d;
    // A quarter noise, a quarter cut or grown, and half with flipped bytes.
    switch (rng() % 4) {
      case 0:  // noise of any length, sometimes with a valid type byte
        d.resize(rng() % 300);
        for (auto& x : d) x = static_cast<std::uint8_t>(rng());
        if (!d.empty() && rng() % 2) d[0] = static_cast<std::uint8_t>(1 + rng() % 4);
        // Genuine messages have zeros in these three bytes, so clearing them lets some of the
        // noise get further than the type check.
        if (d.size() >= 4 && rng() % 2) d[1] = d[2] = d[3] = 0;
        break;
      case 1:  // a genuine one cut or grown
        d = genuine[rng() % genuine.size()];
        // Cuts to anything from 0 to the full length, so now and then the datagram stays whole, or
        // grows it by 1 to 64 zero bytes.
        d.resize(rng() % 2 ? rng() % (d.size() + 1) : d.size() + 1 + rng() % 64);
        break;
      default:  // a genuine one with a few bytes flipped
        d = genuine[rng() % genuine.size()];
        // One to three positions, each changed by a value from 1 to 255, so a single flip always
        // alters its byte. Two that hit the same position can cancel out.
        for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k)
          d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
    }
    // The receiver and the source address are drawn independently of the datagram, so peers also
    // get messages meant for the other side.
    wg::Peer& to = rng() % 2 ? n.a : n.b;
    const Buf& from = rng() % 2 ? kAddrA : kAddrB;
    // One time in eight the output space is only 0 to 199 bytes, often too small for the answer.
    // The bounds below are therefore checked against `space`, not the whole of `out`.
    std::span<std::uint8_t> space(out.data(), rng() % 8 ? out.size() : rng() % 200);
    auto r = to.decapsulate(n.now, wg::Bytes(from), d, space);
    if (r.kind != Kind::Err && r.kind != Kind::Done) {
      ASSERT_GE(r.data.data(), space.data());
      ASSERT_LE(r.data.data() + r.data.size(), space.data() + space.size());
    }
    if (r.authenticated) ++authenticated;
    // 20,000 steps add up to 20 s, so the session stays well inside its lifetime and data messages
    // are still judged by their keys.
    n.now += 1ms;
  }
  // Flipped bytes in a data message's counter or in the mac2 and padding of
  // a handshake can leave it genuine; noise never is. Most are refused.
  EXPECT_LT(authenticated, 2000u);
  // Both still talk afterwards.
  n.now += 200s;
  // The 200 s jump puts the old session past 180 s, so this packet needs a new handshake: the
  // noise must not have spoilt that either.
  auto again = n.send(n.a, ip_packet(kA, "after the noise"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(payload_of(again[0]), "after the noise");
}

class PeerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(PeerScenario, Runs) {
  // A new pair for each row; the scenario works on it by reference.
  Net n;
  GetParam().run(n);
}

INSTANTIATE_TEST_SUITE_P(TwoPeers, PeerScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // "540 s; persistent" becomes "540_s__persistent". Scenario names must
                           // still differ after the replacement.
                           std::string s;
                           for (char c : std::string(info.param.name))
                             s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return s;
                         });

}  // namespace
