#include "support/fake_tray_watcher.hpp"

#include "contracts/atomic_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarnelo::testing {

namespace {

std::string script() { return (std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/support/fake_sni_watcher.py").string(); }

// The item path: ayatana registers its object path, others their bus name.
std::pair<std::string, std::string> item_address(const nlohmann::json& registration) {
  const std::string item = registration.value("item", "");
  const std::string sender = registration.value("sender", "");
  if (item.starts_with("/")) return {sender, item};
  return {item, "/StatusNotifierItem"};
}

std::optional<int> node_id(const nlohmann::json& node, const std::string& label) {
  if (!node.is_object()) return std::nullopt;
  if (node.value("label", "") == label) return node.value("id", 0);
  for (const auto& child : node.value("children", nlohmann::json::array()))
    if (auto id = node_id(child, label)) return id;
  return std::nullopt;
}

}  // namespace

FakeTrayWatcher::FakeTrayWatcher() {
  Child child = start_process({"/usr/bin/python3", script(), "serve", (dir_.path() / "items.jsonl").string()});
  pid_ = child.pid;
  out_ = child.out_fd;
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

FakeTrayWatcher::~FakeTrayWatcher() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::vector<nlohmann::json> FakeTrayWatcher::registrations() const {
  std::vector<nlohmann::json> out;
  auto text = contracts::read_file(dir_.path() / "items.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::optional<nlohmann::json> FakeTrayWatcher::read(const nlohmann::json& registration) {
  auto [service, path] = item_address(registration);
  auto r = run_process({"/usr/bin/python3", script(), "read", service, path});
  if (r.exit_code != 0) return std::nullopt;
  auto item = nlohmann::json::parse(r.out, nullptr, false);
  if (item.is_discarded()) return std::nullopt;
  return item;
}

bool FakeTrayWatcher::click(const nlohmann::json& registration, const std::string& label) {
  auto item = read(registration);
  if (!item) return false;
  auto id = node_id((*item)["layout"], label);
  if (!id) return false;
  auto [service, path] = item_address(registration);
  auto r = run_process({"/usr/bin/python3", script(), "click", service, (*item)["Menu"].get<std::string>(),
                        std::to_string(*id)});
  return r.exit_code == 0;
}

}  // namespace tarnelo::testing
