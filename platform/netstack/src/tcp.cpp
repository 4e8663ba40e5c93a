#include <algorithm>
#include <cstring>
#include <utility>

#include "netstack/netstack.hpp"

namespace tarnelo::platform::netstack {
namespace {

constexpr std::uint8_t kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16;

bool lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
bool le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

struct TcpSocket::Segment {
  Ipv4 src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> data;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> wscale;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ts;  // TSval, TSecr
  bool has(std::uint8_t f) const { return flags & f; }
  std::uint32_t len() const {
    return static_cast<std::uint32_t>(data.size()) + (has(kSyn) ? 1 : 0) + (has(kFin) ? 1 : 0);
  }
};

// Ring buffer --------------------------------------------------------------

std::size_t TcpSocket::Ring::push(std::span<const std::uint8_t> d) {
  std::size_t n = std::min(d.size(), buf_.size() - len_);
  std::size_t tail = (head_ + len_) % buf_.size();
  std::size_t first = std::min(n, buf_.size() - tail);
  // A FIN-only segment pushes nothing, and its span may have no data pointer.
  if (first > 0) std::memcpy(buf_.data() + tail, d.data(), first);
  if (n > first) std::memcpy(buf_.data(), d.data() + first, n - first);
  len_ += n;
  return n;
}

void TcpSocket::Ring::copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
  std::size_t start = (head_ + offset) % buf_.size();
  std::size_t first = std::min(out.size(), buf_.size() - start);
  if (first > 0) std::memcpy(out.data(), buf_.data() + start, first);
  if (out.size() > first) std::memcpy(out.data() + first, buf_.data(), out.size() - first);
}

std::size_t TcpSocket::Ring::pop(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), len_);
  copy_out(0, out.first(n));
  drop(n);
  return n;
}

void TcpSocket::Ring::drop(std::size_t n) {
  n = std::min(n, len_);
  head_ = (head_ + n) % buf_.size();
  len_ -= n;
  if (len_ == 0) head_ = 0;
}

// Socket -------------------------------------------------------------------

TcpSocket::TcpSocket(std::size_t rx_capacity, std::size_t tx_capacity)
    : rx_(rx_capacity), tx_(tx_capacity), tx_capacity_(tx_capacity) {}

bool TcpSocket::connect(Interface& iface, Ipv4 remote, std::uint16_t remote_port, std::uint16_t local_port,
                        std::string& error) {
  if (remote.value == 0 || remote_port == 0 || local_port == 0 || iface.address().value == 0) {
    error = "unaddressable destination";
    return false;
  }
  local_ = iface.address();
  remote_ = remote;
  remote_port_ = remote_port;
  local_port_ = local_port;
  iss_ = iface.random32();
  ts_offset_ = iface.random32();
  snd_una_ = snd_nxt_ = snd_max_ = recover_ = iss_;
  smss_ = iface.mss();
  rcv_wscale_ = 0;
  while (rcv_wscale_ < 14 && rx_.capacity() > (std::size_t(65535) << rcv_wscale_)) ++rcv_wscale_;
  state_ = TcpState::SynSent;
  return true;
}

std::size_t TcpSocket::recv(std::span<std::uint8_t> out) {
  std::size_t n = rx_.pop(out);
  if (n && state_ != TcpState::Closed && state_ != TcpState::SynSent) {
    // Announce the room once it is worth a segment (no silly windows).
    std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>(rx_.capacity() - rx_.size());
    std::size_t step = std::min(rx_.capacity() / 2, smss_);
    if (edge - rcv_adv_edge_ >= step && gt(edge, rcv_adv_edge_)) ack_now_ = true;
  }
  return n;
}

std::size_t TcpSocket::send(std::span<const std::uint8_t> data) {
  if (state_ != TcpState::Established && state_ != TcpState::CloseWait) return 0;
  if (fin_queued_) return 0;
  return tx_.push(data);
}

void TcpSocket::close() {
  switch (state_) {
    case TcpState::SynSent:
    case TcpState::Listen:
      enter_closed(false, false);
      return;
    case TcpState::SynReceived:
    case TcpState::Established:
      fin_queued_ = true;
      set_state(TcpState::FinWait1);
      return;
    case TcpState::CloseWait:
      fin_queued_ = true;
      set_state(TcpState::LastAck);
      return;
    default:
      wake_all();
      return;
  }
}

void TcpSocket::abort() {
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait && state_ != TcpState::SynSent) rst_due_ = true;
  enter_closed(false, false);
}

void TcpSocket::release() {
  released_ = true;
  // Unread bytes are never going to be read: as Linux does on a close with
  // data waiting, the peer is told at once.
  if (rx_.size() > 0 || !ooo_.empty()) return abort();
  close();
  if (state_ == TcpState::FinWait2) finwait2_deadline_ = clock_ + kFinWait2Timeout;
}

