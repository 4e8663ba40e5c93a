/*
 * Pins the rendezvous wire format and the parsing of endpoint texts. Hand-built byte strings fix
 * the layouts and sizes, seeded random messages check that decoding inverts encoding, and damaged
 * or odd-sized inputs check which DecodeError is reported. The inputs are built from a six-byte
 * header, and offsets in the tests count from its start, so a 32-byte key directly after it ends
 * at offset 38. A change to a field's width or order has to be carried through the literal sizes
 * and offsets used here.
 */
#include "rendezvous/proto.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarnelo::rendezvous {
namespace {

// Four magic bytes, the version, then the kind at offset 5. Bodies start at offset 6.
Bytes header(std::uint8_t kind) { return {'T', 'N', 'R', 'V', 1, kind}; }

// Consecutive bytes, wrapping at 256, so a key that is shifted, reversed or cut does not compare
// equal. Different seeds give different keys.
Key32 key_of(std::uint8_t seed) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

SocketAddr v6_loopback(std::uint16_t port) {
  std::array<std::uint8_t, 16> ip{};
  ip[15] = 1;
  return SocketAddr::v6_addr(ip, port);
}

// ---- exact layouts ----

TEST(RendezvousCodec, LayoutsMatchTheWireTable) {
  const Key32 k = key_of(0x40);
  Cookie cookie;
  for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(0xC0 + i);
  Mac mac;
  mac.fill(0x5A);
  Signature sig;
  sig.fill(0x77);
  // The two bytes of this port differ, so a swapped byte order would show up in the expected bytes
  // below.
  const SocketAddr v4 = SocketAddr::v4(192, 0, 2, 7, 0x1234);
  const SocketAddr v6 = v6_loopback(51821);

  {
    Bytes want = header(0x01);
    append(want, k);
    // Header and key take 38 bytes; the rest of the fixed 96 is zero padding.
    want.resize(96, 0);
    EXPECT_EQ(encode_rendezvous_message(Register{k}), want);
  }
  {
    Bytes want = header(0x02);
    append(want, k);
    append(want, cookie);
    // An address is a family byte, the IP and a big-endian port: 1 + 4 + 2 = 7 bytes for IPv4, and
    // 1 + 16 + 2 = 19 for IPv6.
    append(want, Bytes{4, 192, 0, 2, 7, 0x12, 0x34});
    EXPECT_EQ(encode_rendezvous_message(Challenge{k, cookie, v4}), want);
  }
  {
    Bytes want = header(0x03);
    append(want, k);
    append(want, cookie);
    // The address count; the 6 after it is the family byte of the first entry.
    want.push_back(2);
    want.push_back(6);
    Bytes ip(16, 0);
    ip[15] = 1;
    append(want, ip);
    // 0xCA6D is 51821.
    append(want, Bytes{0xCA, 0x6D});
    append(want, Bytes{4, 192, 0, 2, 7, 0x12, 0x34});
    append(want, mac);
    Bytes got = encode_rendezvous_message(Confirm{k, cookie, {v6, v4}, mac});
    EXPECT_EQ(got, want);
    // 71 is the size with no addresses: header 6, key 32, cookie 16, count 1 and MAC 16.
    EXPECT_EQ(got.size(), 71u + 19 + 7);
  }
  {
    Bytes want = header(0x04);
    // The lease follows the address as a big-endian 16-bit number: 0x003C is 60 seconds.
    append(want, Bytes{4, 192, 0, 2, 7, 0x12, 0x34, 0x00, 0x3C});
    EXPECT_EQ(encode_rendezvous_message(Registered{v4, 60}), want);
  }
  {
    Bytes want = header(0x30);
    append(want, k);
    append(want, Bytes{0, 0, 0, 0, 0, 0, 1, 2});  // version 258
    append(want, Bytes{0, 0, 9, 0xC4});           // total 2500
    append(want, Bytes{0, 0, 4, 0});              // offset 1024
    // The signature sits between the offset and the chunk. The chunk has no length field and runs
    // to the end of the datagram, starting at 6 + 32 + 8 + 4 + 4 + 64 = 118.
    append(want, sig);
    append(want, Bytes{'x', 'y'});
    EXPECT_EQ(encode_rendezvous_message(ListPut{k, 258, 2500, 1024, sig, {'x', 'y'}}), want);
  }
  {
    Bytes want = header(0x31);
    append(want, k);
    append(want, Bytes{0, 1, 0, 0});
    // Padded to 1078 bytes, the size of a ListChunk with a full 1024-byte chunk (54 + 1024).
    want.resize(1078, 0);
    EXPECT_EQ(encode_rendezvous_message(ListGet{k, 65536}), want);
  }
  {
    Bytes want = header(0x32);
    append(want, k);
    append(want, Bytes{0, 0, 0, 0, 0, 0, 0, 9});
    append(want, Bytes{0, 0, 0, 3});
    append(want, Bytes{0, 0, 0, 0});
    append(want, Bytes{'a', 'b', 'c'});
    EXPECT_EQ(encode_rendezvous_message(ListChunk{k, 9, 3, 0, {'a', 'b', 'c'}}), want);
  }
  {
    Bytes want = header(0x20);
    want.push_back(2);
    EXPECT_EQ(encode_rendezvous_message(ErrorReply{RendezvousErrorCode::from_byte(2)}), want);
  }
  {
    Bytes lookup = header(0x05), punch = header(0x08);
    append(lookup, k);
    append(punch, k);
    // These shortcuts take just the key and must produce the plain 38-byte form of their kinds.
    EXPECT_EQ(encode_rendezvous_lookup(k), lookup);
    EXPECT_EQ(encode_rendezvous_punch(k), punch);
  }
}

TEST(RendezvousCodec, SizesOfEveryKind) {
  const Key32 k = key_of(1);
  const SocketAddr v4 = SocketAddr::v4(10, 0, 0, 1, 1);
  const SocketAddr v6 = v6_loopback(2);
  struct Case {
    RendezvousMessage message;
    std::size_t size;
    std::uint8_t kind;
  };
  // Sizes are written as fixed part plus variable part. For example, a Challenge is 6 + 32 + 16 =
  // 54 bytes plus its address, and a LookupReply is 6 + 32 + 1 = 39 plus its entries.
  const std::vector<Case> cases = {
      {Register{k}, 96, 0x01},
      {Challenge{k, {}, v4}, 54 + 7, 0x02},
      {Challenge{k, {}, v6}, 54 + 19, 0x02},
      {Confirm{k, {}, {}, {}}, 71, 0x03},
      {Registered{v6, 1}, 8 + 19, 0x04},
      {Lookup{k}, 38, 0x05},
      {LookupReply{k, {v4, v4}}, 39 + 14, 0x06},
      {PeerAddrs{k, {v6}}, 39 + 19, 0x07},
      {Punch{k}, 38, 0x08},
      {RelaySend{k, Bytes(5)}, 43, 0x10},
      {Relayed{k, {}}, 38, 0x11},
      {ErrorReply{}, 7, 0x20},
      {ListPut{k, 1, 1, 0, {}, Bytes(1024)}, 118 + 1024, 0x30},
      {ListGet{k, 0}, 1078, 0x31},
      {ListChunk{k, 1, 1, 0, Bytes(1024)}, 1078, 0x32},
  };
  for (const auto& c : cases) {
    Bytes bytes = encode_rendezvous_message(c.message);
    EXPECT_EQ(bytes.size(), c.size) << "kind " << int(c.kind);
    EXPECT_EQ(bytes[5], c.kind);
    EXPECT_EQ(message_kind(c.message), c.kind);
  }
}

// ---- round trip ----

class MessageGen {
 public:
  // The same seed gives the same sequence of messages, so a failure can be reproduced.
  explicit MessageGen(std::uint32_t seed) : rng_(seed) {}

