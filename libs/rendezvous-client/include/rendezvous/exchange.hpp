// Request and answer with a rendezvous service over UDP.
//
//   auto addr = resolve_rendezvous("udp://rv.example:51821");   // blocking DNS
//   auto sock = bind_rendezvous_socket(*addr);                   // connected UDP
//   auto answer = rendezvous_exchange(*sock, request, list_key); // ListChunk or ErrorReply
//
// One exchange sends the request up to 3 times, 800 ms apart, and takes the
// first ListChunk carrying the expected list key, or any ErrorReply, as the
// answer; everything else that arrives (foreign magic, other kinds, another
// key's chunk) is dropped without moving the deadline. An answer drawn by an
// earlier send that arrives after a resend counts too.
//
// Every call here blocks the calling thread (name resolution, waiting for
// datagrams): run them on the pool for blocking work. A RendezvousSocket
// belongs to one conversation; exchanges on it must not overlap. Distinct
// sockets may be used from distinct threads freely.
//
// Errors are RendezvousError values; to_shell_error() gives the command error
// with the fixed code and empty details.
#pragma once

#include "contracts/error.hpp"
#include "rendezvous/proto.hpp"

#include <sys/socket.h>
#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::rendezvous {

struct RendezvousError {
  enum class Kind : std::uint8_t {
    BadRequest,   // the endpoint text does not parse; a list outside 1 byte to 64 KB
    Unavailable,  // no address, no answer, a refusal, a misbehaving rendezvous
    Io,           // bind, connect or send failed; the message starts with "io: "
  };
  Kind kind = Kind::Unavailable;
  std::string message;

  friend bool operator==(const RendezvousError&, const RendezvousError&) = default;
};

// bad_request, unavailable or internal with the message unchanged, details {}.
contracts::ShellError to_shell_error(const RendezvousError& error);

template <class T>
using RendezvousResult = tl::expected<T, RendezvousError>;

// How long an exchange waits. Tests shorten the interval; the program keeps
// the defaults.
struct ExchangeTiming {
  std::chrono::milliseconds resend_after{800};
  int sends = 3;
};

// A UDP socket bound to an ephemeral port and connected to one rendezvous, so
// only that rendezvous's datagrams are read. Closed when destroyed.
class RendezvousSocket {
 public:
  RendezvousSocket() = default;
  explicit RendezvousSocket(int fd) : fd_(fd) {}
  ~RendezvousSocket();
  RendezvousSocket(RendezvousSocket&& other) noexcept;
  RendezvousSocket& operator=(RendezvousSocket&& other) noexcept;
  RendezvousSocket(const RendezvousSocket&) = delete;
  RendezvousSocket& operator=(const RendezvousSocket&) = delete;

  int fd() const { return fd_; }
  // The local address the socket is bound to.
  RendezvousResult<SocketAddr> local_addr() const;

  // One whole datagram; Io on failure.
  RendezvousResult<void> send(std::span<const std::uint8_t> datagram) const;
  // Waits until `deadline` for one datagram (at most 2048 bytes of it are
  // kept). nullopt at the deadline; Unavailable "rendezvous: …" when the
  // receive fails (for instance an ICMP port unreachable on loopback).
  RendezvousResult<std::optional<Bytes>> receive(std::chrono::steady_clock::time_point deadline) const;

 private:
  int fd_ = -1;
};

// Parses the endpoint text and resolves its host with the system resolver;
// answers the first address the resolver gives.
//   bad_request "rendezvous URL {text} is not udp://host:port, host:port or host"
//   unavailable "rendezvous {text}: {resolver's text}"
//   unavailable "rendezvous {text} has no address"
RendezvousResult<SocketAddr> resolve_rendezvous(std::string_view endpoint);

// Binds to 0.0.0.0:0 (or [::]:0 for an IPv6 target) and connects to target.
// Io "io: …" on failure.
RendezvousResult<RendezvousSocket> bind_rendezvous_socket(const SocketAddr& target);

// Sends `request` and waits for its answer: a ListChunk whose list_key equals
// `list_key`, or an ErrorReply (any code). Unavailable "the rendezvous did
// not answer" after `timing.sends` sends without one.
RendezvousResult<RendezvousMessage> rendezvous_exchange(const RendezvousSocket& socket,
                                                        std::span<const std::uint8_t> request,
                                                        const Key32& list_key, const ExchangeTiming& timing = {});

// sockaddr conversions for code that owns sockets of its own (the tunnel, the
// test fake).
struct RawSockaddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
RawSockaddr to_sockaddr(const SocketAddr& addr);
// nullopt for a family other than IPv4 or IPv6.
std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& storage, socklen_t length);

}  // namespace tarnelo::rendezvous
