/*
 * Drives the client's registration handshake from the outside: a state is polled for a Register,
 * then fed the replies a rendezvous would send, and its stored fields and outgoing datagrams are
 * checked. Time is passed in as offsets from T0, so the limits on sending, answering and leasing
 * are tested at their exact edges without sleeping. Most tests poll first, because a Challenge is
 * answered only after a recent Register. The fixture recomputes the MAC independently, so a
 * mistake shared by sender and checker cannot hide.
 */
#include "rendezvous/register.hpp"

#include "blake3/blake3.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

namespace tarnelo::rendezvous {
namespace {

using namespace std::chrono_literals;
namespace b3 = platform::blake3;

const Instant T0 = Instant{} + 1000h;

// The rendezvous side of the handshake, written from the published recipe
// with the BLAKE3 primitives directly rather than through register_mac().
struct Rendezvous {
  Key32 secret{};
  Key32 public_key{};

  Rendezvous() {
    // sodium_init() returns 1 when the library is already initialised, so repeated calls pass.
    // EXPECT is used because gtest's ASSERT macros cannot return from a constructor.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(public_key.data(), secret.data());
  }

  // The cookie is one byte repeated, so calling this again with the same byte gives an equal
  // cookie to compare against.
  Challenge challenge(std::uint8_t cookie_byte, const SocketAddr& observed) const {
    Cookie cookie;
    cookie.fill(cookie_byte);
    return Challenge{public_key, cookie, observed};
  }

