/*
 * Converts rendezvous messages to datagrams and back, and parses endpoint texts. Encoding visits
 * the message variant with Encoder, which appends the fields through a Writer that has already
 * written the header. Decoding checks the header, looks up the minimum size of the kind, and then
 * lets decode_body pull the fields from a bounds-checked Reader. The order of calls in Encoder and
 * decode_body is the wire layout, so the two must change together. The address-list and signature
 * helpers produce the exact bytes that a MAC or signature covers.
 */
#include "rendezvous/proto.hpp"
#include "base/try.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tarnelo::rendezvous {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'N', 'R', 'V'};
constexpr std::uint8_t kVersion = 1;
// Must agree with kRegisterSize: 6 header + 32 key + 58 = 96. The decoder refuses a shorter
// datagram.
constexpr std::size_t kRegisterPadding = 58;
// Must agree with kListGetSize: 6 header + 32 key + 4 offset + 1036 = 1078.
constexpr std::size_t kListGetPadding = 1036;
constexpr std::string_view kListTag = "tarnelo-list\n";

// Unscoped with a byte as its base, so the values convert directly to the kind byte and can label
// a switch over a received byte. A new kind also needs entries in fixed_size, decode_body, Encoder
// and KindOf.
enum Kind : std::uint8_t {
  kRegister = 0x01,
  kChallenge = 0x02,
  kConfirm = 0x03,
  kRegistered = 0x04,
  kLookup = 0x05,
  kLookupReply = 0x06,
  kPeerAddrs = 0x07,
  kPunch = 0x08,
  kRelaySend = 0x10,
  kRelayed = 0x11,
  kErrorReply = 0x20,
  kListPut = 0x30,
  kListGet = 0x31,
  kListChunk = 0x32,
};

// ---- writing ----

