#include "apptunnel/driver.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "rendezvous/exchange.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::apptunnel {

namespace {

constexpr std::string_view kDriverLog = "apptunnel::driver";
using std::chrono::nanoseconds;
using Kind = platform::wireguard::Result::Kind;

// Whole seconds plus nanoseconds: "at least d" on the monotonic clock.
bool at_least(Instant now, Instant since, nanoseconds d) { return now >= since && now - since >= d; }

nlohmann::json addr_json(const std::optional<SocketAddr>& a) { return a ? nlohmann::json(a->text()) : nlohmann::json(); }

nlohmann::json addrs_json(const std::vector<SocketAddr>& v) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& a : v) out.push_back(a.text());
  return out;
}

std::int64_t ms_since(Instant now, Instant then) {
  if (now < then) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

struct Segment {
  std::size_t ihl = 0, usable = 0;
  std::uint8_t flags = 0;
  bool payload = false;
};

// The TCP part of an IPv4 packet, when it holds a whole TCP header.
std::optional<Segment> tcp_segment(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  Segment s;
  std::size_t total = std::size_t(p[2]) << 8 | p[3];
  s.usable = std::min(p.size(), total);
  s.ihl = std::size_t(p[0] & 0x0f) * 4;
  if (s.usable < s.ihl + 20) return std::nullopt;
  s.flags = p[s.ihl + 13];
  std::size_t data_offset = std::size_t(p[s.ihl + 12] >> 4) * 4;
  s.payload = data_offset < s.usable - s.ihl;
  return s;
}

}  // namespace

std::string_view path_kind_text(PathKind kind) {
  switch (kind) {
    case PathKind::Direct: return "direct";
    case PathKind::Punched: return "punched";
    case PathKind::Relayed: return "relayed";
  }
  return "?";
}

std::string Path::debug() const { return kind == Kind::Relay ? "Relay" : "Udp(" + addr.text() + ")"; }

bool is_server_answer(std::span<const std::uint8_t> packet) {
  auto s = tcp_segment(packet);
  if (!s || (s->flags & 0x04)) return false;
  return (s->flags & 0x12) == 0x12 || s->payload;
}

bool wants_answer(std::span<const std::uint8_t> packet) {
  auto s = tcp_segment(packet);
  return s && ((s->flags & 0x03) || s->payload);
}

nanoseconds backoff_rest(nanoseconds base, std::uint32_t failures) {
  unsigned n = std::min<std::uint32_t>(failures ? failures - 1 : 0, 16);
  nanoseconds step = nanoseconds::max();
  if (base.count() <= (nanoseconds::max().count() >> n)) step = base * (std::int64_t{1} << n);
  nanoseconds cap = std::max<nanoseconds>(base, kBackoffCap);
  return std::min(step, cap);
}

rendezvous::SocketAddr to_rendezvous_addr(const SocketAddr& a) {
  return rendezvous::from_sockaddr(a.storage, a.len).value_or(rendezvous::SocketAddr{});
}

SocketAddr from_rendezvous_addr(const rendezvous::SocketAddr& r) {
  auto raw = rendezvous::to_sockaddr(r);
  SocketAddr a;
  a.storage = raw.storage;
  a.len = raw.length;
  return a;
}