  // The index is a position among the 14 message types, not the kind byte on the wire; 13 falls to
  // the default. Values stay within what the codec carries unchanged, otherwise the round trip
  // could not compare equal.
  RendezvousMessage make(std::size_t kind_index) {
    switch (kind_index) {
      case 0: return Register{key()};
      case 1: return Challenge{key(), array<16>(), addr()};
      case 2: return Confirm{key(), array<16>(), addrs(), array<16>()};
      case 3: return Registered{addr(), u16()};
      case 4: return Lookup{key()};
      case 5: return LookupReply{key(), addrs()};
      case 6: return PeerAddrs{key(), addrs()};
      case 7: return Punch{key()};
      case 8: return RelaySend{key(), bytes(2000)};
      case 9: return Relayed{key(), bytes(2000)};
      // Built from a random byte, so unassigned codes are covered as well as the named ones.
      case 10: return ErrorReply{RendezvousErrorCode::from_byte(static_cast<std::uint8_t>(rng_()))};
      case 11: return ListPut{key(), rng64(), static_cast<std::uint32_t>(rng_()), static_cast<std::uint32_t>(rng_()),
                              array<64>(), bytes(1024)};
      case 12: return ListGet{key(), static_cast<std::uint32_t>(rng_())};
      default: return ListChunk{key(), rng64(), static_cast<std::uint32_t>(rng_()),
                                static_cast<std::uint32_t>(rng_()), bytes(1024)};
    }
  }

