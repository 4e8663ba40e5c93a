// Small pieces every benchmark uses: wall and CPU time, a seeded generator,
// and running a peer tool timed, with its output thrown away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

}  // namespace tarnelo::bench
