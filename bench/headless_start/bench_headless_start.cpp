// A headless command's start on a data directory with many open copies.
//
//   bench_headless_start [--copies N] [--files F] [--rounds R] [--busy N]
//
// The standalone fake server and the real program (build/tarnelo): a device
// enrolled, N vaults (default 20) made and attached as copies in the data
// directory, F files in all spread over them in folders of 100 (without
// --files, one row each for 1,000, 5,000, 20,000 and 100,000), and one run of
// prefs_get that opens the copies and takes the files in (each copy's index
// rebuilt from the disk).
// Then, R times (default 9) each, on a warm page cache:
//   tarnelo --cmd prefs_get {}                   (no copy needed for the answer)
//   tarnelo --cmd fs_read {vault, path}          (a page of the first copy)
//   find <the N copy folders> -type f -printf …  (the walk-and-stat peer)
//   python3 -c pass                              (what starting a process costs)
// Prints the medians and each command's ratio against find + 30 ms (the
// target is at most 1.5), and the process floor and prefs_get with no copy
// at all; each row also in CPU time (user + system of every thread). With
// --busy N each row is measured a second time while N other processes keep
// a core each busy.
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "../common/bench_common.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace ts = tarnelo::testing;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The median wall time of `rounds` runs; `cpu`, when given, gets the median
// CPU time (user + system, every thread) of the same runs.
double timed_median(const std::vector<std::string>& args, int rounds, double* cpu = nullptr) {
  std::vector<double> runs, cpus;
  for (int i = 0; i < rounds; ++i) {
    double used = 0;
    tarnelo::bench::TimedRun how;
    how.cpu = &used;
    const double t = tarnelo::bench::run_timed(args, how);
    if (t < 0) return -1;
    runs.push_back(t);
    cpus.push_back(used);
  }
  if (cpu) *cpu = median(cpus);
  return median(runs);
}

// Files 0 .. count-1 of the bench, spread over the copies in folders of 100;
// those below `from` are there already.
void add_files(const fs::path& data, const std::vector<std::string>& vaults, int from, int count) {
  const int copies = static_cast<int>(vaults.size());
  for (int f = from; f < count; ++f) {
    const fs::path folder = data / "vaults" / vaults[static_cast<std::size_t>(f % copies)] / "files" /
                            ("f" + std::to_string(f / (100 * copies)));
    if (f % (100 * copies) < copies) fs::create_directories(folder);
    std::ofstream(folder / ("page " + std::to_string(f) + ".md")) << "# Page " << f << "\n\nsome text\n";
  }
}

struct Row {
  double find = 0, prefs = 0, read = 0;
  double find_cpu = 0, prefs_cpu = 0, read_cpu = 0;
};

void print_row(const char* what, int copies, int files, const Row& r) {
  const double budget = r.find + 0.030, cpu_budget = r.find_cpu + 0.030;
  const double worst = std::max(r.prefs, r.read) / budget;
  std::printf("%-6s %2d copies, %6d files in all, load %5s: find %6.1f ms | prefs_get %6.1f ms %5.2fx | fs_read %6.1f ms %5.2fx"
              " of find + 30 ms (target <= 1.5: %s) | CPU: find %6.1f ms, prefs_get %6.1f ms %5.2fx, fs_read %6.1f ms"
              " %5.2fx\n",
              what, copies, files, tarnelo::bench::load_average().c_str(), r.find * 1e3, r.prefs * 1e3,
              r.prefs / budget, r.read * 1e3, r.read / budget, worst <= 1.5 ? "met" : "MISSED", r.find_cpu * 1e3,
              r.prefs_cpu * 1e3, r.prefs_cpu / cpu_budget, r.read_cpu * 1e3, r.read_cpu / cpu_budget);
}

}  // namespace

