// Runs a program as a child process for tests: arguments, extra environment,
// optional standard input; answers its exit code and what it printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  // The child's peak resident memory (the kernel's maximum RSS), in bytes.
  std::uint64_t peak_rss_bytes = 0;
};

struct ProcessOptions {
  // Set (value) or removed (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 120;
  // The child's address space limit (RLIMIT_AS): an allocation past it
  // fails in the child instead of taking the machine's memory. Not for a
  // child built with AddressSanitizer, whose shadow memory alone is larger.
  std::optional<std::uint64_t> address_space_bytes;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The one way tests start a program. The child leads a process group of its
// own (kill_child ends it with whatever it started) and gets SIGKILL when
// the thread that started it ends, so no peer outlives its test however the
// test ends (returns, fails, aborts, is killed by ctest): start a peer that
// must outlive a helper thread from the test's own thread.
//
// Each standard descriptor of the child is one of ours (duplicated onto it),
// kInherit (the test's own) or kDevNull. `env` null: the test's environment.
// Throws when the program cannot be started.
inline constexpr int kInherit = -1;
inline constexpr int kDevNull = -2;
struct ChildFds {
  int in = kDevNull;
  int out = kInherit;
  int err = kInherit;
};
int spawn_child(const std::vector<std::string>& argv, ChildFds fds, const std::vector<std::string>* env = nullptr,
                const std::optional<std::filesystem::path>& cwd = std::nullopt,
                std::optional<std::uint64_t> address_space_bytes = std::nullopt);
// SIGKILL to the child's whole process group, then waits for the child.
void kill_child(int pid);

// A child left running, its standard output readable through `out_fd`; the
// caller kills or waits for `pid` and closes `out_fd`.
struct Child {
  int pid = -1;
  int out_fd = -1;
};

// Starts argv[0] (a full path) with standard input from /dev/null and
// standard output on a pipe (standard error too with `with_stderr`, for a
// peer that logs there); throws when it cannot start.
Child start_process(const std::vector<std::string>& argv, bool with_stderr = false);

// build/tarnelo
std::filesystem::path tarnelo_binary();

// A TCP port on 127.0.0.1 that was free a moment ago, for a peer started
// as a child process that takes its port on the command line.
int free_loopback_port();

// A fresh folder under the system temp dir, removed with its contents (also
// sub-folders a test made unreadable).
class TempDir {
 public:
  TempDir();
  // Under `base` (for example /dev/shm when a test makes many fsyncs that
  // only need to be correct, not durable); falls back to the temp dir.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnelo::testing
