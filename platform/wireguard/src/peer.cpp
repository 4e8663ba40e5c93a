#include "wireguard/peer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace tarnelo::platform::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr unsigned kLoadThreshold = 50;  // handshake messages per second

Bytes b(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Noise's MixKey with one output: the chaining key moves on.
void mix_key(Key& c, Bytes input) {
  Key k[1];
  kdf(c, input, k);
  c = k[0];
  wipe(k);
}

Result done() { return {}; }
Result err(WireGuardError e) {
  Result r;
  r.kind = Result::Kind::Err;
  r.error = e;
  return r;
}
Result network(std::span<std::uint8_t> out, std::size_t n) {
  Result r;
  r.kind = Result::Kind::WriteToNetwork;
  r.data = out.first(n);
  return r;
}

// TAI64N label of the system clock: 2^62 + 10 + seconds, then nanoseconds,
// both big-endian.
std::array<std::uint8_t, 12> tai64n_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::uint64_t label = (1ull << 62) + 10 + static_cast<std::uint64_t>(secs.count());
  std::array<std::uint8_t, 12> ts{};
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanos) >> (24 - 8 * i));
  return ts;
}

bool older(const Instant& since, Instant now, Clock::duration d) { return now - since >= d; }

// Newest initiation timestamp accepted per (our public key, remote public
// key), for the life of the process.
using KeyPairId = std::array<std::uint8_t, 64>;
using Timestamp = std::array<std::uint8_t, 12>;
std::mutex& timestamps_mutex() {
  static std::mutex m;
  return m;
}
std::map<KeyPairId, Timestamp>& accepted_timestamps() {
  static std::map<KeyPairId, Timestamp> map;
  return map;
}
KeyPairId key_pair_id(const Key& local, const Key& remote) {
  KeyPairId id{};
  std::copy(local.begin(), local.end(), id.begin());
  std::copy(remote.begin(), remote.end(), id.begin() + 32);
  return id;
}
// The newest timestamp accepted for this pair by any Peer of the process.
Timestamp newest_accepted(const KeyPairId& id, const Timestamp& own) {
  std::lock_guard l(timestamps_mutex());
  auto it = accepted_timestamps().find(id);
  if (it == accepted_timestamps().end() || std::memcmp(own.data(), it->second.data(), 12) > 0) return own;
  return it->second;
}
void remember_accepted(const KeyPairId& id, const Timestamp& ts) {
  std::lock_guard l(timestamps_mutex());
  auto& slot = accepted_timestamps()[id];
  if (std::memcmp(ts.data(), slot.data(), 12) > 0) slot = ts;
}

}  // namespace

std::string_view error_text(WireGuardError e) {
  switch (e) {
    case WireGuardError::DestinationBufferTooSmall: return "the output buffer is too small";
    case WireGuardError::IncorrectPacketLength: return "the datagram has the wrong length";
    case WireGuardError::UnexpectedPacket: return "the datagram was not expected";
    case WireGuardError::WrongPacketType: return "the datagram has an unknown type";
    case WireGuardError::WrongIndex: return "the datagram names no session of ours";
    case WireGuardError::WrongKey: return "the handshake comes from another key";
    case WireGuardError::InvalidTai64nTimestamp: return "the handshake timestamp cannot be read";
    case WireGuardError::WrongTai64nTimestamp: return "the handshake is not newer than the last one";
    case WireGuardError::InvalidMac: return "the datagram's mac is wrong";
    case WireGuardError::InvalidAeadTag: return "the datagram does not decrypt";
    case WireGuardError::InvalidCounter: return "the data counter is out of range";
    case WireGuardError::DuplicateCounter: return "the data counter was seen before";
    case WireGuardError::InvalidPacket: return "the decrypted packet is not IP";
    case WireGuardError::NoCurrentSession: return "there is no session";
    case WireGuardError::LowOrderKey: return "a key of small order was refused";
    case WireGuardError::UnderLoad: return "handshakes are refused under load";
    case WireGuardError::ConnectionExpired: return "the session expired";
  }
  return "unknown error";
}

