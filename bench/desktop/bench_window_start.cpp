// How soon the window is readable after launch, against the bare web view.
//
//   bench_window_start [--runs N] [--files F] [--only floor,fresh,warm,system]
//                      [--shots DIR] [--pin CGROUP_PROCS]
//
// Runs build/tarnelo on a display (its own Xvfb and session bus when none is
// set) with fresh HOME and XDG folders, in each theme (dark, light):
//   fresh   a data folder holding only the theme in prefs.json (the welcome);
//   warm    an onboarded device with a local copy of F pages (default 5,000)
//           on the standalone fake server, started again after a first run
//           that lasts until the server holds every page and the program
//           is quiet (the notes view, its web caches filled; that first
//           start's fs_read and fs_tree answers are printed);
//   system  fresh with the theme "system" while the desktop's settings
//           portal (tests/support/fake_portal.py) prefers dark, then light;
// and the floor in the same run: build/bench_webview_floor --text, a bare GTK
// window whose one web view, set up for drawing as the program's, shows a
// few lines of text: what any page costs before its first text.
// From the launch it reads the screen every few milliseconds (the window's
// area at the screen's top left, where the window opens without a window
// manager, through shared memory) and prints, for the median of N runs
// (default 3) and the best one:
//   first    the first frame with the window painted;
//   readable the first frame holding nine tenths of the text (pixels far
//            from the background) of the start view once its content is
//            drawn: for warm starts (after a first start that lasts until the
//            server holds every page and the program is quiet), once the page has had its last answer
//            to fs_tree (the bridge's debug log) and the screen then holds
//            still for a second; for the others, once the screen holds
//            still for a second from three seconds on. A start whose
//            content is not drawn within 30 s is MISSED;
// and whether any frame after the first of any run showed black or the other
// theme's background (a flash). Target: readable within 1.0 s fresh and warm
// in both themes, no flash. --shots keeps pictures (PPM) of the first and
// the last frame of each start's last run in DIR. --pin puts each timed warm
// start's program into a cpuset by writing its pid to CGROUP_PROCS as it is
// launched (its web processes, started later, go there with it): the
// warm-ups run on the whole machine, the timed starts on the cpuset's cores,
// and this bench, which watches the screen, stays off them. Warm runs also
// print the main and web processes' CPU seconds until the content was drawn
// and the manifest requests the server had meanwhile (medians).
#include "../common/bench_common.hpp"
#include "desktop_bench.hpp"
#include "support/fake_portal.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarnelo::bench::desktop;