void TcpSocket::wake_all() {
  if (auto w = std::move(recv_waker_)) {
    recv_waker_ = nullptr;
    w();
  }
  if (auto w = std::move(send_waker_)) {
    send_waker_ = nullptr;
    w();
  }
}

void TcpSocket::set_state(TcpState s) {
  state_ = s;
  if (s != TcpState::FinWait2) finwait2_deadline_.reset();
  if (s == TcpState::TimeWait) {
    rto_deadline_.reset();
    persist_deadline_.reset();
  }
  wake_all();
}

void TcpSocket::enter_closed(bool reset, bool timed_out) {
  reset_ = reset_ || reset || timed_out;
  timed_out_ = timed_out_ || timed_out;
  rto_deadline_.reset();
  ack_deadline_.reset();
  persist_deadline_.reset();
  timewait_deadline_.reset();
  finwait2_deadline_.reset();
  ack_now_ = probe_due_ = false;
  set_state(TcpState::Closed);
}

std::uint16_t TcpSocket::window_to_advertise() {
  const std::size_t free = rx_.capacity() - rx_.size();
  if (state_ == TcpState::SynSent) return static_cast<std::uint16_t>(std::min<std::size_t>(free, 65535));
  std::uint32_t edge = rcv_nxt_ + static_cast<std::uint32_t>(free);
  const std::size_t step = std::min(rx_.capacity() / 2, smss_);
  // Keep the right edge until it can move by a worthwhile step.
  if (ge(rcv_adv_edge_, rcv_nxt_) && lt(edge - static_cast<std::uint32_t>(step), rcv_adv_edge_) && le(rcv_adv_edge_, edge))
    edge = rcv_adv_edge_;
  std::size_t w = std::min<std::size_t>((edge - rcv_nxt_) >> rcv_wscale_, 65535);
  rcv_adv_edge_ = rcv_nxt_ + static_cast<std::uint32_t>(w << rcv_wscale_);
  return static_cast<std::uint16_t>(w);
}

void TcpSocket::emit(Interface& iface, std::uint8_t flags, std::uint32_t seq, std::span<const std::uint8_t> data,
                     bool syn_options) {
  // Timestamps are offered on the SYN and, once the peer answered with its
  // own, carried by every segment but a reset.
  const bool ts = syn_options || (ts_ok_ && !(flags & kRst));
  const std::size_t hlen = 20 + (syn_options ? 8 : 0) + (ts ? 12 : 0);
  std::vector<std::uint8_t> seg(hlen + data.size());
  std::uint8_t* h = seg.data();
  put16(h, local_port_);
  put16(h + 2, remote_port_);
  put32(h + 4, seq);
  put32(h + 8, (flags & kAck) ? rcv_nxt_ : 0);
  h[12] = static_cast<std::uint8_t>((hlen / 4) << 4);
  h[13] = flags;
  put16(h + 14, (flags & kRst) ? 0 : window_to_advertise());
  if (syn_options) {
    h[20] = 2;  // MSS
    h[21] = 4;
    put16(h + 22, static_cast<std::uint16_t>(iface.mss()));
    h[24] = 1;  // NOP
    h[25] = 3;  // window scale
    h[26] = 3;
    h[27] = rcv_wscale_;
  }
  if (ts) {
    std::uint8_t* o = h + (syn_options ? 28 : 20);
    o[0] = 1;  // NOP
    o[1] = 1;
    o[2] = 8;  // timestamps
    o[3] = 10;
    put32(o + 4, ts_now());
    put32(o + 8, (flags & kAck) ? ts_recent_ : 0);
  }
  if (!data.empty()) std::memcpy(h + hlen, data.data(), data.size());
  put16(h + 16, tcp_checksum(local_, remote_, seg));
  iface.output(remote_, seg);
  if (flags & kAck) {
    last_ack_sent_ = rcv_nxt_;
    ack_now_ = false;
    ack_deadline_.reset();
    unacked_full_segments_ = 0;
  }
}

void TcpSocket::send_data_segment(Interface& iface, std::uint32_t seq, std::size_t len, bool fin, Micros now) {
  std::vector<std::uint8_t> data(len);
  tx_.copy_out(seq - snd_una_, data);
  std::uint8_t flags = kAck;
  if (len) flags |= kPsh;
  if (fin) flags |= kFin;
  emit(iface, flags, seq, data, false);
  const std::uint32_t end = seq + static_cast<std::uint32_t>(len) + (fin ? 1 : 0);
  if (lt(seq, snd_max_)) {
    ++stats_.retransmits;
  } else if (!rtt_probe_) {
    rtt_probe_ = std::make_pair(seq, now);
  }
  if (gt(end, snd_max_)) snd_max_ = end;
  if (!rto_deadline_) rto_deadline_ = now + rto_;
}

