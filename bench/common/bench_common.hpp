// Small pieces every benchmark uses: wall and CPU time, a seeded generator,
// and running a peer tool timed, with its output thrown away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tarnelo::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// splitmix64: fast, seedable, good enough for generated test data.
inline std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct TimedRun {
  std::optional<std::filesystem::path> cwd;
  int max_ok_exit = 0;         // grep-like tools answer 1 for "nothing found"
  double* cpu = nullptr;       // the child's CPU seconds, when asked
};

// Runs the command (looked up on PATH) with stdout to /dev/null; answers its
// wall time in seconds, or -1 when it could not start or failed.
inline double run_timed(const std::vector<std::string>& args, const TimedRun& how = {}) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (how.cwd) posix_spawn_file_actions_addchdir_np(&actions, how.cwd->c_str());
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  const double t = since(start);
  if (how.cpu) *how.cpu = cpu_seconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) <= how.max_ok_exit ? t : -1;
}

// The system's 1-minute load average as text ("?" when unreadable): printed
// beside every figure, since a shared machine's load moves them.
inline std::string load_average() {
  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) < 1) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", loads[0]);
  return text;
}

// `--busy N` of a benchmark: N other processes that keep a core each busy
// (arithmetic over a 4 MiB buffer, as a compiler keeps a core and its cache
// busy) while it lives, so a figure can be taken on a loaded machine as well
// as on a quiet one. The processes are forked from here and die with it.
class BusyCores {
 public:
  explicit BusyCores(int count) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        spin();
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  int count() const { return static_cast<int>(children_.size()); }

 private:
  // Only async-signal-safe work after fork: no allocation through malloc.
  [[noreturn]] static void spin() {
    static std::uint64_t block[1 << 19];
    std::uint64_t seed = static_cast<std::uint64_t>(::getpid());
    for (;;) {
      for (std::size_t i = 0; i < sizeof block / sizeof block[0]; i += 8) block[i] += splitmix(seed);
      __asm__ __volatile__("" : : "r"(block) : "memory");  // the stores are the point: keep them
    }
  }
  std::vector<pid_t> children_;
};

// Reads `--busy N` at argv[i] (advancing i past N); answers false when
// argv[i] is not that option. N below 0 or not a number ends the program
// with the usage text.
inline bool busy_option(int argc, char** argv, int& i, int& busy, const char* usage) {
  if (std::strcmp(argv[i], "--busy") != 0) return false;
  char* end = nullptr;
  const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
  if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || n < 0 || n > 1024) {
    std::fprintf(stderr, "%s\n", usage);
    std::exit(2);
  }
  busy = static_cast<int>(n);
  ++i;
  return true;
}

// Runs this benchmark again on a display and session bus of its own (Xvfb
// under dbus-run-session), with `marker` set so the second run goes on; only
// returns when the exec fails.
inline int rerun_on_own_display(int argc, char** argv, const char* marker, const char* name) {
  std::vector<std::string> args = {"/usr/bin/dbus-run-session", "--", "/usr/bin/xvfb-run", "-a", "-s",
                                   "-screen 0 1600x1000x24"};
  std::error_code ec;
  args.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> c;
  for (auto& a : args) c.push_back(a.data());
  c.push_back(nullptr);
  ::setenv(marker, "1", 1);
  ::execv(c[0], c.data());
  std::fprintf(stderr, "%s: dbus-run-session: %s\n", name, std::strerror(errno));
  return 1;
}

}  // namespace tarnelo::bench
