// A loopback UDP relay between a client and one server address, for tests of
// lossy and moving paths. The client sends to port(); the relay forwards from
// its own upstream socket to the server and sends the answers back to the
// client's latest address. Faults, all from one seeded generator:
//   loss       — each datagram dropped with this probability (both ways)
//   reorder    — with this probability a datagram is held and sent after the next one
//   duplicate  — with this probability a datagram is sent twice
//   black_hole — while set, nothing passes
//   roam()     — the upstream socket is replaced: the server sees a new source port
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tarnelo::testing {

struct UdpProxyFaults {
  double loss = 0, reorder = 0, duplicate = 0;
};

class UdpProxy {
 public:
  // server_port on 127.0.0.1.
  UdpProxy(std::uint16_t server_port, std::uint32_t seed, UdpProxyFaults faults = {});
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  std::uint16_t port() const { return client_port_; }
  std::uint16_t upstream_port() const;
  void set_faults(UdpProxyFaults f);
  void set_black_hole(bool on) { black_hole_ = on; }
  void roam();
  // Sends `bytes` from the proxy's own (client-facing) address to
  // 127.0.0.1:`port`, as a punch from the server's candidate would come.
  void send_from_proxy(std::uint16_t port, const std::vector<std::uint8_t>& bytes);
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void run();
  int client_fd_ = -1, upstream_fd_ = -1;
  std::uint16_t client_port_ = 0, server_port_ = 0;
  mutable std::mutex m_;
  UdpProxyFaults faults_;
  std::mt19937 rng_;
  std::atomic<bool> black_hole_{false}, stop_{false};
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

}  // namespace tarnelo::testing
