#include "support/scripted_tcp_peer.hpp"

#include <cstring>

namespace tarnelo::testing {

namespace ns = platform::netstack;
using namespace tcpflag;

namespace {
std::uint16_t g16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t g32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void p16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void p32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
}  // namespace

std::optional<TcpSegment> parse_tcp(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ihl = std::size_t(p[0] & 15) * 4, total = g16(&p[2]);
  if (total > p.size() || total < ihl + 20 || ns::checksum(p.first(ihl)) != 0) return std::nullopt;
  TcpSegment s;
  s.src = ns::Ipv4{g32(&p[12])};
  s.dst = ns::Ipv4{g32(&p[16])};
  auto t = p.subspan(ihl, total - ihl);
  if (ns::tcp_checksum(s.src, s.dst, t) != 0) return std::nullopt;
  const std::size_t off = std::size_t(t[12] >> 4) * 4;
  s.sport = g16(&t[0]);
  s.dport = g16(&t[2]);
  s.seq = g32(&t[4]);
  s.ack = g32(&t[8]);
  s.flags = t[13];
  s.window = g16(&t[14]);
  for (std::size_t i = 20; i < off;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      ++i;
      continue;
    }
    if (t[i] == 2) s.mss = g16(&t[i + 2]);
    if (t[i] == 3) s.wscale = t[i + 2];
    if (t[i] == 8 && t[i + 1] == 10) s.ts = std::make_pair(g32(&t[i + 2]), g32(&t[i + 6]));
    i += t[i + 1] ? t[i + 1] : 1;
  }
  s.data.assign(t.begin() + static_cast<std::ptrdiff_t>(off), t.end());
  return s;
}

std::vector<std::uint8_t> build_tcp(const TcpSegment& s) {
  const std::size_t opt = (s.mss ? 4 : 0) + (s.wscale ? 4 : 0) + (s.ts ? 12 : 0);
  const std::size_t tl = 20 + opt + s.data.size();
  std::vector<std::uint8_t> p(20 + tl);
  p[0] = 0x45;
  p16(&p[2], static_cast<std::uint16_t>(p.size()));
  p16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  p32(&p[12], s.src.value);
  p32(&p[16], s.dst.value);
  p16(&p[10], ns::checksum(std::span(p).first(20)));
  std::uint8_t* t = &p[20];
  p16(t, s.sport);
  p16(t + 2, s.dport);
  p32(t + 4, s.seq);
  p32(t + 8, s.ack);
  t[12] = static_cast<std::uint8_t>(((20 + opt) / 4) << 4);
  t[13] = s.flags;
  p16(t + 14, s.window);
  std::size_t o = 20;
  if (s.mss) {
    t[o] = 2;
    t[o + 1] = 4;
    p16(t + o + 2, *s.mss);
    o += 4;
  }
  if (s.wscale) {
    t[o] = 1;
    t[o + 1] = 3;
    t[o + 2] = 3;
    t[o + 3] = *s.wscale;
    o += 4;
  }
  if (s.ts) {
    t[o] = 1;
    t[o + 1] = 1;
    t[o + 2] = 8;
    t[o + 3] = 10;
    p32(t + o + 4, s.ts->first);
    p32(t + o + 8, s.ts->second);
    o += 12;
  }
  if (!s.data.empty()) std::memcpy(t + o, s.data.data(), s.data.size());
  p16(t + 16, ns::tcp_checksum(s.src, s.dst, std::span(p).subspan(20)));
  return p;
}

ScriptedTcpPeer::Conn* ScriptedTcpPeer::conn(std::uint16_t client_port) {
  auto it = conns_.find(client_port);
  return it == conns_.end() ? nullptr : &it->second;
}

TcpSegment ScriptedTcpPeer::reply_to(std::uint16_t client_port, std::uint8_t flags) {
  Conn& c = conns_[client_port];
  TcpSegment r;
  r.src = address_;
  r.dst = client_;
  r.sport = c.server_port;
  r.dport = client_port;
  r.seq = c.snd_nxt;
  r.ack = c.rcv_nxt;
  r.flags = flags;
  r.window = 65535;
  if (timestamps_) r.ts = std::make_pair(ts_clock_++, c.ts_recent);
  return r;
}

std::vector<std::vector<std::uint8_t>> ScriptedTcpPeer::on_packet(std::span<const std::uint8_t> packet) {
  auto s = parse_tcp(packet);
  if (!s) return {};
  seen.push_back(*s);
  client_ = s->src;
  if (s->has(kSyn)) {
    Mode m = modes_.count(s->dport) ? modes_[s->dport] : Mode::Accept;
    if (m == Mode::Silent) return {};
    if (m == Mode::Refuse) {
      TcpSegment r;
      r.src = address_;
      r.dst = s->src;
      r.sport = s->dport;
      r.dport = s->sport;
      r.ack = s->seq + 1;
      r.flags = kRst | kAck;
      r.window = 0;
      return {build_tcp(r)};
    }
    Conn& c = conns_[s->sport];
    c = Conn{};
    c.server_port = s->dport;
    c.rcv_nxt = s->seq + 1;
    if (timestamps_ && s->ts) c.ts_recent = s->ts->first;
    TcpSegment r = reply_to(s->sport, kSyn | kAck);
    if (!timestamps_ || !s->ts) r.ts.reset();
    r.mss = 1340;
    r.wscale = wscale_;
    c.snd_nxt += 1;
    return {build_tcp(r)};
  }
  Conn* c = conn(s->sport);
  if (!c || s->has(kRst)) return {};
  bool answer = false;
  if (timestamps_ && s->ts && static_cast<std::int32_t>(s->seq - c->rcv_nxt) <= 0) c->ts_recent = s->ts->first;
  if (!s->data.empty() && s->seq == c->rcv_nxt) {
    c->received.insert(c->received.end(), s->data.begin(), s->data.end());
    c->rcv_nxt += static_cast<std::uint32_t>(s->data.size());
    answer = true;
  } else if (!s->data.empty()) {
    answer = true;  // duplicate or out of order: say where we are
  }
  if (s->has(kFin) && s->seq + s->data.size() == c->rcv_nxt && !c->fin_received) {
    c->fin_received = true;
    c->rcv_nxt += 1;
    answer = true;
  }
  if (!answer) return {};
  return {build_tcp(reply_to(s->sport, kAck))};
}

std::vector<std::uint8_t> ScriptedTcpPeer::data(std::uint16_t client_port, std::span<const std::uint8_t> bytes) {
  TcpSegment r = reply_to(client_port, kAck | kPsh);
  r.data.assign(bytes.begin(), bytes.end());
  conns_[client_port].snd_nxt += static_cast<std::uint32_t>(bytes.size());
  return build_tcp(r);
}

std::vector<std::uint8_t> ScriptedTcpPeer::fin(std::uint16_t client_port) {
  TcpSegment r = reply_to(client_port, kAck | kFin);
  conns_[client_port].snd_nxt += 1;
  return build_tcp(r);
}

std::vector<std::uint8_t> ScriptedTcpPeer::rst(std::uint16_t client_port) {
  return build_tcp(reply_to(client_port, kRst | kAck));
}

}  // namespace tarnelo::testing
