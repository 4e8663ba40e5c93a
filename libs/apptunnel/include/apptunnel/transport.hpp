// The tunnel's UDP transport: one non-blocking socket through which all of a
// tunnel's datagrams go. The driver task sends with try_send_to (never waits:
// a full socket buffer is a would-block error and the datagram is lost); the
// receive task waits in recv_from. Both hold the transport through a
// shared_ptr; the socket closes with the last one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace tarnelo::apptunnel {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static SocketAddr v4(std::uint32_t host_order_ip, std::uint16_t port);
  static std::optional<SocketAddr> parse(const std::string& ip, std::uint16_t port);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // The address bytes (4 or 16) followed by the port, big-endian: what a
  // cookie is bound to.
  std::string key_bytes() const;
  std::string text() const;
  bool operator==(const SocketAddr& o) const;
};

struct Received {
  std::size_t size = 0;
  SocketAddr from;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Waits for one datagram (cut to the buffer); std::errc::operation_canceled
  // when the token stops.
  virtual tl::expected<Received, std::error_code> recv_from(std::span<std::uint8_t> buf, std::stop_token st) = 0;
  // Sends one datagram now or fails (std::errc::operation_would_block when
  // the socket buffer is full).
  virtual tl::expected<std::size_t, std::error_code> try_send_to(std::span<const std::uint8_t> bytes,
                                                                 const SocketAddr& to) = 0;
  virtual tl::expected<SocketAddr, std::error_code> local_addr() const = 0;
};

class UdpTransport final : public Transport {
 public:
  static tl::expected<std::shared_ptr<UdpTransport>, std::error_code> bind(const SocketAddr& addr);
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  tl::expected<Received, std::error_code> recv_from(std::span<std::uint8_t> buf, std::stop_token st) override;
  tl::expected<std::size_t, std::error_code> try_send_to(std::span<const std::uint8_t> bytes,
                                                         const SocketAddr& to) override;
  tl::expected<SocketAddr, std::error_code> local_addr() const override;
  int fd() const { return fd_; }

 private:
  explicit UdpTransport(int fd) : fd_(fd) {}
  int fd_;
};

// The local address (with `port`) by which this device reaches `target`;
// none for loopback or unspecified results and on any failure.
std::optional<SocketAddr> local_address_toward(const SocketAddr& target, std::uint16_t port);

}  // namespace tarnelo::apptunnel
