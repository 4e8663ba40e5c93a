// Document-model throughput: parsing a corpus of generated pages and one
// page of many tags, rewriting the links of a 10,000-page vault after a
// folder move, and the time a hostile alias-bomb front matter takes to be
// refused.
#include "markdown/links.hpp"
#include "markdown/parse.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace md = tarnelo::markdown;

namespace {

constexpr int kPages = 10'000;

// The page number keeps each name unique, while the folders repeat every 140 pages because 20 and
// 7 share no factor. Page 143 gives 143 % 20 = 3 and 143 % 7 = 3, so its path is
// "Area3/Topic3/Page 143.md".
std::string page_path(int n) { return "Area" + std::to_string(n % 20) + "/Topic" + std::to_string(n % 7) + "/Page " + std::to_string(n) + ".md"; }

// Draws nine link targets from the caller's generator, one in the opening prose and two per
// section, so a page's text depends on how many pages were made before it.
std::string generate_page(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> other(0, kPages - 1);
  std::string text = "---\ntitle: Page " + std::to_string(n) + "\ntags: [work, notes]\nupdated: 2024-05-01\n---\n";
  text += "# Page " + std::to_string(n) + "\n\nSome prose with #tag" + std::to_string(n % 50) + " and a link to [[Page " +
          std::to_string(other(rng)) + "]] and `inline [[code]]`.\n\n";
  for (int section = 0; section < 4; ++section) {
    text += "## Section " + std::to_string(section) + "\n\n";
    // The literal 0 before the digit keeps the date two digits wide only while there are at most
    // nine sections.
    text += "- [ ] task " + std::to_string(section) + " 📅 2024-06-0" + std::to_string(section + 1) + " ⏫\n";
    text += "- [x] done thing ✅ 2024-05-0" + std::to_string(section + 1) + " → [[Result]]\n";
    std::string target = page_path(other(rng));
    // A bare space would end a Markdown link destination. The loop stops because the replacement
    // holds no space: "Page 143.md" becomes "Page%20143.md".
    for (std::size_t at; (at = target.find(' ')) != std::string::npos;) target.replace(at, 1, "%20");
    // Every page lies two folders deep, so ../../ climbs back to the vault root before the target
    // path starts.
    text += "- plain item with [a link](../../" + target + ")\n\n";
    text += "A paragraph of ordinary text that goes on for a while, mentioning [[Page " + std::to_string(other(rng)) +
            "|an alias]] and ![[image.png]] among other things, so the line is of realistic length.\n\n";
  }
  text += "```\ncode [[not a link]] #nottag\n```\n";
  return text;
}

const std::vector<std::string>& corpus() {
  // Built on the first call and then shared by the benchmarks that use it. They call it before
  // their timing loop, so generation is not measured, and the fixed seed repeats the same pages
  // from run to run.
  static const std::vector<std::string> pages = [] {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    out.reserve(kPages);
    for (int n = 0; n < kPages; ++n) out.push_back(generate_page(rng, n));
    return out;
  }();
  return pages;
}

void BM_ParsePage(benchmark::State& state) {
  const auto& pages = corpus();
  std::size_t bytes = 0;
  for (const auto& page : pages) bytes += page.size();
  for (auto _ : state) {
    for (const auto& page : pages) benchmark::DoNotOptimize(md::parse_page(page));
  }
  // Widened to 64 bits before multiplying, as the corpus size times the iterations can outgrow 32
  // bits.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["pages"] = kPages;
  state.counters["corpus_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ParsePage)->Unit(benchmark::kMillisecond);

// A 900 KB page of 100,000 tags, each written once: every tag is looked up
// among those already found.
void BM_ParsePageOfManyTags(benchmark::State& state) {
  std::string page;
  for (int n = 0; n < 100'000; ++n) page += "#tag" + std::to_string(n) + (n % 10 == 9 ? "\n" : " ");
  for (auto _ : state) benchmark::DoNotOptimize(md::parse_page(page));
  state.SetBytesProcessed(static_cast<int64_t>(page.size()) * state.iterations());
  state.counters["tags"] = 100'000;
}
BENCHMARK(BM_ParsePageOfManyTags)->Unit(benchmark::kMillisecond);

void BM_RewriteLinksFolderMove(benchmark::State& state) {
  const auto& pages = corpus();
  std::vector<std::string> files;
  files.reserve(kPages);
  // Slot n must be the path of page n in the corpus, because the rewrite below pairs the two by
  // index.
  for (int n = 0; n < kPages; ++n) files.push_back(page_path(n));
  std::size_t changed = 0;
  for (auto _ : state) {
    // The move covers the pages with n % 140 == 3, which is 72 of the 10,000. The move list and
    // the index are rebuilt in every iteration, so their cost is part of the result.
    const auto moves = md::moved_target_for(files, "Area3/Topic3", "Archive/Area3/Topic3");
    const md::LinkIndex index = md::build_link_index("Work", files, moves);
    // Reset per iteration so that the counter reports one pass over the vault, not a sum that
    // grows with the iteration count.
    changed = 0;
    for (int n = 0; n < kPages; ++n) changed += md::rewrite_links(index, pages[n], files[n], true).has_value();
  }
  state.counters["pages"] = kPages;
  state.counters["rewritten"] = static_cast<double>(changed);
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(kPages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RewriteLinksFolderMove)->Unit(benchmark::kMillisecond);

void BM_AliasBombFrontmatter(benchmark::State& state) {
  std::string page = "---\na: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Eight levels, each listing the one before ten times: fully expanded, i would hold 10^9 strings
  // from a page of a few hundred bytes.
  for (char level = 'b'; level <= 'i'; ++level) {
    page += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) page += std::string(i ? "," : "") + "*" + static_cast<char>(level - 1);
    page += "]\n";
  }
  page += "---\nbody\n";
  bool refused = false;
  for (auto _ : state) {
    const auto parsed = md::parse_page(page);
    refused = parsed.frontmatter_error.has_value();
    benchmark::DoNotOptimize(parsed);
  }
  // Shows 1 when the last parse reported a front matter error, so a run that accepted the page
  // stands out beside its time.
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_AliasBombFrontmatter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