 private:
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  Key32 key() { return array<32>(); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(rng_()); }
  std::uint64_t rng64() { return (std::uint64_t{rng_()} << 32) | rng_(); }
  Bytes bytes(std::size_t max) {
    // Edge lengths (0 and the maximum) come up often on purpose.
    std::size_t pick = rng_() % 4;
    // A quarter of the draws give 0 and a quarter the maximum; the rest are spread over 0 to max
    // inclusive, hence the + 1 in the modulus.
    std::size_t n = pick == 0 ? 0 : pick == 1 ? max : rng_() % (max + 1);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  SocketAddr addr() {
    SocketAddr a;
    a.v6 = rng_() % 2;
    auto ip = array<16>();
    // An IPv4 address carries four octets on the wire, so the other twelve are left as
    // constructed; random values there would be lost in the round trip. Scope and flow are left
    // alone for the same reason.
    std::copy(ip.begin(), ip.begin() + (a.v6 ? 16 : 4), a.ip.begin());
    a.port = u16();
    return a;
  }
  std::vector<SocketAddr> addrs() {
    // Gives 0 to 8 entries. A ninth would be cut by the encoder and the decoded message would no
    // longer match.
    std::vector<SocketAddr> out(rng_() % 9);
    for (auto& a : out) a = addr();
    return out;
  }
  std::mt19937 rng_;
};

TEST(RendezvousCodec, EveryKindRoundTrips) {
  MessageGen gen(20240501);
  std::set<std::uint8_t> kinds;
  for (int i = 0; i < 3000; ++i) {
    // Cycles through the types, so 3000 rounds give each one 214 or 215 messages.
    RendezvousMessage m = gen.make(static_cast<std::size_t>(i % 14));
    Bytes bytes = encode_rendezvous_message(m);
    auto back = decode_rendezvous_message(bytes);
    ASSERT_TRUE(back.has_value()) << "kind " << int(message_kind(m)) << ": " << to_string(back.error());
    ASSERT_EQ(*back, m) << "kind " << int(message_kind(m));
    // Encoding the decoded message again must give the same bytes, which also covers padding and
    // count bytes that the message comparison cannot see.
    ASSERT_EQ(encode_rendezvous_message(*back), bytes);
    kinds.insert(message_kind(m));
  }
  // The set holds distinct kind bytes, so 14 shows that no two types share one and that none was
  // left out.
  EXPECT_EQ(kinds.size(), 14u);
}

// ---- decoding edge cases ----

Bytes with_kind(std::uint8_t kind, std::size_t size) {
  // The body is all zero, so a count reads as 0 and a family byte as 0, which is neither 4 nor 6.
  // Tests that need a valid address must set its family byte themselves.
  Bytes b = header(kind);
  b.resize(size, 0);
  return b;
}

TEST(RendezvousCodec, DecodeChecksInOrder) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<DecodeError> error;  // nullopt: decodes
  };
  Bytes wrong_version = with_kind(0x05, 38);
  wrong_version[4] = 2;
  Bytes wrong_magic = with_kind(0x05, 38);
  wrong_magic[0] = 'X';
  // Non-zero padding is accepted: the decoder wants the full 96 bytes but does not look at what
  // fills them.
  Bytes register_tail = with_kind(0x01, 96);
  register_tail[95] = 0xFF;
  Bytes count9 = with_kind(0x06, 39);
  count9[38] = 9;
  // Room for nine complete IPv4 entries, so the refusal comes from the count and not from missing
  // bytes.
  count9.resize(39 + 9 * 7, 0);
  // Marks each 7-byte entry as IPv4, so the entries themselves are well formed.
  for (int i = 0; i < 9; ++i) count9[39 + 7 * i] = 4;
  Bytes count0 = with_kind(0x06, 39);
  // 54 + 7 bytes is enough for an IPv4 address, which leaves the unknown family at offset 54 as
  // the only defect.
  Bytes family5 = with_kind(0x02, 61);
  family5[54] = 5;
  // 54 + 1 + 4 bytes: family and IP are there and the two port bytes are missing.
  Bytes v4_no_port = with_kind(0x02, 59);
  v4_no_port[54] = 4;
  // The count byte at offset 54 is zero, so the MAC starts at 55 and is one byte short of its 16.
  Bytes confirm_no_mac = with_kind(0x03, 55 + 15);
  // 6 + 7 bytes end right after the IPv4 address, where the lease should start.
  Bytes registered_no_lease = with_kind(0x04, 13);
  registered_no_lease[6] = 4;
  Bytes long_lookup = with_kind(0x05, 100);