class Writer {
 public:
  // Writes the 6 header bytes at once, so the encoders only ever append a body. The reserve is a
  // starting capacity, not a limit.
  explicit Writer(std::uint8_t kind) {
    out_.reserve(128);
    for (std::uint8_t b : kMagic) out_.push_back(b);
    out_.push_back(kVersion);
    out_.push_back(kind);
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  // High byte first, as in the wider variants below: 300 is written as 01 2C.
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void addr(const SocketAddr& a) {
    if (a.v6) {
      u8(6);
      bytes(a.ip);
    } else {
      u8(4);
      // Exactly 4 bytes, since a decoder that reads family 4 expects the port right after them.
      bytes(std::span(a.ip).first(4));
    }
    u16(a.port);
  }
  void addr_list(std::span<const SocketAddr> addrs) {
    // The count byte is taken after the cut, so it matches what follows: a list of 10 writes count
    // 8 and the first 8 addresses.
    std::size_t n = std::min(addrs.size(), kMaxAddrs);
    u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) addr(addrs[i]);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// ---- reading ----

class Reader {
 public:
  // Keeps a view and not a copy, so the datagram must outlive the Reader. pos must not lie past
  // the end.
  explicit Reader(std::span<const std::uint8_t> data, std::size_t pos) : data_(data), pos_(pos) {}

  // Unsigned subtraction: it holds because each read checks the remaining length before moving
  // pos_, so pos_ never passes the end.
  std::size_t left() const { return data_.size() - pos_; }

  // Takes N raw bytes. On a short datagram it fails before copying and leaves the position
  // unchanged.
  template <std::size_t N>
  tl::expected<std::array<std::uint8_t, N>, DecodeError> fixed() {
    if (left() < N) return tl::unexpected(DecodeError::Truncated);
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return out;
  }
  // Reads n bytes as a big-endian number: 01 2C gives 300. n must be at most 8, or the first bytes
  // would be shifted out.
  tl::expected<std::uint64_t, DecodeError> be(std::size_t n) {
    if (left() < n) return tl::unexpected(DecodeError::Truncated);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }
  // Cannot fail: with nothing left it returns an empty Bytes, which is how an empty chunk or
  // payload decodes.
  Bytes rest() {
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
    pos_ = data_.size();
    return out;
  }
  tl::expected<SocketAddr, DecodeError> addr() {
    if (left() < 1) return tl::unexpected(DecodeError::Truncated);
    // The family is judged before the length, so an unknown family is Invalid even when nothing
    // follows it.
    std::uint8_t family = data_[pos_++];
    SocketAddr a;
    std::size_t len;
    if (family == 4) {
      len = 4;
    } else if (family == 6) {
      len = 16;
      a.v6 = true;
    } else {
      return tl::unexpected(DecodeError::Invalid);
    }
    // Covers the address and the port together: family 4 needs 6 more bytes, family 6 needs 18.
    if (left() < len + 2) return tl::unexpected(DecodeError::Truncated);
    std::memcpy(a.ip.data(), data_.data() + pos_, len);
    pos_ += len;
    // The result is dereferenced unchecked because the length test above already counted these 2
    // bytes.
    a.port = static_cast<std::uint16_t>(*be(2));
    return a;
  }
  tl::expected<std::vector<SocketAddr>, DecodeError> addr_list() {
    if (left() < 1) return tl::unexpected(DecodeError::Truncated);
    std::uint8_t count = data_[pos_++];
    // Tested before any address is read, so a count of 9 is Invalid even if the datagram ends
    // right there.
    if (count > kMaxAddrs) return tl::unexpected(DecodeError::Invalid);
    std::vector<SocketAddr> out;
    out.reserve(count);
    for (std::uint8_t i = 0; i < count; ++i) {
      auto a = addr();
      TARNELO_TRY(a);
      out.push_back(*a);
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// Smallest datagram holding the fixed part of each kind; 0 for a code that is
// not a kind. Registered has no fixed part beyond the header: its address is
// read as a variable field.
std::size_t fixed_size(std::uint8_t kind) {
  switch (kind) {
    case kRegister: return kRegisterSize;
    case kChallenge:
    case kConfirm:
    // Three layouts that happen to share a size: 32 + 16 after the header for Challenge and
    // Confirm, 32 + 8 + 4 + 4 for ListChunk.
    case kListChunk: return 54;
    case kRegistered: return kHeaderSize;
    case kLookup:
    case kLookupReply:
    case kPeerAddrs:
    case kPunch:
    case kRelaySend:
    case kRelayed: return 38;
    case kErrorReply: return 7;
    // The 54 bytes before the signature plus its 64.
    case kListPut: return 118;
    case kListGet: return kListGetSize;
    default: return 0;
  }
}

// Unwraps an expected inside a decoder, passing its error on.
#define RV_TRY(var, expr)                                 \
  auto var##_r = (expr);                                  \
  if (!var##_r) return tl::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

using Decoded = tl::expected<RendezvousMessage, DecodeError>;

// Expects r to stand just after the header and the datagram to have passed the fixed_size test, so
// a Truncated error arises from the fields of variable length. Each case has its own braces
// because RV_TRY declares local variables.
Decoded decode_body(std::uint8_t kind, Reader& r) {
  switch (kind) {
    case kRegister: {
      // The zero padding behind the key is neither read nor checked; only its presence was
      // required.
      RV_TRY(key, r.fixed<32>());
      return Register{key};
    }
    case kChallenge: {
      RV_TRY(key, r.fixed<32>());
      RV_TRY(cookie, r.fixed<16>());
      RV_TRY(addr, r.addr());
      return Challenge{key, cookie, addr};
    }
    case kConfirm: {
      RV_TRY(key, r.fixed<32>());
      RV_TRY(cookie, r.fixed<16>());
      RV_TRY(addrs, r.addr_list());
      // The MAC has no fixed offset, since it follows the list. With two IPv4 addresses the count
      // is at 54, the addresses fill 55 to 68 and the MAC starts at 69.
      RV_TRY(mac, r.fixed<16>());
      return Confirm{key, cookie, std::move(addrs), mac};
    }
    case kRegistered: {
      RV_TRY(addr, r.addr());
      RV_TRY(lease, r.be(2));
      // Two bytes were read, so the value is at most 65535 and the cast loses nothing. The same
      // holds for the 4-byte casts below.
      return Registered{addr, static_cast<std::uint16_t>(lease)};
    }
    case kLookup: {
      RV_TRY(key, r.fixed<32>());
      return Lookup{key};
    }
    case kLookupReply:
    case kPeerAddrs: {
      RV_TRY(key, r.fixed<32>());
      RV_TRY(addrs, r.addr_list());
      // Both kinds share one layout; only the kind byte decides which type comes out.
      if (kind == kLookupReply) return LookupReply{key, std::move(addrs)};
      return PeerAddrs{key, std::move(addrs)};
    }
    case kPunch: {
      RV_TRY(key, r.fixed<32>());
      return Punch{key};
    }
    case kRelaySend:
    case kRelayed: {
      RV_TRY(key, r.fixed<32>());
      Bytes payload = r.rest();
      if (kind == kRelaySend) return RelaySend{key, std::move(payload)};
      return Relayed{key, std::move(payload)};
    }
    case kErrorReply: {
      RV_TRY(code, r.be(1));
      return ErrorReply{RendezvousErrorCode::from_byte(static_cast<std::uint8_t>(code))};
    }
    case kListPut: {
      ListPut m;
      RV_TRY(key, r.fixed<32>());
      RV_TRY(version, r.be(8));
      RV_TRY(total, r.be(4));
      RV_TRY(offset, r.be(4));
      RV_TRY(sig, r.fixed<64>());
      // Tested before rest(), so an oversized chunk is refused without being copied.
      if (r.left() > kMaxChunk) return tl::unexpected(DecodeError::Invalid);
      m.list_key = key;
      m.list_version = version;
      m.total_length = static_cast<std::uint32_t>(total);
      m.offset = static_cast<std::uint32_t>(offset);
      m.signature = sig;
      m.chunk = r.rest();
      return m;
    }
    case kListGet: {
      RV_TRY(key, r.fixed<32>());
      RV_TRY(offset, r.be(4));
      return ListGet{key, static_cast<std::uint32_t>(offset)};
    }
    case kListChunk: {
      ListChunk m;
      RV_TRY(key, r.fixed<32>());
      RV_TRY(version, r.be(8));
      RV_TRY(total, r.be(4));
      RV_TRY(offset, r.be(4));
      if (r.left() > kMaxChunk) return tl::unexpected(DecodeError::Invalid);
      m.list_key = key;
      m.list_version = version;
      m.total_length = static_cast<std::uint32_t>(total);
      m.offset = static_cast<std::uint32_t>(offset);
      m.chunk = r.rest();
      return m;
    }
    // Kinds without a fixed size are turned away before this function is called, so this is
    // reached only if fixed_size knows a kind that the switch does not.
    default: return tl::unexpected(DecodeError::Invalid);
  }
}

#undef RV_TRY

// One overload per alternative of RendezvousMessage: std::visit does not compile if one is
// missing, so a new message type cannot be forgotten here.
struct Encoder {
  Bytes operator()(const Register& m) const {
    Writer w(kRegister);
    w.bytes(m.public_key);
    w.zeros(kRegisterPadding);
    return w.take();
  }
  Bytes operator()(const Challenge& m) const {
    Writer w(kChallenge);
    w.bytes(m.rendezvous_key);
    w.bytes(m.cookie);
    w.addr(m.observed_addr);
    return w.take();
  }
  Bytes operator()(const Confirm& m) const {
    Writer w(kConfirm);
    w.bytes(m.public_key);
    w.bytes(m.cookie);
    w.addr_list(m.candidate_addrs);
    w.bytes(m.mac);
    return w.take();
  }
  Bytes operator()(const Registered& m) const {
    Writer w(kRegistered);
    w.addr(m.observed_addr);
    w.u16(m.lease_seconds);
    return w.take();
  }
  Bytes operator()(const Lookup& m) const {
    Writer w(kLookup);
    w.bytes(m.key);
    return w.take();
  }
  Bytes operator()(const LookupReply& m) const {
    Writer w(kLookupReply);
    w.bytes(m.key);
    w.addr_list(m.addrs);
    return w.take();
  }
  Bytes operator()(const PeerAddrs& m) const {
    Writer w(kPeerAddrs);
    w.bytes(m.key);
    w.addr_list(m.addrs);
    return w.take();
  }
  Bytes operator()(const Punch& m) const {
    Writer w(kPunch);
    w.bytes(m.key);
    return w.take();
  }
  Bytes operator()(const RelaySend& m) const {
    Writer w(kRelaySend);
    w.bytes(m.key);
    w.bytes(m.payload);
    return w.take();
  }
  Bytes operator()(const Relayed& m) const {
    Writer w(kRelayed);
    w.bytes(m.key);
    w.bytes(m.payload);
    return w.take();
  }
  Bytes operator()(const ErrorReply& m) const {
    Writer w(kErrorReply);
    w.u8(m.code.byte());
    return w.take();
  }
  Bytes operator()(const ListPut& m) const {
    Writer w(kListPut);
    w.bytes(m.list_key);
    w.u64(m.list_version);
    w.u32(m.total_length);
    w.u32(m.offset);
    w.bytes(m.signature);
    // The length is not tested here. A caller must keep to 1024 bytes, as write_rendezvous_list
    // does, or the receiver's decoder answers Invalid.
    w.bytes(m.chunk);
    return w.take();
  }
  Bytes operator()(const ListGet& m) const {
    Writer w(kListGet);
    w.bytes(m.list_key);
    w.u32(m.offset);
    w.zeros(kListGetPadding);
    return w.take();
  }
  Bytes operator()(const ListChunk& m) const {
    Writer w(kListChunk);
    w.bytes(m.list_key);
    w.u64(m.list_version);
    w.u32(m.total_length);
    w.u32(m.offset);
    // The same limit of 1024 bytes applies to this chunk.
    w.bytes(m.chunk);
    return w.take();
  }
};

// Visited like Encoder, but answers only the kind byte, without building a datagram.
struct KindOf {
  std::uint8_t operator()(const Register&) const { return kRegister; }
  std::uint8_t operator()(const Challenge&) const { return kChallenge; }
  std::uint8_t operator()(const Confirm&) const { return kConfirm; }
  std::uint8_t operator()(const Registered&) const { return kRegistered; }
  std::uint8_t operator()(const Lookup&) const { return kLookup; }
  std::uint8_t operator()(const LookupReply&) const { return kLookupReply; }
  std::uint8_t operator()(const PeerAddrs&) const { return kPeerAddrs; }
  std::uint8_t operator()(const Punch&) const { return kPunch; }
  std::uint8_t operator()(const RelaySend&) const { return kRelaySend; }
  std::uint8_t operator()(const Relayed&) const { return kRelayed; }
  std::uint8_t operator()(const ErrorReply&) const { return kErrorReply; }
  std::uint8_t operator()(const ListPut&) const { return kListPut; }
  std::uint8_t operator()(const ListGet&) const { return kListGet; }
  std::uint8_t operator()(const ListChunk&) const { return kListChunk; }
};

// A port text: decimal digits with an optional leading '+', 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+80" reads as 80, while a lone "+" leaves nothing and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never exceeds 65535 * 10 + 9 = 655359 and cannot overflow,
    // however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The four numbers are stored in the order they are written. The other 12 bytes stay 0, which
// matters because equality compares all 16.
SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr out;
  out.ip[0] = a;
  out.ip[1] = b;
  out.ip[2] = c;
  out.ip[3] = d;
  out.port = port;
  return out;
}

SocketAddr SocketAddr::v6_addr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  SocketAddr out;
  out.v6 = true;
  out.ip = ip;
  out.port = port;
  return out;
}

// The buffer has the IPv6 maximum length, which also fits IPv4. Brackets separate the port from
// the colons of an IPv6 address; flow information and scope id do not appear in the text.
std::string to_string(const SocketAddr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(addr.v6 ? AF_INET6 : AF_INET, addr.ip.data(), text, sizeof text);
  if (addr.v6) return "[" + std::string(text) + "]:" + std::to_string(addr.port);
  return std::string(text) + ":" + std::to_string(addr.port);
}

// The inverse of byte(): 3 becomes BadRequest and goes back to 3, while 9 becomes Other holding 9
// and goes back to 9.
RendezvousErrorCode RendezvousErrorCode::from_byte(std::uint8_t byte) {
  switch (byte) {
    // The named kinds set other to 0, so that two equal codes also compare equal field by field.
    case 1: return {Kind::NotRegistered, 0};
    case 2: return {Kind::RateLimited, 0};
    case 3: return {Kind::BadRequest, 0};
    case 4: return {Kind::UnknownPeer, 0};
    default: return {Kind::Other, byte};
  }
}

std::uint8_t RendezvousErrorCode::byte() const {
  switch (kind) {
    case Kind::NotRegistered: return 1;
    case Kind::RateLimited: return 2;
    case Kind::BadRequest: return 3;
    case Kind::UnknownPeer: return 4;
    case Kind::Other: return other;
  }
  return other;
}

std::string_view to_string(DecodeError error) {
  switch (error) {
    case DecodeError::BadHeader: return "bad header";
    case DecodeError::Truncated: return "truncated";
    case DecodeError::Invalid: return "invalid";
  }
  return "invalid";
}

std::uint8_t message_kind(const RendezvousMessage& message) { return std::visit(KindOf{}, message); }

Bytes encode_rendezvous_message(const RendezvousMessage& message) { return std::visit(Encoder{}, message); }

tl::expected<RendezvousMessage, DecodeError> decode_rendezvous_message(std::span<const std::uint8_t> datagram) {
  // The size is tested first, which keeps the magic comparison and the reads of bytes 4 and 5
  // inside the datagram.
  if (datagram.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), datagram.begin()) ||
      datagram[4] != kVersion)
    return tl::unexpected(DecodeError::BadHeader);
  std::uint8_t kind = datagram[5];
  std::size_t fixed = fixed_size(kind);
  if (fixed == 0) return tl::unexpected(DecodeError::Invalid);
  // A Register of 95 bytes is Truncated although its key is complete, because the padding counts
  // towards the fixed part.
  if (datagram.size() < fixed) return tl::unexpected(DecodeError::Truncated);
  Reader r(datagram, kHeaderSize);
  return decode_body(kind, r);
}

Bytes encode_rendezvous_lookup(const Key32& key) { return encode_rendezvous_message(Lookup{key}); }

Bytes encode_rendezvous_punch(const Key32& key) { return encode_rendezvous_message(Punch{key}); }

Bytes encode_address_list(std::span<const SocketAddr> addrs) {
  // Kind 0 is a mere placeholder, since the whole header is erased below. Going through the same
  // addr_list as Confirm keeps these bytes identical to those inside the datagram.
  Writer w(0);
  w.addr_list(addrs);
  Bytes out = w.take();
  out.erase(out.begin(), out.begin() + kHeaderSize);
  return out;
}

Bytes account_list_message(const Key32& list_key, std::uint64_t list_version, std::span<const std::uint8_t> blob) {
  // Sized once and filled in place (insert() chains trip a false GCC 12
  // overflow warning).
  Bytes out(kListTag.size() + list_key.size() + 8 + blob.size());
  // A cursor that moves through the buffer: tag at 0, key at 13, version at 45, blob at 53. The
  // sizes must add up to the allocation above.
  std::uint8_t* p = out.data();
  std::memcpy(p, kListTag.data(), kListTag.size());
  p += kListTag.size();
  std::memcpy(p, list_key.data(), list_key.size());
  p += list_key.size();
  // Big-endian, the same form the version has inside ListPut.
  for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(list_version >> shift);
  // An empty span may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (!blob.empty()) std::memcpy(p, blob.data(), blob.size());
  return out;
}

// Strips blanks, an optional scheme and trailing slashes, then tells three forms apart: bracketed
// IPv6, a text with no colon or several, and host:port. The host is not checked further here; a
// name that does not exist shows up only when it is resolved.
tl::expected<HostPort, std::string> rendezvous_addr_from_url(std::string_view text) {
  // Captures text and not the shortened rest, so the error carries the input with its scheme and
  // blanks.
  const auto fail = [&] { return tl::unexpected(std::string(text)); };
  std::string_view rest = base::trim_unicode(text);

  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    if (scheme != "udp" && scheme != "rendezvous") return fail();
    rest.remove_prefix(scheme_end + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return fail();

  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail();
    // For "[::1]:7000" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port text starts at 6.
    HostPort out{std::string(rest.substr(1, close - 1)), kDefaultRendezvousPort};
    if (close + 1 == rest.size()) return out;
    if (rest[close + 1] != ':') return fail();
    auto port = parse_port(rest.substr(close + 2));
    if (!port) return fail();
    out.port = *port;
    return out;
  }

  auto last = rest.rfind(':');
  if (last == std::string_view::npos) return HostPort{std::string(rest), kDefaultRendezvousPort};
  // More than one colon without brackets makes the whole text the host: "fe80::1" keeps the
  // default port, and its last group is not taken for a port.
  if (rest.substr(0, last).find(':') != std::string_view::npos)
    return HostPort{std::string(rest), kDefaultRendezvousPort};  // a bare IPv6 address
  std::string_view host = rest.substr(0, last);
  auto port = parse_port(rest.substr(last + 1));
  // Both sides of the colon are required, so ":7000" and "host:" fail and do not fall back to a
  // default.
  if (host.empty() || !port || *port == 0) return fail();
  return HostPort{std::string(host), *port};
}

}  // namespace tarnelo::rendezvous
