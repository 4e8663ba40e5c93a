// How soon the window is readable after launch, against the bare web view.
//
//   bench_window_start [--runs N] [--files F]
//
// Runs build/tarnelo on a display (its own Xvfb and session bus when none is
// set) with fresh HOME and XDG folders, in each theme (dark, light):
//   fresh   a data folder holding only the theme in prefs.json (the welcome);
//   warm    an onboarded device with a local copy of F pages (default 5,000)
//           on the standalone fake server, started again after a first run
//           (the notes view, its web caches filled);
// and the floor in the same run: build/bench_webview_floor, a bare GTK window
// whose one web view shows the same embedded page in fixture mode.
// From the launch it reads the screen every few milliseconds (XGetImage of
// the window's area at the screen's top left, where the window opens without
// a window manager) and prints, for the best of N runs (default 3):
//   first    the first frame with the window painted;
//   readable the first frame holding nine tenths of the text (pixels far
//            from the background) that the window shows three seconds later;
// and whether any frame after the first showed black or the other theme's
// background (a flash). Target: readable within 1.0 s fresh and warm in both
// themes, no flash.
#include "../common/bench_common.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace ts = tarnelo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 800;
constexpr double kTargetSeconds = 1.0;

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

class ScreenGrabber {
 public:
  ScreenGrabber() : display_(XOpenDisplay(nullptr)) {}
  ~ScreenGrabber() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  Frame grab(Clock::time_point launch) {
    Frame f;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, kWindowWidth, kWindowHeight, AllPlanes,
                              ZPixmap);
    f.at = std::chrono::duration<double>(Clock::now() - launch).count();
    if (!image) return f;
    long dark = 0, light = 0, black = 0, samples = 0;
    for (int y = 0; y < kWindowHeight; y += 4)
      for (int x = 0; x < kWindowWidth; x += 4) {
        const unsigned long p = XGetPixel(image, x, y);
        const Rgb c{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
        ++samples;
        if (distance(c, kBlack) <= 6) ++black;
        else if (distance(c, kDark) <= 12) ++dark;
        else if (distance(c, kLight) <= 12) ++light;
        else if (distance(c, kDark) > 120 && distance(c, kLight) > 120) ++f.ink;
      }
    XDestroyImage(image);
    const long most = std::max({dark, light, black});
    if (most * 2 < samples) f.look = Look::Other;
    else if (most == black) f.look = Look::Black;
    else if (most == dark) f.look = Look::Dark;
    else f.look = Look::Light;
    return f;
  }

 private:
  Display* display_;
};

struct Outcome {
  double first = -1;     // the window painted in a theme's background
  double readable = -1;  // nine tenths of the final text
  Look theme = Look::Nothing;
  bool flash = false;
  std::string sequence;  // the looks in order, repeats dropped
};