void TcpSocket::retransmit_first(Interface& iface, Micros now) {
  const std::size_t len = std::min(smss_, tx_.size());
  const bool fin = fin_sent_ && !fin_acked_ && len == tx_.size();
  if (len == 0 && !fin) return;
  send_data_segment(iface, snd_una_, len, fin, now);
  rtt_probe_.reset();  // Karn: no sample from a retransmitted segment
}

void TcpSocket::on_rtt_sample(Micros r) {
  if (r < 0) r = 0;
  if (!have_rtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_rtt_ = true;
  } else {
    rttvar_ = (3 * rttvar_ + (srtt_ > r ? srtt_ - r : r - srtt_)) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  rto_ = std::clamp<Micros>(srtt_ + std::max<Micros>(1000, 4 * rttvar_), kMinRto, kMaxRto);
}

void TcpSocket::on_timeout(Interface& iface, Micros now) {
  rto_deadline_.reset();
  ++retries_;
  ++stats_.timeouts;
  const std::size_t limit = state_ == TcpState::SynSent ? kMaxSynRetries : kMaxRetries;
  if (retries_ > limit) {
    // The peer is gone: tell it in case only our side lost track.
    if (state_ != TcpState::SynSent) emit(iface, kRst, snd_nxt_, {}, false);
    enter_closed(false, true);
    return;
  }
  rto_ = std::min(rto_ * 2, kMaxRto);
  rtt_probe_.reset();
  if (state_ == TcpState::SynSent) {
    snd_nxt_ = iss_;  // resend the SYN
    return;
  }
  const std::size_t flight = snd_max_ - snd_una_;
  ssthresh_ = std::max(flight / 2, 2 * smss_);
  cwnd_ = smss_;
  in_recovery_ = false;
  dupacks_ = 0;
  recover_ = snd_max_;
  // Go back: everything unacknowledged is sent again as the window opens,
  // the first segment now. A FIN with nothing left before it rides on that
  // segment (or goes alone): nothing after a FIN draws duplicate ACKs, so
  // this timer is its only way back.
  snd_nxt_ = snd_una_;
  if (!fin_acked_) fin_sent_ = false;
  const std::size_t len = std::min(smss_, tx_.size());
  const bool fin = fin_queued_ && !fin_acked_ && len == tx_.size();
  if (len > 0 || fin) {
    send_data_segment(iface, snd_una_, len, fin, now);
    rtt_probe_.reset();  // Karn: no sample from a retransmitted segment
    snd_nxt_ = snd_una_ + static_cast<std::uint32_t>(len) + (fin ? 1 : 0);
    fin_sent_ = fin;
  }
  rto_deadline_ = now + rto_;
}

void TcpSocket::dispatch(Interface& iface, Micros now) {
  clock_ = now;
  if (state_ == TcpState::Closed) {
    if (rst_due_) {
      emit(iface, kRst, snd_nxt_, {}, false);
      rst_due_ = false;
    }
    return;
  }
  if (timewait_deadline_ && now >= *timewait_deadline_) {
    enter_closed(false, false);
    return;
  }
  if (finwait2_deadline_ && now >= *finwait2_deadline_) {
    enter_closed(false, true);
    return;
  }
  if (rto_deadline_ && now >= *rto_deadline_) {
    on_timeout(iface, now);
    if (state_ == TcpState::Closed) return;
  }
  if (persist_deadline_ && now >= *persist_deadline_) {
    if (released_ && ++persist_tries_ > kMaxRetries) {
      // Nobody waits for these bytes any more and the window stays shut.
      emit(iface, kRst, snd_nxt_, {}, false);
      enter_closed(false, true);
      return;
    }
    probe_due_ = true;
    persist_backoff_ = std::min(persist_backoff_ * 2, kMaxRto);
    persist_deadline_ = now + persist_backoff_;
    ++stats_.persist_probes;
  }
  if (ack_deadline_ && now >= *ack_deadline_) ack_now_ = true;

  if (state_ == TcpState::SynSent) {
    if (snd_nxt_ == iss_) {
      emit(iface, kSyn, iss_, {}, true);
      snd_nxt_ = iss_ + 1;
      if (gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (retries_ == 0 && !rtt_probe_) rtt_probe_ = std::make_pair(iss_, now);
      if (!rto_deadline_) rto_deadline_ = now + rto_;
    }
    return;
  }

  bool can_send = syn_acked_ && (state_ == TcpState::Established || state_ == TcpState::CloseWait ||
                                 state_ == TcpState::FinWait1 || state_ == TcpState::Closing ||
                                 state_ == TcpState::LastAck);
  while (can_send) {
    const std::size_t offset = snd_nxt_ - snd_una_;
    if (offset > tx_.size()) break;  // the FIN is out
    const std::size_t avail = tx_.size() - offset;
    const bool fin_left = fin_queued_ && !fin_sent_;
    if (avail == 0) {
      if (fin_left) {
        send_data_segment(iface, snd_nxt_, 0, true, now);
        fin_sent_ = true;
        snd_nxt_ += 1;
        if (gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      }
      break;
    }
    const std::size_t flight = snd_nxt_ - snd_una_;
    const std::size_t wnd = std::min<std::size_t>(cwnd_, snd_wnd_);
    if (flight >= wnd) break;
    const std::size_t n = std::min({avail, smss_, wnd - flight});
    const bool fin = fin_left && n == avail;
    send_data_segment(iface, snd_nxt_, n, fin, now);
    snd_nxt_ += static_cast<std::uint32_t>(n) + (fin ? 1 : 0);
    if (fin) fin_sent_ = true;
    if (gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
  }
  if (can_send) {
    const std::size_t unsent = tx_.size() - std::min<std::size_t>(tx_.size(), snd_nxt_ - snd_una_);
    if (snd_wnd_ == 0 && unsent > 0 && snd_nxt_ == snd_una_) {
      if (!persist_deadline_) {
        persist_backoff_ = std::max(rto_, kMinRto);
        persist_deadline_ = now + persist_backoff_;
      }
    } else {
      persist_deadline_.reset();
    }
  }
  if (probe_due_) {
    // A segment below the window: the peer answers with its current window.
    emit(iface, kAck, snd_una_ - 1, {}, false);
    probe_due_ = false;
  }
  if (ack_now_) emit(iface, kAck, snd_nxt_, {}, false);
}

bool TcpSocket::wants_output() const {
  if (ack_now_ || probe_due_ || rst_due_) return true;
  if (state_ == TcpState::SynSent) return snd_nxt_ == iss_;
  if (!syn_acked_) return false;
  if (state_ != TcpState::Established && state_ != TcpState::CloseWait && state_ != TcpState::FinWait1 &&
      state_ != TcpState::Closing && state_ != TcpState::LastAck)
    return false;
  const std::size_t offset = snd_nxt_ - snd_una_;
  if (offset > tx_.size()) return false;
  if (offset == tx_.size()) return fin_queued_ && !fin_sent_;
  return offset < std::min<std::size_t>(cwnd_, snd_wnd_);
}

std::optional<Micros> TcpSocket::next_deadline(Micros) const {
  std::optional<Micros> d;
  for (const auto& t : {rto_deadline_, ack_deadline_, persist_deadline_, timewait_deadline_, finwait2_deadline_})
    if (t && (!d || *t < *d)) d = t;
  return d;
}

void TcpSocket::on_segment(Interface& iface, const Segment& seg, Micros now) {
  clock_ = now;
  if (state_ == TcpState::SynSent) {
    if (seg.has(kAck) && (le(seg.ack, iss_) || gt(seg.ack, snd_max_))) {
      if (!seg.has(kRst)) emit(iface, kRst, seg.ack, {}, false);
      return;
    }
    if (seg.has(kRst)) {
      if (seg.has(kAck)) enter_closed(true, false);
      return;
    }
    if (!seg.has(kSyn) || !seg.has(kAck)) return;  // no simultaneous open: we never listen
    irs_ = seg.seq;
    rcv_nxt_ = seg.seq + 1;
    rcv_adv_edge_ = rcv_nxt_;
    snd_una_ = seg.ack;
    if (lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    syn_acked_ = true;
    ts_ok_ = seg.ts.has_value();
    if (ts_ok_) ts_recent_ = seg.ts->first;
    // The options of every later segment come out of the MSS.
    smss_ = std::clamp<std::size_t>(seg.mss.value_or(536), kMinMss, iface.mss()) - (ts_ok_ ? 12 : 0);
    if (seg.wscale) {
      snd_wscale_ = std::min<std::uint8_t>(*seg.wscale, 14);
    } else {
      snd_wscale_ = 0;
      rcv_wscale_ = 0;
    }
    snd_wnd_ = seg.window;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    cwnd_ = 10 * smss_;
    if (rtt_probe_ && retries_ == 0) on_rtt_sample(now - rtt_probe_->second);
    rtt_probe_.reset();
    retries_ = 0;
    rto_deadline_.reset();
    ack_now_ = true;
    set_state(TcpState::Established);
    return;
  }
  if (state_ == TcpState::Closed) return;

  // Acceptability (RFC 9293, 3.10.7.4).
  const std::uint32_t wnd = ge(rcv_adv_edge_, rcv_nxt_) ? rcv_adv_edge_ - rcv_nxt_ : 0;
  const std::uint32_t len = seg.len();
  bool ok;
  if (len == 0)
    ok = wnd == 0 ? seg.seq == rcv_nxt_ : ge(seg.seq, rcv_nxt_) && lt(seg.seq, rcv_nxt_ + wnd);
  else
    ok = wnd != 0 && ((ge(seg.seq, rcv_nxt_) && lt(seg.seq, rcv_nxt_ + wnd)) ||
                      (ge(seg.seq + len - 1, rcv_nxt_) && lt(seg.seq + len - 1, rcv_nxt_ + wnd)));
  // A zero window still takes ACKs and the FIN of the data we hold.
  if (!ok && wnd == 0 && seg.seq == rcv_nxt_) ok = true;
  if (!ok) {
    if (!seg.has(kRst)) {
      ack_now_ = true;
      if (state_ == TcpState::TimeWait && seg.has(kFin)) timewait_deadline_ = now + kTimeWait;
    }
    // An ACK may still open our send window (zero-window probe answers).
    if (!seg.has(kRst) && seg.has(kAck) && state_ != TcpState::TimeWait) process_ack(iface, seg, now);
    return;
  }
  // The peer is alive: its silence is what the Fin-Wait-2 timer measures,
  // until the owner lets go; from then the minute runs whatever it sends.
  if (finwait2_deadline_ && !released_) finwait2_deadline_ = now + kFinWait2Timeout;
  if (seg.has(kRst)) {
    if (seg.seq == rcv_nxt_)
      enter_closed(true, false);
    else
      ack_now_ = true;  // challenge ACK (RFC 5961)
    return;
  }
  if (seg.has(kSyn)) {
    ack_now_ = true;
    return;
  }
  // The timestamp to echo is the one of the segment that met our last ACK
  // (RFC 7323, 4.3): a retransmission that fills a hole, not data past it.
  if (ts_ok_ && seg.ts && le(seg.seq, last_ack_sent_) && static_cast<std::int32_t>(seg.ts->first - ts_recent_) >= 0)
    ts_recent_ = seg.ts->first;
  if (!seg.has(kAck)) return;
  if (!process_ack(iface, seg, now)) return;
  if (state_ == TcpState::Closed) return;
  if (released_ && !seg.data.empty() && gt(seg.seq + static_cast<std::uint32_t>(seg.data.size()), rcv_nxt_) &&
      (state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2)) {
    // New bytes for an owner that is gone (Linux: abort on data).
    emit(iface, kRst, snd_nxt_, {}, false);
    enter_closed(true, false);
    return;
  }
  process_data(seg, now);
  if (std::exchange(dup_ack_due_, false)) emit(iface, kAck, snd_nxt_, {}, false);
}

bool TcpSocket::process_ack(Interface& iface, const Segment& seg, Micros now) {
  if (gt(seg.ack, snd_max_)) {
    ack_now_ = true;
    return false;
  }
  const std::uint32_t old_wnd = snd_wnd_;
  if (ge(seg.ack, snd_una_) && (lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && le(snd_wl2_, seg.ack)))) {
    snd_wnd_ = std::uint32_t(seg.window) << snd_wscale_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
  }
  if (snd_wnd_ > old_wnd) {
    persist_deadline_.reset();
    persist_tries_ = 0;
    if (auto w = std::move(send_waker_)) {
      send_waker_ = nullptr;
      w();
    }
  }
  if (gt(seg.ack, snd_una_)) {
    std::uint32_t acked = seg.ack - snd_una_;
    std::size_t data_acked = acked;
    // An ACK past the data covers the FIN. A timeout may have rewound the
    // send point and cleared fin_sent_ after the FIN went out once; the ACK
    // still counts for it (it cannot pass snd_max_, which holds the FIN).
    if (fin_queued_ && !fin_acked_ && seg.ack == fin_seq() + 1) {
      fin_sent_ = true;
      fin_acked_ = true;
      data_acked -= 1;
    }
    tx_.drop(data_acked);
    snd_una_ = seg.ack;
    if (lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    // The echo times the very transmission acknowledged, retransmissions
    // too, so a backed-off timer comes back with the first new ACK. An echo
    // from the future or older than the timer's ceiling is not ours to time.
    const std::int32_t echo_age =
        ts_ok_ && seg.ts && seg.ts->second != 0 ? static_cast<std::int32_t>(ts_now() - seg.ts->second) : -1;
    if (echo_age >= 0 && echo_age <= kMaxRto / 1000) {
      on_rtt_sample(Micros(echo_age) * 1000);
      rtt_probe_.reset();
    } else if (rtt_probe_ && gt(seg.ack, rtt_probe_->first)) {
      on_rtt_sample(now - rtt_probe_->second);
      rtt_probe_.reset();
    }
    retries_ = 0;
    if (in_recovery_) {
      if (ge(seg.ack, recover_)) {
        in_recovery_ = false;
        cwnd_ = ssthresh_;
      } else {
        // Partial ACK (RFC 6582): the next hole goes at once.
        retransmit_first(iface, now);
        cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + smss_;
      }
    } else if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<std::size_t>(acked, smss_);
    } else {
      cwnd_ += std::max<std::size_t>(1, smss_ * smss_ / cwnd_);
    }
    dupacks_ = 0;
    rto_deadline_.reset();
    if (snd_max_ != snd_una_) rto_deadline_ = now + rto_;
    if (auto w = std::move(send_waker_)) {
      send_waker_ = nullptr;
      w();
    }
    if (fin_acked_) {
      if (state_ == TcpState::FinWait1) {
        set_state(TcpState::FinWait2);
        finwait2_deadline_ = now + kFinWait2Timeout;
      } else if (state_ == TcpState::Closing) {
        timewait_deadline_ = now + kTimeWait;
        set_state(TcpState::TimeWait);
      } else if (state_ == TcpState::LastAck) {
        enter_closed(false, false);
        return true;
      }
    }
  } else if (seg.ack == snd_una_ && seg.data.empty() && !seg.has(kFin) && snd_wnd_ == old_wnd &&
             snd_max_ != snd_una_) {
    ++dupacks_;
    if (dupacks_ == 3 && !in_recovery_ && ge(seg.ack, recover_)) {
      const std::size_t flight = snd_max_ - snd_una_;
      ssthresh_ = std::max(flight / 2, 2 * smss_);
      recover_ = snd_max_;
      in_recovery_ = true;
      ++stats_.fast_retransmits;
      retransmit_first(iface, now);
      cwnd_ = ssthresh_ + 3 * smss_;
    } else if (dupacks_ > 3 && in_recovery_) {
      cwnd_ += smss_;
    }
  }
  return true;
}

void TcpSocket::process_data(const Segment& seg, Micros now) {
  const bool takes_data =
      state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
  if (!takes_data) {
    if (seg.has(kFin)) {
      ack_now_ = true;
      if (state_ == TcpState::TimeWait) timewait_deadline_ = now + kTimeWait;
    }
    return;
  }
  std::span<const std::uint8_t> data = seg.data;
  bool fin = seg.has(kFin);
  std::int64_t offset = static_cast<std::int32_t>(seg.seq - rcv_nxt_);
  if (offset < 0) {
    const std::size_t skip = static_cast<std::size_t>(-offset);
    if (skip > data.size()) {
      data = {};
      fin = false;
    } else {
      data = data.subspan(skip);
    }
    offset = 0;
  }
  const std::size_t room = rx_.capacity() - rx_.size();
  if (static_cast<std::size_t>(offset) + data.size() > room) {
    // Beyond our window: keep what fits and tell the sender where we are.
    data = data.first(room > static_cast<std::size_t>(offset) ? room - static_cast<std::size_t>(offset) : 0);
    fin = false;
    ack_now_ = true;
  }
  if (offset > 0) {
    const bool kept = data.empty() || store_out_of_order(rcv_off_ + static_cast<std::uint64_t>(offset), data);
    if (!data.empty()) ++(kept ? stats_.ooo_segments : stats_.ooo_dropped);
    if (fin && kept) ooo_fin_ = rcv_off_ + static_cast<std::uint64_t>(offset) + data.size();
    // One duplicate ACK per segment past the hole, sent at once: the sender
    // counts them to resend the missing one without waiting for its timer,
    // and segments taken in one poll must not fold into a single ACK.
    dup_ack_due_ = true;
    return;
  }
  const bool filled_hole = !ooo_.empty();
  std::size_t n = rx_.push(data);
  rcv_nxt_ += static_cast<std::uint32_t>(n);
  rcv_off_ += n;
  // Pull in what waited behind the hole.
  while (!ooo_.empty() && ooo_.begin()->first <= rcv_off_) {
    auto it = ooo_.begin();
    const std::uint64_t end = it->first + it->second.size();
    if (end > rcv_off_) {
      std::span<const std::uint8_t> rest(it->second);
      rest = rest.subspan(static_cast<std::size_t>(rcv_off_ - it->first));
      std::size_t m = rx_.push(rest);
      rcv_nxt_ += static_cast<std::uint32_t>(m);
      rcv_off_ += m;
    }
    ooo_bytes_ -= it->second.size();
    ooo_.erase(it);
  }
  if (n || filled_hole) {
    if (auto w = std::move(recv_waker_)) {
      recv_waker_ = nullptr;
      w();
    }
  }
  if (!fin && ooo_fin_ && *ooo_fin_ == rcv_off_) fin = true;
  if (fin && !fin_received_) {
    fin_received_ = true;
    ooo_.clear();
    ooo_bytes_ = 0;
    ooo_fin_.reset();
    rcv_nxt_ += 1;
    ack_now_ = true;
    if (state_ == TcpState::Established) {
      set_state(TcpState::CloseWait);
    } else if (state_ == TcpState::FinWait1) {
      set_state(TcpState::Closing);
    } else if (state_ == TcpState::FinWait2) {
      timewait_deadline_ = now + kTimeWait;
      set_state(TcpState::TimeWait);
    }
    return;
  }
  if (filled_hole) {
    ack_now_ = true;
  } else if (n >= smss_) {
    if (++unacked_full_segments_ >= 2) ack_now_ = true;
  }
  if (n && !ack_now_ && !ack_deadline_) ack_deadline_ = now + kDelayedAck;
}

bool TcpSocket::store_out_of_order(std::uint64_t start, std::span<const std::uint8_t> data) {
  // Ranges are kept merged and apart: every byte is held once, and since each
  // lies inside the window, all of them together never exceed it however the
  // sender cuts and overlaps its segments.
  const std::uint64_t end = start + data.size();
  auto it = ooo_.upper_bound(start);
  if (it != ooo_.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.size() >= start) it = before;
  }
  if (it != ooo_.end() && it->first <= start && it->first + it->second.size() >= end) return true;  // held already
  // Each range costs far more than its bytes: a sender that leaves a gap
  // after every byte would make the window's worth of them. A segment that
  // would start one more range is dropped, as TCP may drop any segment
  // received out of order; the sender sends it again.
  if (ooo_.size() >= kMaxOutOfOrderRanges && (it == ooo_.end() || it->first > end)) return false;
  // [lo, hi): the new range with every range it touches.
  const std::uint64_t lo = it != ooo_.end() ? std::min(it->first, start) : start;
  std::uint64_t hi = end;
  for (auto j = it; j != ooo_.end() && j->first <= hi; ++j) hi = std::max<std::uint64_t>(hi, j->first + j->second.size());
  std::vector<std::uint8_t> merged;
  if (it != ooo_.end() && it->first <= start) {
    // The range the new bytes extend: grown in place, by doubling up to the
    // buffer's size, so a run of segments after one hole is not copied anew
    // for each.
    merged = std::move(it->second);
    ooo_bytes_ -= merged.size();
    it = ooo_.erase(it);
  }
  const std::size_t need = static_cast<std::size_t>(hi - lo);
  if (merged.capacity() < need)
    merged.reserve(std::max(need, std::min(2 * merged.capacity(), rx_.capacity())));
  auto append_new_upto = [&](std::uint64_t upto) {
    const std::uint64_t have = lo + merged.size();
    if (upto > have)
      merged.insert(merged.end(), data.begin() + static_cast<std::ptrdiff_t>(have - start),
                    data.begin() + static_cast<std::ptrdiff_t>(upto - start));
  };
  // The ranges after the new start: new bytes fill the gaps before them.
  while (it != ooo_.end() && it->first <= hi) {
    append_new_upto(std::min(end, it->first));
    const std::uint64_t have = lo + merged.size();
    const std::uint64_t range_end = it->first + it->second.size();
    if (range_end > have)
      merged.insert(merged.end(), it->second.begin() + static_cast<std::ptrdiff_t>(have - it->first),
                    it->second.end());
    ooo_bytes_ -= it->second.size();
    it = ooo_.erase(it);
  }
  append_new_upto(end);
  ooo_bytes_ += merged.size();
  ooo_.emplace(lo, std::move(merged));
  return true;
}

// Socket set ----------------------------------------------------------------

SocketSet::Handle SocketSet::add(std::unique_ptr<TcpSocket> s) {
  for (Handle h = 0; h < slots_.size(); ++h)
    if (!slots_[h]) {
      slots_[h] = std::move(s);
      return h;
    }
  slots_.push_back(std::move(s));
  return slots_.size() - 1;
}

void SocketSet::remove(Handle h) {
  if (h < slots_.size()) slots_[h].reset();
}

std::size_t SocketSet::size() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s != nullptr; }));
}

