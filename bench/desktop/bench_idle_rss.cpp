// What the desktop program holds in memory while idle, against the least one
// window with one web view can hold.
//
//   bench_idle_rss [--seconds S] [--pages N]
//
// Runs build/tarnelo on a display (its own Xvfb and session bus when none is
// set) with fresh HOME and XDG folders, three ways, each measured S seconds
// (default 30) after its window maps:
//   no vault     an onboarded device (identity made) with no vault;
//   N pages      the same with a local copy of a vault of N pages (default
//                1,000) on the standalone fake server;
//   fixture      the no-vault device with TARNELO_FIXTURE=1, so the page does
//                the same work as the floor's.
// The floor, same run: build/bench_webview_floor, a bare GTK window whose one
// WebKitWebView shows the same embedded page in fixture mode.
// For each it reads Rss and Pss (/proc/PID/smaps_rollup) of the process and
// of its whole tree (the WebKit children with it), and prints tarnelo's own
// RSS (goal under 150 MB) and the ratio of the fixture run's tree Pss to the
// floor's (target at most 1.3).
#include "../common/bench_common.hpp"
#include "desktop_bench.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo::bench::desktop;

namespace {

struct Memory {
  double rss_kb = 0;
  double pss_kb = 0;
};

Memory read_rollup(int pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Rss:" || key == "Pss:") {
      in >> value >> unit;
      (key == "Rss:" ? m.rss_kb : m.pss_kb) = value;
    } else {
      std::string rest;
      std::getline(in, rest);
    }
  }
  return m;
}

// Every live process by its parent.
std::multimap<int, int> children_by_parent() {
  std::multimap<int, int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    out.emplace(parent, std::stoi(name));
  }
  return out;
}

struct Reading {
  Memory own;
  Memory tree;
  int processes = 0;
};

Reading read_tree(int pid) {
  Reading r;
  r.own = read_rollup(pid);
  const auto children = children_by_parent();
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    const Memory m = p == pid ? r.own : read_rollup(p);
    r.tree.rss_kb += m.rss_kb;
    r.tree.pss_kb += m.pss_kb;
    ++r.processes;
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it) todo.push_back(it->second);
  }
  return r;
}

// Starts the program, waits for its window, lets it idle, reads its memory
// and ends it. Nullopt when the window never showed.
std::optional<Reading> measure(const std::vector<std::string>& argv, const std::string& title, int seconds) {
  ts::Child child = ts::start_process(argv);
  ::close(child.out_fd);
  const auto limit = Clock::now() + std::chrono::seconds(60);
  bool shown = false;
  while (!(shown = window_shown(title)) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::optional<Reading> out;
  if (shown) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    out = read_tree(child.pid);
  }
  end_program(child.pid);
  return out;
}

double mb(double kb) { return kb / 1024.0; }

void print(const char* name, const Reading& r) {
  std::printf("%-10s own RSS %7.1f MB  Pss %7.1f MB | tree (%d processes) RSS %7.1f MB  Pss %7.1f MB\n", name,
              mb(r.own.rss_kb), mb(r.own.pss_kb), r.processes, mb(r.tree.rss_kb), mb(r.tree.pss_kb));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, pages = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pages") == 0) pages = std::atoi(argv[i + 1]);
  }
  if (seconds < 0 || pages < 1 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_idle_rss [--seconds S] [--pages N]\n");
    return 2;
  }
  if (!std::getenv("BENCH_IDLE_RSS_WRAPPED") && !std::getenv("DISPLAY"))
    return tarnelo::bench::rerun_on_own_display(argc, argv, "BENCH_IDLE_RSS_WRAPPED", "bench_idle_rss");

  ts::TempDir dir;
  use_fresh_home(dir.path(), false);
  const std::string tarnelo = ts::tarnelo_binary().string();
  const fs::path floor = ts::tarnelo_binary().parent_path() / "bench_webview_floor";

  ts::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  if (!fake.ok()) {
    std::fprintf(stderr, "the fake server did not start\n");
    return 1;
  }
  // Two onboarded devices: one stays without a vault, one gets the copy.
  auto bare = make_device(dir.path() / "bare", fake, false);
  auto with_copy = make_device(dir.path() / "copy", fake, true);
  if (!bare || !with_copy) {
    std::fprintf(stderr, "onboarding failed\n");
    return 1;
  }
  const std::string vault = with_copy->vault;
  write_pages(with_copy->copy(), pages, true);
  // A first headless run takes the pages into the copy's store; the
  // desktop run uploads them (a few seconds on loopback) before the measure.
  if (with_copy->program.run("prefs_get", nlohmann::json::object()).exit_code != 0) return 1;

  std::printf("idle memory, %d s after the window maps\n", seconds);
  use_program(bare->program);
  auto none = measure({tarnelo}, "Tarnelo", seconds);
  use_program(with_copy->program);
  auto copy = measure({tarnelo}, "Tarnelo", seconds);
  use_program(bare->program);
  ::setenv("TARNELO_FIXTURE", "1", 1);
  auto fixture = measure({tarnelo}, "Tarnelo", seconds);
  ::unsetenv("TARNELO_FIXTURE");
  auto base = measure({floor.string()}, "Webview floor", seconds);
  if (!none || !copy || !fixture || !base) {
    std::fprintf(stderr, "a window never showed\n");
    return 1;
  }
  const nlohmann::json on_server = fake.vault_files(vault);
  print("no vault", *none);
  print((std::to_string(pages) + " pages").c_str(), *copy);
  print("fixture", *fixture);
  print("floor", *base);
  std::printf("pages on the server after the run: %zu of %d\n", on_server.is_object() ? on_server.size() : 0, pages);
  std::printf("tarnelo own RSS: %.1f MB with no vault, %.1f MB with %d pages (goal < 150 MB)\n", mb(none->own.rss_kb),
              mb(copy->own.rss_kb), pages);
  std::printf("tree Pss, fixture against the floor: %.1f / %.1f MB = %.2fx (target <= 1.3)\n",
              mb(fixture->tree.pss_kb), mb(base->tree.pss_kb), fixture->tree.pss_kb / base->tree.pss_kb);
  return 0;
}
