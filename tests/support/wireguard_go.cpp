/*
 * Runs wireguard-go as a child process and drives its interface through the `wg` and `ip`
 * programs. The constructor writes the key, starts the child, waits for its control socket, then
 * configures the interface in that order, as `wg` needs a socket that answers. Later changes and
 * queries go through one private helper, which turns a non-zero exit into an exception and hands
 * back the output for parsing. The child's lifetime hangs on a guard object, whose pid of -1 means
 * there is nothing left to kill.
 */
#include "support/wireguard_go.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnelo::testing {

namespace wgc = platform::wireguard;
using namespace std::chrono_literals;

namespace {
// wireguard-go makes its control socket's file before it listens on it; a
// `wg` that finds the file but cannot connect takes it for a stale one,
// removes it and turns to the kernel's WireGuard instead. Ready is when a
// connection is taken.
bool accepts_connections(const std::filesystem::path& socket_file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = socket_file.string();
  // A path that fills sun_path exactly is refused too: one byte must stay for the terminating
  // zero, which comes from the zeroed struct.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::copy(text.begin(), text.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// Polls without blocking and sends no signal; the child's exit status is dropped. A limit of zero
// returns false without looking at a child still held.
bool ChildGuard::wait_exit(std::chrono::milliseconds limit) {
  if (c_.pid < 0) return true;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(c_.pid, &st, WNOHANG) == c_.pid) {
      close_fd();
      // Once reaped, the pid may be given to another process, so it is forgotten here to keep
      // stop() from killing a stranger.
      c_.pid = -1;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void ChildGuard::stop() {
  if (c_.pid > 0) {
    kill_child(c_.pid);
    c_.pid = -1;
  }
  close_fd();
}

void ChildGuard::close_fd() {
  if (c_.out_fd >= 0) ::close(c_.out_fd);
  c_.out_fd = -1;
}

std::string wg_key_text(const wgc::Key& key) {
  // A 32-byte key takes 44 characters and a final zero, so 64 is enough.
  char out[64];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// The condition is asked once more after the limit, so it is called at least once, and a change
// during the last sleep still counts.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Binding to port 0 lets the kernel choose; getsockname then reads the choice back. Returns 0 when
// a call fails.
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {

ProcessResult run_quick(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.timeout_seconds = 30;
  return run_process(argv, o);
}

void ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  auto r = run_quick(args);
  if (r.exit_code != 0) throw std::runtime_error("ip failed: " + r.err);
}

}  // namespace

WireGuardGo::WireGuardGo(std::string name) : name_(std::move(name)) {
  secret = wgc::random_secret();
  pub = wgc::x25519_public(secret);
  key_file_ = dir_.path() / "server.key";
  { std::ofstream(key_file_) << wg_key_text(secret) << "\n"; }
  ::chmod(key_file_.c_str(), 0600);
  port = free_udp_port();
  child_ = std::make_unique<ChildGuard>(start_process({"/usr/bin/wireguard-go", name_}));
  sock_ = "/var/run/wireguard/" + name_ + ".sock";
  // A busy machine may take its time to start it.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!accepts_connections(sock_) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // The loop above ends on success or on timeout; this further attempt tells which. If it throws,
  // the destructor doesn't run, but child_ is already built and its guard still stops the process.
  if (!accepts_connections(sock_)) throw std::runtime_error("wireguard-go did not start");
  wg({"set", name_, "private-key", key_file_.string(), "listen-port", std::to_string(port)});
  ip({"addr", "add", "10.72.0.1/16", "dev", name_});
  ip({"link", "set", name_, "up"});
}

WireGuardGo::~WireGuardGo() { kill(); }

// An empty child_ marks the work as done, so the destructor may follow an explicit call. The
// error_code overload keeps a failed removal from throwing out of the destructor.
void WireGuardGo::kill() {
  if (!child_) return;
  child_.reset();
  std::error_code ec;
  std::filesystem::remove(sock_, ec);
}

void WireGuardGo::set_peer(const std::string& peer, const std::string& allowed_ips,
                           const std::optional<std::string>& endpoint, std::optional<int> keepalive) {
  std::vector<std::string> a{"set", name_, "peer", peer, "allowed-ips", allowed_ips};
  if (endpoint) a.insert(a.end(), {"endpoint", *endpoint});
  if (keepalive) a.insert(a.end(), {"persistent-keepalive", std::to_string(*keepalive)});
  wg(a);
}

void WireGuardGo::remove_peer(const std::string& peer) { wg({"set", name_, "peer", peer, "remove"}); }

void WireGuardGo::set_listen_port(std::uint16_t p) {
  wg({"set", name_, "listen-port", std::to_string(p)});
  // Reached only if `wg` succeeded, so a failure leaves the old number in place.
  port = p;
}

// Each line is a peer key, a tab and the value: for peer K, "K\t17\n" gives "17". An unlisted peer
// gives an empty string.
std::string WireGuardGo::value_for(const std::string& what, const std::string& peer) {
  auto out = wg({"show", name_, what});
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == peer) return line.substr(tab + 1);
    at = end + 1;
  }
  return "";
}

long WireGuardGo::latest_handshake(const std::string& peer) {
  auto v = value_for("latest-handshakes", peer);
  return v.empty() ? 0 : std::stol(v);
}

std::string WireGuardGo::endpoint(const std::string& peer) { return value_for("endpoints", peer); }

// With "A\nB\n", the line ends are found at 1 and 3, and `at` moves 0, 2, 4, which ends the loop.
// A last line without a newline is kept, empty lines are skipped.
std::vector<std::string> WireGuardGo::peers() {
  auto out = wg({"show", name_, "peers"});
  std::vector<std::string> list;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) list.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return list;
}

std::string WireGuardGo::wg(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/wg");
  auto r = run_quick(args);
  if (r.exit_code != 0) throw std::runtime_error("wg failed: " + r.err);
  return r.out;
}

}  // namespace tarnelo::testing
