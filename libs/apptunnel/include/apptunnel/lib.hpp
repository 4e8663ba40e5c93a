// One running tunnel: start_tunnel() opens the UDP socket, creates the
// network stack (its task starts), the status and command channels and the
// driver task, and answers a shared TunnelHandle.
//
// Whoever holds the handle keeps the engine alive. Releasing the last
// reference stops the driver task and waits for it (a name lookup it is in
// ends first), then lets go of the stack, the status receiver and the
// command channel (closing it). The stack task ends with the NetStack, once
// its last reference is gone (open connections keep it). Not to be released
// under a lock that a task of the tunnel takes.
//
//   device 10.72.0.5, server 10.72.0.1   → interface 10.72.0.5/16
//   prefix = min(16, leading bits the two addresses share)
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <variant>

#include "apptunnel/driver.hpp"
#include "apptunnel/netstack.hpp"
#include "apptunnel/task.hpp"

namespace tarnelo::apptunnel {

struct TunnelConfig {
  std::optional<std::string> endpoint;    // "host:port"
  std::optional<std::string> rendezvous;  // read by rendezvous_addr_from_url
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(60);
  Key secret_key{};
  Key server_key{};
  platform::netstack::Ipv4 device_address;
  platform::netstack::Ipv4 server_tunnel_ip;
  Resolver resolver;  // empty: the system's name lookup
};

struct TunnelStartError {
  std::variant<std::string, std::error_code> error;  // Text or Io
  std::string text() const;
};

class TunnelHandle {
 public:
  TunnelHandle(std::shared_ptr<NetStack> stack, std::shared_ptr<StatusChannel> status,
               std::shared_ptr<CommandChannel> commands, TaskHandle driver, platform::netstack::Ipv4 server_tunnel_ip);
  ~TunnelHandle();
  TunnelHandle(const TunnelHandle&) = delete;
  TunnelHandle& operator=(const TunnelHandle&) = delete;

  // Asks the driver task to stop, without waiting (the release waits).
  void request_stop() { driver_.abort(); }
  // The driver task has returned, so the release waits for nothing.
  bool ended() const { return driver_.ended(); }

  const std::shared_ptr<NetStack>& stack() const { return stack_; }
  const std::shared_ptr<StatusChannel>& status() const { return status_; }
  platform::netstack::Ipv4 server_tunnel_ip() const { return server_tunnel_ip_; }

 private:
  std::shared_ptr<NetStack> stack_;
  std::shared_ptr<StatusChannel> status_;
  std::shared_ptr<CommandChannel> commands_;
  TaskHandle driver_;
  platform::netstack::Ipv4 server_tunnel_ip_;
};

tl::expected<std::shared_ptr<TunnelHandle>, TunnelStartError> start_tunnel(TunnelConfig config);

// A copy of the current status; does not count as seen.
TunnelStatus status_snapshot(const TunnelHandle& handle);

// min(16, common leading bits), 32 when equal before the cap.
std::uint8_t tunnel_prefix_length(platform::netstack::Ipv4 device, platform::netstack::Ipv4 server);

}  // namespace tarnelo::apptunnel