// Sliding replay window: `top` is the greatest counter accepted; bit c % N
// records counter c for counters within N - 64 of it.
struct ReplayWindow {
  static constexpr std::size_t kWords = kReplayWindow / 64;
  std::array<std::uint64_t, kWords> bits{};
  std::uint64_t top = 0;
  bool any = false;

  bool fresh(std::uint64_t c) const {
    if (!any || c > top) return true;
    if (top - c >= kReplayWindow - 64) return false;
    return !(bits[(c / 64) % kWords] >> (c % 64) & 1);
  }
  void mark(std::uint64_t c) {
    if (!any || c > top) {
      std::uint64_t from = any ? top / 64 + 1 : c / 64;
      std::uint64_t to = c / 64;
      if (!any || to - from + 1 >= kWords) {
        bits.fill(0);
      } else {
        for (std::uint64_t w = from; w <= to; ++w) bits[w % kWords] = 0;
      }
      top = c;
      any = true;
    }
    bits[(c / 64) % kWords] |= 1ull << (c % 64);
  }
};

struct Peer::Keypair {
  Key send{}, recv{};
  std::uint32_t local_index = 0, remote_index = 0;
  Instant born;
  bool initiator = false;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  ~Keypair() {
    wipe(send);
    wipe(recv);
  }
};

struct Peer::Handshake {
  Key eph_secret{}, eph_public{}, hash{}, chain{};
  std::uint32_t local_index = 0;
  ~Handshake() {
    wipe(eph_secret);
    wipe(hash);
    wipe(chain);
  }
};

Peer::Peer(const PeerConfig& config, Instant now)
    : secret_(config.secret_key),
      public_key_(x25519_public(config.secret_key)),
      remote_(config.remote_public),
      persistent_keepalive_(config.persistent_keepalive),
      cookie_secret_born_(now) {
  if (config.preshared_key) psk_ = *config.preshared_key;
  // A remote key of small order gives zero here; every handshake then fails.
  x25519(precomputed_ss_, secret_, remote_);
  mac1_key_remote_ = hash({b(kLabelMac1), remote_});
  mac1_key_local_ = hash({b(kLabelMac1), public_key_});
  cookie_key_remote_ = hash({b(kLabelCookie), remote_});
  cookie_key_local_ = hash({b(kLabelCookie), public_key_});
  random_bytes(cookie_secret_);
}

Peer::~Peer() {
  clear_all();
  wipe(secret_);
  wipe(psk_);
  wipe(precomputed_ss_);
  wipe(cookie_secret_);
  if (remote_cookie_) wipe(remote_cookie_->first);
}

void Peer::clear_all() {
  handshake_.reset();
  current_.reset();
  previous_.reset();
  next_.reset();
  for (auto& p : queue_) wipe(p.data(), p.size());
  queue_.clear();
  attempt_started_.reset();
  want_handshake_ = false;
  data_sent_unanswered_.reset();
  data_received_unacked_.reset();
}

std::uint32_t Peer::new_index() {
  for (;;) {
    std::uint32_t i = 0;
    random_bytes({reinterpret_cast<std::uint8_t*>(&i), sizeof i});
    bool taken = (handshake_ && handshake_->local_index == i) || (current_ && current_->local_index == i) ||
                 (previous_ && previous_->local_index == i) || (next_ && next_->local_index == i);
    if (!taken) return i;
  }
}

bool Peer::under_load(Instant now) {
  if (forced_load_) return *forced_load_;
  if (!load_window_ || older(*load_window_, now, std::chrono::seconds(1))) {
    load_window_ = now;
    load_count_ = 0;
  }
  return ++load_count_ > kLoadThreshold;
}

