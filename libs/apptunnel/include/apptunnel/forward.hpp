// The loopback forwarder and the API probe.
//
// start_forwarder() listens on 127.0.0.1 (a port the system picks) and joins
// every accepted connection to a new TunnelStream toward the server's tunnel
// address and the given port, copying bytes both ways without looking at
// them (TLS, when used, runs end to end). A tunnel side that ends by a reset
// resets the local connection too, so an HTTP client never takes a cut-off
// answer for a complete one. Aborting the Forwarder's task closes the
// listener and ends every connection.
//
// Who may use it: the loopback port is open to every process of the machine,
// but the tunnel carries this user's session. Each accepted connection's
// peer socket is looked up in the kernel's socket table (sock_diag; SO_PEERCRED
// carries nothing for TCP) and a connection whose socket another user owns is
// closed at once, as is one whose owner cannot be told. Of this user's
// connections at most kMaxForwarded run at once (sockets still closing count);
// the last kOwnReserve of those slots only this process's own connections
// take, so the program's requests go through whatever else the user runs.
//
// probe_api() asks one port inside the tunnel for "/api/v1/server" over
// plain HTTP/1.1, straight over the stack, and classifies what came back:
//   Answer        a complete HTTP/1.x reply with status 200 (its body)
//   Unrecognized  the request went out, but no such reply came back (TLS, 404, nothing)
//   Failed        no connection, the request could not be written, or time-out
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <variant>

#include "apptunnel/lib.hpp"
#include "apptunnel/task.hpp"
#include "apptunnel/transport.hpp"

namespace tarnelo::apptunnel {

inline constexpr std::size_t kMaxForwarded = 256;
inline constexpr std::size_t kOwnReserve = 32;
inline constexpr std::size_t kCopyBuffer = 8192;
inline constexpr std::size_t kProbeReplyLimit = 262144;

struct Forwarder {
  SocketAddr local_address;
  TaskHandle task;
};

tl::expected<Forwarder, std::error_code> start_forwarder(const TunnelHandle& handle, std::uint16_t port);
// The same over a bare stack (tests, benchmarks).
tl::expected<Forwarder, std::error_code> start_forwarder(std::shared_ptr<NetStack> stack,
                                                         platform::netstack::Ipv4 server, std::uint16_t port);

struct ProbeOutcome {
  enum class Kind { Answer, Unrecognized, Failed };
  Kind kind = Kind::Failed;
  std::string body;  // Answer only
};

ProbeOutcome probe_api(const TunnelHandle& handle, std::uint16_t port, std::chrono::nanoseconds timeout,
                       std::stop_token st = {});
ProbeOutcome probe_api(std::shared_ptr<NetStack> stack, platform::netstack::Ipv4 server, std::uint16_t port,
                       std::chrono::nanoseconds timeout, std::stop_token st = {});

// The process at the other end of an accepted loopback TCP connection, as
// the kernel's socket table tells it.
struct LoopbackPeer {
  bool known = false;         // the peer's socket was found, still open
  bool same_user = false;     // owned by this process's effective user
  bool this_process = false;  // one of this process's own sockets
};
LoopbackPeer loopback_peer(int accepted_fd);

// How the probe reads the bytes of a reply (step 4 of the probe).
ProbeOutcome classify_reply(std::string_view bytes);
std::string decode_chunked(std::string_view text);

}  // namespace tarnelo::apptunnel
