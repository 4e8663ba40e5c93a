// The rendezvous wire protocol: one UDP datagram is one message.
//
// Pure functions only: no sockets, no clock, no state. Safe to call from any
// thread at the same time.
//
// Every datagram starts with a 6-byte header, then the fields of its kind at
// fixed offsets (integers big-endian, keys 32 raw bytes):
//
//   0      4   5    6
//   +------+---+----+-------------------------------
//   | TNRV | 1 |kind| fields …
//   +------+---+----+-------------------------------
//
//   0x01 Register     public_key@6, 58 zero bytes              96 bytes
//   0x02 Challenge    rendezvous_key@6 cookie@38 addr@54       54 + A
//   0x03 Confirm      public_key@6 cookie@38 list@54 mac(16)   71 + addresses
//   0x04 Registered   addr@6 lease_seconds(u16)                8 + A
//   0x05 Lookup       key@6                                    38
//   0x06 LookupReply  key@6 list@38                            39 + addresses
//   0x07 PeerAddrs    key@6 list@38                            39 + addresses
//   0x08 Punch        key@6                                    38
//   0x10 RelaySend    key@6 payload@38 (rest)                  38 + payload
//   0x11 Relayed      key@6 payload@38 (rest)                  38 + payload
//   0x20 ErrorReply   code@6                                   7
//   0x30 ListPut      key@6 version(u64)@38 total(u32)@46 offset(u32)@50
//                     signature(64)@54 chunk@118 (rest)        118 + chunk
//   0x31 ListGet      key@6 offset(u32)@38, 1036 zero bytes    1078
//   0x32 ListChunk    key@6 version@38 total@46 offset@50 chunk@54 (rest)
//
// A socket address is a family byte (4 or 6), the 4 or 16 address bytes and
// the port as u16 (A = 7 or 19). An address list is a count byte (0 to 8) and
// that many addresses; encoders write only the first 8 of a longer list. A
// chunk is at most 1024 bytes (so a full ListChunk, 1078 bytes, is the size
// of a ListGet); a payload has no limit of its own.
//
// Decoding checks, in this order: header (BadHeader), kind (Invalid), the
// kind's fixed part (Truncated), then the variable fields (Truncated when one
// runs past the end; Invalid for a family other than 4 or 6, a count of 9 or
// more, or a chunk above 1024 bytes). Bytes after a fixed layout are ignored.
#pragma once

#include "base/codec.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::rendezvous {

using base::Bytes;
using Key32 = std::array<std::uint8_t, 32>;
using Cookie = std::array<std::uint8_t, 16>;
using Mac = std::array<std::uint8_t, 16>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::uint16_t kDefaultRendezvousPort = 51821;
inline constexpr std::size_t kMaxAddrs = 8;
inline constexpr std::size_t kMaxChunk = 1024;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kRegisterSize = 96;
inline constexpr std::size_t kListGetSize = 1078;

// An IPv4 or IPv6 socket address. Flow information and scope id are never
// carried on the wire: a decoded IPv6 address has both 0.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4: the first 4 bytes, the rest 0
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  static SocketAddr v6_addr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4:51821", "[::1]:51821"
std::string to_string(const SocketAddr& addr);

// The code of an ErrorReply. Other keeps the byte (0, 5 to 255); encoding
// writes 1 to 4 for the named kinds and the kept byte for Other.
struct RendezvousErrorCode {
  enum class Kind : std::uint8_t { NotRegistered, RateLimited, BadRequest, UnknownPeer, Other };
  Kind kind = Kind::Other;
  std::uint8_t other = 0;  // only meaningful for Other

  static RendezvousErrorCode from_byte(std::uint8_t byte);
  std::uint8_t byte() const;

  friend bool operator==(const RendezvousErrorCode&, const RendezvousErrorCode&) = default;
};