void Peer::add_macs(Instant now, std::span<std::uint8_t> msg) {
  const std::size_t n = msg.size();
  Mac m1 = mac(mac1_key_remote_, {msg.first(n - 32)});
  std::memcpy(msg.data() + n - 32, m1.data(), 16);
  last_mac1_sent_ = m1;
  have_mac1_sent_ = true;
  Mac m2{};
  if (remote_cookie_ && !older(remote_cookie_->second, now, kCookieRefreshTime))
    m2 = mac(remote_cookie_->first, {msg.first(n - 16)});
  std::memcpy(msg.data() + n - 16, m2.data(), 16);
}

std::optional<Result> Peer::check_macs(Instant now, std::optional<std::span<const std::uint8_t>> from,
                                       std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  const std::size_t n = msg.size();
  Mac m1 = mac(mac1_key_local_, {msg.first(n - 32)});
  if (sodium_memcmp(m1.data(), msg.data() + n - 32, 16) != 0) return err(WireGuardError::InvalidMac);
  if (!under_load(now)) return std::nullopt;
  if (!from) return err(WireGuardError::UnderLoad);
  if (older(cookie_secret_born_, now, kCookieRefreshTime)) {
    random_bytes(cookie_secret_);
    cookie_secret_born_ = now;
  }
  Mac cookie = mac(cookie_secret_, {*from});
  Mac m2 = mac(cookie, {msg.first(n - 16)});
  if (sodium_memcmp(m2.data(), msg.data() + n - 16, 16) == 0) return std::nullopt;
  // mac2 missing or stale: answer with a cookie bound to the sender's address.
  if (out.size() < kCookieReplySize) return err(WireGuardError::DestinationBufferTooSmall);
  std::memset(out.data(), 0, 8);
  out[0] = 3;
  std::memcpy(out.data() + 4, msg.data() + 4, 4);  // the sender index of the message
  std::array<std::uint8_t, 24> nonce{};
  random_bytes(nonce);
  std::memcpy(out.data() + 8, nonce.data(), 24);
  xaead_seal(out.data() + 32, cookie_key_local_, nonce, cookie, msg.subspan(n - 32, 16));
  wipe(cookie);
  last_sent_ = now;
  return network(out, kCookieReplySize);
}

Result Peer::handshake_initiation(Instant now, std::span<std::uint8_t> out, bool force) {
  if (!force && attempt_started_) return done();
  return write_initiation(now, out);
}

Result Peer::write_initiation(Instant now, std::span<std::uint8_t> out) {
  if (out.size() < kInitiationSize) return err(WireGuardError::DestinationBufferTooSmall);
  auto hs = std::make_unique<Handshake>();
  hs->local_index = new_index();
  hs->eph_secret = random_secret();
  hs->eph_public = x25519_public(hs->eph_secret);
  Key c = hash({b(kConstruction)});
  Key h = hash({c, b(kIdentifier)});
  h = hash({h, remote_});
  std::uint8_t* m = out.data();
  std::memset(m, 0, kInitiationSize);
  m[0] = 1;
  put32(m + 4, hs->local_index);
  std::memcpy(m + 8, hs->eph_public.data(), 32);
  Key kd[2];
  mix_key(c, hs->eph_public);
  h = hash({h, hs->eph_public});
  Key dh{};
  if (!x25519(dh, hs->eph_secret, remote_)) return err(WireGuardError::LowOrderKey);
  kdf(c, dh, kd);
  c = kd[0];
  aead_seal(m + 40, kd[1], 0, public_key_, h);
  h = hash({h, Bytes(m + 40, 48)});
  if (sodium_is_zero(precomputed_ss_.data(), 32)) return err(WireGuardError::LowOrderKey);
  kdf(c, precomputed_ss_, kd);
  c = kd[0];
  auto ts = tai64n_now();
  // Two initiations within one clock tick still count as newer.
  if (std::memcmp(ts.data(), last_sent_ts_.data(), 12) <= 0) {
    ts = last_sent_ts_;
    for (int i = 11; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_sent_ts_ = ts;
  aead_seal(m + 88, kd[1], 0, ts, h);
  h = hash({h, Bytes(m + 88, 28)});
  hs->chain = c;
  hs->hash = h;
  wipe(dh);
  wipe(kd);
  add_macs(now, out.first(kInitiationSize));
  handshake_ = std::move(hs);
  if (!attempt_started_) attempt_started_ = now;
  last_initiation_sent_ = now;
  std::uint16_t j = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&j), sizeof j});
  retry_jitter_ = std::chrono::milliseconds(j % 334);
  last_sent_ = now;
  data_received_unacked_.reset();
  return network(out, kInitiationSize);
}

