// One WireGuard peer: this device's static key facing one remote static key,
// as initiator or responder of the Noise_IKpsk2 handshake, with cookies under
// load, data messages, and the protocol's timers.
//
// Time is never read here: every call takes a monotonic `now`, so tests run
// the timers on a virtual clock. Only the handshake's TAI64N timestamp comes
// from the system clock (the remote compares it across restarts).
//
// Output goes into the caller's buffer `out`; a Result's `data` points into
// it. A buffer of 65,600 bytes fits every result.
//
//   handshake_initiation(now, out, force)  → WriteToNetwork (an initiation)
//   encapsulate(now, ip_packet, out)       → WriteToNetwork (data or, with no
//                                            session, an initiation; the packet
//                                            then waits in the queue) or Done
//   decapsulate(now, from, datagram, out)  → WriteToNetwork (response, cookie
//                                            reply, queued data), WriteToTunnelV4/V6,
//                                            Done, or Err; an empty datagram
//                                            takes the next queued packet
//   update_timers(now, out)                → WriteToNetwork (retry, keepalive,
//                                            rekey), Done, or Err(ConnectionExpired)
//   time_since_last_handshake(now)
//
// Keypairs: `current` sends; `previous` still receives packets in flight after
// a rekey; a responder's new keypair waits in `next` until the initiator's
// first data message confirms it. Each receiving keypair has a replay window
// of 8,192 counters.
//
// Not thread-safe: one owner (the tunnel's driver task) calls it. Secrets are
// wiped on destruction and never logged.
//
// The newest initiation timestamp accepted from a remote key outlives the
// Peer: it is kept per (our key, remote key) for the life of the process, so
// a Peer made after a restart of the tunnel refuses a replayed initiation
// that the one before it had accepted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wireguard/crypto.hpp"

namespace tarnelo::platform::wireguard {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

enum class WireGuardError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  LowOrderKey,
  UnderLoad,
  ConnectionExpired,
};

std::string_view error_text(WireGuardError e);

struct Result {
  enum class Kind { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };
  Kind kind = Kind::Done;
  std::span<std::uint8_t> data;          // WriteToNetwork / WriteToTunnel*
  std::array<std::uint8_t, 16> source{};  // WriteToTunnel*: the packet's source (4 or 16 bytes used)
  WireGuardError error{};                 // Err
  // The datagram proved it comes from the remote: a handshake message the
  // peer consumed, or data (a keepalive too) that decrypted. Only such a
  // datagram may move where the remote is reached; a cookie reply, made or
  // received, proves nothing about its sender.
  bool authenticated = false;
};

// Protocol constants (seconds unless said otherwise).
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr std::size_t kQueueLimit = 1024;
inline constexpr std::size_t kReplayWindow = 8192;

inline constexpr std::size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64, kDataHeader = 16;

struct PeerConfig {
  Key secret_key{};
  Key remote_public{};
  std::optional<Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
};

class Peer {
 public:
  Peer(const PeerConfig& config, Instant now);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // An initiation; without `force` nothing when one is already under way.
  Result handshake_initiation(Instant now, std::span<std::uint8_t> out, bool force = true);
  Result encapsulate(Instant now, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // `from` is the sender's address bytes (IP, and port when known): the
  // cookie under load is bound to them. Absent: no cookie can be made, so a
  // handshake under load is refused.
  Result decapsulate(Instant now, std::optional<std::span<const std::uint8_t>> from,
                     std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  Result update_timers(Instant now, std::span<std::uint8_t> out);
  std::optional<std::chrono::nanoseconds> time_since_last_handshake(Instant now) const;

  const Key& public_key() const { return public_key_; }
  // Handshake messages beyond this many per second put the responder under
  // load (cookie replies); tests force it.
  void force_under_load(std::optional<bool> on) { forced_load_ = on; }
  std::size_t queued() const { return queue_.size(); }

  struct Keypair;
  struct Handshake;

 private:
  Result write_initiation(Instant now, std::span<std::uint8_t> out);
  Result on_initiation(Instant now, std::optional<std::span<const std::uint8_t>> from,
                       std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  Result on_response(Instant now, std::optional<std::span<const std::uint8_t>> from,
                     std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  Result on_cookie_reply(Instant now, std::span<const std::uint8_t> msg);
  Result on_data(Instant now, std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  // mac1 always; under load mac2 too, answering a cookie reply when it fails.
  std::optional<Result> check_macs(Instant now, std::optional<std::span<const std::uint8_t>> from,
                                   std::span<const std::uint8_t> msg, std::span<std::uint8_t> out);
  void add_macs(Instant now, std::span<std::uint8_t> msg);
  Result seal_data(Instant now, Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  Result send_queued(Instant now, std::span<std::uint8_t> out);
  Keypair* sending_keypair(Instant now);
  bool under_load(Instant now);
  void start_session(std::unique_ptr<Keypair> kp, Instant now);
  void clear_all();
  std::uint32_t new_index();

  Key secret_;
  Key public_key_;
  Key remote_;
  Key psk_{};
  std::optional<std::uint16_t> persistent_keepalive_;
  Key precomputed_ss_{};  // DH(static, remote static)
  Key mac1_key_remote_, mac1_key_local_, cookie_key_remote_, cookie_key_local_;

  std::unique_ptr<Handshake> handshake_;  // our own initiation under way
  std::unique_ptr<Keypair> current_, previous_, next_;
  std::deque<std::vector<std::uint8_t>> queue_;

  std::array<std::uint8_t, 12> last_initiation_ts_{};  // newest TAI64N accepted from the remote
  std::array<std::uint8_t, 12> last_sent_ts_{};
  std::optional<Instant> last_initiation_accepted_;

  // Cookies: ours to hand out, and the remote's latest for mac2.
  Key cookie_secret_{};
  Instant cookie_secret_born_;
  std::optional<std::pair<Mac, Instant>> remote_cookie_;
  Mac last_mac1_sent_{};
  bool have_mac1_sent_ = false;

  // Timers.
  std::optional<Instant> attempt_started_;      // first initiation of this attempt
  std::optional<Instant> last_initiation_sent_;
  std::chrono::milliseconds retry_jitter_{0};
  std::optional<Instant> last_handshake_;       // newest session start
  std::optional<Instant> last_sent_;            // any datagram
  std::optional<Instant> last_received_;        // any authenticated datagram
  std::optional<Instant> data_sent_unanswered_; // first data sent since the last receipt
  std::optional<Instant> data_received_unacked_; // data received, nothing sent since
  bool want_handshake_ = false;
  std::optional<Instant> load_window_;
  unsigned load_count_ = 0;
  std::optional<bool> forced_load_;
};

}  // namespace tarnelo::platform::wireguard
