// The tunnel driver: the one owner of a tunnel's WireGuard peer.
//
// It encrypts the stack's IP packets and sends them along the current path,
// decrypts incoming datagrams into the stack's inbound queue, searches for a
// path to the server and keeps the rendezvous registration alive, and
// publishes a TunnelStatus.
//
// Path rules (the invariants everything else leans on):
//
//   searching  path absent, not resting
//     t < 3 s after search start, or no valid registration:
//         every datagram → direct, then each other candidate (once each)
//     t ≥ 3 s and a valid registration:
//         every datagram → relay only
//   resting    path absent, now < backoff_until: packets and WireGuard
//              datagrams dropped, only the registration is refreshed
//   on a path  datagrams go along `path`; the path moves only when an
//              authenticated datagram (with a session) arrives by another way
//
//   rests: min(base · 2^min(failures−1, 16), max(base, 1,920 s))
//          60 → 120 → 240 → 480 → 960 → 1,920 s with the usual base of 60 s
//
// Handshakes asked for by punches and lookup answers are paced to one per
// 250 ms, so nobody can make the device send initiations at their own rate;
// the tick's own 1.5 s pacing is unchanged.
//
// Every step takes `now` (monotonic), so tests run the driver on a virtual
// clock; only run() reads the real clock. Not thread-safe: run() owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "apptunnel/netstack.hpp"
#include "apptunnel/transport.hpp"
#include "rendezvous/proto.hpp"
#include "rendezvous/register.hpp"
#include "runtime/channels.hpp"
#include "wireguard/peer.hpp"

namespace tarnelo::apptunnel {

using Instant = std::chrono::steady_clock::time_point;
using Key = std::array<std::uint8_t, 32>;

enum class PathKind { Direct, Punched, Relayed };
// "direct", "punched", "relayed"
std::string_view path_kind_text(PathKind kind);

struct Path {
  enum class Kind { Udp, Relay };
  Kind kind = Kind::Relay;
  SocketAddr addr;  // Udp only
  static Path udp(const SocketAddr& a) { return Path{Kind::Udp, a}; }
  static Path relay() { return Path{}; }
  bool operator==(const Path& o) const { return kind == o.kind && (kind == Kind::Relay || addr == o.addr); }
  // "Udp(1.2.3.4:5)", "Relay"
  std::string debug() const;
};

struct TunnelStatus {
  std::optional<std::string> reason;
  std::optional<std::chrono::nanoseconds> handshake_age;
  std::optional<std::chrono::nanoseconds> searching_for;
  std::optional<std::chrono::nanoseconds> backoff_left;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> observed;
  bool registered = false;
  std::optional<PathKind> carrying;
  std::optional<PathKind> path_kind;
};

using StatusChannel = platform::runtime::Watch<TunnelStatus>;

// The command channel carries nothing; it only closes.
using CommandChannel = platform::runtime::Mpsc<std::monostate>;

// host, port → the addresses in the resolver's order, or the error text.
using Resolver =
    std::function<tl::expected<std::vector<SocketAddr>, std::string>(const std::string& host, std::uint16_t port)>;
// getaddrinfo (UDP), blocking.
Resolver system_resolver();

struct DriverConfig {
  Key secret_key{};
  Key server_key{};
  platform::netstack::Ipv4 server_tunnel_ip;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<NetStack> inbound;
  std::optional<std::string> endpoint_text;          // "host:port"
  std::optional<rendezvous::HostPort> rendezvous_host;
  std::shared_ptr<StatusChannel> status;
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(60);
  Resolver resolver;  // empty: system_resolver()
};

inline constexpr auto kTickPeriod = std::chrono::milliseconds(250);
inline constexpr auto kHandshakePacing = std::chrono::milliseconds(1500);
inline constexpr auto kTriggeredPacing = std::chrono::milliseconds(250);
inline constexpr auto kRelayAfter = std::chrono::seconds(3);
inline constexpr auto kLookupEvery = std::chrono::seconds(1);
inline constexpr auto kLeaveRelayEvery = std::chrono::seconds(15);
inline constexpr auto kBackoffCap = std::chrono::seconds(1920);
inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kIncomingCapacity = 1024;
inline constexpr std::size_t kScratchSize = 65600;

class TunnelDriver {
 public:
  TunnelDriver(DriverConfig config, Instant now);
  ~TunnelDriver();
  TunnelDriver(const TunnelDriver&) = delete;
  TunnelDriver& operator=(const TunnelDriver&) = delete;