  // A header that is short or wrong gives BadHeader before anything else is looked at. An unknown
  // kind is Invalid even with no body (0x33 at 6 bytes). A known kind that is too short is
  // Truncated, while a value or chunk above its limit is Invalid. Extra bytes after a fixed-size
  // message are ignored, as the 100-byte Lookup shows.
  const std::vector<Case> cases = {
      {"5 bytes", Bytes{'T', 'N', 'R', 'V', 1}, DecodeError::BadHeader},
      {"version 2", wrong_version, DecodeError::BadHeader},
      {"other magic", wrong_magic, DecodeError::BadHeader},
      {"6-byte ErrorReply", with_kind(0x20, 6), DecodeError::Truncated},
      {"kind 0x00", with_kind(0x00, 200), DecodeError::Invalid},
      {"kind 0x09", with_kind(0x09, 200), DecodeError::Invalid},
      {"kind 0x0F", with_kind(0x0F, 200), DecodeError::Invalid},
      {"kind 0x12", with_kind(0x12, 200), DecodeError::Invalid},
      {"kind 0x21", with_kind(0x21, 200), DecodeError::Invalid},
      {"kind 0x33", with_kind(0x33, 6), DecodeError::Invalid},
      {"Register of 95", with_kind(0x01, 95), DecodeError::Truncated},
      {"Register with a non-zero tail", register_tail, std::nullopt},
      {"ListGet of 1077", with_kind(0x31, 1077), DecodeError::Truncated},
      {"ListGet of 1078", with_kind(0x31, 1078), std::nullopt},
      {"ListPut of 117", with_kind(0x30, 117), DecodeError::Truncated},
      {"ListPut with 1024 chunk bytes", with_kind(0x30, 118 + 1024), std::nullopt},
      {"ListPut with 1025 chunk bytes", with_kind(0x30, 118 + 1025), DecodeError::Invalid},
      {"ListChunk of 53", with_kind(0x32, 53), DecodeError::Truncated},
      {"ListChunk with 1024 chunk bytes", with_kind(0x32, 1078), std::nullopt},
      {"ListChunk with 1025 chunk bytes", with_kind(0x32, 1079), DecodeError::Invalid},
      {"9 addresses", count9, DecodeError::Invalid},
      {"0 addresses", count0, std::nullopt},
      {"LookupReply without its count", with_kind(0x06, 38), DecodeError::Truncated},
      {"family 5", family5, DecodeError::Invalid},
      {"Challenge without a family byte", with_kind(0x02, 54), DecodeError::Truncated},
      {"IPv4 address without its port", v4_no_port, DecodeError::Truncated},
      {"Confirm without its MAC", confirm_no_mac, DecodeError::Truncated},
      {"Registered without its lease", registered_no_lease, DecodeError::Truncated},
      {"Registered of 6", with_kind(0x04, 6), DecodeError::Truncated},
      {"a longer Lookup", long_lookup, std::nullopt},
      {"Punch of 37", with_kind(0x08, 37), DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    auto got = decode_rendezvous_message(c.bytes);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the check fails, so error() is not read on a
      // successful result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << to_string(got.error());
    }
  }
}

