// A client-only TCP over IPv4 stack on an IP medium (bare IPv4 packets, no
// link layer), driven by its owner: the owner feeds received packets into a
// Device, calls Interface::poll() at a stack time in microseconds, and sends
// whatever the poll put in the Device's transmit queue. poll_delay() says when
// the stack next needs a poll.
//
// TCP: active open only (the application never listens); every state of the
// connection diagram; MSS = MTU − 40; window scaling for large buffers;
// timestamps when the peer takes them (RFC 7323; no PAWS), so that every ACK
// times the transmission it covers and a backed-off timer on either side
// comes back with the first ACK of new data; retransmission by RFC 6298 with
// Karn's rule when there are no timestamps (200 ms floor, 60 s ceiling,
// bounded tries, then Closed); initial window of 10 segments and NewReno
// recovery (RFC 5681/6582); out-of-order segments kept inside the window, in
// at most kMaxOutOfOrderRanges separate ranges;
// delayed ACKs (every second full segment or 40 ms); window updates without
// silly windows; zero-window persist probes; no Nagle. Segments for no socket
// are answered with RST. IPv4 and TCP checksums are made and checked; DF is set
// and fragments are dropped.
//
//         connect()                                     rcv FIN
//  Closed ─────────► Syn-Sent ──rcv SYN,ACK──► Established ─────► Close-Wait
//                                                 │ close()           │ close()
//                                                 ▼                   ▼
//            rcv FIN     Fin-Wait-1 ──ACK of FIN──► Fin-Wait-2     Last-Ack ──ACK──► Closed
//   Closing ◄───────────────┘                         │ rcv FIN
//      └──ACK of FIN──────────────────────► Time-Wait ◄┘
//
// Not thread-safe: the owner serialises every call (the tunnel keeps the
// whole stack under one mutex). Wakers are called from inside poll().
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarnelo::platform::netstack {

using Micros = std::int64_t;  // stack time

// IPv4 address in host byte order.
struct Ipv4 {
  std::uint32_t value = 0;
  static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | d};
  }
  bool operator==(const Ipv4&) const = default;
  std::string text() const;
};

enum class TcpState {
  Closed, Listen, SynSent, SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait,
};
const char* state_name(TcpState s);

// The device between the interface and its owner: whole IPv4 packets.
struct Device {
  std::deque<std::vector<std::uint8_t>> receive_queue;
  std::deque<std::vector<std::uint8_t>> transmit_queue;
};

inline constexpr std::size_t kMaxRetries = 12;   // data retransmissions before giving up
inline constexpr std::size_t kMaxSynRetries = 6;
inline constexpr std::size_t kMinMss = 88;  // floor for the peer's announced MSS
// Separate ranges of out-of-order data a socket holds; a segment that would
// start another is dropped. Real reordering and loss make a few.
inline constexpr std::size_t kMaxOutOfOrderRanges = 64;
inline constexpr Micros kMinRto = 200'000, kMaxRto = 60'000'000, kInitialRto = 1'000'000;
inline constexpr Micros kDelayedAck = 40'000;
inline constexpr Micros kTimeWait = 60'000'000;
// A connection whose peer acknowledged our FIN but sends nothing more is
// given up after this long without a segment from it; once released, after
// this long in the state whatever arrives (as Linux does with tcp_fin_timeout
// for an orphan): otherwise a peer holds its buffers for ever.
inline constexpr Micros kFinWait2Timeout = 60'000'000;

class Interface;

class TcpSocket {
 public:
  TcpSocket(std::size_t rx_capacity, std::size_t tx_capacity);

  // Starts an active open from the interface's address and `local_port`;
  // false with `error` set when the destination cannot be addressed.
  bool connect(Interface& iface, Ipv4 remote, std::uint16_t remote_port, std::uint16_t local_port,
               std::string& error);