Result Peer::on_initiation(Instant now, std::optional<std::span<const std::uint8_t>> from,
                           std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  if (auto r = check_macs(now, from, msg, out)) return *r;
  if (out.size() < kResponseSize) return err(WireGuardError::DestinationBufferTooSmall);
  const std::uint8_t* m = msg.data();
  Key c = hash({b(kConstruction)});
  Key h = hash({c, b(kIdentifier)});
  h = hash({h, public_key_});
  Key ei{};
  std::memcpy(ei.data(), m + 8, 32);
  Key kd[3];
  mix_key(c, ei);
  h = hash({h, ei});
  Key dh{};
  if (!x25519(dh, secret_, ei)) return err(WireGuardError::LowOrderKey);
  kdf(c, dh, std::span(kd, 2));
  c = kd[0];
  Key their_static{};
  if (!aead_open(their_static.data(), kd[1], 0, Bytes(m + 40, 48), h)) return err(WireGuardError::InvalidAeadTag);
  if (sodium_memcmp(their_static.data(), remote_.data(), 32) != 0) return err(WireGuardError::WrongKey);
  h = hash({h, Bytes(m + 40, 48)});
  if (sodium_is_zero(precomputed_ss_.data(), 32)) return err(WireGuardError::LowOrderKey);
  kdf(c, precomputed_ss_, std::span(kd, 2));
  c = kd[0];
  std::array<std::uint8_t, 12> ts{};
  if (!aead_open(ts.data(), kd[1], 0, Bytes(m + 88, 28), h)) return err(WireGuardError::InvalidAeadTag);
  // Replayed or older initiations are refused: only a newer timestamp starts
  // a session, also across Peers of this key pair made earlier in the process.
  const KeyPairId pair_id = key_pair_id(public_key_, remote_);
  last_initiation_ts_ = newest_accepted(pair_id, last_initiation_ts_);
  if (std::memcmp(ts.data(), last_initiation_ts_.data(), 12) <= 0) return err(WireGuardError::WrongTai64nTimestamp);
  h = hash({h, Bytes(m + 88, 28)});

  // The response.
  Key er = random_secret();
  Key er_pub = x25519_public(er);
  std::uint8_t* r = out.data();
  std::memset(r, 0, kResponseSize);
  r[0] = 2;
  auto kp = std::make_unique<Keypair>();
  kp->local_index = new_index();
  kp->remote_index = get32(m + 4);
  put32(r + 4, kp->local_index);
  put32(r + 8, kp->remote_index);
  std::memcpy(r + 12, er_pub.data(), 32);
  mix_key(c, er_pub);
  h = hash({h, er_pub});
  bool ok = x25519(dh, er, ei);
  if (ok) {
    mix_key(c, dh);
    ok = x25519(dh, er, remote_);
  }
  if (!ok) {
    wipe(er);
    return err(WireGuardError::LowOrderKey);
  }
  mix_key(c, dh);
  kdf(c, psk_, std::span(kd, 3));
  c = kd[0];
  h = hash({h, kd[1]});
  aead_seal(r + 44, kd[2], 0, {}, h);
  kdf(c, {}, std::span(kd, 2));
  kp->recv = kd[0];
  kp->send = kd[1];
  kp->born = now;
  kp->initiator = false;
  wipe(er);
  wipe(dh);
  wipe(kd);
  wipe(c);
  wipe(h);
  add_macs(now, out.first(kResponseSize));
  last_initiation_ts_ = ts;
  remember_accepted(pair_id, ts);
  last_initiation_accepted_ = now;
  next_ = std::move(kp);
  last_handshake_ = now;
  last_received_ = now;
  last_sent_ = now;
  data_received_unacked_.reset();
  Result response = network(out, kResponseSize);
  response.authenticated = true;
  return response;
}

