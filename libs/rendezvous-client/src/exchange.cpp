/*
 * Turns an endpoint text into a connected UDP socket and carries one request and its answer over
 * it. The usual path is resolve_rendezvous for the address, bind_rendezvous_socket for a socket
 * tied to that address, then rendezvous_exchange, which sends, waits in receive and sends again on
 * silence. The kernel's address structures are converted at the edges, so callers handle only
 * SocketAddr. Failures travel as RendezvousError values, which to_shell_error turns into the error
 * reported to the shell side.
 */
#include "rendezvous/exchange.hpp"
#include "base/try.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tarnelo::rendezvous {
namespace {

using Clock = std::chrono::steady_clock;
// Holds the largest ListChunk (54 fixed bytes plus a 1024-byte chunk, 1078) whole. recv on a
// datagram socket throws away what does not fit, so a buffer below 1078 would cut chunks short.
constexpr std::size_t kReceiveBuffer = 2048;

std::string errno_text(int err) { return std::generic_category().message(err); }

RendezvousError io_error(int err) { return {RendezvousError::Kind::Io, "io: " + errno_text(err)}; }

// Name resolution, receive failures and silence end up here; failures of socket set-up and sending
// go through io_error instead.
RendezvousError unavailable(std::string message) {
  return {RendezvousError::Kind::Unavailable, std::move(message)};
}

}  // namespace

contracts::ShellError to_shell_error(const RendezvousError& error) {
  // No default case, so a compiler can warn when a new Kind is not mapped; the return below covers
  // a value outside the enumerators.
  switch (error.kind) {
    case RendezvousError::Kind::BadRequest: return contracts::bad_request_error(error.message);
    case RendezvousError::Kind::Unavailable: return contracts::unavailable_error(error.message);
    case RendezvousError::Kind::Io: return contracts::internal_error(error.message);
  }
  return contracts::internal_error(error.message);
}