bool SocketSet::port_in_use(std::uint16_t port) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s && s->local_port() == port; });
}

// Interface -----------------------------------------------------------------

Interface::Interface(const InterfaceConfig& config) : config_(config), rng_(config.seed) {
  ip_id_ = static_cast<std::uint16_t>(rng_());
}

void Interface::poll(Micros now, Device& device, SocketSet& sockets) {
  device_ = &device;
  while (!device.receive_queue.empty()) {
    auto p = std::move(device.receive_queue.front());
    device.receive_queue.pop_front();
    input(p, now, sockets);
  }
  sockets.for_each([&](TcpSocket& s) { s.dispatch(*this, now); });
  device_ = nullptr;
}

std::optional<Micros> Interface::poll_delay(Micros now, const SocketSet& sockets) const {
  std::optional<Micros> d;
  const_cast<SocketSet&>(sockets).for_each([&](TcpSocket& s) {
    std::optional<Micros> mine;
    if (s.wants_output())
      mine = 0;
    else if (auto t = s.next_deadline(now))
      mine = std::max<Micros>(0, *t - now);
    if (mine && (!d || *mine < *d)) d = mine;
  });
  return d;
}

void Interface::output(Ipv4 dst, std::span<const std::uint8_t> tcp) {
  std::vector<std::uint8_t> p(20 + tcp.size());
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  put16(&p[4], ip_id_++);
  put16(&p[6], 0x4000);  // DF
  p[8] = 64;
  p[9] = 6;
  put32(&p[12], config_.address.value);
  put32(&p[16], dst.value);
  put16(&p[10], checksum(std::span(p).first(20)));
  std::memcpy(&p[20], tcp.data(), tcp.size());
  if (device_) device_->transmit_queue.push_back(std::move(p));
}