  // Checks a Confirm datagram the way a rendezvous would.
  bool verifies(const Bytes& datagram, const Key32& device_public) const {
    Key32 shared;
    // libsodium returns non-zero when the shared secret comes out all zero, which counts as a
    // failed check here.
    if (crypto_scalarmult(shared.data(), secret.data(), device_public.data()) != 0) return false;
    b3::Digest key = b3::derive_key("tarnelo rendezvous v1 register", shared);
    // Leaves out the first 6 bytes and the 16-byte MAC at the end: in a 71-byte Confirm, bytes 6
    // to 54 are covered, 49 in all. The subtraction is unsigned, so a datagram must have at least
    // 22 bytes.
    std::span<const std::uint8_t> covered(datagram.data() + 6, datagram.size() - 6 - 16);
    b3::Digest full = b3::keyed_hash(key, covered);
    // The MAC on the wire is the first 16 bytes of the keyed digest.
    return std::memcmp(full.data(), datagram.data() + datagram.size() - 16, 16) == 0;
  }
};

// Each call draws a new secret, so a test that needs two states with the same key must copy one.
RegisterState fresh_state() {
  Key32 secret;
  EXPECT_GE(sodium_init(), 0);
  randombytes_buf(secret.data(), secret.size());
  return make_register_state(SocketAddr::v4(198, 51, 100, 1, 51821), secret);
}

TEST(RendezvousRegister, StateCarriesThePublicKeyOfItsSecret) {
  RegisterState s = fresh_state();
  Key32 expect;
  crypto_scalarmult_base(expect.data(), s.secret_key.data());
  EXPECT_EQ(s.public_key, expect);
  EXPECT_FALSE(s.lease_until || s.registered_at || s.last_register_sent || s.observed_addr);
}

TEST(RendezvousRegister, PollsAtMostOncePerSecond) {
  RegisterState s = fresh_state();
  auto first = poll_rendezvous_register(s, T0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 96u);
  auto decoded = decode_rendezvous_message(*first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<Register>(*decoded).public_key, s.public_key);

  EXPECT_FALSE(poll_rendezvous_register(s, T0 + 500ms));
  EXPECT_FALSE(poll_rendezvous_register(s, T0 + 999ms));
  // Refused polls must not move the send time: had the one at 999 ms counted, this one would come
  // only 1 ms later and be refused.
  EXPECT_TRUE(poll_rendezvous_register(s, T0 + 1000ms));
  // A clock that went backwards counts as "too soon".
  EXPECT_FALSE(poll_rendezvous_register(s, T0));
}

TEST(RendezvousRegister, ChallengeWindowIsTenSeconds) {
  Rendezvous rv;
  const SocketAddr seen = SocketAddr::v4(203, 0, 113, 9, 40000);

  {
    RegisterState s = fresh_state();
    EXPECT_FALSE(handle_rendezvous_reply(s, rv.challenge(1, seen), T0)) << "no Register sent yet";
    EXPECT_FALSE(s.observed_addr);
  }
  {
    RegisterState s = fresh_state();
    ASSERT_TRUE(poll_rendezvous_register(s, T0));
    auto confirm = handle_rendezvous_reply(s, rv.challenge(1, seen), T0 + 9900ms);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(s.observed_addr, seen);
    EXPECT_TRUE(rv.verifies(*confirm, s.public_key));
  }
  {
    RegisterState s = fresh_state();
    ASSERT_TRUE(poll_rendezvous_register(s, T0));
    // The window excludes its end: 9.9 s after the Register is answered, exactly 10 s is not.
    EXPECT_FALSE(handle_rendezvous_reply(s, rv.challenge(1, seen), T0 + 10s));
    EXPECT_FALSE(s.observed_addr) << "an ignored Challenge changes nothing";
  }
  {
    RegisterState s = fresh_state();
    ASSERT_TRUE(poll_rendezvous_register(s, T0 + 5s));
    // The send lies 5 s ahead of now and is treated as just made. The same reading makes a poll
    // "too soon" when the clock goes back.
    EXPECT_TRUE(handle_rendezvous_reply(s, rv.challenge(1, seen), T0)) << "a send after now counts as recent";
  }
}

TEST(RendezvousRegister, ConfirmAnnouncesTheFirstEightCandidates) {
  Rendezvous rv;
  RegisterState s = fresh_state();
  for (std::uint8_t i = 0; i < 12; ++i) s.candidate_addrs.push_back(SocketAddr::v4(10, 1, 0, i, 5000 + i));
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  auto bytes = handle_rendezvous_reply(s, rv.challenge(7, SocketAddr::v4(1, 2, 3, 4, 5)), T0 + 1s);
  ASSERT_TRUE(bytes);
  // Each IPv4 candidate takes 7 bytes, so eight make 71 + 56 = 127.
  EXPECT_EQ(bytes->size(), 71u + 8 * 7);
  EXPECT_TRUE(rv.verifies(*bytes, s.public_key)) << "the MAC covers exactly the 8 announced";

  auto confirm = std::get<Confirm>(*decode_rendezvous_message(*bytes));
  EXPECT_EQ(confirm.public_key, s.public_key);
  EXPECT_EQ(confirm.cookie, rv.challenge(7, {}).cookie);
  EXPECT_EQ(confirm.candidate_addrs, std::vector<SocketAddr>(s.candidate_addrs.begin(), s.candidate_addrs.begin() + 8));

  // Same key and cookie with the addresses cut to 8 beforehand: same datagram.
  RegisterState eight = s;
  eight.candidate_addrs.resize(8);
  // Answering once does not use up the Register, and the Confirm holds nothing random, so the
  // copied state gives identical bytes.
  EXPECT_EQ(handle_rendezvous_reply(eight, rv.challenge(7, SocketAddr::v4(1, 2, 3, 4, 5)), T0 + 1s), bytes);
}

TEST(RendezvousRegister, ConfirmWithoutCandidatesIs71Bytes) {
  Rendezvous rv;
  RegisterState s = fresh_state();
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  auto bytes = handle_rendezvous_reply(s, rv.challenge(3, SocketAddr::v4(1, 2, 3, 4, 5)), T0);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 71u);
  // Byte 54 is the candidate count, the last byte before the MAC at 55 to 70.
  EXPECT_EQ((*bytes)[54], 0);
  EXPECT_TRUE(rv.verifies(*bytes, s.public_key));
}

TEST(RendezvousRegister, EachChallengeGetsItsOwnMac) {
  Rendezvous rv;
  RegisterState s = fresh_state();
  s.candidate_addrs = {SocketAddr::v4(10, 0, 0, 2, 51820)};
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  auto a = handle_rendezvous_reply(s, rv.challenge(1, {}), T0 + 1s);
  auto b = handle_rendezvous_reply(s, rv.challenge(2, {}), T0 + 2s);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::get<Confirm>(*decode_rendezvous_message(*a)).mac,
            std::get<Confirm>(*decode_rendezvous_message(*b)).mac);
  EXPECT_TRUE(rv.verifies(*a, s.public_key));
  EXPECT_TRUE(rv.verifies(*b, s.public_key));

