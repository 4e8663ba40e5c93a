// The loopback forwarder and the API probe.
//
// start_forwarder() listens on 127.0.0.1 (a port the system picks) and joins
// every accepted connection to a new TunnelStream toward the server's tunnel
// address and the given port, copying bytes both ways without looking at
// them (TLS, when used, runs end to end). At most kMaxForwarded connections
// run at once; further ones are closed at once. A tunnel side that ends by a
// reset resets the local connection too, so an HTTP client never takes a
// cut-off answer for a complete one. Aborting the Forwarder's task closes the
// listener and ends every connection.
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

// How the probe reads the bytes of a reply (step 4 of the probe).
ProbeOutcome classify_reply(std::string_view bytes);
std::string decode_chunked(std::string_view text);

}  // namespace tarnelo::apptunnel