// The root window without any window is black under Xvfb: "nothing" until a
// frame differs from the one before the launch.
Outcome watch(const std::vector<std::string>& argv, ScreenGrabber& screen) {
  Outcome out;
  const Frame before = screen.grab(Clock::now());
  const auto launch = Clock::now();
  ts::Child child = ts::start_process(argv);
  ::close(child.out_fd);
  std::vector<Frame> frames;
  while (Clock::now() - launch < std::chrono::seconds(6)) {
    frames.push_back(screen.grab(launch));
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  ::kill(child.pid, SIGTERM);
  int status = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ts::kill_child(child.pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Until the window maps the screen stays as it was before the launch.
  std::size_t start = 0;
  while (start < frames.size() && frames[start].look == before.look && frames[start].ink == before.ink) ++start;
  Look last = Look::Nothing;
  for (std::size_t i = start; i < frames.size(); ++i) {
    if (frames[i].look == last) continue;
    last = frames[i].look;
    out.sequence += std::string(out.sequence.empty() ? "" : ">") + look_word(last);
  }
  const double settled_at = frames.empty() ? 0 : frames.back().at - 3.0;
  long final_ink = 0;
  for (const Frame& f : frames)
    if (f.at <= settled_at) final_ink = f.ink;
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

Outcome best_of(int runs, const std::vector<std::string>& argv, ScreenGrabber& screen) {
  std::optional<Outcome> best;
  bool flash = false;
  for (int i = 0; i < runs; ++i) {
    Outcome o = watch(argv, screen);
    flash = flash || o.flash;
    if (!best || (o.readable >= 0 && (best->readable < 0 || o.readable < best->readable))) best = o;
  }
  best->flash = flash;
  return *best;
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

bool print(const std::string& name, const Outcome& o, double floor, bool judged, const std::string& theme) {
  const bool right_theme = (theme == "dark" && o.theme == Look::Dark) || (theme == "light" && o.theme == Look::Light);
  const bool met = o.readable >= 0 && o.readable <= kTargetSeconds && !o.flash && right_theme;
  std::printf("%-12s first %5.2f s (%s)  readable %5.2f s  floor %5.2f s  flash %-3s  [%s]%s\n", name.c_str(),
              o.first, look_word(o.theme), o.readable, floor, o.flash ? "yes" : "no", o.sequence.c_str(),
              judged ? (met ? "  met" : "  MISSED") : "");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, files = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  if (runs < 1 || files < 1 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_window_start [--runs N] [--files F]\n");
    return 2;
  }
  if (!std::getenv("BENCH_WINDOW_START_WRAPPED") && !std::getenv("DISPLAY"))
    return tarnelo::bench::rerun_on_own_display(argc, argv, "BENCH_WINDOW_START_WRAPPED", "bench_window_start");
  ScreenGrabber screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "bench_window_start: no display\n");
    return 1;
  }

  ts::TempDir dir;
  for (const char* d : {"home", "config", "data-home", "cache"}) fs::create_directories(dir.path() / d);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data-home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("TARNELO_NO_AUTOSTART", "1", 1);
  ::unsetenv("TARNELO_FIXTURE");
  const std::string tarnelo = ts::tarnelo_binary().string();
  const std::string floor = (ts::tarnelo_binary().parent_path() / "bench_webview_floor").string();

  ts::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  if (!fake.ok()) {
    std::fprintf(stderr, "the fake server did not start\n");
    return 1;
  }
  const fs::path warm_data = dir.path() / "warm";
  ts::HeadlessProgram warm(warm_data, dir.path() / "warm-keys.json");
  if (warm.run("identity_create", {{"deviceName", "bench"}}).exit_code != 0 ||
      warm.run("server_enroll", {{"link", fake.base_url() + "/enroll/T"}, {"username", "ann"}}).exit_code != 0) {
    std::fprintf(stderr, "onboarding failed\n");
    return 1;
  }
  const std::string vault =
      ts::last_json_line(warm.run("vault_create", {{"server", fake.base_url()}, {"name", "Notes"}}).out)
          .value("id", std::string());
  if (vault.empty() || warm.run("vault_add_copy", {{"vault", vault}}).exit_code != 0) {
    std::fprintf(stderr, "the vault copy could not be made\n");
    return 1;
  }
  const fs::path pages = warm_data / "vaults" / vault / "files";
  for (int p = 0; p < files; ++p) {
    const fs::path folder = pages / ("f" + std::to_string(p / 100));
    fs::create_directories(folder);
    std::ofstream(folder / ("page " + std::to_string(p) + ".md")) << "# Page " << p << "\n\nSome text\n";
  }
  if (warm.run("prefs_get", nlohmann::json::object()).exit_code != 0) return 1;
  auto use = [](const ts::HeadlessProgram& program) {
    for (const auto& [k, v] : program.options.env)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
  };

  std::printf("window start, best of %d runs, %d pages in the warm copy (target: readable <= %.1f s, no flash)\n", runs,
              files, kTargetSeconds);
  const Outcome floor_run = best_of(runs, {floor}, screen);
  print("floor", floor_run, floor_run.readable, false, floor_run.theme == Look::Light ? "light" : "dark");
  bool met = true;
  for (const std::string theme : {"dark", "light"}) {
    // Fresh: each run on a data folder of its own, holding only the theme.
    std::optional<Outcome> fresh;
    bool fresh_flash = false;
    for (int i = 0; i < runs; ++i) {
      const fs::path data = dir.path() / ("fresh-" + theme + "-" + std::to_string(i));
      ts::HeadlessProgram program(data, dir.path() / ("fresh-" + theme + "-" + std::to_string(i) + "-keys.json"));
      set_theme(data, theme);
      use(program);
      Outcome o = watch({tarnelo}, screen);
      fresh_flash = fresh_flash || o.flash;
      if (!fresh || (o.readable >= 0 && (fresh->readable < 0 || o.readable < fresh->readable))) fresh = o;
    }
    fresh->flash = fresh_flash;
    met = print("fresh " + theme, *fresh, floor_run.readable, true, theme) && met;

    set_theme(warm_data, theme);
    use(warm);
    (void)watch({tarnelo}, screen);  // the first start of the theme fills the caches
    met = print("warm " + theme, best_of(runs, {tarnelo}, screen), floor_run.readable, true, theme) && met;
  }
  return met ? 0 : 1;
}