namespace {

constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 800;
constexpr double kTargetSeconds = 1.0;
// The longest a warm copy's first start is waited on.
constexpr auto kWarmUpLimit = std::chrono::minutes(30);

struct Rgb {
  int r, g, b;
};
constexpr Rgb kDark{0x0E, 0x11, 0x16};
constexpr Rgb kLight{0xF6, 0xF7, 0xF9};
constexpr Rgb kBlack{0, 0, 0};

int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

enum class Look { Nothing, Black, Dark, Light, Other };
const char* look_word(Look l) {
  switch (l) {
    case Look::Nothing: return "nothing";
    case Look::Black: return "black";
    case Look::Dark: return "dark";
    case Look::Light: return "light";
    case Look::Other: return "other";
  }
  return "?";
}

// One frame, sampled every 4th pixel each way: what most of it is, and how
// many samples are ink (far from both backgrounds and from black).
struct Frame {
  double at = 0;  // seconds since the launch
  Look look = Look::Nothing;
  long ink = 0;
};

// Reads the screen through shared memory (MIT-SHM) where the server offers
// it: a plain XGetImage of the window's area sends 3.8 MB over the socket
// every frame, and on two cores the copying held back the program it
// watched. Falls back to XGetImage without the extension.
class ScreenGrabber {
 public:
  ScreenGrabber() : display_(XOpenDisplay(nullptr)) {
    if (!display_ || !XShmQueryExtension(display_)) return;
    const int screen = DefaultScreen(display_);
    image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                             nullptr, &shm_, kWindowWidth, kWindowHeight);
    if (!image_) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      drop_image();
      return;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display_, &shm_);
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both ends detach
    if (!attached) drop_image();
  }
  ~ScreenGrabber() {
    if (image_) {
      XShmDetach(display_, &shm_);
      drop_image();
    }
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // The last frame grabbed, as a PPM picture of the window's area.
  bool save(const fs::path& ppm) const {
    if (!image_ || image_->bits_per_pixel != 32) return false;
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWindowWidth << " " << kWindowHeight << "\n255\n";
    for (int y = 0; y < kWindowHeight; ++y)
      for (int x = 0; x < kWindowWidth; ++x) {
        std::uint32_t p = 0;
        std::memcpy(&p, image_->data + static_cast<std::size_t>(y) * image_->bytes_per_line + x * 4, 4);
        const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                             static_cast<char>(p & 0xFF)};
        out.write(rgb, 3);
      }
    return static_cast<bool>(out);
  }

  Frame grab(Clock::time_point launch) {
    Frame f;
    XImage* image = image_;
    if (image) {
      if (!XShmGetImage(display_, DefaultRootWindow(display_), image, 0, 0, AllPlanes)) image = nullptr;
    } else {
      image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWindowWidth, kWindowHeight, AllPlanes, ZPixmap);
    }
    f.at = std::chrono::duration<double>(Clock::now() - launch).count();
    if (!image) return f;
    const bool direct = image->bits_per_pixel == 32;
    long dark = 0, light = 0, black = 0, samples = 0;
    for (int y = 0; y < kWindowHeight; y += 4)
      for (int x = 0; x < kWindowWidth; x += 4) {
        unsigned long p = 0;
        if (direct) std::memcpy(&p, image->data + static_cast<std::size_t>(y) * image->bytes_per_line + x * 4, 4);
        else p = XGetPixel(image, x, y);
        const Rgb c{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
        ++samples;
        if (distance(c, kBlack) <= 6) ++black;
        else if (distance(c, kDark) <= 12) ++dark;
        else if (distance(c, kLight) <= 12) ++light;
        else if (distance(c, kDark) > 120 && distance(c, kLight) > 120) ++f.ink;
      }
    if (image != image_) XDestroyImage(image);
    const long most = std::max({dark, light, black});
    if (most * 2 < samples) f.look = Look::Other;
    else if (most == black) f.look = Look::Black;
    else if (most == dark) f.look = Look::Dark;
    else f.look = Look::Light;
    return f;
  }

 private:
  void drop_image() {
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
};

struct Outcome {
  double first = -1;     // the window painted in a theme's background
  double readable = -1;  // nine tenths of the start view's text
  double answered = -1;  // the start view's content command last answered
  bool settled = true;   // the screen held still before the watch's limit
  double main_cpu = -1;  // the program's CPU seconds until it was ended
  double web_cpu = -1;   // its web processes' CPU seconds then
  long manifests = -1;   // manifest requests the server had over the start
  Look theme = Look::Nothing;
  bool flash = false;
  std::string sequence;  // the looks in order, repeats dropped
};

// When the start view's content is drawn: after the page's last answer to
// `command` (read from the bridge's debug lines in `log`), once the screen
// has held still for kStill. Without a command the screen must hold still
// from kLeastWatch on (the welcome and the floor show what they have at
// once).
struct Content {
  fs::path log;
  std::string command;
  std::string server;  // the fake server's base URL, to count its manifest requests
  std::string pin;     // a cpuset's cgroup.procs the program is put in; none when empty
};

// Manifest requests the fake server has had so far; -1 when it cannot be asked.
long manifest_requests(const std::string& server) {
  if (server.empty()) return -1;
  const nlohmann::json all = ts::fake_control(server, "GET", "/_fake/requests");
  if (!all.is_array()) return -1;
  long n = 0;
  for (const auto& r : all)
    if (r.is_object() && r.value("target", std::string()).find("/manifest") != std::string::npos) ++n;
  return n;
}

