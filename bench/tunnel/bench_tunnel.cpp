// Upload and download through the tunnel, ours against wireguard-go's:
//
//   bench_tunnel [--mib N]          (default 256; needs root for namespaces)
//
// Two namespaces, tnlbench-<pid>-a (client, this process joins it) and
// tnlbench-<pid>-b (server), joined by a veth pair whose link-local addresses
// exist only inside them; both are removed at exit. The server namespace runs
// wireguard-go as 10.72.0.1/16 and socat as sink and source. Four legs in one
// run, N MiB each way:
//   ours     TunnelStream → NetStack → our peer (one-thread pump) → UDP
//   engine   TunnelStream over start_tunnel's engine (its driver threads)
//   forward  socat over kernel TCP on loopback → the forwarder → the engine
//   kernel   socat over kernel TCP → a second wireguard-go in the client namespace
// Prints MiB/s and CPU-seconds per MiB (this process for ours, the engine and
// the forwarder, the client wireguard-go for the kernel leg) and the ratios;
// the targets are ours and the engine ≥ 0.7 and the forwarder ≥ 0.5 of
// wireguard-go's throughput each way.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/bench_common.hpp"
#include "apptunnel/forward.hpp"
#include "apptunnel/lib.hpp"
#include "apptunnel/netstack.hpp"
#include "apptunnel/transport.hpp"
#include "support/process.hpp"
#include "support/wg_pump.hpp"

