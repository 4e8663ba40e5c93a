// What open copies cost while nothing happens.
//
//   bench_idle [--copies N] [--files F] [--seconds S] [--busy N]
//
// N copies (default 20), each a vault of F small files (default 5,000, in
// folders of 100) on the loopback fake server with its events sockets (in a
// child process: its CPU time is printed apart, since a real server is not
// on the user's machine)
// and already in the copy's folder, are opened as the desktop app opens
// them: sync client, background loop, status watcher, events socket, event
// consumer and search catch-up. Once every copy has finished its first
// cycle and one rescan period (15 s) has passed, the process's CPU time
// (user + system, getrusage) is measured over S idle seconds (default 300,
// a third of the quiet walk period, over which the copies' walks are spread
// evenly). The figure includes what the loops' 30-second quiet cycles, the
// watcher's 15-second rescan passes and the walks of the quiet copies that
// fall in the window cost.
// Prints the CPU seconds, the CPU seconds per minute and the share of one
// core beside the wake-ups per second and the preemptions per second, then
// the same per source, by thread name: cycles (the sync loops, and the
// thread that runs the quiet cycles of every copy in turn), quiet schedule
// (the one thread that keeps every copy's quiet time), guard (the status
// watcher of all copies: its 15-second rescan passes and the ticks while
// something changes), catch-up (search), sockets (events sockets and their
// consumers), pools (the worker and blocking pools), and the rest (this
// thread, threads that ended in the window).
// A wake-up is a voluntary context switch: a thread went to sleep (a timed
// wait, a lock, a socket or the disk) and something woke it again, which is
// what wakes an idle machine. A preemption is an involuntary one: another
// process took the CPU from a thread while it ran. Preemptions come from the
// machine's load, not from the program (busy cores preempt the same work
// more often), so they are printed apart and not held to the target; the
// figure once added both, and busy windows nearly doubled it.
// There is no peer program to compare with; the targets are what a program
// doing nothing in the background may cost: at most 0.15 CPU seconds per
// minute and at most 1 wake-up per second. With --busy N a second window
// follows with N other processes keeping a core each busy: a background
// program must cost the same whatever else the machine does, so the targets
// hold for both. Exits 1 when a window misses one.
#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/engine_adapter.hpp"
#include "app/vaults/runtime.hpp"
#include "base/log.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"
#include "../common/bench_common.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace app = tarnelo::app;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;