// CPU seconds of the processes under `pid` whose name starts with `name`.
double descendants_cpu(int pid, const std::string& name) {
  std::vector<int> parents{pid};
  double total = 0;
  std::error_code ec;
  // Walk /proc a few times: each pass finds one more generation.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<int> next;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string id = e.path().filename().string();
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (std::find(parents.begin(), parents.end(), ppid) == parents.end()) continue;
      const int child = std::atoi(id.c_str());
      next.push_back(child);
      if (line.compare(open + 1, name.size(), name) == 0) total += process_cpu_seconds(child);
    }
    if (next.empty()) break;
    parents = std::move(next);
  }
  return total;
}
constexpr double kStill = 1.0;
constexpr double kLeastWatch = 3.0;
constexpr double kMostWatch = 30.0;

// New lines of the log since `offset` (moved past them) that answer `command`.
bool answered_since(const fs::path& log, std::uintmax_t& offset, const std::string& command) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  bool found = false;
  const std::string wanted = "\"command\":\"" + command + "\"";
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written: read again next time
    offset += line.size() + 1;
    if (line.find("\"command answered\"") != std::string::npos && line.find(wanted) != std::string::npos) found = true;
  }
  return found;
}

// The root window without any window is black under Xvfb: "nothing" until a
// frame differs from the one before the launch.
// `shots`: where to keep the pictures of the first painted frame and of the
// last one (<shots>-first.ppm, <shots>-last.ppm); none when empty.
Outcome watch(const std::vector<std::string>& argv, ScreenGrabber& screen, const std::string& shots = {},
              const Content& content = {}) {
  Outcome out;
  std::error_code ec;
  std::uintmax_t log_offset = content.command.empty() ? 0 : fs::file_size(content.log, ec);
  if (ec) log_offset = 0;
  const long manifests_before = manifest_requests(content.server);
  const Frame before = screen.grab(Clock::now());
  const auto launch = Clock::now();
  ts::Child child = ts::start_process(argv);
  ::close(child.out_fd);
  if (!content.pin.empty()) {
    std::ofstream procs(content.pin);
    procs << child.pid << std::endl;
    if (!procs) std::fprintf(stderr, "could not put the program into %s\n", content.pin.c_str());
  }
  std::vector<Frame> frames;
  bool first_kept = false;
  double changed_at = 0, next_log = 0;
  out.settled = false;
  while (Clock::now() - launch < std::chrono::duration<double>(kMostWatch)) {
    frames.push_back(screen.grab(launch));
    const Frame& f = frames.back();
    if (!shots.empty() && !first_kept && (f.look == Look::Dark || f.look == Look::Light))
      first_kept = screen.save(shots + "-first.ppm");
    if (frames.size() > 1) {
      const Frame& p = frames[frames.size() - 2];
      if (p.look != f.look || std::abs(p.ink - f.ink) * 100 > std::max(p.ink, 1L)) changed_at = f.at;
    }
    if (!content.command.empty() && f.at >= next_log) {
      if (answered_since(content.log, log_offset, content.command)) out.answered = f.at;
      next_log = f.at + 0.05;
    }
    const bool ready = content.command.empty() ? f.at >= kLeastWatch : out.answered >= 0;
    if (ready && f.at - std::max(changed_at, std::max(out.answered, 0.0)) >= kStill) {
      out.settled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  if (!shots.empty()) (void)screen.save(shots + "-last.ppm");
  if (!content.command.empty()) {
    out.main_cpu = process_cpu_seconds(child.pid);
    out.web_cpu = descendants_cpu(child.pid, "WebKitWebProces");
    const long manifests_after = manifest_requests(content.server);
    if (manifests_before >= 0 && manifests_after >= 0) out.manifests = manifests_after - manifests_before;
  }
  end_program(child.pid);
  // Until the window maps the screen stays as it was before the launch.
  std::size_t start = 0;
  while (start < frames.size() && frames[start].look == before.look && frames[start].ink == before.ink) ++start;
  Look last = Look::Nothing;
  for (std::size_t i = start; i < frames.size(); ++i) {
    if (frames[i].look == last) continue;
    last = frames[i].look;
    out.sequence += std::string(out.sequence.empty() ? "" : ">") + look_word(last);
  }
  // The drawn content is what the last frame shows.
  const long final_ink = out.settled && !frames.empty() ? frames.back().ink : 0;
  for (std::size_t i = start; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (out.first < 0 && (f.look == Look::Dark || f.look == Look::Light)) {
      out.first = f.at;
      out.theme = f.look;
    }
    if (out.first >= 0 && f.look != out.theme && f.look != Look::Other) out.flash = true;
    if (out.readable < 0 && final_ink > 0 && f.ink * 10 >= final_ink * 9) out.readable = f.at;
  }
  if (start < frames.size() && out.first >= 0 && frames[start].at < out.first) out.flash = true;  // black first
  return out;
}

// A warm copy's first start: on until the server holds every page and the
// program has been quiet for two spells of two seconds, then a few seconds
// for the page's cache writes. A start of a few seconds leaves a large copy
// uploading and its page index unwritten, and the runs after it are no warm
// start. Prints the page's fs_read and fs_tree answers over it. False when
// that did not come within the limit.
bool warm_up(const std::vector<std::string>& argv, const ts::FakeServerProcess& fake, const std::string& vault,
             std::size_t files, const fs::path& data) {
  const auto end = Clock::now() + kWarmUpLimit;
  const long reads_before = command_answers(data, "fs_read");
  const long trees_before = command_answers(data, "fs_tree");
  ::setenv("TARNELO_LOG", "info,tarnelo_lib::bridge=debug", 1);
  ts::Child child = ts::start_process(argv);
  ::unsetenv("TARNELO_LOG");
  ::close(child.out_fd);
  bool synced = false;
  int quiet = 0;
  double before = process_cpu_seconds(child.pid);
  while (Clock::now() < end && quiet < 2) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (!synced) {
      const nlohmann::json listed = fake.vault_files(vault);
      synced = (listed.is_object() || listed.is_array()) && listed.size() >= files;
    }
    const double now = process_cpu_seconds(child.pid);
    quiet = synced && now - before < 0.05 ? quiet + 1 : 0;
    before = now;
  }
  if (quiet >= 2) std::this_thread::sleep_for(std::chrono::seconds(5));
  end_program(child.pid);
  std::printf("warm-up start  fs_read %ld  fs_tree %ld  (%zu pages)\n", command_answers(data, "fs_read") - reads_before,
              command_answers(data, "fs_tree") - trees_before, files);
  std::fflush(stdout);
  return quiet >= 2;
}

// N runs of one start: the median run's times (a run never readable counts
// as the slowest), the best readable time, and a flash when any run flashed.
struct Summary {
  Outcome median;
  double best_readable = -1;
  bool flash = false;
  bool settled = true;  // every run's content drawn within the watch
};

Summary summarise(std::vector<Outcome> runs) {
  Summary s;
  auto later = [](double a, double b) { return a < 0 ? b >= 0 : (b >= 0 && a > b); };
  std::sort(runs.begin(), runs.end(), [&](const Outcome& a, const Outcome& b) { return later(b.readable, a.readable); });
  s.median = runs[runs.size() / 2];
  s.best_readable = runs.front().readable;
  for (const Outcome& o : runs) {
    s.flash = s.flash || o.flash;
    s.settled = s.settled && o.settled;
  }
  // The first frame's median on its own: it is no part of the readable order.
  std::vector<double> firsts;
  for (const Outcome& o : runs) firsts.push_back(o.first);
  std::sort(firsts.begin(), firsts.end());
  s.median.first = firsts[firsts.size() / 2];
  // The costs' medians on their own as well.
  auto median_of = [&](auto member) {
    std::vector<double> v;
    for (const Outcome& o : runs) v.push_back(static_cast<double>(o.*member));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  s.median.main_cpu = median_of(&Outcome::main_cpu);
  s.median.web_cpu = median_of(&Outcome::web_cpu);
  s.median.manifests = static_cast<long>(median_of(&Outcome::manifests));
  return s;
}

Summary runs_of(int runs, const std::vector<std::string>& argv, ScreenGrabber& screen, const std::string& shots = {},
                const Content& content = {}) {
  std::vector<Outcome> all;
  for (int i = 0; i < runs; ++i) all.push_back(watch(argv, screen, i + 1 == runs ? shots : std::string(), content));
  return summarise(std::move(all));
}

void set_theme(const fs::path& data, const std::string& theme) {
  const fs::path prefs = data / "prefs.json";
  nlohmann::json p = nlohmann::json::object();
  if (std::ifstream in(prefs); in) p = nlohmann::json::parse(in, nullptr, false);
  if (!p.is_object()) p = nlohmann::json::object();
  p["theme"] = theme;
  if (p.contains("personal") && p["personal"].is_object() && p["personal"].contains("settings") &&
      p["personal"]["settings"].is_object())
    p["personal"]["settings"]["theme"] = theme;
  fs::create_directories(data);
  std::ofstream(prefs) << p.dump();
}

bool print(const std::string& name, const Summary& s, double floor, bool judged, const std::string& theme) {
  const Outcome& o = s.median;
  const bool right_theme = (theme == "dark" && o.theme == Look::Dark) || (theme == "light" && o.theme == Look::Light);
  const bool met = o.readable >= 0 && o.readable <= kTargetSeconds && !s.flash && right_theme && s.settled;
  std::string answered = o.answered >= 0 ? "  content answered " + std::to_string(o.answered).substr(0, 4) + " s" : "";
  if (o.main_cpu >= 0) {
    char costs[160];
    std::snprintf(costs, sizeof costs, "  cpu main %.2f s web %.2f s  manifest requests %ld", o.main_cpu, o.web_cpu,
                  o.manifests);
    answered += costs;
  }
  std::printf("%-13s first %5.2f s (%s)  readable %5.2f s (best %5.2f)  floor %5.2f s  flash %-3s  [%s]%s%s%s\n",
              name.c_str(), o.first, look_word(o.theme), o.readable, s.best_readable, floor, s.flash ? "yes" : "no",
              o.sequence.c_str(), answered.c_str(), s.settled ? "" : "  (NOT DRAWN within 30 s)",
              judged ? (met ? "  met" : "  MISSED") : "");
  std::fflush(stdout);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, files = 5000;
  std::string only = "floor,fresh,warm,system";
  std::string shots, pin;
  bool known = argc % 2 == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    else if (std::strcmp(argv[i], "--shots") == 0) shots = argv[i + 1];
    else if (std::strcmp(argv[i], "--pin") == 0) pin = argv[i + 1];
    else known = false;
  }
  if (runs < 1 || files < 1 || !known) {
    std::fprintf(stderr, "usage: bench_window_start [--runs N] [--files F] [--only floor,fresh,warm,system] [--shots DIR] [--pin CGROUP_PROCS]\n");
    return 2;
  }
  auto wanted = [&](std::string_view what) {
    return ("," + only + ",").find("," + std::string(what) + ",") != std::string::npos;
  };
  if (!shots.empty()) fs::create_directories(shots);
  auto shot = [&](const std::string& name) { return shots.empty() ? std::string() : (fs::path(shots) / name).string(); };
  if (!std::getenv("BENCH_WINDOW_START_WRAPPED") && !std::getenv("DISPLAY"))
    return tarnelo::bench::rerun_on_own_display(argc, argv, "BENCH_WINDOW_START_WRAPPED", "bench_window_start");
  ScreenGrabber screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "bench_window_start: no display\n");
    return 1;
  }

  ts::TempDir dir;
  use_fresh_home(dir.path());
  const std::string tarnelo = ts::tarnelo_binary().string();
  const std::string floor = (ts::tarnelo_binary().parent_path() / "bench_webview_floor").string();

  ts::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  if (!fake.ok()) {
    std::fprintf(stderr, "the fake server did not start\n");
    return 1;
  }
  auto warm_device = make_device(dir.path() / "warm", fake, true);
  if (!warm_device) {
    std::fprintf(stderr, "onboarding or the vault copy failed\n");
    return 1;
  }
  const fs::path warm_data = warm_device->data;
  ts::HeadlessProgram& warm = warm_device->program;
  write_pages(warm_device->copy(), files, false);
  if (warm.run("prefs_get", nlohmann::json::object()).exit_code != 0) return 1;

  std::printf("window start, median of %d runs, %d pages in the warm copy (target: readable <= %.1f s, no flash)\n",
              runs, files, kTargetSeconds);
  double floor_readable = -1;
  if (wanted("floor")) {
    const Summary floor_runs = runs_of(runs, {floor, "--text"}, screen);
    floor_readable = floor_runs.median.readable;
    print("floor", floor_runs, floor_readable, false, "dark");
  }
  bool met = true;
  for (const std::string theme : {"dark", "light"}) {
    if (wanted("fresh")) {
      // Fresh: each run on a data folder of its own, holding only the theme.
      std::vector<Outcome> fresh;
      for (int i = 0; i < runs; ++i) {
        const std::string name = "fresh-" + theme + "-" + std::to_string(i);
        const fs::path data = dir.path() / name;
        ts::HeadlessProgram program(data, dir.path() / (name + "-keys.json"));
        set_theme(data, theme);
        use_program(program);
        fresh.push_back(watch({tarnelo}, screen, i + 1 == runs ? shot("fresh-" + theme) : std::string()));
      }
      met = print("fresh " + theme, summarise(std::move(fresh)), floor_readable, true, theme) && met;
    }
    if (wanted("warm")) {
      set_theme(warm_data, theme);
      use_program(warm);
      // The first start of the theme syncs the copy and fills the caches.
      if (!warm_up({tarnelo}, fake, warm_device->vault, static_cast<std::size_t>(files), warm_data)) {
        std::fprintf(stderr, "the warm copy's first start did not sync and settle within %d minutes\n",
                     static_cast<int>(kWarmUpLimit.count()));
        return 1;
      }
      // The notes view shows the copy's tree: drawn after its last answer.
      ::setenv("TARNELO_LOG", "info,tarnelo_lib::bridge=debug", 1);
      const Content tree{warm_data / "logs" / "tarnelo.log", "fs_tree", fake.base_url(), pin};
      met = print("warm " + theme, runs_of(runs, {tarnelo}, screen, shot("warm-" + theme), tree), floor_readable, true,
                  theme) &&
            met;
      ::unsetenv("TARNELO_LOG");
    }
  }
  if (wanted("system")) {
    // The theme "system" on a fresh device while the desktop's settings
    // portal prefers dark, then light: the start in the preferred theme.
    for (const auto& [scheme, theme] : {std::pair{1u, std::string("dark")}, std::pair{2u, std::string("light")}}) {
      ts::FakePortal portal(scheme);
      if (!portal.ok()) {
        std::fprintf(stderr, "the fake settings portal did not start\n");
        return 1;
      }
      std::vector<Outcome> system;
      for (int i = 0; i < runs; ++i) {
        const std::string name = "system-" + theme + "-" + std::to_string(i);
        const fs::path data = dir.path() / name;
        ts::HeadlessProgram program(data, dir.path() / (name + "-keys.json"));
        set_theme(data, "system");
        use_program(program);
        system.push_back(watch({tarnelo}, screen, i + 1 == runs ? shot("system-" + theme) : std::string()));
      }
      met = print("system " + theme, summarise(std::move(system)), floor_readable, true, theme) && met;
    }
  }
  return met ? 0 : 1;
}
