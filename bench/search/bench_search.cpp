// The search index against ripgrep scanning the same pages, in the same run.
//
//   bench_search [--pages N] [--queries Q] [--warmup W] [--rounds R] [--dir DIR] [--keep]
//
// 1. Catch-up: N generated pages (default 10,000), each an intro paragraph
//    and nine "##" sections of about 60 words, so 10 sections a page
//    (100,000 in all). The copy is opened (its store scan journals every
//    page, timed for the record), then search_catch_up indexes the whole
//    journal from revision 0: pages/s. Meanwhile another thread asks the 1 %
//    term every 2 ms, as a user searching during a sync would: p50, p99 and
//    the longest of those queries.
// 2. Queries, after the catch-up has ended (nothing writes the index while
//    they run): three planted terms found in about 0.1 %, 1 % and 10 % of
//    the sections. Each is asked W times untimed (default 50: the blocking
//    pool's threads, their allocators and the page cache settle) and then Q
//    times (default 500) through keyword_search with limit 20, the search
//    command's default: p50 and p99. ripgrep runs `rg -i -w -F -l <term>`
//    over the copy folder (one process a round, on a warm page cache) R
//    times (default 7): its median.
//    Then the queries search as you type sends: each word a prefix
//    ("quo*"), limit 50 as the search box asks, for the first three and four
//    letters of each term and the whole term; ripgrep runs
//    `rg -i -l -e '\b<prefix>'` for them (a word that starts so). The first
//    one and two letters are printed too, not held to the target.
//    The FTS5 floor, on the same index in the same run: the bare ranking
//    `SELECT rowid … MATCH ? ORDER BY bm25(…weights…) LIMIT 20` on the
//    connection our queries read through, asked once after each of them, so both
//    series see the same load: its p50 and p99, and ours against it.
//    For a frequent term that floor looks up every match's size on its own;
//    our one-word searches rank in one pass with the same scores, so they
//    can come in under it. A fourth term fills one page of its own,
//    written 40,000 times (any member of a shared vault can write such a
//    page): one section of 40,000 hits, whose snippet must cost no more than
//    another's.
// 3. Tail: a busy machine stretches the tail by time a thread is ready to
//    run and gets no CPU. That time is read per query from the kernel's
//    run-queue figures of this process's threads and printed: how many
//    queries waited, and p50, p99 and p99 / p50 with the wait taken out,
//    beside the same for the floor. The load average is printed before and
//    after the queries. Each query hands its work to the blocking pool and
//    waits for it, so it wakes two threads where the floor wakes none: on an
//    idle machine that costs microseconds, on a loaded one a wait each.
// Prints the figures and the ratio rg median / our p50 per query (exits 1
// when a query held to the target is below 20), and beside it the same ratio in CPU
// time (all threads), which a busy shared machine disturbs less.
#include "search/journal.hpp"
#include "search/query.hpp"
#include "search/section.hpp"
#include "../common/bench_common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace vs = tarnelo::vaultstore;
namespace search = tarnelo::search;
using tarnelo::bench::Clock;
using tarnelo::bench::since;
using tarnelo::bench::splitmix;
using tarnelo::bench::cpu_seconds;

namespace {

constexpr double kQueryTarget = 20.0;
// What the search box asks for as the user types.
constexpr std::uint64_t kTypedLimit = 50;

// CPU time (user + system) of this process so far, every thread included.
double own_cpu() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Made-up words of two to four syllables, drawn with a Zipf-like skew so
// the index sees a realistic mix of very common and rare words.
class Words {
 public:
  explicit Words(std::uint64_t seed) : seed_(seed) {
    static const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "pi", "nu",
                                      "gar", "el", "ost", "ri", "fen", "ma", "to", "lin", "be", "qua"};
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(splitmix(seed_) % 3);
      for (int k = 0; k < n; ++k) w += syllables[splitmix(seed_) % 20];
      vocab_.push_back(w);
    }
    double total = 0;
    for (std::size_t r = 1; r <= vocab_.size(); ++r) cdf_.push_back(total += 1.0 / static_cast<double>(r));
    for (double& c : cdf_) c /= total;
  }
  const std::string& next() {
    const double u = static_cast<double>(splitmix(seed_) >> 11) / 9007199254740992.0;
    const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return vocab_[std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), vocab_.size() - 1)];
  }
  std::uint64_t roll() { return splitmix(seed_); }

 private:
  std::uint64_t seed_;
  std::vector<std::string> vocab_;
  std::vector<double> cdf_;
};

