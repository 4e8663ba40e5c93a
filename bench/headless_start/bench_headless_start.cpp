// A headless command's start on a data directory with many open copies.
//
//   bench_headless_start [--copies N] [--files F] [--rounds R]
//
// The standalone fake server and the real program (build/tarnelo): a device
// enrolled, N vaults (default 20) made and attached as copies in the data
// directory, F files (default 100,000) spread over them in folders of 100,
// and one run of prefs_get that opens the copies and takes the files in.
// Then, R times (default 9) each, on a warm page cache:
//   tarnelo --cmd prefs_get {}                   (no copy needed for the answer)
//   tarnelo --cmd fs_read {vault, path}          (a page of the first copy)
//   find <the N copy folders> -type f -printf …  (the walk-and-stat peer)
//   python3 -c pass                              (what starting a process costs)
// Prints the medians and each command's ratio against find + 30 ms (the
// target is at most 1.5), and the same with no copy at all; then the same
// ratios in CPU time (user + system of every thread).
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

}  // namespace

int main(int argc, char** argv) {
  int copies = 20, file_count = 100'000, rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--files") == 0) file_count = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (copies < 1 || file_count < 0 || rounds < 1 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: bench_headless_start [--copies N] [--files F] [--rounds R]\n");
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
  for (int f = 0; f < file_count; ++f) {
    const fs::path folder = data / "vaults" / vaults[static_cast<std::size_t>(f % copies)] / "files" /
                            ("f" + std::to_string(f / (100 * copies)));
    if (f % (100 * copies) < copies) fs::create_directories(folder);
    std::ofstream(folder / ("page " + std::to_string(f) + ".md")) << "# Page " << f << "\n\nsome text\n";
  }
  // The first run opens the copies; the page read below is written through
  // the program, so its store knows it whatever the opening took in.
  const std::string page = "bench.md";
  if (ok("prefs_get", nlohmann::json::object()).is_discarded() ||
      ok("fs_write", {{"vault", vaults[0]}, {"path", page}, {"text", "# Bench\n"}}).is_discarded())
    return 1;
  find_args.insert(find_args.end(), {"-type", "f", "-printf", "%s %T@\\n"});

  double find_cpu = 0, prefs_cpu = 0, read_cpu = 0;
  const double find = timed_median(find_args, rounds, &find_cpu);
  const double prefs = timed_median({tarnelo, "--cmd", "prefs_get", "{}"}, rounds, &prefs_cpu);
  const double read = timed_median(
      {tarnelo, "--cmd", "fs_read", nlohmann::json{{"vault", vaults[0]}, {"path", page}}.dump()}, rounds, &read_cpu);
  if (find < 0 || prefs < 0 || read < 0 || floor < 0 || bare < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double budget = find + 0.030;
  std::printf("headless start: %d copies, %d files; medians of %d runs\n", copies, file_count, rounds);
  std::printf("process floor (python3 -c pass) %.1f ms; prefs_get with no copy %.1f ms\n", floor * 1e3, bare * 1e3);
  std::printf("find over the copies %.1f ms; budget find + 30 ms = %.1f ms\n", find * 1e3, budget * 1e3);
  std::printf("prefs_get %.1f ms: %.2fx the budget (target <= 1.5)\n", prefs * 1e3, prefs / budget);
  std::printf("fs_read   %.1f ms: %.2fx the budget (target <= 1.5)\n", read * 1e3, read / budget);
  // CPU time, which a busy shared machine disturbs less than the clock.
  const double cpu_budget = find_cpu + 0.030;
  std::printf("in CPU time: find %.1f ms; prefs_get %.1f ms (%.2fx find + 30 ms); fs_read %.1f ms (%.2fx)\n",
              find_cpu * 1e3, prefs_cpu * 1e3, prefs_cpu / cpu_budget, read_cpu * 1e3, read_cpu / cpu_budget);
  return 0;
}