SocketAddr normalise_addr(const SocketAddr& a) {
  if (a.family() != AF_INET6) return a;
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  const std::uint8_t* b = s->sin6_addr.s6_addr;
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, prefix, 12) != 0) return a;
  std::uint32_t ip = std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15];
  return SocketAddr::v4(ip, a.port());
}

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    // A bracketed IPv6 literal is looked up without its brackets.
    std::string name = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                   : host;
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) return tl::unexpected(std::string(::gai_strerror(rc)));
    std::vector<SocketAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      SocketAddr a;
      std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
      a.len = p->ai_addrlen;
      if (a.family() == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        s6->sin6_flowinfo = 0;
        s6->sin6_scope_id = 0;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

namespace {
// "host:port" with the port after the last ':'; "[v6]:port" too.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  std::string port_text = text.substr(colon + 1);
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return std::pair{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}
}  // namespace

TunnelDriver::TunnelDriver(DriverConfig c, Instant now)
    : server_key_(c.server_key),
      secret_key_(c.secret_key),
      public_key_(platform::wireguard::x25519_public(c.secret_key)),
      server_tunnel_ip_(c.server_tunnel_ip),
      transport_(std::move(c.transport)),
      inbound_(std::move(c.inbound)),
      endpoint_text_(std::move(c.endpoint_text)),
      rendezvous_host_(std::move(c.rendezvous_host)),
      status_(std::move(c.status)),
      backoff_base_(c.backoff_base),
      resolver_(c.resolver ? std::move(c.resolver) : system_resolver()),
      search_started_(now),
      last_leave_attempt_(now),
      scratch_(kScratchSize, 0) {
  platform::wireguard::PeerConfig pc;
  pc.secret_key = c.secret_key;
  pc.remote_public = c.server_key;
  pc.persistent_keepalive = 25;
  peer_ = std::make_unique<platform::wireguard::Peer>(pc, now);
  platform::wireguard::wipe(c.secret_key);
}

TunnelDriver::~TunnelDriver() {
  platform::wireguard::wipe(secret_key_);
  if (registration_) platform::wireguard::wipe(registration_->secret_key);
}

PathKind TunnelDriver::path_kind(const Path& p) const {
  if (p.kind == Path::Kind::Relay) return PathKind::Relayed;
  if (direct_ && *direct_ == p.addr) return PathKind::Direct;
  return PathKind::Punched;
}

bool TunnelDriver::registration_valid(Instant now) const {
  return registration_ && rendezvous::is_registered(*registration_, now);
}

std::optional<SocketAddr> TunnelDriver::pick(const std::vector<SocketAddr>& addrs, int family) const {
  for (auto& a : addrs)
    if (a.family() == family) return a;
  if (!addrs.empty()) return addrs.front();
  return std::nullopt;
}

// --- outgoing ---

void TunnelDriver::handle_outgoing_packet(Instant now, std::span<const std::uint8_t> packet) {
  if (resting(now)) return;
  auto r = peer_->encapsulate(now, packet, scratch_);
  if (r.kind == Kind::WriteToNetwork) {
    std::vector<std::uint8_t> out(r.data.begin(), r.data.end());
    send_datagram(now, out);
  }
  if (path_ && !unanswered_since_ && wants_answer(packet)) unanswered_since_ = now;
}

void TunnelDriver::send_datagram(Instant now, std::span<const std::uint8_t> bytes) {
  if (path_) return send_along(*path_, bytes);
  if (backoff_until_ && now < *backoff_until_) return;
  if (at_least(now, search_started_, kRelayAfter) && registration_valid(now)) return send_along(Path::relay(), bytes);
  if (direct_) transmit(*direct_, bytes);
  for (auto& c : candidates_)
    if (!direct_ || !(c == *direct_)) transmit(c, bytes);
}

void TunnelDriver::send_along(const Path& p, std::span<const std::uint8_t> bytes) {
  if (p.kind == Path::Kind::Udp) return transmit(p.addr, bytes);
  if (!registration_) return;
  rendezvous::RelaySend msg{server_key_, rendezvous::Bytes(bytes.begin(), bytes.end())};
  transmit(from_rendezvous_addr(registration_->rendezvous_addr), rendezvous::encode_rendezvous_message(msg));
}

void TunnelDriver::transmit(const SocketAddr& to, std::span<const std::uint8_t> bytes) {
  auto r = transport_->try_send_to(bytes, to);
  if (!r) log::debug(kDriverLog, "tunnel send dropped", {{"error", r.error().message()}, {"to", to.text()}});
}

void TunnelDriver::publish_status(Instant now) {
  TunnelStatus s;
  s.reason = reason_;
  s.handshake_age = peer_->time_since_last_handshake(now);
  bool rest = backoff_until_ && now < *backoff_until_;
  if (!path_ && !rest) s.searching_for = now >= search_started_ ? now - search_started_ : nanoseconds(0);
  if (rest) s.backoff_left = *backoff_until_ - now;
  if (path_) {
    if (path_->kind == Path::Kind::Udp)
      s.endpoint = path_->addr;
    else if (registration_)
      s.endpoint = from_rendezvous_addr(registration_->rendezvous_addr);
  }
  if (registration_ && registration_->observed_addr) s.observed = from_rendezvous_addr(*registration_->observed_addr);
  s.registered = registration_valid(now);
  if (path_) s.path_kind = path_kind(*path_);
  if (path_ && carrying_) s.carrying = s.path_kind;
  status_->publish([&](TunnelStatus& old) {
    bool changed = old.carrying != s.carrying || old.path_kind != s.path_kind || old.endpoint != s.endpoint ||
                   old.reason != s.reason || old.handshake_age.has_value() != s.handshake_age.has_value();
    old = s;
    return changed;
  });
}

// --- search ---

void TunnelDriver::resolve_endpoints(Instant now) {
  resolved_at_ = now;
  auto local = transport_->local_addr();
  int family = local && local->family() == AF_INET6 ? AF_INET6 : AF_INET;
  if (endpoint_text_) {
    auto hp = split_host_port(*endpoint_text_);
    auto r = hp ? resolver_(hp->first, hp->second)
                : tl::expected<std::vector<SocketAddr>, std::string>(tl::unexpected(std::string("invalid endpoint")));
    if (!r)
      log::debug(kDriverLog, "tunnel endpoint does not resolve", {{"error", r.error()}});
    else
      direct_ = pick(*r, family);
  }
  if (rendezvous_host_) {
    auto r = resolver_(rendezvous_host_->host, rendezvous_host_->port);
    if (!r) {
      log::debug(kDriverLog, "rendezvous does not resolve", {{"error", r.error()}});
    } else if (auto picked = pick(*r, family)) {
      std::vector<rendezvous::SocketAddr> locals;
      if (local)
        if (auto toward = local_address_toward(*picked, local->port())) locals.push_back(to_rendezvous_addr(*toward));
      auto rv = to_rendezvous_addr(*picked);
      if (registration_ && registration_->rendezvous_addr == rv) {
        registration_->candidate_addrs = std::move(locals);
      } else {
        if (registration_) platform::wireguard::wipe(registration_->secret_key);
        registration_ = rendezvous::make_register_state(rv, secret_key_);
        registration_->candidate_addrs = std::move(locals);
      }
    }
  }
  nlohmann::json rv = registration_ ? nlohmann::json(rendezvous::to_string(registration_->rendezvous_addr))
                                    : nlohmann::json();
  log::debug(kDriverLog, "tunnel endpoints resolved", {{"direct", addr_json(direct_)}, {"rendezvous", rv}});
}

void TunnelDriver::start_handshake(Instant now) {
  last_attempt_ = now;
  if (backoff_until_ && now < *backoff_until_) return;
  auto r = peer_->handshake_initiation(now, scratch_, true);
  if (r.kind != Kind::WriteToNetwork) return;
  std::vector<std::uint8_t> out(r.data.begin(), r.data.end());
  if (!path_) {
    if (at_least(now, search_started_, kRelayAfter) && registration_valid(now))
      log::debug(kDriverLog, "tunnel handshake through the relay");
    else
      log::debug(kDriverLog, "tunnel handshake",
                 {{"direct", addr_json(direct_)}, {"candidates", addrs_json(candidates_)}});
  }
  send_datagram(now, out);
}

bool TunnelDriver::trigger_allowed(Instant now) {
  if (last_triggered_ && !at_least(now, *last_triggered_, kTriggeredPacing)) return false;
  last_triggered_ = now;
  return true;
}

void TunnelDriver::triggered_handshake(Instant now) {
  if (trigger_allowed(now)) start_handshake(now);
}

void TunnelDriver::new_search(Instant now) {
  carrying_ = false;
  search_started_ = now;
  last_attempt_.reset();
  last_lookup_.reset();
  unanswered_since_.reset();
  resolved_at_.reset();
  if (registration_) {
    registration_->lease_until.reset();
    registration_->registered_at.reset();
    registration_->last_register_sent.reset();
  }
}

void TunnelDriver::lose_path(Instant now, std::string_view why, bool failed) {
  std::optional<PathKind> old;
  if (path_) old = path_kind(*path_);
  path_.reset();
  if (failed) {
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    nanoseconds rest = backoff_rest(backoff_base_, failures_);
    backoff_until_ = now + rest;
    std::string text = std::string(why) + " through the tunnel";
    if (old) text += " (" + std::string(path_kind_text(*old)) + ")";
    reason_ = text;
    log::warn(kDriverLog, "tunnel failed on data; using the server's address until the back-off passes",
              {{"path", old ? nlohmann::json(path_kind_text(*old)) : nlohmann::json()},
               {"why", why},
               {"rest_secs", std::chrono::duration_cast<std::chrono::seconds>(rest).count()},
               {"failures", failures_}});
  } else if (old) {
    log::info(kDriverLog, "tunnel path lost; searching again", {{"path", path_kind_text(*old)}, {"why", why}});
  }
  new_search(now);
}

void TunnelDriver::tick(Instant now) {
  if (!path_ && backoff_until_) {
    if (now < *backoff_until_) {
      if (registration_)
        if (auto m = rendezvous::poll_rendezvous_register(*registration_, now))
          transmit(from_rendezvous_addr(registration_->rendezvous_addr), *m);
      publish_status(now);
      return;
    }
    backoff_until_.reset();
    log::info(kDriverLog, "tunnel back-off over; searching again", {{"failures", failures_}});
    new_search(now);
  }
  if (!resolved_at_) resolve_endpoints(now);
  auto r = peer_->update_timers(now, scratch_);
  if (r.kind == Kind::WriteToNetwork) {
    std::vector<std::uint8_t> out(r.data.begin(), r.data.end());
    send_datagram(now, out);
  }
  if (registration_)
    if (auto m = rendezvous::poll_rendezvous_register(*registration_, now))
      transmit(from_rendezvous_addr(registration_->rendezvous_addr), *m);
  if (!path_) {
    if (registration_valid(now) && (!last_lookup_ || at_least(now, *last_lookup_, kLookupEvery))) {
      last_lookup_ = now;
      log::debug(kDriverLog, "tunnel lookup of the server");
      transmit(from_rendezvous_addr(registration_->rendezvous_addr), rendezvous::encode_rendezvous_lookup(server_key_));
    }
    if (at_least(now, search_started_, kRelayAfter) && registration_valid(now) && last_attempt_ &&
        *last_attempt_ < search_started_ + kRelayAfter) {
      start_handshake(now);
    } else if (!last_attempt_ || at_least(now, *last_attempt_, kHandshakePacing)) {
      start_handshake(now);
    }
    if (now > search_started_ + std::chrono::seconds(30) && resolved_at_ && now > *resolved_at_ + std::chrono::seconds(30))
      resolve_endpoints(now);
  } else {
    auto age = peer_->time_since_last_handshake(now);
    if (unanswered_since_ && now >= *unanswered_since_ && now - *unanswered_since_ >= std::chrono::seconds(8)) {
      lose_path(now, "no answer to data", true);
    } else if (!age || *age > std::chrono::seconds(180)) {
      lose_path(now, "session expired", false);
    } else if (path_->kind == Path::Kind::Relay && at_least(now, last_leave_attempt_, kLeaveRelayEvery)) {
      last_leave_attempt_ = now;
      auto punch = rendezvous::encode_rendezvous_punch(public_key_);
      for (auto& c : candidates_) transmit(c, punch);
      if (registration_) {
        log::debug(kDriverLog, "tunnel tries to leave the relay", {{"candidates", addrs_json(candidates_)}});
        transmit(from_rendezvous_addr(registration_->rendezvous_addr), rendezvous::encode_rendezvous_lookup(server_key_));
      }
    }
  }
  publish_status(now);
}

// --- incoming ---

bool TunnelDriver::add_candidate(const SocketAddr& raw) {
  SocketAddr a = normalise_addr(raw);
  if (a.port() == 0) return false;
  auto rv = to_rendezvous_addr(a);
  if (std::all_of(rv.ip.begin(), rv.ip.end(), [](std::uint8_t b) { return b == 0; })) return false;
  if (a.family() == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_flowinfo = 0;
    s6->sin6_scope_id = 0;
  }
  for (auto& c : candidates_)
    if (c == a) return false;
  if (candidates_.size() >= kMaxCandidates) candidates_.erase(candidates_.begin());
  candidates_.push_back(a);
  return true;
}

void TunnelDriver::keepalive_toward(Instant now, const SocketAddr& to) {
  auto r = peer_->encapsulate(now, {}, scratch_);
  if (r.kind != Kind::WriteToNetwork) return;
  log::debug(kDriverLog, "tunnel keepalive toward a punched endpoint", {{"to", to.text()}});
  std::vector<std::uint8_t> out(r.data.begin(), r.data.end());
  transmit(to, out);
}

void TunnelDriver::handle_datagram(Instant now, std::span<const std::uint8_t> bytes, const SocketAddr& raw_from) {
  SocketAddr from = normalise_addr(raw_from);
  static constexpr std::uint8_t magic[4] = {'T', 'N', 'R', 'V'};
  if (bytes.size() < 6 || std::memcmp(bytes.data(), magic, 4) != 0)
    return handle_wireguard_datagram(now, bytes, Path::udp(from));
  auto decoded = rendezvous::decode_rendezvous_message(bytes);
  if (!decoded) return;
  bool from_rv = registration_ && from_rendezvous_addr(registration_->rendezvous_addr) == from;
  auto& msg = *decoded;
  if (auto* punch = std::get_if<rendezvous::Punch>(&msg); punch && punch->key == server_key_) {
    bool fresh = add_candidate(from);
    log::debug(kDriverLog, "tunnel punch from the server",
               {{"src", from.text()},
                {"new", fresh},
                {"path", path_ ? nlohmann::json(path_kind_text(path_kind(*path_))) : nlohmann::json()}});
    if (path_ && path_->kind == Path::Kind::Relay) {
      if (trigger_allowed(now)) keepalive_toward(now, from);
    }
    else if (!path_ && fresh)
      triggered_handshake(now);
    return;
  }
  if (!from_rv) return;
  if (auto* reply = std::get_if<rendezvous::LookupReply>(&msg); reply && reply->key == server_key_) {
    bool any = false;
    std::vector<SocketAddr> list;
    for (auto& a : reply->addrs) {
      list.push_back(from_rendezvous_addr(a));
      any = add_candidate(list.back()) || any;
    }
    log::debug(kDriverLog, "tunnel lookup result", {{"endpoints", addrs_json(list)}, {"new", any}});
    if (any && !path_) triggered_handshake(now);
    return;
  }
  if (auto* relayed = std::get_if<rendezvous::Relayed>(&msg); relayed && relayed->key == server_key_)
    return handle_wireguard_datagram(now, relayed->payload, Path::relay());
  if (auto* err = std::get_if<rendezvous::ErrorReply>(&msg)) {
    static constexpr std::string_view names[] = {"NotRegistered", "RateLimited", "BadRequest", "UnknownPeer"};
    auto k = err->code.kind;
    std::string code = k == rendezvous::RendezvousErrorCode::Kind::Other
                           ? "Other(" + std::to_string(err->code.other) + ")"
                           : std::string(names[static_cast<int>(k)]);
    log::debug(kDriverLog, "tunnel rendezvous error", {{"code", code}});
  }
  if (registration_)
    if (auto answer = rendezvous::handle_rendezvous_reply(*registration_, msg, now))
      transmit(from_rendezvous_addr(registration_->rendezvous_addr), *answer);
}

void TunnelDriver::handle_wireguard_datagram(Instant now, std::span<const std::uint8_t> bytes, const Path& via) {
  if (resting(now)) return;
  std::string from_bytes;
  if (via.kind == Path::Kind::Udp) {
    from_bytes = via.addr.key_bytes();
  } else if (registration_) {
    auto k = from_rendezvous_addr(registration_->rendezvous_addr).key_bytes();
    from_bytes = k.substr(0, k.size() - 2);  // the IP only: the port is the relay's
  }
  std::optional<std::span<const std::uint8_t>> from;
  if (via.kind == Path::Kind::Udp || registration_)
    from = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(from_bytes.data()), from_bytes.size());
  auto r = peer_->decapsulate(now, from, bytes, scratch_);
  bool delivered = false;
  bool answer = false;
  switch (r.kind) {
    case Kind::Err:
      log::debug(kDriverLog, "tunnel datagram rejected",
                 {{"error", platform::wireguard::error_text(r.error)}, {"via", via.debug()}});
      return;
    case Kind::WriteToNetwork: {
      std::vector<std::uint8_t> out(r.data.begin(), r.data.end());
      send_along(via, out);
      for (;;) {
        auto more = peer_->decapsulate(now, from, {}, scratch_);
        if (more.kind != Kind::WriteToNetwork) break;
        out.assign(more.data.begin(), more.data.end());
        send_along(via, out);
      }
      break;
    }
    case Kind::WriteToTunnelV4: {
      std::uint32_t src = std::uint32_t(r.source[0]) << 24 | std::uint32_t(r.source[1]) << 16 |
                          std::uint32_t(r.source[2]) << 8 | r.source[3];
      if (src == server_tunnel_ip_.value) {
        answer = is_server_answer(r.data);
        inbound_->deliver(Packet(r.data.begin(), r.data.end()));
        delivered = true;
      }
      break;
    }
    default: break;
  }
  if (delivered) unanswered_since_.reset();
  // Only a datagram that proved its sender moves the path: a cookie reply
  // (ours under load, or one received) can come from anyone who saw our key.
  if (r.authenticated && peer_->time_since_last_handshake(now) && (!path_ || !(*path_ == via))) {
    std::optional<PathKind> old;
    if (path_) old = path_kind(*path_);
    path_ = via;
    log::info(kDriverLog, "tunnel path",
              {{"path", path_kind_text(path_kind(via))},
               {"from", old ? nlohmann::json(path_kind_text(*old)) : nlohmann::json()},
               {"after_ms", ms_since(now, search_started_)}});
  }
  if (answer && !carrying_ && path_) {
    carrying_ = true;
    failures_ = 0;
    reason_.reset();
    log::info(kDriverLog, "tunnel carries the server's answers",
              {{"path", path_kind_text(path_kind(*path_))}, {"after_ms", ms_since(now, search_started_)}});
  }
}