TEST(RendezvousCodec, DecodedFieldsAtTheirEdges) {
  // 54 bytes is the fixed part alone, and a ListChunk without data is still valid.
  auto empty_chunk = decode_rendezvous_message(with_kind(0x32, 54));
  ASSERT_TRUE(empty_chunk);
  EXPECT_TRUE(std::get<ListChunk>(*empty_chunk).chunk.empty());

  auto full = decode_rendezvous_message(with_kind(0x32, 1078));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<ListChunk>(*full).chunk.size(), 1024u);

  auto no_addrs = decode_rendezvous_message(with_kind(0x06, 39));
  ASSERT_TRUE(no_addrs);
  EXPECT_TRUE(std::get<LookupReply>(*no_addrs).addrs.empty());

  Bytes long_error = with_kind(0x20, 7);
  long_error[6] = 4;
  // One byte beyond the code, which the decoder ignores.
  long_error.push_back(0xAA);
  auto err = decode_rendezvous_message(long_error);
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ErrorReply>(*err).code.kind, RendezvousErrorCode::Kind::UnknownPeer);
}

// Bytes without a named meaning, such as 5 or 200, decode to Other like 0 does, but the raw byte
// stays in the code. Encoding the message again therefore returns the byte that was received
// instead of folding it to 0.
TEST(RendezvousCodec, ErrorCodesKeepTheirByte) {
  struct Case {
    std::uint8_t byte;
    RendezvousErrorCode::Kind kind;
  };
  for (auto c : {Case{0, RendezvousErrorCode::Kind::Other}, Case{1, RendezvousErrorCode::Kind::NotRegistered},
                 Case{2, RendezvousErrorCode::Kind::RateLimited}, Case{3, RendezvousErrorCode::Kind::BadRequest},
                 Case{4, RendezvousErrorCode::Kind::UnknownPeer}, Case{5, RendezvousErrorCode::Kind::Other},
                 Case{200, RendezvousErrorCode::Kind::Other}, Case{255, RendezvousErrorCode::Kind::Other}}) {
    Bytes bytes = header(0x20);
    bytes.push_back(c.byte);
    auto decoded = decode_rendezvous_message(bytes);
    ASSERT_TRUE(decoded);
    const auto& code = std::get<ErrorReply>(*decoded).code;
    EXPECT_EQ(code.kind, c.kind) << int(c.byte);
    EXPECT_EQ(encode_rendezvous_message(*decoded), bytes) << int(c.byte);
  }
}

TEST(RendezvousCodec, AddressListsStopAtEight) {
  std::vector<SocketAddr> ten;
  // Last octet and port both change with i, so comparing with first8 shows which entries survived
  // and in what order.
  for (std::uint8_t i = 0; i < 10; ++i) ten.push_back(SocketAddr::v4(10, 0, 0, i, 1000 + i));
  std::vector<SocketAddr> first8(ten.begin(), ten.begin() + 8);

  // The encoder drops entries past the eighth without an error. The decoder is stricter and
  // refuses a count of nine.
  auto confirm = decode_rendezvous_message(encode_rendezvous_message(Confirm{key_of(1), {}, ten, {}}));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(std::get<Confirm>(*confirm).candidate_addrs, first8);

  Bytes reply = encode_rendezvous_message(LookupReply{key_of(2), ten});
  // The count byte states the number of entries written, not the number passed in; otherwise the
  // decoder would look for two that are not there.
  EXPECT_EQ(reply[38], 8);
  EXPECT_EQ(reply.size(), 39u + 8 * 7);
  auto lookup = decode_rendezvous_message(reply);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(std::get<LookupReply>(*lookup).addrs, first8);

  EXPECT_EQ(encode_address_list(ten).size(), 1u + 8 * 7);
  // An empty list still encodes its count, as one zero byte.
  EXPECT_EQ(encode_address_list({}), Bytes{0});
}

TEST(RendezvousCodec, Ipv6ScopeIsNotCarried) {
  SocketAddr scoped = v6_loopback(443);
  scoped.scope_id = 3;
  scoped.flow_info = 77;
  Bytes bytes = encode_rendezvous_message(Registered{scoped, 5});
  // Header 6, IPv6 address 19 and lease 2: there is no room for scope or flow.
  EXPECT_EQ(bytes.size(), 6u + 19 + 2);
  auto back = decode_rendezvous_message(bytes);
  ASSERT_TRUE(back);
  // The decoded address must equal the original with both fields zeroed, so a scoped address does
  // not survive a round trip unchanged.
  SocketAddr plain = scoped;
  plain.scope_id = 0;
  plain.flow_info = 0;
  EXPECT_EQ(std::get<Registered>(*back).observed_addr, plain);
  EXPECT_EQ(to_string(plain), "[::1]:443");
  EXPECT_EQ(to_string(SocketAddr::v4(127, 0, 0, 1, 51821)), "127.0.0.1:51821");
}