int main(int argc, char** argv) {
  int copies = 20, rounds = 9, busy = 0;
  std::vector<int> file_counts = {1'000, 5'000, 20'000, 100'000};
  const char* usage = "usage: bench_headless_start [--copies N] [--files F] [--rounds R] [--busy N]";
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    if (tarnelo::bench::busy_option(argc, argv, i, busy, usage)) continue;
    if (i + 1 >= argc) bad = true;
    else if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--files") == 0) file_counts = {std::atoi(argv[++i])};
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
    else bad = true;
  }
  if (bad || copies < 1 || file_counts.front() < 0 || rounds < 1) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  ts::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  if (!fake.ok()) {
    std::fprintf(stderr, "the fake server did not start\n");
    return 1;
  }
  ts::TempDir dir;
  const fs::path data = dir.path() / "data";
  ts::HeadlessProgram program(data, dir.path() / "keys.json");
  const std::string tarnelo = ts::tarnelo_binary().string();
  auto ok = [&](const std::string& name, const nlohmann::json& args) {
    auto r = program.run(name, args);
    if (r.exit_code != 0) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.err.c_str());
    return r.exit_code == 0 ? ts::last_json_line(r.out) : nlohmann::json();
  };
  for (const auto& [key, value] : program.options.env) ::setenv(key.c_str(), value->c_str(), 1);

  if (ok("identity_create", {{"deviceName", "bench"}}).is_discarded() ||
      ok("server_enroll", {{"link", fake.base_url() + "/enroll/T"}, {"username", "ann"}}).is_discarded())
    return 1;
  const double floor = timed_median({"python3", "-c", "pass"}, rounds);
  const double bare = timed_median({tarnelo, "--cmd", "prefs_get", "{}"}, rounds);

  std::vector<std::string> vaults;
  std::vector<std::string> find_args = {"find"};
  for (int c = 0; c < copies; ++c) {
    const std::string vault = ok("vault_create", {{"server", fake.base_url()}, {"name", "V" + std::to_string(c)}})
                                  .value("id", std::string());
    if (vault.empty() || ok("vault_add_copy", {{"vault", vault}}).is_discarded()) return 1;
    vaults.push_back(vault);
    find_args.push_back((data / "vaults" / vault / "files").string());
  }
  find_args.insert(find_args.end(), {"-type", "f", "-printf", "%s %T@\\n"});
  // The page read is written through the program, so its store knows it
  // whatever the opening took in.
  const std::string page = "bench.md";
  if (ok("fs_write", {{"vault", vaults[0]}, {"path", page}, {"text", "# Bench\n"}}).is_discarded()) return 1;
  const std::vector<std::string> prefs_args = {tarnelo, "--cmd", "prefs_get", "{}"};
  const std::vector<std::string> read_args = {tarnelo, "--cmd", "fs_read",
                                              nlohmann::json{{"vault", vaults[0]}, {"path", page}}.dump()};

  std::printf("headless start: %d copies; medians of %d runs each; budget = find over the copies + 30 ms\n", copies,
              rounds);
  std::printf("process floor (python3 -c pass) %.1f ms; prefs_get with no copy %.1f ms\n", floor * 1e3, bare * 1e3);
  int made = 0;
  for (int files : file_counts) {
    add_files(data, vaults, made, files);
    made = std::max(made, files);
    // The first run after new files takes them in: an opening trusts an
    // existing index and rescans nothing, so each copy's index goes first
    // and is rebuilt from the disk, every file with its chunk list, as a
    // synced copy's would be.
    for (const auto& vault : vaults)
      for (const char* name : {"index.db", "index.db-wal", "index.db-shm"})
        fs::remove(data / "vaults" / vault / "files" / ".tarnelo" / name);
    if (ok("prefs_get", nlohmann::json::object()).is_discarded()) return 1;
    auto measure = [&](Row& r) {
      r.find = timed_median(find_args, rounds, &r.find_cpu);
      r.prefs = timed_median(prefs_args, rounds, &r.prefs_cpu);
      r.read = timed_median(read_args, rounds, &r.read_cpu);
      return r.find >= 0 && r.prefs >= 0 && r.read >= 0;
    };
    Row quiet;
    if (!measure(quiet)) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
    print_row("quiet", copies, made, quiet);
    if (busy > 0) {
      tarnelo::bench::BusyCores cores(busy);
      Row loaded;
      if (!measure(loaded)) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
      }
      print_row(("busy " + std::to_string(cores.count())).c_str(), copies, made, loaded);
    }
  }
  return 0;
}
