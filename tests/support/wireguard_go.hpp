// wireguard-go as the server's side of a tunnel, inside the test's private
// network namespace (support/netns.hpp): an interface with a fresh key,
// listening on a free UDP port, addressed 10.72.0.1/16 and up; its peers set
// and read with `wg` (argument vectors, no shell). The process is killed
// when the object goes, or with the test (WG_PROCESS_FOREGROUND=1 must be set).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "wireguard/crypto.hpp"

namespace tarnelo::testing {

// A child killed with its process group when the guard goes.
class ChildGuard {
 public:
  explicit ChildGuard(Child c) : c_(c) {}
  ~ChildGuard() { stop(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  int pid() const { return c_.pid; }
  // Waits up to `limit` for the child to exit by itself; true if it did.
  bool wait_exit(std::chrono::milliseconds limit);
  void stop();

 private:
  void close_fd();
  Child c_;
};

// Standard base64, as wg writes keys.
std::string wg_key_text(const platform::wireguard::Key& key);

class WireGuardGo {
 public:
  // Throws std::runtime_error when wireguard-go, wg or ip fail.
  explicit WireGuardGo(std::string name);
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  const std::string& name() const { return name_; }
  // `endpoint` "host:port"; `keepalive` in seconds.
  void set_peer(const std::string& peer, const std::string& allowed_ips,
                const std::optional<std::string>& endpoint = std::nullopt,
                std::optional<int> keepalive = std::nullopt);
  void remove_peer(const std::string& peer);
  void set_listen_port(std::uint16_t port);
  // Seconds since the epoch of the latest handshake with `peer` (0: none).
  long latest_handshake(const std::string& peer);
  // The peer's endpoint as wg shows it ("(none)" before any).
  std::string endpoint(const std::string& peer);
  std::vector<std::string> peers();
  // Ends the process at once (its interface goes with it).
  void kill();

  platform::wireguard::Key secret{}, pub{};
  std::uint16_t port = 0;

 private:
  std::string wg(std::vector<std::string> args);
  std::string value_for(const std::string& what, const std::string& peer);
  TempDir dir_;
  std::string name_;
  std::filesystem::path key_file_, sock_;
  std::unique_ptr<ChildGuard> child_;
};

// Until `cond` holds (looked at every 20 ms) or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace tarnelo::testing