RawSockaddr to_sockaddr(const SocketAddr& addr) {
  RawSockaddr out;
  if (addr.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    // Port and flow information go to network order, but the scope id is a host-order interface
    // index and is copied as it stands.
    sa->sin6_flowinfo = htonl(addr.flow_info);
    sa->sin6_scope_id = addr.scope_id;
    std::memcpy(&sa->sin6_addr, addr.ip.data(), 16);
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(addr.port);
    // The address bytes are already in network order, so they are copied without a swap.
    std::memcpy(&sa->sin_addr, addr.ip.data(), 4);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// The length is tested as well as the family, because a shorter address would leave the port or
// address bytes unfilled. Any other family gives nullopt.
std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& storage, socklen_t length) {
  SocketAddr out;
  if (storage.ss_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
    std::memcpy(out.ip.data(), &sa->sin_addr, 4);
    out.port = ntohs(sa->sin_port);
    return out;
  }
  if (storage.ss_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    out.v6 = true;
    std::memcpy(out.ip.data(), &sa->sin6_addr, 16);
    out.port = ntohs(sa->sin6_port);
    out.flow_info = ntohl(sa->sin6_flowinfo);
    out.scope_id = sa->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// ---- socket ----

RendezvousSocket::~RendezvousSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaving -1 behind keeps one owner per descriptor. Two owners would close the same number twice,
// and by then it could belong to another open file.
RendezvousSocket::RendezvousSocket(RendezvousSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RendezvousSocket& RendezvousSocket::operator=(RendezvousSocket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then overwrite it with -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RendezvousResult<SocketAddr> RendezvousSocket::local_addr() const {
  sockaddr_storage storage{};
  // In and out value: the capacity before the call, the real address size after it, which
  // from_sockaddr then checks.
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return tl::unexpected(io_error(errno));
  auto addr = from_sockaddr(storage, length);
  if (!addr) return tl::unexpected(io_error(EAFNOSUPPORT));
  return *addr;
}

RendezvousResult<void> RendezvousSocket::send(std::span<const std::uint8_t> datagram) const {
  for (;;) {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A datagram goes out whole or not at all. Sending the remaining bytes after a short count
      // would produce a second message without a header, so it is reported as an error.
      if (static_cast<std::size_t>(n) != datagram.size()) return tl::unexpected(io_error(EMSGSIZE));
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The send buffer is full for a moment: wait until it drains.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return tl::unexpected(io_error(errno));
  }
}

// Returns one datagram, an empty optional once the deadline has passed, or an error when the
// socket fails. A zero-length datagram is a present but empty Bytes, distinct from a timeout. The
// deadline is absolute, so interrupted or fruitless waits do not extend it.
RendezvousResult<std::optional<Bytes>> RendezvousSocket::receive(Clock::time_point deadline) const {
  for (;;) {
    // Rounds up: with 0.4 ms left this is 1 ms, where truncation would give 0 and end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<Bytes>{};
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int, so the 64-bit count is capped before the cast. A 90 s wait takes two
    // turns of the loop, 60 s and then 30 s.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(unavailable("rendezvous: " + errno_text(errno)));
    }
    if (ready == 0) continue;
    Bytes buffer(kReceiveBuffer);
    // poll can report a datagram that is gone by the time it is read, for instance after a bad
    // checksum; a blocking recv would then sleep past the deadline.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return tl::unexpected(unavailable("rendezvous: " + errno_text(errno)));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return std::optional<Bytes>(std::move(buffer));
  }
}

// ---- resolve, bind, exchange ----

RendezvousResult<SocketAddr> resolve_rendezvous(std::string_view endpoint) {
  auto parsed = rendezvous_addr_from_url(endpoint);
  if (!parsed)
    return tl::unexpected(RendezvousError{RendezvousError::Kind::BadRequest,
                                          "rendezvous URL " + parsed.error() +
                                              " is not udp://host:port, host:port or host"});
  addrinfo hints{};
  // Both address families are wanted; fixing the socket type keeps the resolver from listing each
  // address once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(parsed->port);
  int rc = ::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
    return tl::unexpected(unavailable("rendezvous " + std::string(endpoint) + ": " + reason));
  }
  std::optional<SocketAddr> first;
  for (addrinfo* ai = found; ai && !first; ai = ai->ai_next) {
    sockaddr_storage storage{};
    if (ai->ai_addrlen > sizeof storage) continue;
    // Copied into full-size storage first, since ai_addr may point to a structure smaller than the
    // sockaddr_storage that from_sockaddr takes.
    std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
    first = from_sockaddr(storage, ai->ai_addrlen);
  }
  ::freeaddrinfo(found);
  if (!first) return tl::unexpected(unavailable("rendezvous " + std::string(endpoint) + " has no address"));
  return *first;
}

RendezvousResult<RendezvousSocket> bind_rendezvous_socket(const SocketAddr& target) {
  int family = target.v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(io_error(errno));
  // The descriptor is owned from here on, so each early return below closes it.
  RendezvousSocket socket(fd);
  // A zero address and port 0 let the kernel choose both.
  SocketAddr any;
  any.v6 = target.v6;
  RawSockaddr local = to_sockaddr(any);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0)
    return tl::unexpected(io_error(errno));
  RawSockaddr remote = to_sockaddr(target);
  // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and the
  // kernel delivers only datagrams from that peer.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) != 0)
    return tl::unexpected(io_error(errno));
  return socket;
}

// Sends the same bytes up to timing.sends times, waiting resend_after each time: 3 sends with 1 s
// give up after about 3 s. The peer may therefore see a request more than once, and an answer to
// an earlier send is accepted during a later wait.
RendezvousResult<RendezvousMessage> rendezvous_exchange(const RendezvousSocket& socket,
                                                        std::span<const std::uint8_t> request,
                                                        const Key32& list_key, const ExchangeTiming& timing) {
  for (int sends = 0; sends < timing.sends; ++sends) {
    TARNELO_TRY(socket.send(request));
    // Set once per send, so stray datagrams cannot lengthen the wait.
    const auto deadline = Clock::now() + timing.resend_after;
    for (;;) {
      auto datagram = socket.receive(deadline);
      TARNELO_TRY(datagram);
      if (!*datagram) break;  // deadline: send again
      auto message = decode_rendezvous_message(**datagram);
      if (!message) continue;
      // An ErrorReply carries no key, so it is accepted by its kind alone. A ListChunk must name
      // the requested list; its version and offset are left for the caller to judge.
      if (std::holds_alternative<ErrorReply>(*message)) return std::move(*message);
      if (const auto* chunk = std::get_if<ListChunk>(&*message); chunk && chunk->list_key == list_key)
        return std::move(*message);
    }
  }
  return tl::unexpected(unavailable("the rendezvous did not answer"));
}

}  // namespace tarnelo::rendezvous
