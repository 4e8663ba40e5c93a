#include "support/tunnel_responder.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/codec.hpp"
#include "support/wireguard_go.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::testing {

namespace wg = platform::wireguard;
namespace ns = platform::netstack;
using Kind = wg::Result::Kind;

namespace {
constexpr std::size_t kSegment = 1340;  // the MSS the scripted peer announces
// Read from the target only while less than this waits for the device.
constexpr std::size_t kPendingCap = 1u << 20;
constexpr auto kRetransmitAfter = std::chrono::milliseconds(300);

int loopback_udp(std::uint16_t port, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}
}  // namespace

TunnelResponder::TunnelResponder(ns::Ipv4 tunnel_ip, std::uint16_t tunnel_port, std::uint16_t target_port)
    : tunnel_ip_(tunnel_ip), tunnel_port_(tunnel_port), target_port_(target_port), tcp_(tunnel_ip) {
  secret = wg::random_secret();
  pub = wg::x25519_public(secret);
  fd_ = loopback_udp(0, &port_);
  if (fd_ < 0) throw std::runtime_error("tunnel responder: no UDP socket on 127.0.0.1");
  thread_ = std::thread([this] { run(); });
}

TunnelResponder::~TunnelResponder() { kill(); }

void TunnelResponder::kill() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard l(m_);
  for (auto& [port, r] : relays_) ::close(r.fd);
  relays_.clear();
  for (int fd : retired_) ::close(fd);
  retired_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TunnelResponder::set_listen_port(std::uint16_t port) {
  std::uint16_t bound = 0;
  int fd = loopback_udp(port, &bound);
  if (fd < 0) return false;
  std::lock_guard l(m_);
  // The thread may be polling the old socket: it closes it itself.
  retired_.push_back(fd_);
  fd_ = fd;
  port_ = bound;
  return true;
}

void TunnelResponder::set_keepalive(int seconds) {
  std::lock_guard l(m_);
  keepalive_ = seconds;
  last_keepalive_ = wg::Clock::now();
}

std::string TunnelResponder::endpoint() const {
  std::lock_guard l(m_);
  if (!endpoint_) return "(none)";
  const auto* in = reinterpret_cast<const sockaddr_in*>(&endpoint_->first);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

bool TunnelResponder::set_peer(const std::string& key, const std::string& address) {
  auto bytes = base::base64url_decode(key);
  if (!bytes || bytes->size() != 32) bytes = base::base64_decode(key);
  in_addr ip{};
  if (!bytes || bytes->size() != 32 || ::inet_pton(AF_INET, address.c_str(), &ip) != 1) return false;
  wg::PeerConfig config;
  config.secret_key = secret;
  std::copy(bytes->begin(), bytes->end(), config.remote_public.begin());
  const std::string text = wg_key_text(config.remote_public);
  std::lock_guard l(m_);
  device_ip_ = ns::Ipv4{ntohl(ip.s_addr)};
  // As `wg set` does: the same key again keeps its session and endpoint.
  if (!peers_.empty() && peers_.back() == text) return true;
  peer_ = std::make_unique<wg::Peer>(config, wg::Clock::now());
  endpoint_.reset();
  std::erase(peers_, text);
  peers_.push_back(text);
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
      Relay r;
      r.fd = fd;
      r.wscale = s->wscale.value_or(0);
      relays_[client] = std::move(r);
      ++carried_;
    }
  }
  for (auto& reply : tcp_.on_packet(packet)) to_device(reply);
  if (s->has(tcpflag::kRst)) {
    close_relay(client);
    return;
  }
  if (s->has(tcpflag::kSyn)) {
    auto it = relays_.find(client);
    if (it != relays_.end()) {
      auto* conn = tcp_.conn(client);
      it->second.una = it->second.nxt = conn ? conn->snd_nxt : 0;
      it->second.window = s->window;  // never scaled on a SYN
    }
    return;
  }
  if (s->has(tcpflag::kAck)) on_ack(client, *s);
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

void TunnelResponder::on_ack(std::uint16_t client, const TcpSegment& s) {
  auto it = relays_.find(client);
  if (it == relays_.end()) return;
  Relay& r = it->second;
  const std::uint32_t window = std::uint32_t(s.window) << r.wscale;
  const bool window_moved = window != r.window;
  r.window = window;
  const std::uint32_t end = r.una + static_cast<std::uint32_t>(r.pending.size()) + (r.eof ? 1 : 0);
  const auto moved = static_cast<std::int32_t>(s.ack - r.una);
  if (moved > 0 && static_cast<std::int32_t>(end - s.ack) >= 0) {
    const std::size_t data = std::min<std::size_t>(std::size_t(moved), r.pending.size());
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(data));
    r.una = s.ack;
    if (static_cast<std::int32_t>(r.nxt - r.una) < 0) r.nxt = r.una;
    r.dupacks = 0;
    r.progress = wg::Clock::now();
    if (r.eof && r.fin_sent && r.pending.empty() && r.una == end) {
      // Our FIN is acknowledged: nothing more to carry either way.
      close_relay(client);
      return;
    }
  } else if (moved == 0 && s.data.empty() && !s.has(tcpflag::kFin) && !window_moved && r.nxt != r.una &&
             ++r.dupacks == 3) {
    // Something in flight was lost (or the device could not take it): again from the first byte missing.
    r.nxt = r.una;
    r.fin_sent = false;
    r.dupacks = 0;
  }
  pump(client);
}

