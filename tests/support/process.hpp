// Runs a program as a child process for tests: arguments, extra environment,
// optional standard input; answers its exit code and what it printed.
#pragma once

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
};

struct ProcessOptions {
  // Set (value) or removed (nullopt) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 120;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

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