Result Peer::on_response(Instant now, std::optional<std::span<const std::uint8_t>> from,
                         std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  const std::uint8_t* m = msg.data();
  if (!handshake_ || get32(m + 8) != handshake_->local_index) return err(WireGuardError::WrongIndex);
  if (auto r = check_macs(now, from, msg, out)) return *r;
  Key c = handshake_->chain;
  Key h = handshake_->hash;
  Key er{};
  std::memcpy(er.data(), m + 12, 32);
  Key kd[3];
  mix_key(c, er);
  h = hash({h, er});
  Key dh{};
  if (!x25519(dh, handshake_->eph_secret, er)) return err(WireGuardError::LowOrderKey);
  mix_key(c, dh);
  if (!x25519(dh, secret_, er)) return err(WireGuardError::LowOrderKey);
  mix_key(c, dh);
  kdf(c, psk_, std::span(kd, 3));
  c = kd[0];
  h = hash({h, kd[1]});
  std::uint8_t nothing[1];
  if (!aead_open(nothing, kd[2], 0, Bytes(m + 44, 16), h)) return err(WireGuardError::InvalidAeadTag);
  auto kp = std::make_unique<Keypair>();
  kdf(c, {}, std::span(kd, 2));
  kp->send = kd[0];
  kp->recv = kd[1];
  kp->local_index = handshake_->local_index;
  kp->remote_index = get32(m + 4);
  kp->born = now;
  kp->initiator = true;
  wipe(dh);
  wipe(kd);
  wipe(c);
  wipe(h);
  handshake_.reset();
  attempt_started_.reset();
  last_initiation_sent_.reset();
  want_handshake_ = false;
  start_session(std::move(kp), now);
  last_received_ = now;
  data_sent_unanswered_.reset();
  // Confirm the session to the responder at once: queued data, else a keepalive.
  Result confirm = queue_.empty() ? seal_data(now, *current_, {}, out) : send_queued(now, out);
  confirm.authenticated = true;
  return confirm;
}

void Peer::start_session(std::unique_ptr<Keypair> kp, Instant now) {
  // An unconfirmed responder keypair is older than this one; it would never be used.
  previous_ = next_ ? std::move(next_) : std::move(current_);
  next_.reset();
  current_ = std::move(kp);
  last_handshake_ = now;
}

Result Peer::on_cookie_reply(Instant now, std::span<const std::uint8_t> msg) {
  std::uint32_t idx = get32(msg.data() + 4);
  bool ours = (handshake_ && handshake_->local_index == idx) || (next_ && next_->local_index == idx) ||
              (current_ && current_->local_index == idx);
  if (!ours || !have_mac1_sent_) return err(WireGuardError::WrongIndex);
  std::array<std::uint8_t, 24> nonce{};
  std::memcpy(nonce.data(), msg.data() + 8, 24);
  Mac cookie{};
  if (!xaead_open(cookie.data(), cookie_key_remote_, nonce, msg.subspan(32, 32), last_mac1_sent_))
    return err(WireGuardError::InvalidAeadTag);
  if (remote_cookie_) wipe(remote_cookie_->first);
  remote_cookie_ = std::make_pair(cookie, now);
  wipe(cookie);
  // The next retry (timer) carries mac2.
  return done();
}

Peer::Keypair* Peer::sending_keypair(Instant now) {
  if (!current_) return nullptr;
  if (older(current_->born, now, kRejectAfterTime) || current_->send_counter >= kRejectAfterMessages) return nullptr;
  return current_.get();
}