void TunnelResponder::pump(std::uint16_t client, bool probe) {
  auto it = relays_.find(client);
  auto* conn = tcp_.conn(client);
  if (it == relays_.end() || !conn) return;
  Relay& r = it->second;
  for (;;) {
    const std::size_t off = r.nxt - r.una;
    if (off >= r.pending.size()) break;
    std::size_t room = r.window > off ? r.window - off : 0;
    if (room == 0 && probe) room = 1;  // a window probe once the window stayed shut
    if (room == 0) break;
    probe = false;
    const std::size_t n = std::min({kSegment, r.pending.size() - off, room});
    if (off == 0) r.progress = wg::Clock::now();
    TcpSegment seg;
    seg.src = tunnel_ip_;
    seg.dst = device_ip_;
    seg.sport = conn->server_port;
    seg.dport = client;
    seg.seq = r.nxt;
    seg.ack = conn->rcv_nxt;
    seg.flags = tcpflag::kAck | tcpflag::kPsh;
    seg.data.assign(r.pending.begin() + static_cast<std::ptrdiff_t>(off),
                    r.pending.begin() + static_cast<std::ptrdiff_t>(off + n));
    to_device(build_tcp(seg));
    r.nxt += static_cast<std::uint32_t>(n);
  }
  if (r.eof && !r.fin_sent && r.nxt - r.una == r.pending.size()) {
    if (r.nxt == r.una) r.progress = wg::Clock::now();
    conn->snd_nxt = r.nxt;
    to_device(tcp_.fin(client));
    r.fin_sent = true;
  }
  // Our pure acknowledgements carry where we are.
  conn->snd_nxt = r.nxt + (r.fin_sent ? 1 : 0);
}

void TunnelResponder::on_datagram(std::span<const std::uint8_t> d, const sockaddr_storage& from, socklen_t len) {
  if (!peer_) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
  std::uint8_t key[6];
  std::memcpy(key, &in->sin_addr, 4);
  std::memcpy(key + 4, &in->sin_port, 2);
  auto r = peer_->decapsulate(wg::Clock::now(), std::span<const std::uint8_t>(key), d, out_);
  // Roaming: answer where the device last spoke from, once it proved itself
  // (a keepalive counts; a cookie reply proves nothing).
  if (r.kind != Kind::Err && d[0] != 3) endpoint_ = std::make_pair(from, len);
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
    std::vector<pollfd> fds{{-1, POLLIN, 0}};
    std::vector<std::uint16_t> ports;
    {
      std::lock_guard l(m_);
      for (int fd : retired_) ::close(fd);
      retired_.clear();
      fds[0].fd = fd_;
      for (auto& [port, r] : relays_) {
        if (r.eof || r.pending.size() >= kPendingCap) continue;
        fds.push_back({r.fd, POLLIN, 0});
        ports.push_back(port);
      }
    }
    ::poll(fds.data(), fds.size(), 50);
    std::lock_guard l(m_);
    if (fds[0].fd == fd_ && (fds[0].revents & POLLIN))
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
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      Relay& r = relays_[client];
      if (n > 0) {
        r.pending.insert(r.pending.end(), buf.begin(), buf.begin() + n);
        pump(client);
      } else if (n == 0) {
        r.eof = true;
        pump(client);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        to_device(tcp_.rst(client));
        close_relay(client);
      }
    }
    // Nothing acknowledged for a while: again from the first byte missing.
    const auto now = wg::Clock::now();
    std::vector<std::uint16_t> stalled;
    for (auto& [client, r] : relays_)
      if ((r.nxt != r.una || r.fin_sent || r.pending.size() > 0) && now - r.progress >= kRetransmitAfter)
        stalled.push_back(client);
    for (auto client : stalled) {
      Relay& r = relays_[client];
      r.nxt = r.una;
      r.fin_sent = false;
      r.progress = now;
      pump(client, true);
    }
    if (peer_ && keepalive_ > 0 && now - last_keepalive_ >= std::chrono::seconds(keepalive_)) {
      last_keepalive_ = now;
      auto k = peer_->encapsulate(now, {}, out_);
      if (k.kind == Kind::WriteToNetwork) send(k.data);
    }
    if (peer_ && wg::Clock::now() >= next_tick) {
      next_tick = wg::Clock::now() + std::chrono::milliseconds(100);
      auto r = peer_->update_timers(wg::Clock::now(), out_);
      if (r.kind == Kind::WriteToNetwork) send(r.data);
    }
  }
}

}  // namespace tarnelo::testing
