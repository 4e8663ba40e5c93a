#include "support/script_service.hpp"

#include "base/atomic_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarnelo::testing {

ScriptService::ScriptService(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), (std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/support" / script).string());
  args.insert(args.begin(), "/usr/bin/python3");
  args.push_back((dir_.path() / "records.jsonl").string());
  Child child = start_process(args);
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

ScriptService::~ScriptService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::vector<nlohmann::json> ScriptService::records() const {
  std::vector<nlohmann::json> out;
  auto text = base::read_file(dir_.path() / "records.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

}  // namespace tarnelo::testing