Result Peer::seal_data(Instant now, Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  const std::size_t padded = (packet.size() + 15) / 16 * 16;
  const std::size_t total = kDataHeader + padded + kAeadTag;
  if (out.size() < total) return err(WireGuardError::DestinationBufferTooSmall);
  std::uint8_t* m = out.data();
  std::memset(m, 0, 4);
  m[0] = 4;
  put32(m + 4, kp.remote_index);
  const std::uint64_t counter = kp.send_counter++;
  put64(m + 8, counter);
  if (!packet.empty()) std::memmove(m + kDataHeader, packet.data(), packet.size());
  std::memset(m + kDataHeader + packet.size(), 0, padded - packet.size());
  aead_seal(m + kDataHeader, kp.send, counter, Bytes(m + kDataHeader, padded), {});
  last_sent_ = now;
  data_received_unacked_.reset();
  if (!packet.empty() && !data_sent_unanswered_) data_sent_unanswered_ = now;
  if ((kp.initiator && older(kp.born, now, kRekeyAfterTime)) || kp.send_counter >= kRekeyAfterMessages)
    want_handshake_ = true;
  return network(out, total);
}

Result Peer::send_queued(Instant now, std::span<std::uint8_t> out) {
  Keypair* kp = sending_keypair(now);
  if (!kp || queue_.empty()) return done();
  auto p = std::move(queue_.front());
  queue_.pop_front();
  Result r = seal_data(now, *kp, p, out);
  wipe(p.data(), p.size());
  return r;
}

Result Peer::encapsulate(Instant now, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  Keypair* kp = sending_keypair(now);
  if (!kp) {
    // Wait for a session; the oldest packet goes when the queue is full.
    if (!packet.empty()) {
      if (queue_.size() >= kQueueLimit) queue_.pop_front();
      queue_.emplace_back(packet.begin(), packet.end());
    }
    if (attempt_started_) return done();
    return write_initiation(now, out);
  }
  if (!queue_.empty()) {
    // Keep the order: packets queued before the session go first.
    queue_.emplace_back(packet.begin(), packet.end());
    return send_queued(now, out);
  }
  return seal_data(now, *kp, packet, out);
}