  TcpState state() const { return state_; }
  // Bytes waiting to be read / free room for writing.
  std::size_t recv_queue() const { return rx_.size(); }
  std::size_t send_room() const { return tx_capacity_ - tx_.size(); }
  // Moves up to out.size() received bytes out.
  std::size_t recv(std::span<std::uint8_t> out);
  // Appends as many bytes as fit; only in Established or Close-Wait.
  std::size_t send(std::span<const std::uint8_t> data);
  // Closes the sending side (a FIN follows the queued data).
  void close();
  // Drops the connection at once with a RST.
  void abort();
  // Closes as close() does, and the owner will never read or write again.
  // What the peer can then make the socket hold is bounded as Linux bounds an
  // orphaned socket: bytes waiting unread, or new ones arriving, end it with a
  // RST (nobody will take them); Fin-Wait-2 lasts kFinWait2Timeout from then
  // however often the peer speaks; and probes of a zero window give up after
  // kMaxRetries. Otherwise a peer that keeps talking holds the buffers for ever.
  void release();
  bool released() const { return released_; }
  // The peer reset the connection (or retransmissions ran out), as opposed
  // to an orderly close.
  bool was_reset() const { return reset_; }
  bool timed_out() const { return timed_out_; }
  std::uint16_t local_port() const { return local_port_; }
  Ipv4 remote() const { return remote_; }
  std::uint16_t remote_port() const { return remote_port_; }

  // Called once (then forgotten) when data arrives / room frees up / the
  // state changes.
  void register_recv_waker(std::function<void()> w) { recv_waker_ = std::move(w); }
  void register_send_waker(std::function<void()> w) { send_waker_ = std::move(w); }

  // Counters for tests and benchmarks.
  struct Stats {
    std::uint64_t retransmits = 0, fast_retransmits = 0, timeouts = 0, persist_probes = 0, ooo_segments = 0,
                  ooo_dropped = 0;
  };
  const Stats& stats() const { return stats_; }
  // Out-of-order bytes held for the holes before them, and the separate
  // ranges they make.
  std::size_t out_of_order_bytes() const { return ooo_bytes_; }
  std::size_t out_of_order_ranges() const { return ooo_.size(); }
  Micros rto() const { return rto_; }

 private:
  friend class Interface;
  struct Segment;
  class Ring {
   public:
    explicit Ring(std::size_t cap) : buf_(cap) {}
    std::size_t size() const { return len_; }
    std::size_t capacity() const { return buf_.size(); }
    std::size_t push(std::span<const std::uint8_t> d);
    std::size_t pop(std::span<std::uint8_t> out);
    void drop(std::size_t n);
    void copy_out(std::size_t offset, std::span<std::uint8_t> out) const;

   private:
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0, len_ = 0;
  };

  void on_segment(Interface& iface, const Segment& seg, Micros now);
  void dispatch(Interface& iface, Micros now);
  std::optional<Micros> next_deadline(Micros now) const;
  bool wants_output() const;
  void emit(Interface& iface, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> data, bool syn_options);
  void send_data_segment(Interface& iface, std::uint32_t seq, std::size_t len, bool fin, Micros now);
  void retransmit_first(Interface& iface, Micros now);
  void on_timeout(Interface& iface, Micros now);
  bool process_ack(Interface& iface, const Segment& seg, Micros now);
  void process_data(const Segment& seg, Micros now);
  // False when the segment was dropped (it would start a range past
  // kMaxOutOfOrderRanges).
  bool store_out_of_order(std::uint64_t start, std::span<const std::uint8_t> data);
  void set_state(TcpState s);
  void wake_all();
  void enter_closed(bool reset, bool timed_out);
  std::uint16_t window_to_advertise();
  std::uint32_t fin_seq() const { return snd_una_ + static_cast<std::uint32_t>(tx_.size()); }
  void on_rtt_sample(Micros r);

  TcpState state_ = TcpState::Closed;
  Ipv4 local_{}, remote_{};
  std::uint16_t local_port_ = 0, remote_port_ = 0;

  Ring rx_, tx_;
  std::size_t tx_capacity_;
  // Out-of-order data, keyed by stream offset (no wrap): disjoint ranges, so
  // ooo_bytes_ stays within the receive window, and at most
  // kMaxOutOfOrderRanges of them.
  std::map<std::uint64_t, std::vector<std::uint8_t>> ooo_;
  std::size_t ooo_bytes_ = 0;

  // Send sequence space.
  std::uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  std::uint32_t snd_wnd_ = 0;
  std::uint8_t snd_wscale_ = 0, rcv_wscale_ = 0;
  std::size_t smss_ = 536;
  bool syn_acked_ = false, fin_queued_ = false, fin_sent_ = false, fin_acked_ = false;

