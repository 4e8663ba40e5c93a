// What a bulk sync costs the window: tree answers and main-process CPU per
// 1,000 pages uploaded while the window is open, and the main process's
// memory with a synced copy and during an upload.
//
//   bench_window_sync [--sizes 1000,5000] [--settle S] [--program PATH]
//
// Runs build/tarnelo on a display (its own Xvfb and session bus when none is
// set) with fresh HOME and XDG folders, against the standalone fake server:
//   no vault   an onboarded device with no vault, S seconds (default 15)
//              after its window maps: the main process's RSS;
//   N pages    for each size, a device with a local copy of an empty vault:
//              once the window has mapped and gone quiet, N pages are
//              written into the copy's folder, and the run lasts until the
//              server holds every page and the main process is quiet again.
//              It counts the page's fs_tree calls (the bridge's debug log)
//              and the main process's CPU over that time, and samples its
//              RSS every half second (the peak: "uploading");
//   synced     the smallest size's device started again, S seconds after
//              its window maps: the main process's RSS.
// Prints per-1,000-page figures for each size and the ratio of the largest
// size's to the smallest's (linear: at most 1.5), and the memory over no
// vault: synced at most 30 MB, uploading at most 45 MB (these two for the
// smallest size; 1,000 pages by default). --program runs another build of
// the program (its tarnelo_desktop.so beside it) to compare with; the tree
// calls are counted only where the bridge logs them.
#include "../common/bench_common.hpp"
#include "desktop_bench.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo::bench::desktop;

namespace {

constexpr double kLinearRatio = 1.5;
constexpr double kSyncedMb = 30;
constexpr double kUploadingMb = 45;

class Window {
 public:
  explicit Window(const std::string& program) : child_(ts::start_process({program})) {
    ::close(child_.out_fd);
    const auto limit = Clock::now() + std::chrono::seconds(90);
    while (!(shown_ = window_shown("Tarnelo")) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Window() { end_program(child_.pid); }
  bool shown() const { return shown_; }
  int pid() const { return child_.pid; }

  // Waits until two seconds pass with under 0.05 CPU-s, at most `limit`.
  void quiet(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    double before = process_cpu_seconds(pid());
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const double now = process_cpu_seconds(pid());
      if (now - before < 0.05) return;
      before = now;
    }
  }

 private:
  ts::Child child_;
  bool shown_ = false;
};

void use(const ts::HeadlessProgram& program) {
  use_program(program);
  // The bridge's debug lines count the tree calls; the rest as usual.
  ::setenv("TARNELO_LOG", "info,tarnelo_lib::bridge=debug", 1);
}

std::size_t server_files(const ts::FakeServerProcess& fake, const std::string& vault) {
  const nlohmann::json files = fake.vault_files(vault);
  return files.is_object() || files.is_array() ? files.size() : 0;
}

struct SyncRun {
  int pages = 0;
  bool complete = false;
  double seconds = 0;
  double cpu = 0;
  long trees = 0;
  double idle_mb = 0;
  double peak_mb = 0;
  double after_mb = 0;
};

SyncRun bulk_sync(const std::string& tarnelo, const Device& d, const ts::FakeServerProcess& fake, int pages) {
  SyncRun r;
  r.pages = pages;
  use(d.program);
  Window window(tarnelo);
  if (!window.shown()) return r;
  window.quiet(std::chrono::seconds(60));
  const std::size_t before_files = server_files(fake, d.vault);
  const double cpu0 = process_cpu_seconds(window.pid());
  const long trees0 = command_answers(d.data, "fs_tree");
  r.idle_mb = rss_mb(window.pid());
  const auto start = Clock::now();
  write_pages(d.copy(), pages, true);
  const auto limit = start + std::chrono::seconds(120 + pages / 20);
  auto next_poll = Clock::now();
  while (Clock::now() < limit) {
    r.peak_mb = std::max(r.peak_mb, rss_mb(window.pid()));
    if (Clock::now() >= next_poll) {
      if (server_files(fake, d.vault) >= before_files + static_cast<std::size_t>(pages)) {
        r.complete = true;
        break;
      }
      next_poll = Clock::now() + std::chrono::seconds(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The page's own work after the last upload counts too.
  window.quiet(std::chrono::seconds(120));
  r.peak_mb = std::max(r.peak_mb, rss_mb(window.pid()));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = process_cpu_seconds(window.pid()) - cpu0;
  r.after_mb = rss_mb(window.pid());
  r.trees = command_answers(d.data, "fs_tree") - trees0;
  return r;
}

std::optional<double> idle_rss(const std::string& tarnelo, const ts::HeadlessProgram& program, int settle) {
  use(program);
  Window window(tarnelo);
  if (!window.shown()) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  return rss_mb(window.pid());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 5000};
  int settle = 15;
  std::string tarnelo = ts::tarnelo_binary().string();
  bool known = argc % 2 == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    } else if (std::strcmp(argv[i], "--settle") == 0) {
      settle = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--program") == 0) {
      tarnelo = fs::absolute(argv[i + 1]).string();
    } else {
      known = false;
    }
  }
  std::sort(sizes.begin(), sizes.end());
  if (!known || sizes.empty() || sizes.front() < 1 || settle < 0) {
    std::fprintf(stderr, "usage: bench_window_sync [--sizes 1000,5000] [--settle S] [--program PATH]\n");
    return 2;
  }
  if (!std::getenv("BENCH_WINDOW_SYNC_WRAPPED") && !std::getenv("DISPLAY"))
    return tarnelo::bench::rerun_on_own_display(argc, argv, "BENCH_WINDOW_SYNC_WRAPPED", "bench_window_sync");

  ts::TempDir dir;
  use_fresh_home(dir.path());

  // A server of its own for each size: one account, one device, one vault.
  std::vector<std::unique_ptr<ts::FakeServerProcess>> fakes;
  std::vector<Device> devices;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    fakes.push_back(std::make_unique<ts::FakeServerProcess>(
        std::vector<std::string>{"--name", "Home", "--enroll-token", "T"}));
    if (!fakes.back()->ok()) {
      std::fprintf(stderr, "the fake server did not start\n");
      return 1;
    }
    auto d = make_device(dir.path() / ("copy" + std::to_string(i)), *fakes.back(), true);
    if (!d) {
      std::fprintf(stderr, "the vault copy could not be made\n");
      return 1;
    }
    devices.push_back(std::move(*d));
  }
  auto bare = make_device(dir.path() / "bare", *fakes.front(), false);
  if (!bare) {
    std::fprintf(stderr, "onboarding failed\n");
    return 1;
  }