void Interface::input(std::span<const std::uint8_t> p, Micros now, SocketSet& sockets) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return void(++dropped_);
  const std::size_t ihl = std::size_t(p[0] & 15) * 4;
  const std::size_t total = get16(&p[2]);
  if (ihl < 20 || total < ihl || total > p.size() || checksum(p.first(ihl)) != 0) return void(++dropped_);
  if ((get16(&p[6]) & 0x3fff) != 0) return void(++dropped_);  // a fragment: MF set or an offset
  if (p[9] != 6) return void(++dropped_);
  TcpSocket::Segment seg;
  seg.src = Ipv4{get32(&p[12])};
  seg.dst = Ipv4{get32(&p[16])};
  if (seg.dst != config_.address) return void(++dropped_);
  auto tcp = p.subspan(ihl, total - ihl);
  if (tcp.size() < 20) return void(++dropped_);
  const std::size_t off = std::size_t(tcp[12] >> 4) * 4;
  if (off < 20 || off > tcp.size() || tcp_checksum(seg.src, seg.dst, tcp) != 0) return void(++dropped_);
  seg.sport = get16(&tcp[0]);
  seg.dport = get16(&tcp[2]);
  seg.seq = get32(&tcp[4]);
  seg.ack = get32(&tcp[8]);
  seg.flags = tcp[13];
  seg.window = get16(&tcp[14]);
  seg.data = tcp.subspan(off);
  for (std::size_t i = 20; i < off;) {
    const std::uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off || tcp[i + 1] < 2 || i + tcp[i + 1] > off) break;
    if (kind == 2 && tcp[i + 1] == 4 && seg.has(kSyn)) seg.mss = get16(&tcp[i + 2]);
    if (kind == 3 && tcp[i + 1] == 3 && seg.has(kSyn)) seg.wscale = tcp[i + 2];
    if (kind == 8 && tcp[i + 1] == 10) seg.ts = std::make_pair(get32(&tcp[i + 2]), get32(&tcp[i + 6]));
    i += tcp[i + 1];
  }
  TcpSocket* target = nullptr;
  sockets.for_each([&](TcpSocket& s) {
    if (!target && s.state() != TcpState::Closed && s.local_port() == seg.dport && s.remote() == seg.src &&
        s.remote_port() == seg.sport)
      target = &s;
  });
  if (target) return target->on_segment(*this, seg, now);
  if (seg.has(kRst)) return;
  // No connection: answer with a reset (RFC 9293, 3.10.7.1).
  std::uint8_t r[20] = {};
  put16(r, seg.dport);
  put16(r + 2, seg.sport);
  if (seg.has(kAck)) {
    put32(r + 4, seg.ack);
    r[13] = kRst;
  } else {
    put32(r + 8, seg.seq + seg.len());
    r[13] = kRst | kAck;
  }
  r[12] = 5 << 4;
  put16(r + 16, tcp_checksum(seg.dst, seg.src, r));
  output(seg.src, r);
}

}  // namespace tarnelo::platform::netstack
