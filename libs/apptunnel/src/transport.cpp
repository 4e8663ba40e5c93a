#include "apptunnel/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnelo::apptunnel {
namespace {
std::error_code transport_last_error() { return {errno, std::system_category()}; }
// How often a waiting receive looks at its stop token.
constexpr int kStopCheckMs = 50;
// Socket buffer asked for each way.
constexpr int kSocketBufferBytes = 7 << 20;
}  // namespace

SocketAddr SocketAddr::v4(std::uint32_t ip, std::uint16_t port) {
  SocketAddr a;
  auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  s->sin_addr.s_addr = htonl(ip);
  a.len = sizeof(sockaddr_in);
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(const std::string& ip, std::uint16_t port) {
  SocketAddr a;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddr::key_bytes() const {
  std::string k;
  if (family() == AF_INET)
    k.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr), 4);
  else if (family() == AF_INET6)
    k.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr), 16);
  std::uint16_t p = htons(port());
  k.append(reinterpret_cast<const char*>(&p), 2);
  return k;
}

std::string SocketAddr::text() const {
  char b[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, b, sizeof b);
    return "[" + std::string(b) + "]:" + std::to_string(port());
  }
  return "?";
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    auto *a = reinterpret_cast<const sockaddr_in*>(&storage), *b = reinterpret_cast<const sockaddr_in*>(&o.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6*>(&storage), *b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  return false;
}

tl::expected<std::shared_ptr<UdpTransport>, std::error_code> UdpTransport::bind(const SocketAddr& addr) {
  int fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(transport_last_error());
  if (::bind(fd, addr.get(), addr.len) != 0) {
    auto e = transport_last_error();
    ::close(fd);
    return tl::unexpected(e);
  }
  // A peer sends a whole TCP window in one burst, faster than the receive
  // task is scheduled on a busy machine; the system's default buffer drops
  // part of it and the connection crawls through retransmissions. Ask for
  // room past the system's cap where allowed, else up to the cap.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  return std::shared_ptr<UdpTransport>(new UdpTransport(fd));
}

UdpTransport::~UdpTransport() { ::close(fd_); }

tl::expected<Received, std::error_code> UdpTransport::recv_from(std::span<std::uint8_t> buf, std::stop_token st) {
  for (;;) {
    if (st.stop_requested()) return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
    Received r;
    r.from.len = sizeof r.from.storage;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&r.from.storage),
                           &r.from.len);
    if (n >= 0) {
      if (r.from.family() != AF_INET && r.from.family() != AF_INET6)
        return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
      r.size = std::min<std::size_t>(static_cast<std::size_t>(n), buf.size());
      return r;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return tl::unexpected(transport_last_error());
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, kStopCheckMs);
  }
}

tl::expected<std::size_t, std::error_code> UdpTransport::try_send_to(std::span<const std::uint8_t> bytes,
                                                                     const SocketAddr& to) {
  ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.len);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return tl::unexpected(std::make_error_code(std::errc::operation_would_block));
    return tl::unexpected(transport_last_error());
  }
  return static_cast<std::size_t>(n);
}

tl::expected<SocketAddr, std::error_code> UdpTransport::local_addr() const {
  SocketAddr a;
  a.len = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.len) != 0)
    return tl::unexpected(transport_last_error());
  return a;
}

std::optional<SocketAddr> local_address_toward(const SocketAddr& target, std::uint16_t port) {
  const int family = target.family() == AF_INET6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SocketAddr any;
  any.storage.ss_family = static_cast<sa_family_t>(family);
  any.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  SocketAddr local;
  local.len = sizeof local.storage;
  bool ok = ::bind(fd, any.get(), any.len) == 0 && ::connect(fd, target.get(), target.len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  if (local.family() == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&local.storage);
    std::uint32_t ip = ntohl(s->sin_addr.s_addr);
    if (ip == 0 || (ip >> 24) == 127) return std::nullopt;
    s->sin_port = htons(port);
    return local;
  }
  if (local.family() == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&local.storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&s->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&s->sin6_addr)) return std::nullopt;
    s->sin6_port = htons(port);
    s->sin6_flowinfo = 0;
    s->sin6_scope_id = 0;
    return local;
  }
  return std::nullopt;
}

}  // namespace tarnelo::apptunnel
