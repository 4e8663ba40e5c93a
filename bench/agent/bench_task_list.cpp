// Task listing of a 10,000-page vault (8 KB each, a quarter with tasks), in
// one run:
//   floor  the recursive store listing every task listing makes anyway,
//          after one page changed (as the warm listing sees the store)
//   warm   a listing after one page changed (the cache holds the rest), as
//          the tasks view's command makes it; target: at most 1.5 × the floor
//   items  the same listing with every task copied out as an item
//   cold   a listing with an empty cache, beside `rg -c` counting the task
//          lines of the same folder
#include "agent/tasks.hpp"
#include "../common/bench_common.hpp"

#include <vaultstore/store.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace agent = tarnelo::agent;
namespace vs = tarnelo::vaultstore;
using tarnelo::bench::Clock;
using tarnelo::bench::since;

namespace {

constexpr int kPages = 10'000;
constexpr std::size_t kPageBytes = 8 * 1024;

std::string page(int n) {
  std::string text = "# Page " + std::to_string(n) + "\n\n";
  if (n % 4 == 0)
    for (int t = 0; t < 5; ++t)
      text += "- [ ] task " + std::to_string(t) + " of page " + std::to_string(n) + " 📅 2025-0" +
              std::to_string(t + 1) + "-01 #work\n";
  while (text.size() < kPageBytes)
    text += "A line of ordinary prose that fills the page to its size, with a [[link]] now and then.\n";
  text.resize(kPageBytes - 1);
  text += "\n";
  return text;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, since(start));
  }
  return best;
}

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() / ("bench_task_list_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  for (int n = 0; n < kPages; ++n) {
    const auto dir = root / ("Area" + std::to_string(n % 20));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ("Page " + std::to_string(n) + ".md"), std::ios::binary) << page(n);
  }
  auto stores = vs::new_store_registry();
  const tarnelo::contracts::VaultId vault{tarnelo::contracts::Ulid::generate()};
  if (!vs::open_and_register(*stores, vault, root)) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  agent::TaskListArgs args;
  args.state = tarnelo::contracts::TaskStateFilter::All;
  std::size_t listed = 0;

  agent::clear_task_cache();
  const double cold = best_of(1, [&] { listed = agent::list_vault_tasks(*stores, vault, args, std::nullopt, nullptr)->size(); });
  const double floor_unchanged = best_of(5, [&] { (void)stores->list_store_folder(vault, "", true); });
  // Each round changes one page, then times the bare store listing (the
  // floor: what any listing after a change costs) and the task listing, the
  // same change seen by both. The writes are outside the measured parts.
  auto change_page = [&](int round) {
    vs::WriteOptions o;
    const std::string path = "Area0/Page 0.md";
    o.parent_rev = stores->stat_store_path(vault, path)->rev;
    (void)stores->write_store_file(vault, path,
                                   vs::content_from_text(page(0) + "- [ ] more " + std::to_string(round) + "\n"),
                                   std::move(o));
  };
  double floor = 1e9, warm_list = 1e9, warm_items = 1e9;
  for (int i = 0; i < 5; ++i) {
    change_page(3 * i);
    auto start = Clock::now();
    (void)stores->list_store_folder(vault, "", true);
    floor = std::min(floor, since(start));
    change_page(3 * i + 1);
    start = Clock::now();
    listed = agent::gather_vault_tasks(*stores, vault, args, std::nullopt, nullptr)->tasks.size();
    warm_list = std::min(warm_list, since(start));
    change_page(3 * i + 2);
    start = Clock::now();
    (void)agent::list_vault_tasks(*stores, vault, args, std::nullopt, nullptr)->size();
    warm_items = std::min(warm_items, since(start));
  }
  const double rg =
      tarnelo::bench::run_timed({"rg", "-c", "^\\s*[-*+] \\[.\\] ", root.string()}, {std::nullopt, 1});

  std::printf("task listing, %d pages of %zu bytes (%zu tasks)\n", kPages, kPageBytes, listed);
  std::printf("  floor (store listing after a change) %8.1f ms (unchanged store %.1f ms)\n", floor * 1e3,
              floor_unchanged * 1e3);
  std::printf("  warm (one page changed) %7.1f ms   ratio to floor %.2f (target <= 1.50)\n", warm_list * 1e3,
              warm_list / floor);
  std::printf("  items (copied out)     %8.1f ms   ratio to floor %.2f\n", warm_items * 1e3, warm_items / floor);
  std::printf("  cold (empty cache)     %8.1f ms   ratio to rg -c %.2f (rg %.1f ms)\n", cold * 1e3,
              rg > 0 ? cold / rg : 0.0, rg * 1e3);
  stores.reset();
  std::filesystem::remove_all(root);
  return 0;
}