namespace {

// The name and CPU seconds (user + system) in a /proc stat file of a
// process or a thread; nullopt when it is gone.
std::optional<std::pair<std::string, double>> stat_cpu(const fs::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return std::pair{line.substr(open + 1, close - open - 1),
                   (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// One thread as the window sees it: its name, its time on a CPU, how often
// it went to sleep to be woken again (voluntary switches: its wake-ups) and
// how often another process took its CPU while it ran (involuntary ones:
// preemptions, which the machine's load makes, not the program).
struct ThreadUse {
  std::string name;
  double cpu = 0;
  long wakeups = 0;
  long preemptions = 0;
};

// The thread's time on a CPU from its schedstat (nanoseconds, exact), where
// its stat counts whole clock ticks, too coarse for a thread that wakes for
// a few microseconds; the stat's figure when there is no schedstat.
std::optional<ThreadUse> thread_use(const fs::path& task) {
  auto seen = stat_cpu(task / "stat");
  if (!seen) return std::nullopt;
  ThreadUse use{seen->first, seen->second, 0, 0};
  std::ifstream sched(task / "schedstat");
  double ns = 0;
  if (sched >> ns) use.cpu = ns / 1e9;
  std::ifstream status(task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) use.wakeups = std::atol(line.substr(line.find(':') + 1).c_str());
    if (line.starts_with("nonvoluntary_ctxt_switches:"))
      use.preemptions = std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return use;
}

// Each live thread of this process, by thread id.
std::map<int, ThreadUse> thread_uses() {
  std::map<int, ThreadUse> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec))
    if (auto seen = thread_use(task.path())) out[std::atoi(task.path().filename().c_str())] = *seen;
  return out;
}

constexpr const char* kRest = "rest (this thread, ended)";

std::string source_of(const std::string& thread) {
  if (thread == "copy-cycles" || thread == "copy-quiet-run") return "cycles";
  if (thread == "copy-quiet") return "quiet schedule";
  if (thread == "copy-guard") return "guard (ticks, rescans)";
  if (thread == "copy-catch-up") return "catch-up";
  if (thread == "copy-socket" || thread == "copy-events") return "sockets";
  if (thread == "worker-pool" || thread == "blocking-pool") return "pools";
  return kRest;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

constexpr double kTargetPerMinute = 0.15;
constexpr double kTargetWakeups = 1.0;

std::string page_path(int f) { return "f" + std::to_string(f / 100) + "/page " + std::to_string(f) + ".md"; }
std::string page_text(int f) { return "# Page " + std::to_string(f) + "\n\nsome text\n"; }

// The child: the fake server with `copies` vaults of `files` pages each
// (the same bytes the copies hold, so the first cycle only records them).
// Prints {url, token, serverId, vaults} as one line on `out_fd`, then serves
// until its standard input closes.
[[noreturn]] void serve(int out_fd, int copies, int files) {
  try {
    FakeServer server;
    FakeApi api{server};
    FakeVaultFiles vault_files{server, &api};
    const std::string token = api.mint_session("ann", "bench");
    const std::string user = api.account_by_name("ann")->user_id;
    // The vaults' events sockets, as a real server holds them: without them
    // every copy's socket kept retrying, which no user's machine pays.
    tarnelo::testing::FakeEvents events{server};
    events.set_check([token](const tarnelo::testing::FakeRequest& r) -> std::optional<tarnelo::testing::FakeResponse> {
      if (r.header("authorization") != "Bearer " + token)
        return tarnelo::testing::FakeResponse::error(401, "unauthorized", "no session");
      return std::nullopt;
    });
    nlohmann::json vaults = nlohmann::json::array();
    for (int c = 0; c < copies; ++c) {
      const std::string vault = vault_files.add_vault();
      vault_files.set_role(vault, user, FakeRole::Owner);
      for (int f = 0; f < files; ++f) vault_files.put_file(vault, page_path(f), page_text(f));
      vaults.push_back(vault);
    }
    const std::string line =
        nlohmann::json{{"url", server.base_url()}, {"token", token}, {"serverId", api.server_id()}, {"vaults", vaults}}
            .dump() +
        "\n";
    (void)::write(out_fd, line.data(), line.size());
    ::close(out_fd);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_idle: fake server: %s\n", e.what());
    std::_Exit(1);
  }
  std::_Exit(0);
}

// CPU seconds of another process (every thread), from /proc; -1 when gone.
double process_cpu(pid_t pid) {
  auto seen = stat_cpu("/proc/" + std::to_string(pid) + "/stat");
  return seen ? seen->second : -1;
}

struct Source {
  double cpu = 0;
  long wakeups = 0;
  long preemptions = 0;
};

struct Window {
  double wall = 0;
  double used = 0;
  double server = 0;     // the fake server's CPU seconds (another process)
  long wakeups = 0;      // voluntary switches of every thread: how often one slept and woke
  long preemptions = 0;  // involuntary ones: a thread put off its CPU while it ran
  std::string load;      // the 1-minute load average at the window's end
  std::map<std::string, Source> by_source;
};

// Voluntary and involuntary context switches of every thread, ended ones
// included.
std::pair<long, long> context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw, u.ru_nivcsw};
}

Window measure(int seconds, pid_t server_pid) {
  Window w;
  const double server_before = process_cpu(server_pid);
  const auto threads_before = thread_uses();
  const double before = cpu_seconds();
  const auto switches_before = context_switches();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  w.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w.used = cpu_seconds() - before;
  const auto switches_after = context_switches();
  w.wakeups = switches_after.first - switches_before.first;
  w.preemptions = switches_after.second - switches_before.second;
  w.load = tarnelo::bench::load_average();
  w.server = process_cpu(server_pid) - server_before;
  const auto threads_after = thread_uses();
  // Threads that ended in the window are not in either list: the rest
  // takes what the sum of the named ones leaves.
  for (const auto& [tid, after] : threads_after) {
    auto seen = threads_before.find(tid);
    const bool known = seen != threads_before.end() && seen->second.name == after.name;
    const std::string source = source_of(after.name);
    if (source == kRest) continue;
    w.by_source[source].cpu += after.cpu - (known ? seen->second.cpu : 0.0);
    w.by_source[source].wakeups += after.wakeups - (known ? seen->second.wakeups : 0);
    w.by_source[source].preemptions += after.preemptions - (known ? seen->second.preemptions : 0);
  }
  Source named;
  for (const auto& [source, spent] : w.by_source) {
    named.cpu += spent.cpu;
    named.wakeups += spent.wakeups;
    named.preemptions += spent.preemptions;
  }
  w.by_source[kRest] = {std::max(0.0, w.used - named.cpu), std::max(0L, w.wakeups - named.wakeups),
                        std::max(0L, w.preemptions - named.preemptions)};
  return w;
}

// True when the window met both targets.
bool print_window(const char* what, const Window& w) {
  const double per_minute = w.used * 60.0 / w.wall;
  const double wakeups = static_cast<double>(w.wakeups) / w.wall;
  const double preemptions = static_cast<double>(w.preemptions) / w.wall;
  const bool cpu_met = per_minute <= kTargetPerMinute;
  const bool wakeups_met = wakeups <= kTargetWakeups;
  std::printf("%s, load %s: cpu %.3f s in %.1f s (%.3f s per minute, %.2f %% of one core; target <= %.2f: %s); "
              "%.2f wake-ups per second (target <= %.1f: %s); %.2f preemptions per second (not a wake-up)\n",
              what, w.load.c_str(), w.used, w.wall, per_minute, 100.0 * w.used / w.wall, kTargetPerMinute,
              cpu_met ? "met" : "MISSED", wakeups, kTargetWakeups, wakeups_met ? "met" : "MISSED", preemptions);
  for (const auto& [source, spent] : w.by_source)
    std::printf("  %-26s %7.3f s per minute, %6.2f wake-ups and %6.2f preemptions per second\n", source.c_str(),
                spent.cpu * 60.0 / w.wall, static_cast<double>(spent.wakeups) / w.wall,
                static_cast<double>(spent.preemptions) / w.wall);
  std::printf("  (the fake server answering, in its own process: %.3f s per minute, not counted)\n",
              w.server * 60.0 / w.wall);
  return cpu_met && wakeups_met;
}

}  // namespace

