// The server's side of a device tunnel made of our own parts, for machines
// where wireguard-go cannot run (no namespaces, no TUN): one WireGuard peer
// answering on 127.0.0.1 (UDP, a free port) and, inside the tunnel, the
// scripted TCP peer as the server's tunnel address. Every TCP connection the
// device opens to that address on `tunnel_port` is carried over kernel TCP
// to 127.0.0.1:`target_port` and the answers back, so the fake server
// answers through the tunnel; other ports refuse.
//
// One device at a time: a key set later replaces the earlier one. The TCP
// side sends what the target gives within the device's window and sends it
// again from the first unacknowledged byte when no acknowledgement moves on
// for a while or three duplicates come (go-back-N): enough for bulk answers
// on loopback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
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
  // The server moves to another UDP port on 127.0.0.1 (false when it cannot
  // bind it); the device learns of it from what is sent next.
  bool set_listen_port(std::uint16_t port);
  // An empty data packet to the device every `seconds` (0: none), as a
  // persistent keepalive.
  void set_keepalive(int seconds);
  // Where the device was last heard from, "127.0.0.1:P" ("(none)" before).
  std::string endpoint() const;
  // The server goes away: nothing is answered from now on.
  void kill();
  // The device's key (base64 or base64url) and its tunnel address ("10.72.0.5");
  // false when either does not parse.
  bool set_peer(const std::string& key, const std::string& address);
  // The device keys set so far (each once, the current one last), as wg writes them.
  std::vector<std::string> peers() const;
  // TCP connections the device opened through the tunnel and that reached the target.
  std::uint64_t carried() const { return carried_; }

  platform::wireguard::Key secret{}, pub{};

 private:
  struct Relay {
    int fd = -1;
    std::size_t sent = 0;  // bytes of the connection's received data passed on
    bool shut = false;
    // Our sending side: what the target gave and the device has not
    // acknowledged yet, starting at sequence number `una`.
    std::deque<std::uint8_t> pending;
    std::uint32_t una = 0, nxt = 0;
    std::uint32_t window = 65535;  // the device's, scaled
    std::uint8_t wscale = 0;
    bool eof = false;         // the target has no more
    bool fin_sent = false;    // our FIN is in flight
    int dupacks = 0;
    platform::wireguard::Instant progress{};  // the last time an acknowledgement moved on (or sending began)
  };
  void run();
  void on_datagram(std::span<const std::uint8_t> d, const sockaddr_storage& from, socklen_t len);
  void on_tcp(std::span<const std::uint8_t> packet);
  void to_device(std::span<const std::uint8_t> packet);
  void send(std::span<const std::uint8_t> d);
  void close_relay(std::uint16_t client_port);
  void on_ack(std::uint16_t client_port, const TcpSegment& s);
  // Sends what the window allows on one connection.
  void pump(std::uint16_t client_port, bool probe = false);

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
  std::vector<int> retired_;  // sockets left by a port change, closed by the thread
  int keepalive_ = 0;
  platform::wireguard::Instant last_keepalive_{};
  std::atomic<std::uint64_t> carried_{0};
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace tarnelo::testing