struct Register {
  Key32 public_key{};
  friend bool operator==(const Register&, const Register&) = default;
};
struct Challenge {
  Key32 rendezvous_key{};
  Cookie cookie{};
  SocketAddr observed_addr;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Confirm {
  Key32 public_key{};
  Cookie cookie{};
  std::vector<SocketAddr> candidate_addrs;
  Mac mac{};
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Registered {
  SocketAddr observed_addr;
  std::uint16_t lease_seconds = 0;
  friend bool operator==(const Registered&, const Registered&) = default;
};
struct Lookup {
  Key32 key{};
  friend bool operator==(const Lookup&, const Lookup&) = default;
};
struct LookupReply {
  Key32 key{};
  std::vector<SocketAddr> addrs;
  friend bool operator==(const LookupReply&, const LookupReply&) = default;
};
struct PeerAddrs {
  Key32 key{};
  std::vector<SocketAddr> addrs;
  friend bool operator==(const PeerAddrs&, const PeerAddrs&) = default;
};
struct Punch {
  Key32 key{};
  friend bool operator==(const Punch&, const Punch&) = default;
};
struct RelaySend {
  Key32 key{};  // the destination
  Bytes payload;
  friend bool operator==(const RelaySend&, const RelaySend&) = default;
};
struct Relayed {
  Key32 key{};  // the source
  Bytes payload;
  friend bool operator==(const Relayed&, const Relayed&) = default;
};
struct ErrorReply {
  RendezvousErrorCode code;
  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};
struct ListPut {
  Key32 list_key{};  // Ed25519 public key naming the list
  std::uint64_t list_version = 0;
  std::uint32_t total_length = 0;
  std::uint32_t offset = 0;
  Signature signature{};  // over account_list_message(), the same in every piece
  Bytes chunk;
  friend bool operator==(const ListPut&, const ListPut&) = default;
};
struct ListGet {
  Key32 list_key{};
  std::uint32_t offset = 0;
  friend bool operator==(const ListGet&, const ListGet&) = default;
};
struct ListChunk {
  Key32 list_key{};
  std::uint64_t list_version = 0;
  std::uint32_t total_length = 0;
  std::uint32_t offset = 0;  // answering a ListPut: the position wanted next
  Bytes chunk;
  friend bool operator==(const ListChunk&, const ListChunk&) = default;
};

using RendezvousMessage = std::variant<Register, Challenge, Confirm, Registered, Lookup, LookupReply, PeerAddrs,
                                       Punch, RelaySend, Relayed, ErrorReply, ListPut, ListGet, ListChunk>;

enum class DecodeError : std::uint8_t { BadHeader, Truncated, Invalid };
// "bad header", "truncated", "invalid"
std::string_view to_string(DecodeError error);

// The kind byte of a message.
std::uint8_t message_kind(const RendezvousMessage& message);

Bytes encode_rendezvous_message(const RendezvousMessage& message);
tl::expected<RendezvousMessage, DecodeError> decode_rendezvous_message(std::span<const std::uint8_t> datagram);

Bytes encode_rendezvous_lookup(const Key32& key);
Bytes encode_rendezvous_punch(const Key32& key);

// An address list as it stands on the wire: count byte min(n, 8), then the
// first 8 addresses. The registration MAC covers exactly these bytes.
Bytes encode_address_list(std::span<const SocketAddr> addrs);

// What an account-list signature covers: "tarnelo-list\n" (13 bytes), the
// list key (32), the version (u64), the blob. 53 + blob bytes; never sent.
Bytes account_list_message(const Key32& list_key, std::uint64_t list_version, std::span<const std::uint8_t> blob);

// A rendezvous endpoint text: "udp://host:port", "rendezvous://host",
// "host:port", "host", "[v6]:port", "v6" … (port 51821 when absent).
struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultRendezvousPort;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// On failure the error is the text exactly as passed, for the caller's
// message "rendezvous URL {} is not udp://host:port, host:port or host".
tl::expected<HostPort, std::string> rendezvous_addr_from_url(std::string_view text);

}  // namespace tarnelo::rendezvous
