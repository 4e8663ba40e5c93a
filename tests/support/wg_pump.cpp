#include "support/wg_pump.hpp"

#include <poll.h>

#include <cstring>

namespace tarnelo::testing {

namespace wg = platform::wireguard;
namespace ns = platform::netstack;
using Kind = wg::Result::Kind;

std::vector<std::uint8_t> icmp_echo(ns::Ipv4 src, ns::Ipv4 dst, bool reply, std::uint16_t id, std::uint16_t seq,
                                    std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 1;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src.value >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst.value >> (24 - 8 * i));
  }
  std::uint16_t c = ns::checksum(std::span(p).first(20));
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  p[20] = reply ? 0 : 8;
  p[24] = static_cast<std::uint8_t>(id >> 8);
  p[25] = static_cast<std::uint8_t>(id);
  p[26] = static_cast<std::uint8_t>(seq >> 8);
  p[27] = static_cast<std::uint8_t>(seq);
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  c = ns::checksum(std::span(p).subspan(20));
  p[22] = static_cast<std::uint8_t>(c >> 8);
  p[23] = static_cast<std::uint8_t>(c);
  return p;
}

WgPump::WgPump(const wg::PeerConfig& config, std::shared_ptr<apptunnel::NetStack> stack,
               apptunnel::PacketReceiver packets, std::shared_ptr<apptunnel::UdpTransport> transport,
               apptunnel::SocketAddr endpoint, ns::Ipv4 self, ns::Ipv4 server)
    : peer_(config, wg::Clock::now()),
      stack_(std::move(stack)),
      packets_(std::move(packets)),
      transport_(std::move(transport)),
      endpoint_(endpoint),
      self_(self),
      server_(server) {
  // Bursts arrive faster than one thread decrypts them: room in the socket
  // keeps them from being dropped (as root even past the system's default cap).
  const int size = 8 << 20;
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    if (::setsockopt(transport_->fd(), SOL_SOCKET, opt, &size, sizeof size) != 0)
      ::setsockopt(transport_->fd(), SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
  thread_ = std::thread([this] { run(); });
}

WgPump::~WgPump() {
  stop_.request_stop();
  thread_.join();
}

wg::Instant WgPump::now() const { return wg::Clock::now() + std::chrono::seconds(offset_s_.load()); }

void WgPump::advance_clock(std::chrono::seconds s) { offset_s_ += s.count(); }

void WgPump::inject(std::vector<std::uint8_t> packet) {
  std::lock_guard l(m_);
  injected_.push_back(std::move(packet));
}

std::vector<std::vector<std::uint8_t>> WgPump::take_echo_replies() {
  std::lock_guard l(m_);
  return std::exchange(echo_replies_, {});
}

std::optional<std::chrono::nanoseconds> WgPump::handshake_age() {
  std::lock_guard l(m_);
  return peer_.time_since_last_handshake(now());
}

void WgPump::send(std::span<const std::uint8_t> d) { (void)transport_->try_send_to(d, endpoint_); }

void WgPump::on_datagram(std::span<const std::uint8_t> d, const apptunnel::SocketAddr& from) {
  const std::string key = from.key_bytes();
  const std::span<const std::uint8_t> fk(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  auto r = peer_.decapsulate(now(), fk, d, out_);
  if (r.kind == Kind::WriteToNetwork) {
    if (!d.empty() && d[0] == 1) ++handshakes_;
    if (!d.empty() && d[0] == 2) ++handshakes_;
    endpoint_ = from;
    do {
      send(r.data);
      r = peer_.decapsulate(now(), std::nullopt, {}, out_);
    } while (r.kind == Kind::WriteToNetwork);
    return;
  }
  if (r.kind != Kind::WriteToTunnelV4) return;
  endpoint_ = from;  // roaming: answer where the peer speaks from
  ns::Ipv4 src{std::uint32_t(r.source[0]) << 24 | std::uint32_t(r.source[1]) << 16 |
               std::uint32_t(r.source[2]) << 8 | r.source[3]};
  if (src != server_) return;
  auto p = r.data;
  const std::size_t ihl = std::size_t(p[0] & 15) * 4;
  if (p[9] == 6) {
    stack_->deliver(std::vector<std::uint8_t>(p.begin(), p.end()));
  } else if (p[9] == 1 && p.size() >= ihl + 8) {
    if (p[ihl] == 0) {
      echo_replies_.emplace_back(p.begin(), p.end());
    } else if (p[ihl] == 8) {
      const std::uint16_t id = static_cast<std::uint16_t>(p[ihl + 4] << 8 | p[ihl + 5]);
      const std::uint16_t seq = static_cast<std::uint16_t>(p[ihl + 6] << 8 | p[ihl + 7]);
      auto reply = icmp_echo(self_, src, true, id, seq, p.subspan(ihl + 8));
      auto e = peer_.encapsulate(now(), reply, out_);
      // Counted before it is sent: a peer that got the reply may look at once.
      ++answered_;
      if (e.kind == Kind::WriteToNetwork) send(e.data);
    }
  }
}

void WgPump::run() {
  std::vector<std::uint8_t> buf(65600);
  auto next_tick = wg::Clock::now();
  while (!stop_.stop_requested()) {
    bool busy = false;
    {
      std::lock_guard l(m_);
      for (auto& p : injected_) {
        auto r = peer_.encapsulate(now(), p, out_);
        if (r.kind == Kind::WriteToNetwork) send(r.data);
      }
      injected_.clear();
    }
    for (int i = 0; i < 256; ++i) {
      auto p = packets_.try_recv();
      if (!p) break;
      busy = true;
      std::lock_guard l(m_);
      auto r = peer_.encapsulate(now(), *p, out_);
      if (r.kind == Kind::WriteToNetwork) send(r.data);
    }
    for (int i = 0; i < 256; ++i) {
      apptunnel::SocketAddr from;
      from.len = sizeof from.storage;
      ssize_t n = ::recvfrom(transport_->fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from.storage), &from.len);
      if (n <= 0) break;
      busy = true;
      std::lock_guard l(m_);
      on_datagram(std::span(buf).first(static_cast<std::size_t>(n)), from);
    }
    if (wg::Clock::now() >= next_tick) {
      next_tick = wg::Clock::now() + std::chrono::milliseconds(100);
      std::lock_guard l(m_);
      auto r = peer_.update_timers(now(), out_);
      if (r.kind == Kind::WriteToNetwork) send(r.data);
    }
    if (!busy) {
      pollfd p{transport_->fd(), POLLIN, 0};
      ::poll(&p, 1, 1);
    }
  }
}

}  // namespace tarnelo::testing