struct Planted {
  const char* term;
  std::uint64_t per_million;  // sections that get it, per million
};
constexpr Planted kTerms[] = {{"quokka", 1'000}, {"heron", 10'000}, {"lantern", 100'000}, {"cormorant", 0}};
constexpr const char* kRepeatedTerm = "cormorant";
constexpr int kRepeats = 40'000;

std::string paragraph(Words& words, int n) {
  std::string p;
  for (int i = 0; i < n; ++i) {
    if (i) p += (i % 12 == 0) ? ".\n" : " ";
    p += words.next();
    for (const Planted& t : kTerms)
      if (i == n / 2 && words.roll() % 1'000'000 < t.per_million) p += std::string(" ") + t.term;
  }
  return p + ".\n";
}

void make_pages(const fs::path& root, int pages) {
  Words words(2024);
  for (int i = 0; i < pages; ++i) {
    const fs::path folder = root / ("area" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(folder);
    std::string text = "---\ntags: [bench, t" + std::to_string(i % 7) + "]\n---\n" + paragraph(words, 60);
    for (int s = 1; s < 10; ++s) text += "\n## " + words.next() + " " + words.next() + "\n\n" + paragraph(words, 60);
    std::ofstream(folder / ("page" + std::to_string(i) + ".md"), std::ios::binary) << text;
  }
  std::string repeated = "# Repeated\n\n";
  for (int i = 0; i < kRepeats; ++i) repeated += std::string(kRepeatedTerm) + (i % 12 == 11 ? "\n" : " ");
  std::ofstream(root / "area0" / "repeated.md", std::ios::binary) << repeated;
}

class AllVisible : public search::VisibilityCheck {
 public:
  bool visible(const tarnelo::contracts::VaultId&, std::string_view, bool) const override { return true; }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Time this process's threads spent ready to run but without a CPU
// (run_delay of /proc/self/task/*/schedstat, summed), in seconds. It rises
// only while the machine is busier than its cores.
class WaitClock {
 public:
  WaitClock() : ok_(read().has_value()) {}
  bool available() const { return ok_; }
  double now() const { return ok_ ? read().value_or(0) : 0; }

 private:
  static std::optional<double> read() {
    std::error_code ec;
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      std::uint64_t on_cpu = 0, waiting = 0;
      if (!(in >> on_cpu >> waiting)) continue;  // a thread that just ended
      total += waiting;
      any = true;
    }
    if (ec || !any) return std::nullopt;
    return static_cast<double>(total) / 1e9;
  }
  bool ok_;
};

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "load average unknown";
  char text[96];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f on %u cores", l[0], l[1], l[2],
                std::thread::hardware_concurrency());
  return text;
}

// Per-query figures of one series, in seconds.
struct Series {
  std::vector<double> wall, waited, cpu;
  void add(double w, double q, double c) {
    wall.push_back(w);
    waited.push_back(std::min(q, w));
    cpu.push_back(c);
  }
  std::vector<double> own() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < wall.size(); ++i) out.push_back(wall[i] - waited[i]);
    return out;
  }
  std::size_t waited_over(double s) const {
    return static_cast<std::size_t>(std::count_if(waited.begin(), waited.end(), [&](double q) { return q > s; }));
  }
};

