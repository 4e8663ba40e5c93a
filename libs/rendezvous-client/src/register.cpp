/*
 * Keeps one client registered with a rendezvous server, as a state machine that does no I/O: the
 * caller passes in the time and decoded messages and sends whatever bytes come back.
 * poll_rendezvous_register emits a Register when one is due, a Challenge is answered with a
 * Confirm carrying a keyed MAC, and Registered starts the lease. The shared RegisterState must
 * come from make_register_state, which derives the public key. Its last_register_sent both limits
 * sends and opens the window for challenges.
 */
#include "rendezvous/register.hpp"

#include "blake3/blake3.hpp"

#include <sodium.h>

#include <cstring>

namespace tarnelo::rendezvous {
namespace {

namespace b3 = platform::blake3;

void ensure_sodium() {
  // Idempotent and thread-safe; the first call picks the implementations.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Whole seconds from `earlier` to `now`; nullopt when `earlier` lies after now.
std::optional<std::chrono::seconds> elapsed(Instant earlier, Instant now) {
  if (earlier > now) return std::nullopt;
  // The cast drops fractions, so 2.9 s counts as 2 and a threshold is met only after its last full
  // second.
  return std::chrono::duration_cast<std::chrono::seconds>(now - earlier);
}

bool register_due(const RegisterState& state, Instant now) {
  if (!state.lease_until || now >= *state.lease_until) return true;
  if (!state.registered_at) return true;
  auto since = elapsed(*state.registered_at, now);
  // A registration stamped later than now does not make a refresh due by itself; the lease check
  // above still can.
  return since && *since >= kReregisterAfter;
}

bool rate_limited(const RegisterState& state, Instant now) {
  if (!state.last_register_sent) return false;
  auto since = elapsed(*state.last_register_sent, now);
  // A send time later than now counts as just sent, so a clock that steps back cannot cause a
  // burst.
  return !since || *since < kRegisterRateLimit;
}

bool within_challenge_window(const RegisterState& state, Instant now) {
  if (!state.last_register_sent) return false;
  auto since = elapsed(*state.last_register_sent, now);
  return !since || *since < kChallengeWindow;
}

}  // namespace

RegisterState make_register_state(const SocketAddr& rendezvous_addr, const Key32& secret_key) {
  ensure_sodium();
  RegisterState state;
  state.rendezvous_addr = rendezvous_addr;
  state.secret_key = secret_key;
  crypto_scalarmult_base(state.public_key.data(), secret_key.data());
  return state;
}

// The end is exclusive: with 60 s granted at T, the client is unregistered at exactly T+60, the
// instant register_due turns true.
bool is_registered(const RegisterState& state, Instant now) { return state.lease_until && *state.lease_until > now; }

std::optional<Bytes> poll_rendezvous_register(RegisterState& state, Instant now) {
  if (!register_due(state, now) || rate_limited(state, now)) return std::nullopt;
  // Stamped before the caller sends, so a lost datagram still waits out the rate limit.
  state.last_register_sent = now;
  return encode_rendezvous_message(Register{state.public_key});
}

std::optional<Key32> register_mac_key(const Key32& own_secret, const Key32& peer_public) {
  ensure_sodium();
  Key32 shared{};
  // libsodium refuses (and we drop) a peer key that yields the all-zero
  // secret: such a key would make the MAC computable by anyone.
  if (crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    sodium_memzero(shared.data(), shared.size());
    return std::nullopt;
  }
  Key32 key = b3::derive_key(kRegisterMacContext, shared);
  sodium_memzero(shared.data(), shared.size());
  return key;
}

// The hash covers key, cookie and encoded list in this order; changing it alters the MAC. The
// 32-byte digest is cut to the 16 bytes of Mac.
Mac register_mac(const Key32& mac_key, const Key32& public_key, const Cookie& cookie,
                 std::span<const std::uint8_t> address_list_bytes) {
  b3::Hasher hasher = b3::Hasher::keyed(mac_key);
  hasher.update(public_key);
  hasher.update(cookie);
  hasher.update(address_list_bytes);
  b3::Digest digest = hasher.finalize();
  Mac mac;
  std::memcpy(mac.data(), digest.data(), mac.size());
  return mac;
}

std::optional<Bytes> handle_rendezvous_reply(RegisterState& state, const RendezvousMessage& message, Instant now) {
  if (const auto* error = std::get_if<ErrorReply>(&message)) {
    if (error->code.kind == RendezvousErrorCode::Kind::NotRegistered) {
      state.lease_until.reset();
      state.registered_at.reset();
      // Without this reset the rate limit could hold back the Register that the next poll should
      // produce.
      state.last_register_sent.reset();
    }
    return std::nullopt;
  }
  if (const auto* registered = std::get_if<Registered>(&message)) {
    state.observed_addr = registered->observed_addr;
    state.registered_at = now;
    state.lease_until = now + std::chrono::seconds(registered->lease_seconds);
    return std::nullopt;
  }
  const auto* challenge = std::get_if<Challenge>(&message);
  if (!challenge || !within_challenge_window(state, now)) return std::nullopt;

  auto mac_key = register_mac_key(state.secret_key, challenge->rendezvous_key);
  // Leaving before observed_addr is written means a refused key changes nothing in the state.
  if (!mac_key) return std::nullopt;
  state.observed_addr = challenge->observed_addr;

  Bytes addr_list = encode_address_list(state.candidate_addrs);
  Confirm confirm;
  confirm.public_key = state.public_key;
  confirm.cookie = challenge->cookie;
  // Capped because the encoder also stops at a maximum; the MAC covers that same encoded list,
  // count byte included.
  confirm.candidate_addrs.assign(state.candidate_addrs.begin(),
                                 state.candidate_addrs.begin() +
                                     static_cast<std::ptrdiff_t>(std::min(state.candidate_addrs.size(), kMaxAddrs)));
  confirm.mac = register_mac(*mac_key, state.public_key, challenge->cookie, addr_list);
  sodium_memzero(mac_key->data(), mac_key->size());
  return encode_rendezvous_message(confirm);
}

}  // namespace tarnelo::rendezvous