  // Another rendezvous key gives another MAC: the key is not kept.
  Rendezvous other;
  // The cookie byte is 1 as for the first Confirm, so only the rendezvous key differs.
  auto c = handle_rendezvous_reply(s, other.challenge(1, {}), T0 + 3s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(other.verifies(*c, s.public_key));
  EXPECT_FALSE(rv.verifies(*c, s.public_key));
}

TEST(RendezvousRegister, LowOrderRendezvousKeyIsDropped) {
  // The all-zero point and a point of order 8: the shared secret would be
  // zero, so the MAC would prove nothing.
  const Key32 zero{};
  const Key32 order8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
                        0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  for (const Key32& bad : {zero, order8}) {
    RegisterState s = fresh_state();
    ASSERT_TRUE(poll_rendezvous_register(s, T0));
    const RegisterState before = s;
    EXPECT_FALSE(handle_rendezvous_reply(s, Challenge{bad, {}, SocketAddr::v4(6, 6, 6, 6, 6)}, T0 + 1s));
    EXPECT_FALSE(s.observed_addr);
    // The dropped Challenge leaves the send time alone, so both the rate limit and the answer
    // window still run from T0.
    EXPECT_EQ(s.last_register_sent, before.last_register_sent);
    EXPECT_FALSE(register_mac_key(s.secret_key, bad));
  }
}

TEST(RendezvousRegister, LeaseAndRefresh) {
  RegisterState s = fresh_state();
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  const SocketAddr seen = SocketAddr::v4(203, 0, 113, 5, 1234);
  // False means there is no datagram to send back; the reply is still applied to the state.
  EXPECT_FALSE(handle_rendezvous_reply(s, Registered{seen, 60}, T0 + 100ms));
  EXPECT_EQ(s.observed_addr, seen);
  EXPECT_TRUE(is_registered(s, T0 + 1s));
  // The lease runs from the reply's arrival and excludes its end: at T0 + 60.1 s it is over.
  EXPECT_FALSE(is_registered(s, T0 + 100ms + 60s));

  // The one-second limit has passed by now, so it is the running lease that holds this poll back.
  EXPECT_FALSE(poll_rendezvous_register(s, T0 + 2s));
  EXPECT_FALSE(poll_rendezvous_register(s, T0 + 100ms + 19900ms)) << "19.9 s count as 19";
  // With a 60 s lease the refresh falls due 20 whole seconds after registered_at, here at T0 +
  // 20.1 s.
  EXPECT_TRUE(poll_rendezvous_register(s, T0 + 100ms + 20s));

  // registered_at after now: not due while the lease holds.
  RegisterState odd = fresh_state();
  // The fields are set by hand and no Register was sent, so the rate limit plays no part in these
  // polls.
  odd.lease_until = T0 + 60s;
  odd.registered_at = T0 + 30s;
  EXPECT_FALSE(poll_rendezvous_register(odd, T0 + 1s));
  // A lapsed lease makes a Register due whatever registered_at says.
  EXPECT_TRUE(poll_rendezvous_register(odd, T0 + 60s));
}

TEST(RendezvousRegister, ZeroLeaseWaitsForTheRateLimitOnly) {
  RegisterState s = fresh_state();
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  handle_rendezvous_reply(s, Registered{SocketAddr::v4(1, 1, 1, 1, 1), 0}, T0 + 200ms);
  EXPECT_FALSE(is_registered(s, T0 + 200ms));
  EXPECT_FALSE(poll_rendezvous_register(s, T0 + 500ms));
  // The second counts from the Register at T0, not from the reply 200 ms later.
  EXPECT_TRUE(poll_rendezvous_register(s, T0 + 1s));
}

TEST(RendezvousRegister, ErrorReplies) {
  RegisterState s = fresh_state();
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  // Fills the lease fields first; otherwise the comparisons below would only match empty with
  // empty.
  handle_rendezvous_reply(s, Registered{SocketAddr::v4(1, 1, 1, 1, 1), 60}, T0);

  for (std::uint8_t other : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{0}, std::uint8_t{99}}) {
    // A fresh copy per code keeps one reply's effect from reaching the next.
    RegisterState copy = s;
    EXPECT_FALSE(handle_rendezvous_reply(copy, ErrorReply{RendezvousErrorCode::from_byte(other)}, T0 + 1s));
    EXPECT_EQ(copy.lease_until, s.lease_until) << int(other);
    EXPECT_EQ(copy.registered_at, s.registered_at) << int(other);
    EXPECT_EQ(copy.last_register_sent, s.last_register_sent) << int(other);
  }

  EXPECT_FALSE(handle_rendezvous_reply(s, ErrorReply{RendezvousErrorCode::from_byte(1)}, T0 + 100ms));
  EXPECT_FALSE(s.lease_until || s.registered_at || s.last_register_sent);
  // Only 100 ms have passed since the Register, so this succeeds only because the send time was
  // cleared.
  EXPECT_TRUE(poll_rendezvous_register(s, T0 + 100ms)) << "NotRegistered lifts the rate limit";
}

TEST(RendezvousRegister, OtherMessagesAreIgnored) {
  RegisterState s = fresh_state();
  ASSERT_TRUE(poll_rendezvous_register(s, T0));
  const Key32 k{};
  for (const RendezvousMessage& m :
       std::vector<RendezvousMessage>{Lookup{k}, LookupReply{k, {}}, PeerAddrs{k, {}}, Punch{k}, Relayed{k, {1}},
                                      ListChunk{}, Register{k}}) {
    // One second after the Register a Challenge would be answered, so these are refused for their
    // type and not their timing.
    EXPECT_FALSE(handle_rendezvous_reply(s, m, T0 + 1s));
  }
  // last_register_sent is left out because the poll above set it.
  EXPECT_FALSE(s.lease_until || s.observed_addr);
}

}  // namespace
}  // namespace tarnelo::rendezvous