  // The driver task: starts the receive thread, resolves, sends the first
  // handshake, then serves datagrams, packets, the command channel and the
  // 250 ms timer until a channel closes or `st` stops. Closes the status
  // channel on the way out.
  void run(PacketReceiver packets, std::shared_ptr<CommandChannel> commands, std::stop_token st);

  // The steps run() is made of (tests drive them on a virtual clock).
  void resolve_endpoints(Instant now);
  void tick(Instant now);
  void start_handshake(Instant now);
  void lose_path(Instant now, std::string_view why, bool failed);
  void handle_outgoing_packet(Instant now, std::span<const std::uint8_t> packet);
  void send_datagram(Instant now, std::span<const std::uint8_t> bytes);
  void send_along(const Path& path, std::span<const std::uint8_t> bytes);
  void transmit(const SocketAddr& to, std::span<const std::uint8_t> bytes);
  void publish_status(Instant now);
  void handle_datagram(Instant now, std::span<const std::uint8_t> bytes, const SocketAddr& from);
  void handle_wireguard_datagram(Instant now, std::span<const std::uint8_t> bytes, const Path& via);
  bool add_candidate(const SocketAddr& addr);
  void keepalive_toward(Instant now, const SocketAddr& to);
  PathKind path_kind(const Path& path) const;

  // Read-only views for tests and the status.
  const std::optional<Path>& path() const { return path_; }
  const std::vector<SocketAddr>& candidates() const { return candidates_; }
  const std::optional<SocketAddr>& direct() const { return direct_; }
  std::uint32_t failures() const { return failures_; }
  std::optional<Instant> backoff_until() const { return backoff_until_; }
  bool carrying() const { return carrying_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::optional<rendezvous::RegisterState>& registration() const { return registration_; }
  std::optional<Instant> unanswered_since() const { return unanswered_since_; }
  const Key& public_key() const { return public_key_; }
  platform::wireguard::Peer& peer() { return *peer_; }

 private:
  bool registration_valid(Instant now) const;
  bool resting(Instant now) const { return !path_ && backoff_until_ && now < *backoff_until_; }
  std::optional<SocketAddr> pick(const std::vector<SocketAddr>& addrs, int family) const;
  // A handshake asked for from outside (punch, lookup answer): paced.
  void triggered_handshake(Instant now);
  bool trigger_allowed(Instant now);
  void new_search(Instant now);

  Key server_key_, secret_key_, public_key_;
  platform::netstack::Ipv4 server_tunnel_ip_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<NetStack> inbound_;
  std::optional<std::string> endpoint_text_;
  std::optional<rendezvous::HostPort> rendezvous_host_;
  std::shared_ptr<StatusChannel> status_;
  std::chrono::nanoseconds backoff_base_;
  Resolver resolver_;
  std::unique_ptr<platform::wireguard::Peer> peer_;

  std::optional<SocketAddr> direct_;
  std::vector<SocketAddr> candidates_;
  std::optional<Path> path_;
  Instant search_started_, last_leave_attempt_;
  std::optional<Instant> last_attempt_, last_triggered_, last_lookup_, unanswered_since_, resolved_at_,
      backoff_until_;
  std::optional<rendezvous::RegisterState> registration_;
  std::optional<std::string> reason_;
  std::uint32_t failures_ = 0;
  bool carrying_ = false;
  std::vector<std::uint8_t> scratch_;
};

// Conversions between the transport's and the rendezvous codec's addresses.
rendezvous::SocketAddr to_rendezvous_addr(const SocketAddr& a);
SocketAddr from_rendezvous_addr(const rendezvous::SocketAddr& a);
// An IPv4-mapped IPv6 address becomes the IPv4 address (same port).
SocketAddr normalise_addr(const SocketAddr& a);

// The rest after `failures` failures (at least 1).
std::chrono::nanoseconds backoff_rest(std::chrono::nanoseconds base, std::uint32_t failures);

// An IPv4 TCP segment from the server that shows it answered: no RST, and
// SYN-ACK or payload.
bool is_server_answer(std::span<const std::uint8_t> packet);
// An IPv4 TCP segment we sent that wants an answer: SYN, FIN or payload.
bool wants_answer(std::span<const std::uint8_t> packet);

}  // namespace tarnelo::apptunnel
