// The tunnel's user-space network stack and its TCP connections.
//
// create_net_stack() builds a NetStack (interface with MTU 1,380 at the
// device's tunnel address) and starts its task, a thread the NetStack owns
// and that holds no reference to it: each pass takes the inbound packets the
// driver queued, polls the interface, sends what it produced on the packets
// channel, removes released sockets that finished (Closed or Time-Wait),
// then waits on `wake` for the poll delay (at most 500 ms). It ends when the
// packets channel's receiver is gone, or when the NetStack goes: its end
// stops the task and joins it before anything else of it goes. Whoever lets
// go of the last reference waits that long (at most one pass, which takes no
// lock but the stack's own); the task itself never holds one.
//
// TunnelStream is one TCP connection through it. Its operations lock the
// stack state only for their own work and wait on a condition variable of
// their own, which the socket's wakers signal from the stack task's poll.
// Every wait also ends on the caller's stop token or deadline.
//
// Locks: `inbound_mutex` (driver appends, task swaps) and `mutex` (the stack
// state); nobody holds both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "netstack/netstack.hpp"
#include "runtime/channels.hpp"

namespace tarnelo::apptunnel {

using Packet = std::vector<std::uint8_t>;
using PacketChannel = platform::runtime::Mpsc<Packet>;

inline constexpr std::size_t kStackMtu = 1380;
inline constexpr std::size_t kSocketBuffer = 262144;
inline constexpr auto kMaxStackWait = std::chrono::milliseconds(500);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);
inline constexpr std::uint16_t kFirstPort = 40000, kLastPort = 65000;

struct NetStack {
  // Wakes the stack task; a wake-up while it is busy is kept for its next wait.
  platform::runtime::Notify wake;

  std::mutex inbound_mutex;
  std::deque<Packet> inbound;

  std::mutex mutex;  // everything below
  platform::netstack::Interface iface;
  platform::netstack::Device device;
  platform::netstack::SocketSet sockets;
  std::vector<platform::netstack::SocketSet::Handle> closing;
  std::chrono::steady_clock::time_point origin;
  std::uint16_t next_port = kFirstPort;

  NetStack(const platform::netstack::InterfaceConfig& config, std::uint16_t first_port);
  // Microseconds since the origin (0 when the clock reads earlier).
  platform::netstack::Micros stack_time(std::chrono::steady_clock::time_point now) const;
  // Appends one decrypted packet and wakes the task.
  void deliver(Packet packet);

  // The stack task (create_net_stack starts it); last, so it is stopped and
  // joined while the rest is still whole.
  std::jthread task;
};

// Receiving side of the packets channel; dropping it closes the channel.
class PacketReceiver {
 public:
  explicit PacketReceiver(std::shared_ptr<PacketChannel> ch) : ch_(std::move(ch)) {}
  PacketReceiver(PacketReceiver&&) = default;
  PacketReceiver& operator=(PacketReceiver&&) = default;
  ~PacketReceiver() {
    if (ch_) ch_->close();
  }
  std::optional<Packet> recv(std::stop_token st = {}, std::optional<std::chrono::steady_clock::duration> timeout = {}) {
    return ch_->recv(st, timeout);
  }
  std::optional<Packet> try_recv() { return ch_->try_recv(); }
  bool drained() const { return ch_->drained(); }
  void set_listener(std::shared_ptr<platform::runtime::Notify> n) { ch_->set_listener(std::move(n)); }

 private:
  std::shared_ptr<PacketChannel> ch_;
};

struct CreatedStack {
  std::shared_ptr<NetStack> stack;
  PacketReceiver packets;
};

// `seed` for tests; normally drawn from the system's secure generator.
CreatedStack create_net_stack(platform::netstack::Ipv4 address, std::uint8_t prefix_len,
                              std::optional<std::uint64_t> seed = std::nullopt);
// The stack task's body, until the token stops or the packets channel's
// receiver is gone.
void run_net_stack(NetStack& stack, std::shared_ptr<PacketChannel> packets, std::stop_token st);

struct TunnelError {
  enum class Kind { InvalidInput, ConnectionRefused, TimedOut, BrokenPipe, Cancelled };
  Kind kind;
  std::string text;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class TunnelStream {
 public:
  static tl::expected<TunnelStream, TunnelError> connect(std::shared_ptr<NetStack> stack,
                                                         platform::netstack::Ipv4 address, std::uint16_t port,
                                                         std::stop_token st = {}, Deadline deadline = std::nullopt);
  TunnelStream(TunnelStream&& o) noexcept;
  TunnelStream& operator=(TunnelStream&&) = delete;
  TunnelStream(const TunnelStream&) = delete;
  ~TunnelStream();  // release (TcpSocket::release), then hand the socket to the task

  // Bytes read, 0 at the end of the stream (orderly close or reset alike);
  // an error only when the token stopped or the deadline passed.
  tl::expected<std::size_t, TunnelError> read(std::span<std::uint8_t> buf, std::stop_token st = {},
                                              Deadline deadline = std::nullopt);
  // Bytes accepted (at least one); "the tunnel connection is closed" once
  // this side cannot send any more.
  tl::expected<std::size_t, TunnelError> write(std::span<const std::uint8_t> bytes, std::stop_token st = {},
                                               Deadline deadline = std::nullopt);
  // Accepted bytes are in the socket already.
  void flush() {}
  void shutdown();
  // The connection ended by a reset or a time-out rather than an orderly close.
  bool was_reset() const;
  std::uint16_t local_port() const;
  platform::netstack::TcpState state() const;

 private:
  TunnelStream(std::shared_ptr<NetStack> stack, platform::netstack::SocketSet::Handle h);
  std::shared_ptr<NetStack> stack_;
  platform::netstack::SocketSet::Handle handle_ = 0;
  std::shared_ptr<std::condition_variable_any> cv_;
};

}  // namespace tarnelo::apptunnel