  std::printf("bulk sync in the window: pages written into an open copy until the server holds them all\n");
  std::fflush(stdout);
  const auto none = idle_rss(tarnelo, bare->program, settle);
  if (!none) {
    std::fprintf(stderr, "the window never showed\n");
    return 1;
  }
  std::vector<SyncRun> runs;
  bool met = true;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const SyncRun r = bulk_sync(tarnelo, devices[i], *fakes[i], sizes[i]);
    const double per = 1000.0 / r.pages;
    std::printf("%6d pages%s  %6.1f s  fs_tree %6ld (%6.1f per 1,000)  main CPU %7.2f s (%6.2f s per 1,000)  "
                "RSS idle %6.1f, peak %6.1f, after %6.1f MB\n",
                r.pages, r.complete ? "" : " (NOT ALL UPLOADED)", r.seconds, r.trees, r.trees * per, r.cpu,
                r.cpu * per, r.idle_mb, r.peak_mb, r.after_mb);
    std::fflush(stdout);
    met = met && r.complete;
    runs.push_back(r);
  }
  const auto synced = idle_rss(tarnelo, devices.front().program, settle);
  if (runs.size() > 1) {
    const SyncRun& small = runs.front();
    const SyncRun& large = runs.back();
    auto ratio = [](double big, int big_pages, double little, int little_pages) {
      const double a = big / big_pages, b = little / little_pages;
      return b > 0 ? a / b : (a > 0 ? 1e9 : 1.0);
    };
    const double cpu_ratio = ratio(large.cpu, large.pages, small.cpu, small.pages);
    const double tree_ratio = ratio(static_cast<double>(large.trees), large.pages, static_cast<double>(small.trees),
                                    small.pages);
    const bool linear = cpu_ratio <= kLinearRatio && tree_ratio <= kLinearRatio;
    const std::string trees = large.trees + small.trees > 0 ? "fs_tree " + std::to_string(tree_ratio).substr(0, 4) + "x"
                                                            : std::string("fs_tree not counted (no bridge log)");
    std::printf("per 1,000 pages, %d against %d: main CPU %.2fx, %s (linear: <= %.1f)%s\n", large.pages, small.pages,
                cpu_ratio, trees.c_str(), kLinearRatio, linear ? "  met" : "  MISSED");
    met = met && linear;
  }
  std::printf("main process RSS with no vault: %.1f MB\n", *none);
  if (synced) {
    const bool ok = *synced - *none <= kSyncedMb;
    std::printf("synced %d-page copy: %.1f MB, %+.1f MB over no vault (target <= %.0f)%s\n", runs.front().pages,
                *synced, *synced - *none, kSyncedMb, ok ? "  met" : "  MISSED");
    met = met && ok;
  } else {
    std::printf("synced copy: the window never showed  MISSED\n");
    met = false;
  }
  const double uploading = runs.front().peak_mb - *none;
  const bool up_ok = uploading <= kUploadingMb;
  std::printf("uploading %d pages: peak %.1f MB, %+.1f MB over no vault (target <= %.0f)%s\n", runs.front().pages,
              runs.front().peak_mb, uploading, kUploadingMb, up_ok ? "  met" : "  MISSED");
  met = met && up_ok;
  return met ? 0 : 1;
}