Result Peer::on_data(Instant now, std::span<const std::uint8_t> msg, std::span<std::uint8_t> out) {
  const std::uint32_t idx = get32(msg.data() + 4);
  Keypair* kp = nullptr;
  for (auto* k : {current_.get(), previous_.get(), next_.get()})
    if (k && k->local_index == idx) kp = k;
  if (!kp) return err(WireGuardError::WrongIndex);
  const std::uint64_t counter = get64(msg.data() + 8);
  if (older(kp->born, now, kRejectAfterTime)) return err(WireGuardError::ConnectionExpired);
  if (counter >= kRejectAfterMessages) return err(WireGuardError::InvalidCounter);
  if (!kp->replay.fresh(counter)) return err(WireGuardError::DuplicateCounter);
  const std::size_t plain = msg.size() - kDataHeader - kAeadTag;
  if (out.size() < plain) return err(WireGuardError::DestinationBufferTooSmall);
  if (!aead_open(out.data(), kp->recv, counter, msg.subspan(kDataHeader), {})) return err(WireGuardError::InvalidAeadTag);
  kp->replay.mark(counter);
  if (kp == next_.get()) {
    // The initiator used the new keypair: it is confirmed.
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  last_received_ = now;
  data_sent_unanswered_.reset();
  if (current_ && current_.get() == kp && kp->initiator && !attempt_started_ &&
      older(kp->born, now, kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout))
    want_handshake_ = true;
  Result r;
  r.authenticated = true;
  if (plain == 0) return r;  // keepalive
  if (!data_received_unacked_) data_received_unacked_ = now;
  const std::uint8_t v = out[0] >> 4;
  if (v == 4 && plain >= 20) {
    std::size_t len = std::size_t(out[2]) << 8 | out[3];
    if (len < 20 || len > plain) return err(WireGuardError::InvalidPacket);
    r.kind = Result::Kind::WriteToTunnelV4;
    r.data = out.first(len);
    std::memcpy(r.source.data(), out.data() + 12, 4);
    return r;
  }
  if (v == 6 && plain >= 40) {
    std::size_t len = (std::size_t(out[4]) << 8 | out[5]) + 40;
    if (len > plain) return err(WireGuardError::InvalidPacket);
    r.kind = Result::Kind::WriteToTunnelV6;
    r.data = out.first(len);
    std::memcpy(r.source.data(), out.data() + 8, 16);
    return r;
  }
  return err(WireGuardError::InvalidPacket);
}

Result Peer::decapsulate(Instant now, std::optional<std::span<const std::uint8_t>> from,
                         std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
  if (d.empty()) return send_queued(now, out);
  if (d.size() < 4 || d[1] || d[2] || d[3]) return err(WireGuardError::WrongPacketType);
  switch (d[0]) {
    case 1:
      if (d.size() != kInitiationSize) return err(WireGuardError::IncorrectPacketLength);
      return on_initiation(now, from, d, out);
    case 2:
      if (d.size() != kResponseSize) return err(WireGuardError::IncorrectPacketLength);
      return on_response(now, from, d, out);
    case 3:
      if (d.size() != kCookieReplySize) return err(WireGuardError::IncorrectPacketLength);
      return on_cookie_reply(now, d);
    case 4:
      if (d.size() < kDataHeader + kAeadTag) return err(WireGuardError::IncorrectPacketLength);
      return on_data(now, d, out);
    default:
      return err(WireGuardError::WrongPacketType);
  }
}

Result Peer::update_timers(Instant now, std::span<std::uint8_t> out) {
  const bool have_keys = current_ || previous_ || next_ || handshake_;
  if (have_keys && last_handshake_ && older(*last_handshake_, now, 3 * kRejectAfterTime)) {
    // Nothing renewed the session for 540 s: forget every key.
    clear_all();
    last_handshake_.reset();
    return err(WireGuardError::ConnectionExpired);
  }
  if (attempt_started_) {
    if (older(*attempt_started_, now, kRekeyAttemptTime)) {
      // Give up; what waited for this handshake is dropped.
      handshake_.reset();
      attempt_started_.reset();
      last_initiation_sent_.reset();
      want_handshake_ = false;
      data_sent_unanswered_.reset();
      for (auto& p : queue_) wipe(p.data(), p.size());
      queue_.clear();
      return err(WireGuardError::ConnectionExpired);
    }
    if (!last_initiation_sent_ || older(*last_initiation_sent_, now, kRekeyTimeout + retry_jitter_))
      return write_initiation(now, out);
    return done();
  }
  if (want_handshake_) {
    want_handshake_ = false;
    return write_initiation(now, out);
  }
  if (data_sent_unanswered_ && older(*data_sent_unanswered_, now, kKeepaliveTimeout + kRekeyTimeout)) {
    // Data went out and nothing came back: the session may be dead.
    data_sent_unanswered_.reset();
    return write_initiation(now, out);
  }
  Keypair* kp = sending_keypair(now);
  if (kp && !queue_.empty()) return send_queued(now, out);
  if (kp && data_received_unacked_ && older(*data_received_unacked_, now, kKeepaliveTimeout))
    return seal_data(now, *kp, {}, out);
  if (persistent_keepalive_ && *persistent_keepalive_ > 0 &&
      (!last_sent_ || older(*last_sent_, now, std::chrono::seconds(*persistent_keepalive_)))) {
    if (kp) return seal_data(now, *kp, {}, out);
    return write_initiation(now, out);
  }
  return done();
}

std::optional<std::chrono::nanoseconds> Peer::time_since_last_handshake(Instant now) const {
  if (!(current_ || next_) || !last_handshake_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_handshake_);
}

}  // namespace tarnelo::platform::wireguard
