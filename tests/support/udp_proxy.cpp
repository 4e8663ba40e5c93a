#include "support/udp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace tarnelo::testing {
namespace {

int loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("udp proxy: cannot bind");
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

UdpProxy::UdpProxy(std::uint16_t server_port, std::uint32_t seed, UdpProxyFaults faults)
    : server_port_(server_port), faults_(faults), rng_(seed) {
  client_fd_ = loopback_socket();
  upstream_fd_ = loopback_socket();
  client_port_ = port_of(client_fd_);
  thread_ = std::thread([this] { run(); });
}

UdpProxy::~UdpProxy() {
  stop_ = true;
  thread_.join();
  ::close(client_fd_);
  std::lock_guard l(m_);
  ::close(upstream_fd_);
}

std::uint16_t UdpProxy::upstream_port() const {
  std::lock_guard l(m_);
  return port_of(upstream_fd_);
}

void UdpProxy::set_faults(UdpProxyFaults f) {
  std::lock_guard l(m_);
  faults_ = f;
}

void UdpProxy::send_from_proxy(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(client_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void UdpProxy::roam() {
  int fresh = loopback_socket();
  std::lock_guard l(m_);
  ::close(upstream_fd_);
  upstream_fd_ = fresh;
}

void UdpProxy::run() {
  std::vector<std::uint8_t> buf(65536);
  std::optional<sockaddr_in> client;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(server_port_);
  // One held datagram per direction for reordering.
  std::vector<std::uint8_t> held[2];
  while (!stop_) {
    int up;
    {
      std::lock_guard l(m_);
      up = upstream_fd_;
    }
    pollfd p[2] = {{client_fd_, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    for (int dir = 0; dir < 2; ++dir) {
      if (!(p[dir].revents & POLLIN)) continue;
      for (int burst = 0; burst < 64; ++burst) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(p[dir].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (dir == 0) client = from;
        if (dir == 1 && !client) continue;
        std::lock_guard l(m_);
        std::uniform_real_distribution<double> u(0, 1);
        if (black_hole_ || u(rng_) < faults_.loss) {
          ++dropped_;
          continue;
        }
        const int out_fd = dir == 0 ? upstream_fd_ : client_fd_;
        const sockaddr_in to = dir == 0 ? server : *client;
        auto send = [&](const std::uint8_t* d, std::size_t sz) {
          ::sendto(out_fd, d, sz, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          ++forwarded_;
        };
        if (held[dir].empty() && u(rng_) < faults_.reorder) {
          held[dir].assign(buf.begin(), buf.begin() + n);
          continue;
        }
        send(buf.data(), static_cast<std::size_t>(n));
        if (u(rng_) < faults_.duplicate) send(buf.data(), static_cast<std::size_t>(n));
        if (!held[dir].empty()) {
          send(held[dir].data(), held[dir].size());
          held[dir].clear();
        }
      }
    }
  }
}

}  // namespace tarnelo::testing