struct Options {
  int pages = 10'000;
  int queries = 500;
  int warmup = 50;
  int rounds = 7;
  fs::path dir = fs::temp_directory_path();
  bool keep = false;  // leave the generated copy and index for a look
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--keep") {
      opt.keep = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    if (flag == "--pages") opt.pages = std::atoi(argv[i + 1]);
    else if (flag == "--queries") opt.queries = std::atoi(argv[i + 1]);
    else if (flag == "--warmup") opt.warmup = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") opt.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") opt.dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (opt.pages < 1 || opt.queries < 1 || opt.rounds < 1 || opt.warmup < 0) {
    std::fprintf(stderr, "pages, queries and rounds must be at least 1, warmup at least 0\n");
    return 2;
  }
  std::string tmpl = (opt.dir / "bench-search-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path work = tmpl;
  const fs::path root = work / "copy";
  const auto vault = tarnelo::contracts::VaultId{tarnelo::contracts::Ulid::generate()};
  int status = 0;

  std::printf("pages: making %d pages...\n", opt.pages);
  make_pages(root, opt.pages);
  auto registry = vs::new_store_registry();
  auto t0 = Clock::now();
  auto store = vs::open_and_register(*registry, vault, root);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", tarnelo::contracts::store_error_text(store.error()).c_str());
    return 1;
  }
  std::printf("store: first scan journals %d pages in %.2f s\n", opt.pages, since(t0));

  // --- Catch-up ---
  auto index = search::open_search_index(work / "state");
  if (!index) {
    std::fprintf(stderr, "index: %s\n", tarnelo::contracts::search_error_text(index.error()).c_str());
    return 1;
  }
  // While it runs, another thread searches the way a user would, a query
  // every few milliseconds: how long a search waits for the writer.
  std::atomic<bool> indexed{false};
  std::vector<double> during;
  std::thread asker([&] {
    const AllVisible all;
    const search::SearchQuery q{"heron", 20, search::PageKind::Any, search::SearchMode::Keyword};
    while (!indexed) {
      const auto s = Clock::now();
      if (!search::keyword_search({*index}, all, {vault}, q)) break;
      during.push_back(since(s));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  t0 = Clock::now();
  auto rev = search::search_catch_up(vault, *registry, **index);
  const double catch_up = since(t0);
  indexed = true;
  asker.join();
  if (!rev) {
    std::fprintf(stderr, "catch-up: %s\n", tarnelo::contracts::search_error_text(rev.error()).c_str());
    return 1;
  }
  const std::string sections = (*index)->with_connection([](auto& db) {
    auto n = db.query_int("SELECT count(*) FROM search_sections");
    return n && *n ? std::to_string(**n) : std::string("?");
  });
  std::printf("catch-up: %d pages (%s sections) in %.2f s: %.0f pages/s\n", opt.pages, sections.c_str(), catch_up,
              opt.pages / catch_up);
  if (!during.empty())
    std::printf("catch-up: %zu queries for heron meanwhile: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", during.size(),
                percentile(during, 0.50) * 1e3, percentile(during, 0.99) * 1e3, percentile(during, 1.0) * 1e3);
  // Where the time goes: the same pages read through the store, and cut
  // into rows, without the database.
  {
    auto page = registry->read_journal_since(vault, 0, static_cast<std::uint64_t>(opt.pages));
    if (!page) return 1;
    std::vector<std::string> texts;
    t0 = Clock::now();
    for (const auto& c : page->changes) {
      auto file = registry->read_store_file(vault, c.path);
      if (!file) return 1;
      auto bytes = vs::read_to_end(*file->content);
      if (!bytes) return 1;
      texts.emplace_back(bytes->begin(), bytes->end());
    }
    const double reads = since(t0);
    t0 = Clock::now();
    std::size_t parts = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) parts += search::page_rows(page->changes[i].path, texts[i]).parts.size();
    const double cut = since(t0);
    std::printf("catch-up: of which store reads %.2f s, page parsing and sections %.2f s (%zu parts)\n", reads, cut,
                parts);
  }

  // --- Queries against rg and the FTS5 floor ---
  AllVisible all;
  const WaitClock waits;
  if (!waits.available())
    std::printf("queries: this kernel gives no per-thread run-queue times; only wall times are shown\n");
  std::printf("queries: %d warm-up and %d timed per term, ours and the floor taken in turn; %s\n", opt.warmup,
              opt.queries, load_average().c_str());
  // One query as the search box sends it (`text`, `limit`), the floor on
  // the same match, and ripgrep finding the same files (`rg_pattern`, a
  // fixed whole word or a word-start regex). False when a part failed.
  auto measure = [&](const std::string& text, std::uint64_t limit, const std::vector<std::string>& rg_match,
                     bool held = true) -> bool {
    const char* label = text.c_str();
    const search::SearchQuery q{text, limit, search::PageKind::Any, search::SearchMode::Keyword};
    auto floor_st = (*index)->with_reader([&](tarnelo::platform::sqlite::Database& db) {
      return db.cached(
          "SELECT rowid FROM search_fts WHERE search_fts MATCH ?1 "
          "ORDER BY bm25(search_fts, 10.0, 5.0, 1.0), rowid LIMIT " + std::to_string(limit));
    });
    if (!floor_st) {
      std::fprintf(stderr, "the FTS5 floor could not be prepared\n");
      return false;
    }
    auto ask_floor = [&] {
      return (*index)->with_reader([&](tarnelo::platform::sqlite::Database&) {
        auto& st = **floor_st;
        st.reset();
        st.bind(1, text);
        while (true) {
          auto row = st.step();
          if (!row) return false;
          if (!*row) break;
        }
        st.reset();
        return true;
      });
    };
    std::size_t found = 0;
    Series ours, floor;
    for (int i = 0; i < opt.warmup + opt.queries; ++i) {
      const bool timed = i >= opt.warmup;
      {
        const double w = waits.now(), c = own_cpu();
        const auto s = Clock::now();
        auto r = search::keyword_search({*index}, all, {vault}, q);
        const double wall = since(s), cpu = own_cpu() - c, waited = waits.now() - w;
        if (!r) {
          std::fprintf(stderr, "query: %s\n", tarnelo::contracts::search_error_text(r.error()).c_str());
          return false;
        }
        found = r->size();
        if (timed) ours.add(wall, waited, cpu);
      }
      {
        const double w = waits.now(), c = own_cpu();
        const auto s = Clock::now();
        if (!ask_floor()) {
          std::fprintf(stderr, "the FTS5 floor could not be measured\n");
          return false;
        }
        const double wall = since(s), cpu = own_cpu() - c, waited = waits.now() - w;
        if (timed) floor.add(wall, waited, cpu);
      }
    }
    const std::string matching = (*index)->with_connection([&](auto& db) {
      auto st = db.prepare("SELECT count(*) FROM search_fts WHERE search_fts MATCH ?1");
      if (!st) return std::string("?");
      st->bind(1, text);
      auto row = st->step();
      return row && *row ? std::to_string(st->int64(0)) : std::string("?");
    });
    std::vector<std::string> rg = {"rg", "-i", "-l"};
    rg.insert(rg.end(), rg_match.begin(), rg_match.end());
    rg.push_back(root.string());
    if (tarnelo::bench::run_timed(rg, {.cwd = {}, .max_ok_exit = 1}) < 0) {
      std::fprintf(stderr, "rg could not run\n");
      return false;
    }
    std::vector<double> peer, peer_cpu;
    for (int r = 0; r < opt.rounds; ++r) {
      double cpu = 0;
      peer.push_back(tarnelo::bench::run_timed(rg, {.cwd = {}, .max_ok_exit = 1, .cpu = &cpu}));
      peer_cpu.push_back(cpu);
    }
    const double p50 = percentile(ours.wall, 0.50), p99 = percentile(ours.wall, 0.99), rg_med = percentile(peer, 0.50);
    const double floor50 = percentile(floor.wall, 0.50);
    std::printf("query %-8s FTS5 floor p50 %.3f ms, p99 %.3f ms (p99 / p50 %.2f); ours / floor %.2fx\n", label,
                floor50 * 1e3, percentile(floor.wall, 0.99) * 1e3, percentile(floor.wall, 0.99) / floor50,
                p50 / floor50);
    const double ratio = rg_med / p50;
    std::printf(
        "query %-8s (%s sections match, %zu hits): p50 %.3f ms, p99 %.3f ms (p99 / p50 %.2f, target <= 2); "
        "rg median %.3f ms; rg/p50 %.1fx (%s %.0fx)\n",
        label, matching.c_str(), found, p50 * 1e3, p99 * 1e3, p99 / p50, rg_med * 1e3, ratio,
        held ? "target >=" : "for the record, target", kQueryTarget);
    if (waits.available()) {
      // A query's threads that were ready to run but had no CPU: the busy
      // machine's share of the wall time, taken out to show the code's own.
      const auto own = ours.own(), floor_own = floor.own();
      std::printf(
          "query %-8s waiting for a CPU: %zu of %zu queries (floor %zu), p99 of the wait %.3f ms; without it: "
          "p50 %.3f ms, p99 %.3f ms, p99 / p50 %.2f (floor %.2f)\n",
          label, ours.waited_over(0.05e-3), ours.wall.size(), floor.waited_over(0.05e-3),
          percentile(ours.waited, 0.99) * 1e3, percentile(own, 0.50) * 1e3, percentile(own, 0.99) * 1e3,
          percentile(own, 0.99) / percentile(own, 0.50), percentile(floor_own, 0.99) / percentile(floor_own, 0.50));
    }
    // For the record: CPU time (all threads) per query and per rg run.
    const double cpu50 = percentile(ours.cpu, 0.50), rg_cpu = percentile(peer_cpu, 0.50);
    std::printf(
        "query %-8s cpu: ours p50 %.3f ms, p99 %.3f ms (p99 / p50 %.2f, floor %.2f); rg median %.3f ms (%.1fx)\n",
        label, cpu50 * 1e3, percentile(ours.cpu, 0.99) * 1e3, percentile(ours.cpu, 0.99) / cpu50,
        percentile(floor.cpu, 0.99) / percentile(floor.cpu, 0.50), rg_cpu * 1e3, cpu50 > 0 ? rg_cpu / cpu50 : 0.0);
    if (held && ratio < kQueryTarget) status = 1;
    return true;
  };
  for (const Planted& t : kTerms)
    if (!measure(t.term, 20, {"-w", "-F", "-e", t.term})) return 1;
  // Search as you type sends each word as a prefix (`word*`), with the
  // search box's limit, after a pause in the typing: the first three and
  // four letters of a term, and the whole term. ripgrep looks for a word
  // that starts so. The first one and two letters are shown for the record:
  // they start most words of the vault, so the search ranks nearly every
  // section while ripgrep stops at each file's first word.
  for (const Planted& t : kTerms) {
    const std::string term = t.term;
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, term.size()})
      if (!measure(term.substr(0, n) + "*", kTypedLimit, {"-e", "\\b" + term.substr(0, n)}, n >= 3)) return 1;
  }
  std::printf("queries: done; %s\n", load_average().c_str());

  registry->close_store(vault);
  index->reset();
  if (opt.keep)
    std::printf("kept: %s\n", work.c_str());
  else
    fs::remove_all(work);
  return status;
}
