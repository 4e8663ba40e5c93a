// The tasks_list command, as the tasks view calls it (the answer written to
// its JSON text), over one local copy of 10,000 pages holding 50,000 task
// lines, in one run:
//   cold  tasks_list {} with an empty task cache (every page read and parsed)
//   warm  tasks_list {} again (the cache answers every page)
//   rg    `rg -c` finding the task lines of the same folder (median of 5)
// Prints both ratios against rg. Targets: warm no slower than rg; cold
// within 10 × rg (exit 1 when either is missed).
//
//   bench_tasks_command [--pages N] [--dir DIR]
#include "agent/tasks.hpp"
#include "app/start.hpp"
#include "app/commands/text_commands.hpp"
#include "app/keychain.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "vaultstore/store.hpp"
#include "../common/bench_common.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using tarnelo::bench::Clock;
using tarnelo::bench::since;
using namespace tarnelo::app;

namespace {

std::string page(int n) {
  std::string text = "---\ntags: [bench]\n---\n# Page " + std::to_string(n) + "\n\nSome prose before the list.\n\n";
  for (int t = 0; t < 5; ++t)
    text += "- [" + std::string(t == 4 ? "x" : " ") + "] task " + std::to_string(t) + " of page " + std::to_string(n) +
            (t % 2 ? " 📅 2026-0" + std::to_string(t + 1) + "-01" : std::string(" #work")) + "\n";
  text += "\n## Notes\n\nA closing paragraph with a [[link]] and more words to read past.\n";
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int pages = 10'000;
  fs::path dir = fs::temp_directory_path() / ("bench_tasks_command-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pages") == 0) pages = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const fs::path root = dir / "copy";
  fs::create_directories(root);
  for (int n = 0; n < pages; ++n) {
    const fs::path file = root / ("folder-" + std::to_string(n % 100)) / ("page-" + std::to_string(n) + ".md");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << page(n);
  }

  auto loaded = load_state(dir / "data", make_memory_keychain(), nullptr, true);
  if (!loaded) {
    std::fprintf(stderr, "state: %s\n", loaded.error().message.c_str());
    return 2;
  }
  Program program(*loaded);
  AppState& state = program.state();
  const Ulid id = Ulid::generate();
  (void)update_vault_records(state, [&](auto& list) {
    list.push_back(VaultRecord{id, "http://127.0.0.1:9", root.string(), false, false, nullptr});
  });
  const auto opened_at = Clock::now();
  if (!tarnelo::vaultstore::open_and_register(*state.stores, tarnelo::contracts::VaultId{id}, root)) {
    std::fprintf(stderr, "the copy did not open\n");
    return 2;
  }
  std::printf("store open (scan of %d pages): %.2f s\n", pages, since(opened_at));
  auto copy = std::make_shared<OpenCopy>();
  copy->vault = id;
  (void)state.copies.write([&](auto& m) { m[id] = copy; });
  (void)state.access->write([&](auto& m) {
    VaultAccess a;
    a.readable_prefixes = {""};
    a.role = VaultRole::Owner;
    a.via = VaultVia::Owner;
    m[id] = a;
  });

  const auto args = tarnelo::base::json::from_nlohmann(nlohmann::json{{"state", "all"}});
  // The answer as a headless run prints it; counted outside the timing.
  std::size_t listed = 0;
  auto list = [&] {
    const auto start = Clock::now();
    auto r = dispatch_command_text(program, "tasks_list", args);
    const double t = since(start);
    listed = r ? nlohmann::json::parse(*r).size() : 0;
    return t;
  };
  tarnelo::agent::clear_task_cache();
  const double cold = list();
  const std::size_t cold_items = listed;
  std::vector<double> warm_runs;
  for (int i = 0; i < 5; ++i) warm_runs.push_back(list());
  const double warm = median(warm_runs);

  std::vector<double> rg_runs;
  for (int i = 0; i < 5; ++i)
    rg_runs.push_back(tarnelo::bench::run_timed({"rg", "-c", "^\\s*[-*+] \\[.\\]", root.string()}, {std::nullopt, 1}));
  const double rg = median(rg_runs);

  std::printf("tasks listed: %zu (cold), %zu (warm)\n", cold_items, listed);
  std::printf("cold %.3f s, warm %.3f s (median of 5), rg %.3f s (median of 5)\n", cold, warm, rg);
  std::printf("ratio cold / rg: %.2f (target <= 10)\n", cold / rg);
  std::printf("ratio warm / rg: %.2f (target <= 1)\n", warm / rg);
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool met = cold_items == static_cast<std::size_t>(pages) * 5 && rg > 0 && cold <= 10 * rg && warm <= rg;
  return met ? 0 : 1;
}
