// A minimal one-thread pump joining a NetStack to one of our WireGuard peers
// over a UDP transport, for interop tests and the tunnel benchmark until the
// tunnel driver takes its place. The thread moves the stack's packets into
// the peer and out to `endpoint`, decrypted TCP from the server's tunnel
// address into the stack, runs the peer's timers every 100 ms, answers ICMP
// echo requests to our tunnel address and keeps ICMP echo replies for the test.
//
// The peer's clock is the steady clock plus an offset the test can advance
// (rekey without waiting two minutes).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apptunnel/netstack.hpp"
#include "apptunnel/transport.hpp"
#include "wireguard/peer.hpp"

namespace tarnelo::testing {

class WgPump {
 public:
  WgPump(const platform::wireguard::PeerConfig& config, std::shared_ptr<apptunnel::NetStack> stack,
         apptunnel::PacketReceiver packets, std::shared_ptr<apptunnel::UdpTransport> transport,
         apptunnel::SocketAddr endpoint, platform::netstack::Ipv4 self, platform::netstack::Ipv4 server);
  ~WgPump();
  WgPump(const WgPump&) = delete;
  WgPump& operator=(const WgPump&) = delete;

  // Sends one IP packet through the tunnel (e.g. an ICMP echo).
  void inject(std::vector<std::uint8_t> packet);
  std::vector<std::vector<std::uint8_t>> take_echo_replies();
  std::uint64_t echo_requests_answered() const { return answered_; }
  void advance_clock(std::chrono::seconds s);
  std::optional<std::chrono::nanoseconds> handshake_age();
  std::uint64_t handshakes_seen() const { return handshakes_; }

 private:
  void run();
  platform::wireguard::Instant now() const;
  void on_datagram(std::span<const std::uint8_t> d, const apptunnel::SocketAddr& from);
  void send(std::span<const std::uint8_t> d);

  std::mutex m_;  // peer, endpoint, lists
  platform::wireguard::Peer peer_;
  std::shared_ptr<apptunnel::NetStack> stack_;
  apptunnel::PacketReceiver packets_;
  std::shared_ptr<apptunnel::UdpTransport> transport_;
  apptunnel::SocketAddr endpoint_;
  platform::netstack::Ipv4 self_, server_;
  std::vector<std::vector<std::uint8_t>> injected_, echo_replies_;
  std::atomic<std::int64_t> offset_s_{0};
  std::atomic<std::uint64_t> answered_{0}, handshakes_{0};
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65600);
  std::stop_source stop_;
  std::thread thread_;
};

// An ICMP echo request/reply packet with checksums.
std::vector<std::uint8_t> icmp_echo(platform::netstack::Ipv4 src, platform::netstack::Ipv4 dst, bool reply,
                                    std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> payload);

}  // namespace tarnelo::testing
