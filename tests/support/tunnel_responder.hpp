// The server's side of a device tunnel made of our own parts, for machines
// where wireguard-go cannot run (no namespaces, no TUN): one WireGuard peer
// answering on 127.0.0.1 (UDP, a free port) and, inside the tunnel, the
// scripted TCP peer as the server's tunnel address. Every TCP connection the
// device opens to that address on `tunnel_port` is carried over kernel TCP
// to 127.0.0.1:`target_port` and the answers back, so the fake server
// answers through the tunnel; other ports refuse.
//
// One device at a time: a key set later replaces the earlier one. The TCP
// side never retransmits (loopback loses nothing) and sends what the target
// gives without heeding the device's window: fine for API calls, not for
// bulk transfers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "netstack/netstack.hpp"
#include "support/scripted_tcp_peer.hpp"
#include "wireguard/peer.hpp"

namespace tarnelo::testing {

class TunnelResponder {
 public:
  // Throws std::runtime_error when the UDP socket cannot be made.
  TunnelResponder(platform::netstack::Ipv4 tunnel_ip, std::uint16_t tunnel_port, std::uint16_t target_port);
  ~TunnelResponder();
  TunnelResponder(const TunnelResponder&) = delete;
  TunnelResponder& operator=(const TunnelResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // The device's key (base64 or base64url) and its tunnel address ("10.72.0.5");
  // false when either does not parse.
  bool set_peer(const std::string& key, const std::string& address);
  // The device keys set so far, as wg writes them.
  std::vector<std::string> peers() const;
  // TCP connections the device opened through the tunnel and that reached the target.
  std::uint64_t carried() const { return carried_; }

  platform::wireguard::Key secret{}, pub{};

 private:
  struct Relay {
    int fd = -1;
    std::size_t sent = 0;  // bytes of the connection's received data passed on
    bool shut = false;
  };
  void run();
  void on_datagram(std::span<const std::uint8_t> d, const sockaddr_storage& from, socklen_t len);
  void on_tcp(std::span<const std::uint8_t> packet);
  void to_device(std::span<const std::uint8_t> packet);
  void send(std::span<const std::uint8_t> d);
  void close_relay(std::uint16_t client_port);

  platform::netstack::Ipv4 tunnel_ip_, device_ip_;
  std::uint16_t tunnel_port_, target_port_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;  // everything below
  std::unique_ptr<platform::wireguard::Peer> peer_;
  std::vector<std::string> peers_;
  std::optional<std::pair<sockaddr_storage, socklen_t>> endpoint_;
  ScriptedTcpPeer tcp_;
  std::map<std::uint16_t, Relay> relays_;  // by the device's port
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(65600);
  std::atomic<std::uint64_t> carried_{0};
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace tarnelo::testing
