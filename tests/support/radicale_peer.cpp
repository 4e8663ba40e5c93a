#include "support/radicale_peer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>

namespace tarnelo::testing {

RadicalePeer::RadicalePeer(const std::filesystem::path& storage) {
  child_ = start_process({"/usr/bin/radicale", "--config", "", "--server-hosts", "127.0.0.1:0", "--auth-type", "none",
                          "--rights-type", "owner_only", "--storage-filesystem-folder", storage.string(),
                          "--logging-level", "info"},
                         true);
  const std::regex listening(R"(Listening on '\[?127\.0\.0\.1\]?:(\d+)')");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string log;
  char buf[4096];
  while (port_ == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{child_.out_fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(child_.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(log, m, listening)) port_ = std::stoi(m[1]);
  }
  if (port_ == 0) {
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    ::close(child_.out_fd);
    throw std::runtime_error("radicale did not start: " + log);
  }
  drain_ = std::thread([fd = child_.out_fd] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  });
}

RadicalePeer::~RadicalePeer() {
  ::kill(child_.pid, SIGTERM);
  ::waitpid(child_.pid, nullptr, 0);
  // The server's end is closed now: the drain reads to the end and stops.
  drain_.join();
  ::close(child_.out_fd);
}

std::string RadicalePeer::user_url(std::string_view user) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(user) + "/";
}

}  // namespace tarnelo::testing