  // Receive sequence space.
  std::uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_edge_ = 0;
  bool fin_received_ = false;
  std::uint64_t rcv_off_ = 0;                // stream offset of rcv_nxt_
  std::optional<std::uint64_t> ooo_fin_;     // stream offset of a FIN seen out of order

  // Congestion control.
  std::size_t cwnd_ = 0, ssthresh_ = 1u << 30;
  unsigned dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;

  // Timers.
  Micros rto_ = kInitialRto, srtt_ = 0, rttvar_ = 0;
  bool have_rtt_ = false;
  std::optional<Micros> rto_deadline_, ack_deadline_, persist_deadline_, timewait_deadline_, finwait2_deadline_;
  Micros persist_backoff_ = 0;
  std::size_t persist_tries_ = 0;  // probes since the window last opened
  bool released_ = false;
  std::size_t retries_ = 0;
  std::optional<std::pair<std::uint32_t, Micros>> rtt_probe_;  // seq being timed, sent at
  bool ack_now_ = false;
  bool dup_ack_due_ = false;  // a segment past a hole came: answer it alone
  unsigned unacked_full_segments_ = 0;
  bool probe_due_ = false;
  bool rst_due_ = false;

  // Timestamps (RFC 7323): ours count milliseconds of stack time from a
  // random offset.
  bool ts_ok_ = false;
  std::uint32_t ts_offset_ = 0, ts_recent_ = 0, last_ack_sent_ = 0;
  Micros clock_ = 0;  // stack time of the current poll
  std::uint32_t ts_now() const { return static_cast<std::uint32_t>(clock_ / 1000) + ts_offset_; }

  bool reset_ = false, timed_out_ = false;
  std::function<void()> recv_waker_, send_waker_;
  Stats stats_;
};

// Sockets addressed by handle; a freed slot is reused by a later socket.
class SocketSet {
 public:
  using Handle = std::size_t;
  Handle add(std::unique_ptr<TcpSocket> s);
  TcpSocket& get(Handle h) { return *slots_.at(h); }
  const TcpSocket& get(Handle h) const { return *slots_.at(h); }
  bool contains(Handle h) const { return h < slots_.size() && slots_[h]; }
  void remove(Handle h);
  std::size_t size() const;
  // A socket of the set uses this local port (whatever its state).
  bool port_in_use(std::uint16_t port) const;
  template <class F>
  void for_each(F&& f) {
    for (auto& s : slots_)
      if (s) f(*s);
  }

 private:
  std::vector<std::unique_ptr<TcpSocket>> slots_;
};

struct InterfaceConfig {
  Ipv4 address;
  std::uint8_t prefix_len = 32;
  std::size_t mtu = 1380;
  std::uint64_t seed = 0;
};

class Interface {
 public:
  explicit Interface(const InterfaceConfig& config);
  // Takes every packet of the receive queue, runs the sockets' timers and
  // puts every segment due now into the transmit queue.
  void poll(Micros now, Device& device, SocketSet& sockets);
  // Time until the next poll is needed: 0 when something is due, none when
  // no socket waits for a timer.
  std::optional<Micros> poll_delay(Micros now, const SocketSet& sockets) const;

  Ipv4 address() const { return config_.address; }
  std::size_t mss() const { return config_.mtu - 40; }
  std::uint32_t random32() { return static_cast<std::uint32_t>(rng_()); }
  // Packets dropped on receipt (bad checksum, fragment, not for us).
  std::uint64_t dropped() const { return dropped_; }

 private:
  friend class TcpSocket;
  void input(std::span<const std::uint8_t> packet, Micros now, SocketSet& sockets);
  void output(Ipv4 dst, std::span<const std::uint8_t> tcp_segment);

  InterfaceConfig config_;
  std::mt19937_64 rng_;
  std::uint16_t ip_id_ = 0;
  Device* device_ = nullptr;  // during poll
  std::uint64_t dropped_ = 0;
};

// Internet checksum helpers, shared with the tests' scripted peer.
std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);
std::uint16_t tcp_checksum(Ipv4 src, Ipv4 dst, std::span<const std::uint8_t> segment);

}  // namespace tarnelo::platform::netstack