int main(int argc, char** argv) {
  int copies = 20;
  // The copies' quiet walks are spread over their period: a window of a
  // third of it holds a third of them.
  int seconds = 300;
  int file_count = 5000;
  int busy = 0;
  const char* usage = "usage: bench_idle [--copies N] [--files F] [--seconds S] [--busy N]";
  for (int i = 1; i < argc; ++i) {
    if (tarnelo::bench::busy_option(argc, argv, i, busy, usage)) continue;
    if (i + 1 >= argc) copies = 0;
    else if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--files") == 0) file_count = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[++i]);
    else copies = 0;
  }
  if (copies < 1 || seconds < 1 || file_count < 0) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  tarnelo::log::set_stderr_enabled_for_tests(false);
  // Each line as it is made, also into a file: the windows take minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The fake server in a process of its own, forked before this one starts
  // a thread: its CPU time is not the program's, and is printed apart.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(from_child[1], copies, file_count);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  nlohmann::json served;
  {
    std::string line;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    served = nlohmann::json::parse(line, nullptr, false);
  }
  struct EndChild {
    int stdin_fd;
    pid_t pid;
    ~EndChild() {
      ::close(stdin_fd);
      ::waitpid(pid, nullptr, 0);
    }
  } end_child{to_child[1], child};
  if (!served.is_object() || !served.contains("vaults")) {
    std::fprintf(stderr, "the fake server did not start\n");
    return 1;
  }
  const std::string base_url = served["url"];
  const std::string token = served["token"];

  tarnelo::testing::TempDir dir;
  auto loaded = app::load_state(dir.path() / "data", app::make_memory_keychain(), [](const nlohmann::json&) {}, false);
  if (!loaded) {
    std::fprintf(stderr, "state: %s\n", loaded.error().message.c_str());
    return 1;
  }
  app::SharedState state = *loaded;
  (void)app::update_registry(*state, [&](app::Prefs& p) {
    app::ServerRecord r;
    r.url = base_url;
    r.server_id = *tarnelo::contracts::Ulid::parse(served["serverId"].get<std::string>());
    r.name = "Home";
    r.username = "ann";
    p.servers.push_back(r);
  });
  (void)state->keychain->set("token:" + app::trim_trailing_slashes(base_url), token);

  for (int c = 0; c < copies; ++c) {
    const std::string vault = served["vaults"][static_cast<std::size_t>(c)];
    const fs::path folder = dir.path() / ("copy" + std::to_string(c));
    for (int f = 0; f < file_count; ++f) {
      // The same bytes on both sides: the first cycle only records them.
      const std::string path = page_path(f);
      const std::string text = page_text(f);
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path) << text;
    }
    app::VaultRecord r;
    r.id = *tarnelo::contracts::Ulid::parse(vault);
    r.server = base_url;
    r.local_path = folder.string();
    r.summary = {{"name", "V" + std::to_string(c)},
                 {"role", "owner"},
                 {"via", "owner"},
                 {"home", {{"serverId", served["serverId"]}, {"name", "Home"}}}};
    fs::create_directories(*r.local_path);
    (void)app::update_vault_records(*state, [&](std::vector<app::VaultRecord>& list) { list.push_back(r); });
  }

  app::open_copies_at_start(*state);
  std::vector<std::shared_ptr<app::RuntimeCopy>> open;
  for (const auto& r : app::vault_records(*state))
    if (auto copy = app::runtime_copy(*state, r.id)) open.push_back(copy);
  if (static_cast<int>(open.size()) != copies) {
    std::fprintf(stderr, "only %zu of %d copies opened\n", open.size(), copies);
    return 1;
  }
  // Every copy through its first cycle (files downloaded, status synced).
  const auto settle_limit = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  for (const auto& copy : open)
    while (!copy->engine->status_snapshot().last_ok && std::chrono::steady_clock::now() < settle_limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Then one rescan period more: the first cycle of a new copy writes its
  // vault marker, so each watcher's next rescan walks the copy once. That is
  // the start's work, not the idle copy's; any walk that comes back shows
  // in the windows all the same.
  const app::CopyTiming guard = app::copy_runtime(*state).timing;
  std::this_thread::sleep_for(guard.tick * guard.rescan_ticks + std::chrono::seconds(2));

  const Window quiet = measure(seconds, child);
  std::printf("idle copies: %d of %d files each, %d s per window\n", copies, file_count, seconds);
  bool met = print_window("quiet", quiet);
  if (busy > 0) {
    tarnelo::bench::BusyCores cores(busy);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Window loaded = measure(seconds, child);
    met = print_window(("busy (" + std::to_string(cores.count()) + " other processes spinning)").c_str(), loaded) && met;
    std::printf("busy / quiet: %.2f (targets: each at most %.2f s per minute and %.1f wake-ups per second)\n",
                quiet.used > 0 ? loaded.used / loaded.wall * quiet.wall / quiet.used : 0.0, kTargetPerMinute,
                kTargetWakeups);
  }

  for (const auto& copy : open) app::close_copy_and_join(*state, copy->vault);
  open.clear();
  return met ? 0 : 1;
}
