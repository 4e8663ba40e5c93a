// Debian's Radicale as a real CalDAV/CardDAV peer: one server per test on a
// loopback port it picks itself, storing under a folder the test names, no
// authentication (any user name), each user reaching only their own
// collections. The port is read from its "Listening on" log line; the log is
// drained afterwards so the server never blocks on a full pipe.
#pragma once

#include "support/process.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace tarnelo::testing {

class RadicalePeer {
 public:
  // Throws when Radicale does not start listening within 30 seconds.
  explicit RadicalePeer(const std::filesystem::path& storage);
  ~RadicalePeer();
  RadicalePeer(const RadicalePeer&) = delete;
  RadicalePeer& operator=(const RadicalePeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<user>/"
  std::string user_url(std::string_view user) const;

 private:
  Child child_;
  int port_ = 0;
  std::thread drain_;
};

}  // namespace tarnelo::testing
