// Keeping this device registered at a rendezvous under its X25519 key.
//
// A passive state machine: it opens no socket, starts no timer and reads no
// clock. Its owner (the tunnel driver) calls poll_rendezvous_register() on
// every tick and handle_rendezvous_reply() with every message that came from
// rendezvous_addr, passing the monotonic "now", and sends whatever datagram
// comes back to rendezvous_addr.
//
//   device                               rendezvous
//   Register(public_key)              →
//                                     ←  Challenge(rendezvous_key, cookie, observed)
//   Confirm(public_key, cookie,
//           candidates, mac)          →
//                                     ←  Registered(observed, lease_seconds)
//
//   mac     = first 16 bytes of BLAKE3-keyed(mac_key, public_key ‖ cookie ‖ address list)
//   mac_key = BLAKE3-derive-key("tarnelo rendezvous v1 register", X25519(secret_key, rendezvous_key))
//
// Timing (elapsed times in whole seconds; an instant after "now" never
// counts as elapsed):
//   - a Register at most once a second while one is due;
//   - due when no lease holds, or 20 s after the last Registered;
//   - a Challenge is answered only within 10 s of the last Register;
//   - ErrorReply NotRegistered drops the lease and the rate limit at once.
// A Challenge whose rendezvous key is of low order (the shared secret would
// be all zeros, so anyone could compute the MAC) is dropped.
//
// Not thread-safe: the state belongs to the owner's driver task.
#pragma once

#include "rendezvous/proto.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace tarnelo::rendezvous {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kRegisterMacContext = "tarnelo rendezvous v1 register";
inline constexpr std::chrono::seconds kReregisterAfter{20};
inline constexpr std::chrono::seconds kRegisterRateLimit{1};
inline constexpr std::chrono::seconds kChallengeWindow{10};

struct RegisterState {
  std::vector<SocketAddr> candidate_addrs;  // filled by the owner; the first 8 are announced
  std::optional<Instant> lease_until;       // the registration lapses then
  std::optional<Instant> registered_at;     // last Registered
  std::optional<Instant> last_register_sent;
  SocketAddr rendezvous_addr;               // where answers go, and the only source of replies
  std::optional<SocketAddr> observed_addr;  // as the rendezvous last reported it
  Key32 secret_key{};                       // X25519 secret
  Key32 public_key{};                       // its public key
};

// A fresh, unregistered state; the public key is computed from the secret.
RegisterState make_register_state(const SocketAddr& rendezvous_addr, const Key32& secret_key);

// True while a lease is set and lies after now.
bool is_registered(const RegisterState& state, Instant now);

// The Register datagram to send now, if one is due and the rate limit allows.
std::optional<Bytes> poll_rendezvous_register(RegisterState& state, Instant now);

// Takes one message that came from the rendezvous; answers the Confirm
// datagram to send for a Challenge within the window, else nothing.
std::optional<Bytes> handle_rendezvous_reply(RegisterState& state, const RendezvousMessage& message, Instant now);

// The MAC pieces, exposed so a rendezvous (or a test) can check a Confirm.
// register_mac_key answers nullopt for a low-order peer key.
std::optional<Key32> register_mac_key(const Key32& own_secret, const Key32& peer_public);
Mac register_mac(const Key32& mac_key, const Key32& public_key, const Cookie& cookie,
                 std::span<const std::uint8_t> address_list_bytes);

}  // namespace tarnelo::rendezvous
