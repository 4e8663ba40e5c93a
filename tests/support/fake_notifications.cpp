#include "support/fake_notifications.hpp"

#include "contracts/atomic_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarnelo::testing {

namespace {

std::filesystem::path script() { return std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/support/fake_notifications.py"; }

}  // namespace

FakeNotifications::FakeNotifications() {
  Child child = start_process({"/usr/bin/python3", script().string(), (dir_.path() / "calls.jsonl").string()});
  pid_ = child.pid;
  out_ = child.out_fd;
  // The pipe stays open until the end: the service writes "ready" once.
  std::string seen;
  pollfd p{out_, POLLIN, 0};
  while (seen.find("ready\n") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    char buf[64];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ready_ = seen.find("ready\n") != std::string::npos;
}

FakeNotifications::~FakeNotifications() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::vector<nlohmann::json> FakeNotifications::calls() const {
  std::vector<nlohmann::json> out;
  auto text = contracts::read_file(dir_.path() / "calls.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

bool FakeNotifications::invoke(std::uint32_t id, const std::string& action) const {
  auto r = run_process({"/usr/bin/dbus-send", "--session", "--type=method_call", "--dest=org.freedesktop.Notifications",
                        "/org/freedesktop/Notifications", "com.tarnelo.FakeNotifications.Invoke",
                        "uint32:" + std::to_string(id), "string:" + action});
  return r.exit_code == 0;
}

}  // namespace tarnelo::testing