namespace {

using namespace tarnelo;
namespace ns = platform::netstack;
namespace wg = platform::wireguard;
using bench::Clock;
using namespace std::chrono_literals;

// Globals because the signal handler in main captures nothing and reaches them through cleanup.
// Empty names mean no namespace was asked for yet, and cleanup skips them.
std::string g_a, g_b;
std::vector<int> g_children;
std::vector<std::string> g_sockets;

// Children go first: a process still running in a namespace keeps it alive after its name is
// deleted. Results of the deletes are ignored, so this also works when setup stopped halfway and
// one namespace was never made.
void cleanup() {
  for (int pid : g_children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // SIGKILL gives wireguard-go no chance to unlink its control socket, so the files are removed by
  // hand.
  for (auto& s : g_sockets) std::remove(s.c_str());
  for (auto& n : {g_a, g_b})
    if (!n.empty()) testing::run_process({"/usr/sbin/ip", "netns", "del", n});
}

// Runs one setup command to its end. A non-zero exit prints the command with its stderr, cleans up
// and ends the program, so callers need no check and later steps can rely on earlier ones.
void must(const std::vector<std::string>& argv) {
  auto r = testing::run_process(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    std::fprintf(stderr, "failed: %s\n%s", cmd.c_str(), r.err.c_str());
    cleanup();
    std::exit(1);
  }
}

// The standard padded alphabet is what the wg tool reads. A 32-byte key becomes 44 characters and
// a terminating NUL, 45 bytes, which fits the buffer.
std::string b64(const wg::Key& k) {
  char out[64];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// For children that outlive the call. Their output is not read, and the recorded pid is what lets
// cleanup kill and reap them.
int spawn(const std::vector<std::string>& argv) {
  auto c = testing::start_process(argv);
  ::close(c.out_fd);
  g_children.push_back(c.pid);
  return c.pid;
}

// wireguard-go on `name`, inside namespace `netns` (empty: ours).
int start_wg(const std::string& netns, const std::string& name, const wg::Key& secret, const std::string& dir) {
  std::vector<std::string> argv = {"/usr/bin/wireguard-go", name};
  // "ip netns exec" replaces itself with the command it runs, so the pid from spawn is
  // wireguard-go's own. That also needs the foreground setting main puts in the environment, since
  // wireguard-go otherwise moves to the background under another pid.
  if (!netns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
  int pid = spawn(argv);
  const std::string sock = "/var/run/wireguard/" + name + ".sock";
  g_sockets.push_back(sock);
  // The socket appears once the device can be configured. The wait gives up after 500 sleeps of 10
  // ms, about 5 s; the wg command below then fails and ends the run through must.
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  // wg takes a private key as a file name, not as an argument. The inner block closes the stream,
  // so the key is on disk before wg opens it.
  const std::string key = dir + "/" + name + ".key";
  { std::ofstream(key) << b64(secret) << "\n"; }
  ::chmod(key.c_str(), 0600);
  must({"/usr/bin/wg", "set", name, "private-key", key});
  return pid;
}

// User plus system time of all threads of `pid`, in seconds. With 100 ticks a second, 250 user and
// 50 system ticks give 3.0; nothing finer than a tick is seen.
double proc_cpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in parentheses and may itself hold spaces or brackets, so
  // parsing starts after the last ')'. The first field read there is number 3, which is why the
  // loop counts from 3 to reach 14 (user) and 15 (system).
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers every thread of this process, so pump and engine threads are included, but not child
// processes such as socat.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return bench::cpu_seconds(u);
}

// Looks at the socket table instead of connecting: the socat listeners here take a single
// connection, and a probe would use it up. The table is read inside `netns` because /proc/net
// shows the reader's own namespace.
bool wait_listening_in(const std::string& netns, std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (int i = 0; i < 500; ++i) {
    auto r = testing::run_process({"/usr/sbin/ip", "netns", "exec", netns, "/bin/cat", "/proc/net/tcp"});
    // Local port, an all-zero remote end, then state 0A, which is LISTEN. Port 7301 is searched
    // for as ":1C85 00000000:0000 0A".
    if (r.out.find(std::string(hex) + " 00000000:0000 0A") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Leg {
  double seconds = 0, cpu = 0;
};

// `bytes` zeros up a TunnelStream to a sink on 10.72.0.1:`port`, closed in order.
Leg stream_up(const std::shared_ptr<apptunnel::NetStack>& stack, std::uint16_t port, std::size_t bytes) {
  auto s = apptunnel::TunnelStream::connect(stack, ns::Ipv4::of(10, 72, 0, 1), port);
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().text.c_str());
    return {};
  }
  std::vector<std::uint8_t> block(1 << 16, 0);
  // Both clocks start after the connection is up, so connection setup is not in the figures.
  const double c0 = self_cpu();
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    // A write may accept less than it was offered, so progress follows the returned count. The
    // last block is cut to size: for 100,000 bytes the first offer is 65,536 and, if all of that
    // is taken, the next is 34,464.
    auto w = s->write(std::span(block).first(std::min(block.size(), bytes - sent)));
    if (!w) break;
    sent += *w;
  }
  // Ending our side makes the sink see end of file and close. The read below waits for that close,
  // so the time covers delivery and not just filling local buffers.
  s->shutdown();
  std::vector<std::uint8_t> buf(64);
  (void)s->read(buf, {}, Clock::now() + 120s);
  return {bench::since(t0), self_cpu() - c0};
}

// Everything a source on 10.72.0.1:`port` sends, down a TunnelStream.
Leg stream_down(const std::shared_ptr<apptunnel::NetStack>& stack, std::uint16_t port, std::size_t bytes) {
  auto s = apptunnel::TunnelStream::connect(stack, ns::Ipv4::of(10, 72, 0, 1), port);
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().text.c_str());
    return {};
  }
  std::vector<std::uint8_t> buf(1 << 16);
  const double c0 = self_cpu();
  const auto t0 = Clock::now();
  std::size_t got = 0;
  for (;;) {
    // The deadline is renewed for each read: it limits 120 s of silence, not the whole transfer.
    // Zero bytes is the source's orderly close.
    auto r = s->read(buf, {}, Clock::now() + 120s);
    if (!r || *r == 0) break;
    got += *r;
  }
  if (got != bytes) std::fprintf(stderr, "download got %zu of %zu bytes\n", got, bytes);
  return {bench::since(t0), self_cpu() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
  const std::size_t bytes = mib << 20;
  if (sodium_init() < 0) return 1;
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  // An interrupted run still removes its namespaces and children.
  for (int sig : {SIGINT, SIGTERM}) std::signal(sig, [](int) {
    cleanup();
    std::_Exit(1);
  });
  const std::string pid = std::to_string(::getpid());
  // Set before the namespaces are created, so a failure in any command below already finds the
  // names to delete.
  g_a = "tnlbench-" + pid + "-a";
  g_b = "tnlbench-" + pid + "-b";
  testing::TempDir tmp;
  const std::string dir = tmp.path().string();

  must({"/usr/sbin/ip", "netns", "add", g_a});
  must({"/usr/sbin/ip", "netns", "add", g_b});
  // The peer end is created directly in the server namespace. The /30 holds just the two addresses
  // given next, and this link carries the encrypted UDP of every leg.
  must({"/usr/sbin/ip", "-n", g_a, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", g_b});
  must({"/usr/sbin/ip", "-n", g_a, "addr", "add", "169.254.72.1/30", "dev", "va"});
  must({"/usr/sbin/ip", "-n", g_b, "addr", "add", "169.254.72.2/30", "dev", "vb"});
  for (auto& [n, l] : {std::pair{g_a, "va"}, std::pair{g_b, "vb"}}) {
    must({"/usr/sbin/ip", "-n", n, "link", "set", l, "up"});
    must({"/usr/sbin/ip", "-n", n, "link", "set", "lo", "up"});
  }
  // Join the client namespace before any thread starts.
  int nsfd = ::open(("/var/run/netns/" + g_a).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, while threads and children created later inherit the
  // namespace. From here on, sockets opened by this process and commands run without "-n" belong
  // to the client side.
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    cleanup();
    return 1;
  }
  ::close(nsfd);

  const wg::Key server_secret = wg::random_secret(), ours_secret = wg::random_secret(),
                client_secret = wg::random_secret(), engine_secret = wg::random_secret();
  const std::string srv = "wgs" + pid, cli = "wgc" + pid;
  start_wg(g_b, srv, server_secret, dir);
  // One server peer per client key, each with its own /32, since WireGuard picks the peer for a
  // reply by its allowed address. No endpoints are given: the server learns them from the
  // handshakes. The command works from the client namespace because wg reaches the device through
  // its socket file.
  must({"/usr/bin/wg", "set", srv, "listen-port", "51820", "peer", b64(wg::x25519_public(ours_secret)), "allowed-ips",
        "10.72.0.5/32", "peer", b64(wg::x25519_public(client_secret)), "allowed-ips", "10.72.0.6/32", "peer",
        b64(wg::x25519_public(engine_secret)), "allowed-ips", "10.72.0.7/32"});
  must({"/usr/sbin/ip", "-n", g_b, "addr", "add", "10.72.0.1/16", "dev", srv});
  must({"/usr/sbin/ip", "-n", g_b, "link", "set", srv, "up"});
  const int client_pid = start_wg("", cli, client_secret, dir);
  must({"/usr/bin/wg", "set", cli, "peer", b64(wg::x25519_public(server_secret)), "allowed-ips", "10.72.0.1/32",
        "endpoint", "169.254.72.2:51820"});
  must({"/usr/sbin/ip", "addr", "add", "10.72.0.6/32", "dev", cli});
  must({"/usr/sbin/ip", "link", "set", cli, "up"});
  // A /32 address brings no route to the server with it. Only the kernel leg depends on this one;
  // the other legs do their TCP in user space and send UDP over the veth link.
  must({"/usr/sbin/ip", "route", "add", "10.72.0.1/32", "dev", cli});

  const auto server_ip = ns::Ipv4::of(10, 72, 0, 1);
  auto transport = apptunnel::UdpTransport::bind(apptunnel::SocketAddr::v4(0, 0));
  if (!transport) return 1;
  auto created = apptunnel::create_net_stack(ns::Ipv4::of(10, 72, 0, 5), 32);
  auto stack = created.stack;
  testing::WgPump pump({ours_secret, wg::x25519_public(server_secret), std::nullopt, 25}, stack,
                       std::move(created.packets), *transport, *apptunnel::SocketAddr::parse("169.254.72.2", 51820),
                       ns::Ipv4::of(10, 72, 0, 5), server_ip);

  const std::string n = std::to_string(bytes);
  // Each listener serves one connection, so every transfer starts its own on a fresh port. Waiting
  // for it keeps the client from connecting too early.
  auto sink = [&](std::uint16_t port) {
    spawn({"/usr/sbin/ip", "netns", "exec", g_b, "/usr/bin/socat", "-u",
           "TCP-LISTEN:" + std::to_string(port) + ",bind=10.72.0.1,reuseaddr", "GOPEN:/dev/null"});
    wait_listening_in(g_b, port);
  };
  // Sends exactly `bytes` zeros and closes, which is the end of stream the receiving side stops
  // at.
  auto source = [&](std::uint16_t port) {
    spawn({"/usr/sbin/ip", "netns", "exec", g_b, "/usr/bin/socat", "-u", "OPEN:/dev/zero,readbytes=" + n,
           "TCP-LISTEN:" + std::to_string(port) + ",bind=10.72.0.1,reuseaddr"});
    wait_listening_in(g_b, port);
  };

  // Ours.
  Leg ours_up, ours_down, engine_up, engine_down, fwd_up, fwd_down, wg_up, wg_down;
  sink(7301);
  ours_up = stream_up(stack, 7301, bytes);
  source(7302);
  ours_down = stream_down(stack, 7302, bytes);
  // The engine as the program starts it, and its loopback forwarder.
  {
    apptunnel::TunnelConfig config;
    config.endpoint = "169.254.72.2:51820";
    config.secret_key = engine_secret;
    config.server_key = wg::x25519_public(server_secret);
    config.device_address = ns::Ipv4::of(10, 72, 0, 7);
    config.server_tunnel_ip = server_ip;
    auto engine = apptunnel::start_tunnel(config);
    if (!engine) {
      std::fprintf(stderr, "start_tunnel: %s\n", engine.error().text().c_str());
      cleanup();
      return 1;
    }
    sink(7305);
    engine_up = stream_up((*engine)->stack(), 7305, bytes);
    source(7306);
    engine_down = stream_down((*engine)->stack(), 7306, bytes);
    sink(7307);
    auto up = apptunnel::start_forwarder(**engine, 7307);
    source(7308);
    auto down = apptunnel::start_forwarder(**engine, 7308);
    if (!up || !down) {
      std::fprintf(stderr, "forwarder did not start\n");
      cleanup();
      return 1;
    }
    // Sampled after the forwarders are up. The difference holds the work of forwarder and engine,
    // without socat's.
    const double c0 = self_cpu();
    fwd_up.seconds = bench::run_timed({"socat", "-u", "OPEN:/dev/zero,readbytes=" + n,
                                       "TCP:127.0.0.1:" + std::to_string(up->local_address.port())});
    fwd_up.cpu = self_cpu() - c0;
    const double c1 = self_cpu();
    fwd_down.seconds =
        bench::run_timed({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(down->local_address.port()), "GOPEN:/dev/null"});
    fwd_down.cpu = self_cpu() - c1;
    // Stops the forwarders while the engine they were started on still exists; it is released at
    // the end of this block.
    up->task.abort();
    down->task.abort();
  }
  // wireguard-go ↔ wireguard-go, kernel TCP.
  {
    sink(7303);
    // Counts the client wireguard-go alone. The kernel's TCP work is outside this figure, whereas
    // the legs measured with self_cpu include their user-space TCP.
    const double c0 = proc_cpu(client_pid);
    wg_up.seconds =
        bench::run_timed({"socat", "-u", "OPEN:/dev/zero,readbytes=" + n, "TCP:10.72.0.1:7303"});
    wg_up.cpu = proc_cpu(client_pid) - c0;
    source(7304);
    const double c1 = proc_cpu(client_pid);
    wg_down.seconds = bench::run_timed({"socat", "-u", "TCP:10.72.0.1:7304", "GOPEN:/dev/null"});
    wg_down.cpu = proc_cpu(client_pid) - c1;
  }
  const double m = static_cast<double>(mib);
  std::printf("tunnel %zu MiB each way\n", mib);
  std::printf("%-10s %12s %14s %12s %14s\n", "", "up MiB/s", "up CPU-s/MiB", "down MiB/s", "down CPU-s/MiB");
  std::printf("%-10s %12.1f %14.4f %12.1f %14.4f\n", "ours", m / ours_up.seconds, ours_up.cpu / m,
              m / ours_down.seconds, ours_down.cpu / m);
  auto row = [&](const char* name, const Leg& up, const Leg& down) {
    std::printf("%-10s %12.1f %14.4f %12.1f %14.4f\n", name, m / up.seconds, up.cpu / m, m / down.seconds,
                down.cpu / m);
  };
  row("engine", engine_up, engine_down);
  row("forward", fwd_up, fwd_down);
  row("wg-go", wg_up, wg_down);
  auto ratio = [&](const char* name, const Leg& up, const Leg& down, double target) {
    // Both sides move the same bytes, so the speed ratio is the times inverted: 2.0 s for
    // wireguard-go against 2.5 s gives 0.80. The CPU ratio is the other way up, and below 1 means
    // less CPU than wireguard-go. The target is only printed; missing it does not change the exit
    // code.
    std::printf("ratio %s/wg-go: up %.2f, down %.2f (target >= %.2f); CPU per MiB up %.2f, down %.2f\n", name,
                wg_up.seconds / up.seconds, wg_down.seconds / down.seconds, target, up.cpu / wg_up.cpu,
                down.cpu / wg_down.cpu);
  };
  ratio("ours", ours_up, ours_down, 0.7);
  ratio("engine", engine_up, engine_down, 0.7);
  ratio("forward", fwd_up, fwd_down, 0.5);
  cleanup();
  return 0;
}
