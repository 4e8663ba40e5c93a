// What the window benches share: a fresh home for the program, devices
// onboarded on the standalone fake server, the generated pages of a copy,
// waiting for the window to show and ending the program, and reading a
// process's CPU time and memory from /proc.
#pragma once

#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tarnelo::bench::desktop {

namespace fs = std::filesystem;
namespace ts = tarnelo::testing;
using Clock = std::chrono::steady_clock;

// HOME and the XDG folders under `dir`, no accessibility bus, no fixture
// mode; `no_autostart` also keeps the program from setting up its start at
// login.
inline void use_fresh_home(const fs::path& dir, bool no_autostart = true) {
  for (const char* d : {"home", "config", "data-home", "cache"}) fs::create_directories(dir / d);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data-home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (no_autostart) ::setenv("TARNELO_NO_AUTOSTART", "1", 1);
  ::unsetenv("TARNELO_FIXTURE");
}

// The environment a headless program runs with (its data folder, its key
// file), for the window started next.
inline void use_program(const ts::HeadlessProgram& program) {
  for (const auto& [k, v] : program.options.env)
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
}

struct Device {
  fs::path data;
  ts::HeadlessProgram program;
  std::string vault;  // empty without one
  // The folder of the vault's local copy.
  fs::path copy() const { return data / "vaults" / vault / "files"; }
};

// An onboarded device (identity made; its key file beside `data`) and, with
// `with_vault`, enrolled as "ann" on the fake server with a local copy of a
// new empty vault "Notes".
inline std::optional<Device> make_device(const fs::path& data, const ts::FakeServerProcess& fake, bool with_vault) {
  Device d{data, ts::HeadlessProgram(data, data.parent_path() / (data.filename().string() + "-keys.json")), {}};
  if (d.program.run("identity_create", {{"deviceName", "bench"}}).exit_code != 0) return std::nullopt;
  if (!with_vault) return d;
  if (d.program.run("server_enroll", {{"link", fake.base_url() + "/enroll/T"}, {"username", "ann"}}).exit_code != 0)
    return std::nullopt;
  d.vault = ts::last_json_line(d.program.run("vault_create", {{"server", fake.base_url()}, {"name", "Notes"}}).out)
                .value("id", std::string());
  if (d.vault.empty() || d.program.run("vault_add_copy", {{"vault", d.vault}}).exit_code != 0) return std::nullopt;
  return d;
}

// `pages` small pages in folders of 100 ("f0/page 0.md", …), each linking
// the next and carrying one of ten tags when `linked`.
inline void write_pages(const fs::path& folder, int pages, bool linked) {
  for (int p = 0; p < pages; ++p) {
    const fs::path sub = folder / ("f" + std::to_string(p / 100));
    if (p % 100 == 0) fs::create_directories(sub);
    std::ofstream out(sub / ("page " + std::to_string(p) + ".md"));
    if (linked) out << "# Page " << p << "\n\nSome text linking [[page " << (p + 1) % pages << "]] #tag" << p % 10 << "\n";
    else out << "# Page " << p << "\n\nSome text\n";
  }
}

// Whether a visible window has exactly this title.
inline bool window_shown(const std::string& title) {
  ts::ProcessOptions options;
  options.timeout_seconds = 10;
  auto r = ts::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, options);
  return r.exit_code == 0 && !r.out.empty();
}

// Asks the program to end and waits up to 20 s for it, then kills it.
inline void end_program(int pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ts::kill_child(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Resident memory of the process now, in MB.
inline double rss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// User and system CPU seconds of the process so far.
inline double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name: state is 3rd overall; utime 14th, stime 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The page's answered calls of one command the bridge logged, in the log
// file and the files rotated from it (what rotation dropped is not counted).
inline long command_answers(const fs::path& data, const std::string& command) {
  const std::string wanted = "\"command\":\"" + command + "\"";
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) {
    if (!e.path().filename().string().starts_with("tarnelo.log")) continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.find("\"command answered\"") != std::string::npos && line.find(wanted) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tarnelo::bench::desktop