TEST(RendezvousCodec, RelayPayloadIsCarriedWhole) {
  Bytes payload(1500);
  // Since 7 is odd, i * 7 modulo 256 repeats only after 256 bytes, so a payload shifted by a few
  // bytes would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes bytes = encode_rendezvous_message(RelaySend{key_of(3), payload});
  // The payload follows the 38-byte header and key directly, with no length field, and the
  // 1024-byte chunk limit of the list messages does not apply to it.
  EXPECT_EQ(bytes.size(), 38u + 1500);
  auto back = decode_rendezvous_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RelaySend>(*back).payload, payload);
}

TEST(RendezvousCodec, AccountListMessage) {
  const Key32 k = key_of(9);
  Bytes m = account_list_message(k, 1, Bytes{'a', 'b', 'c'});
  // A 13-byte text prefix, the 32-byte key, the 8-byte version and then the blob: 13 + 32 + 8 + 3
  // = 56. The version therefore lies at offsets 45 to 52 and the blob starts at 53.
  ASSERT_EQ(m.size(), 56u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 13), "tarnelo-list\n");
  EXPECT_TRUE(std::equal(k.begin(), k.end(), m.begin() + 13));
  EXPECT_EQ(Bytes(m.begin() + 45, m.begin() + 53), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(std::string(m.begin() + 53, m.end()), "abc");

  Bytes big = account_list_message(k, 0x0102030405060708ULL, Bytes(100, 0xEE));
  EXPECT_EQ(big.size(), 153u);
  // Eight different bytes prove the big-endian order, which the version of 1 above shows only in
  // its last byte.
  EXPECT_EQ(Bytes(big.begin() + 45, big.begin() + 53), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// ---- endpoint texts ----

TEST(RendezvousEndpointText, Parses) {
  struct Case {
    std::string text;
    std::optional<HostPort> want;  // nullopt: fails
  };
  const std::vector<Case> cases = {
      {" udp://relay1:5000/ ", HostPort{"relay1", 5000}},
      {"\u00a0relay1\u2003", HostPort{"relay1", 51821}},
      {"rendezvous://relay1", HostPort{"relay1", 51821}},
      {"relay1", HostPort{"relay1", 51821}},
      {"relay1:+80", HostPort{"relay1", 80}},
      {"relay1:00080", HostPort{"relay1", 80}},
      {"relay1:65535", HostPort{"relay1", 65535}},
      {"relay1///", HostPort{"relay1", 51821}},
      {"[::1]", HostPort{"::1", 51821}},
      {"udp://[::1]", HostPort{"::1", 51821}},
      {"[::1]:0", HostPort{"::1", 0}},
      {"[::1]:9000", HostPort{"::1", 9000}},
      {"[]", HostPort{"", 51821}},
      {"fe80::1", HostPort{"fe80::1", 51821}},
      {"tcp://relay1:1", std::nullopt},
      {"UDP://relay1:1", std::nullopt},
      {"relay1:0", std::nullopt},
      {":80", std::nullopt},
      {"relay1:", std::nullopt},
      {"relay1:-80", std::nullopt},
      {"relay1:+", std::nullopt},
      {"relay1:8o", std::nullopt},
      {"relay1:65536", std::nullopt},
      {"relay1:99999999999999999999", std::nullopt},
      {"relay1/x", std::nullopt},
      {"udp://", std::nullopt},
      {"   ", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rendezvous_addr_from_url(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "'";
      EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
    } else {
      ASSERT_FALSE(got.has_value()) << "'" << c.text << "'";
      // The error value is the input itself, untrimmed, which lets a caller quote what was typed.
      EXPECT_EQ(got.error(), c.text) << "the failure keeps the text as passed";
    }
  }
}

}  // namespace
}  // namespace tarnelo::rendezvous