// --- the task ---

void TunnelDriver::run(PacketReceiver packets, std::shared_ptr<CommandChannel> commands, std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  auto wake = std::make_shared<platform::runtime::Notify>();
  struct Incoming {
    std::vector<std::uint8_t> bytes;
    SocketAddr from;
  };
  auto inbox = std::make_shared<platform::runtime::Mpsc<Incoming>>(kIncomingCapacity);
  inbox->set_listener(wake);
  packets.set_listener(wake);
  commands->set_listener(wake);

  std::stop_source receive_stop;
  std::thread receiver([transport = transport_, inbox, rst = receive_stop.get_token()] {
    std::vector<std::uint8_t> buf(kScratchSize, 0);
    while (!rst.stop_requested()) {
      auto r = transport->recv_from(buf, rst);
      if (!r) {
        if (rst.stop_requested()) break;
        log::debug(kDriverLog, "tunnel receive failed", {{"error", r.error().message()}});
        platform::runtime::sleep_for(rst, std::chrono::milliseconds(100));
        continue;
      }
      Incoming in{std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)), r->from};
      if (!inbox->send(std::move(in), rst)) break;
    }
  });

  resolve_endpoints(Clock::now());
  Instant now = Clock::now();
  start_handshake(now);
  tick(now);
  Instant next_tick = Clock::now();

  std::mt19937 rng(std::random_device{}());
  unsigned start = rng() % 4;
  bool done = false;
  while (!done && !st.stop_requested()) {
    bool served = false;
    for (unsigned k = 0; k < 4 && !served && !done; ++k) {
      switch ((start + k) % 4) {
        case 0:
          if (auto d = inbox->try_recv()) {
            auto before_path = path_;
            bool before_carrying = carrying_;
            Instant t = Clock::now();
            handle_datagram(t, d->bytes, d->from);
            if (before_path != path_ || before_carrying != carrying_) publish_status(t);
            served = true;
          } else if (inbox->drained()) {
            done = true;
          }
          break;
        case 1:
          if (auto p = packets.try_recv()) {
            handle_outgoing_packet(Clock::now(), *p);
            served = true;
          } else if (packets.drained()) {
            done = true;
          }
          break;
        case 2:
          if (commands->drained()) done = true;
          break;
        case 3:
          if (Clock::now() >= next_tick) {
            tick(Clock::now());
            next_tick += kTickPeriod;  // missed ticks follow back to back
            served = true;
          }
          break;
      }
    }
    start = (start + 1) % 4;
    if (!served && !done) {
      auto left = next_tick - Clock::now();
      if (left > Clock::duration::zero()) wake->wait(st, left);
    }
  }
  receive_stop.request_stop();
  inbox->close();
  receiver.join();
  status_->close();
}

}  // namespace tarnelo::apptunnel
