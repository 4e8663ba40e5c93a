#include "support/tunnel_responder.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "contracts/codec.hpp"
#include "support/wireguard_go.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::testing {

namespace wg = platform::wireguard;
namespace ns = platform::netstack;
using Kind = wg::Result::Kind;

namespace {
constexpr std::size_t kSegment = 1340;  // the MSS the scripted peer announces
}

TunnelResponder::TunnelResponder(ns::Ipv4 tunnel_ip, std::uint16_t tunnel_port, std::uint16_t target_port)
    : tunnel_ip_(tunnel_ip), tunnel_port_(tunnel_port), target_port_(target_port), tcp_(tunnel_ip) {
  secret = wg::random_secret();
  pub = wg::x25519_public(secret);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("tunnel responder: no UDP socket on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

TunnelResponder::~TunnelResponder() {
  stop_.request_stop();
  thread_.join();
  for (auto& [port, r] : relays_) ::close(r.fd);
  ::close(fd_);
}

bool TunnelResponder::set_peer(const std::string& key, const std::string& address) {
  auto bytes = contracts::base64url_decode(key);
  if (!bytes || bytes->size() != 32) bytes = contracts::base64_decode(key);
  in_addr ip{};
  if (!bytes || bytes->size() != 32 || ::inet_pton(AF_INET, address.c_str(), &ip) != 1) return false;
  wg::PeerConfig config;
  config.secret_key = secret;
  std::copy(bytes->begin(), bytes->end(), config.remote_public.begin());
  std::lock_guard l(m_);
  peer_ = std::make_unique<wg::Peer>(config, wg::Clock::now());
  device_ip_ = ns::Ipv4{ntohl(ip.s_addr)};
  endpoint_.reset();
  peers_.push_back(wg_key_text(config.remote_public));
  return true;
}

std::vector<std::string> TunnelResponder::peers() const {
  std::lock_guard l(m_);
  return peers_;
}

void TunnelResponder::send(std::span<const std::uint8_t> d) {
  if (!endpoint_) return;
  (void)::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&endpoint_->first),
                 endpoint_->second);
}

void TunnelResponder::to_device(std::span<const std::uint8_t> packet) {
  auto r = peer_->encapsulate(wg::Clock::now(), packet, out_);
  if (r.kind == Kind::WriteToNetwork) send(r.data);
}

void TunnelResponder::close_relay(std::uint16_t client_port) {
  auto it = relays_.find(client_port);
  if (it == relays_.end()) return;
  ::close(it->second.fd);
  relays_.erase(it);
}

void TunnelResponder::on_tcp(std::span<const std::uint8_t> packet) {
  auto s = parse_tcp(packet);
  if (!s || s->dst != tunnel_ip_) return;
  const std::uint16_t client = s->sport;
  if (s->has(tcpflag::kSyn) && !s->has(tcpflag::kAck)) {
    close_relay(client);
    int fd = s->dport == tunnel_port_ ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_port_);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Another port, or nothing listens behind us: the device sees a refusal.
      if (fd >= 0) ::close(fd);
      tcp_.set_mode(s->dport, ScriptedTcpPeer::Mode::Refuse);
    } else {
      tcp_.set_mode(s->dport, ScriptedTcpPeer::Mode::Accept);
      relays_[client] = Relay{fd};
      ++carried_;
    }
  }
  for (auto& reply : tcp_.on_packet(packet)) to_device(reply);
  if (s->has(tcpflag::kRst)) {
    close_relay(client);
    return;
  }
  auto it = relays_.find(client);
  auto* conn = tcp_.conn(client);
  if (it == relays_.end() || !conn) return;
  Relay& r = it->second;
  while (r.sent < conn->received.size()) {
    ssize_t n = ::send(r.fd, conn->received.data() + r.sent, conn->received.size() - r.sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    r.sent += static_cast<std::size_t>(n);
  }
  if (conn->fin_received && !r.shut) {
    ::shutdown(r.fd, SHUT_WR);
    r.shut = true;
  }
}

void TunnelResponder::on_datagram(std::span<const std::uint8_t> d, const sockaddr_storage& from, socklen_t len) {
  if (!peer_) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
  std::uint8_t key[6];
  std::memcpy(key, &in->sin_addr, 4);
  std::memcpy(key + 4, &in->sin_port, 2);
  auto r = peer_->decapsulate(wg::Clock::now(), std::span<const std::uint8_t>(key), d, out_);
  // Roaming: answer where the device last spoke from, once it proved itself.
  if (r.kind == Kind::WriteToNetwork || r.kind == Kind::WriteToTunnelV4) endpoint_ = std::make_pair(from, len);
  if (r.kind == Kind::WriteToNetwork) {
    do {
      send(r.data);
      r = peer_->decapsulate(wg::Clock::now(), std::nullopt, {}, out_);
    } while (r.kind == Kind::WriteToNetwork);
    return;
  }
  if (r.kind != Kind::WriteToTunnelV4) return;
  ns::Ipv4 src{std::uint32_t(r.source[0]) << 24 | std::uint32_t(r.source[1]) << 16 |
               std::uint32_t(r.source[2]) << 8 | r.source[3]};
  // As the server's allowed-ips: only the device's own address gets in.
  if (src != device_ip_ || r.data.size() < 20 || r.data[9] != 6) return;
  std::vector<std::uint8_t> packet(r.data.begin(), r.data.end());
  on_tcp(packet);
}

void TunnelResponder::run() {
  std::vector<std::uint8_t> buf(65600);
  auto next_tick = wg::Clock::now();
  while (!stop_.stop_requested()) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    std::vector<std::uint16_t> ports;
    {
      std::lock_guard l(m_);
      for (auto& [port, r] : relays_) {
        fds.push_back({r.fd, POLLIN, 0});
        ports.push_back(port);
      }
    }
    ::poll(fds.data(), fds.size(), 50);
    std::lock_guard l(m_);
    if (fds[0].revents & POLLIN)
      for (int i = 0; i < 256; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        on_datagram(std::span(buf).first(static_cast<std::size_t>(n)), from, len);
      }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const std::uint16_t client = ports[i - 1];
      if (!relays_.count(client) || !peer_) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), 64 * kSegment, MSG_DONTWAIT);
      if (n > 0) {
        for (std::size_t o = 0; o < static_cast<std::size_t>(n); o += kSegment)
          to_device(tcp_.data(client, std::span(buf).subspan(o, std::min(kSegment, std::size_t(n) - o))));
      } else if (n == 0) {
        to_device(tcp_.fin(client));
        close_relay(client);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        to_device(tcp_.rst(client));
        close_relay(client);
      }
    }
    if (peer_ && wg::Clock::now() >= next_tick) {
      next_tick = wg::Clock::now() + std::chrono::milliseconds(100);
      auto r = peer_->update_timers(wg::Clock::now(), out_);
      if (r.kind == Kind::WriteToNetwork) send(r.data);
    }
  }
}

}  // namespace tarnelo::testing
