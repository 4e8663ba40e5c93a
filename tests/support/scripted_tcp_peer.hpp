// A scripted TCP peer for the stack's own tests: segment codec (IPv4 + TCP
// with checksums) and a tiny server that answers the stack's packets by rule.
// It never retransmits and acknowledges at once; what it sends and when is
// up to the test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "netstack/netstack.hpp"

namespace tarnelo::testing {

namespace tcpflag {
inline constexpr std::uint8_t kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16;
}

struct TcpSegment {
  platform::netstack::Ipv4 src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> data;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;  // TSval, TSecr
  bool has(std::uint8_t f) const { return (flags & f) != 0; }
};

// Parses an IPv4/TCP packet; none when the checksums or lengths are wrong.
std::optional<TcpSegment> parse_tcp(std::span<const std::uint8_t> packet);
// Builds one (DF set, TTL 64, both checksums right).
std::vector<std::uint8_t> build_tcp(const TcpSegment& s);

class ScriptedTcpPeer {
 public:
  enum class Mode { Accept, Refuse, Silent };
  struct Conn {
    std::uint32_t snd_nxt = 1000, rcv_nxt = 0;
    std::vector<std::uint8_t> received;
    bool fin_received = false;
    std::uint16_t server_port = 0;
    std::uint32_t ts_recent = 0;  // the client's timestamp we echo
  };

  explicit ScriptedTcpPeer(platform::netstack::Ipv4 address, std::uint8_t wscale = 7)
      : address_(address), wscale_(wscale) {}
  void set_mode(std::uint16_t port, Mode m) { modes_[port] = m; }
  // Answer the SYN's timestamps and carry them from then on; our own
  // timestamp is a counter that every segment we make moves on.
  void set_timestamps(bool on) { timestamps_ = on; }
  // Answers to one packet from the stack.
  std::vector<std::vector<std::uint8_t>> on_packet(std::span<const std::uint8_t> packet);
  // Segments to send on the connection from the stack's `client_port`.
  std::vector<std::uint8_t> data(std::uint16_t client_port, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> fin(std::uint16_t client_port);
  std::vector<std::uint8_t> rst(std::uint16_t client_port);
  Conn* conn(std::uint16_t client_port);
  platform::netstack::Ipv4 client() const { return client_; }
  std::vector<TcpSegment> seen;  // every segment from the stack, in order

 private:
  TcpSegment reply_to(std::uint16_t client_port, std::uint8_t flags);
  platform::netstack::Ipv4 address_, client_;
  std::uint8_t wscale_;
  bool timestamps_ = false;
  std::uint32_t ts_clock_ = 70000;
  std::map<std::uint16_t, Mode> modes_;
  std::map<std::uint16_t, Conn> conns_;
};

}  // namespace tarnelo::testing
