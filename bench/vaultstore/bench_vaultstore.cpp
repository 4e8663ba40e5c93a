// The vault store against the tools that set its floors, in the same run.
//
//   bench_vaultstore [--files N] [--rebuild-files M] [--rebuild-mib S] [--rounds R] [--dir DIR]
//
// 1. Unchanged rescan: a copy of N small files (default 100,000 in 1,000
//    folders) is opened once (its first rebuild is timed for the record);
//    then each round times a rescan that finds nothing and
//    `find . -type f -printf '%s %T@\n'`, the walk-and-stat floor. Target:
//    the rescan within 2x of find.
// 2. First rebuild: a copy of M files (default 10,000) holding S MiB in all
//    (default 1,024) of seeded random bytes; each round deletes .tarnelo and
//    times open_store (walk, hash and chunk every file, record the journal),
//    and `b3sum` over the same files, by default and with --no-mmap.
// Both sides run on a warm page cache. Prints the best round of each and the
// ratios; exits 1 when the rescan misses its target.
#include "vaultstore/store.hpp"
#include "../common/bench_common.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace vs = tarnelo::vaultstore;
using tarnelo::bench::Clock;
using tarnelo::bench::since;
using tarnelo::bench::splitmix;

namespace {

constexpr double kRescanTarget = 2.0;

bool write_bytes(const fs::path& path, const std::vector<char>& bytes, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(n));
  return static_cast<bool>(out);
}

// Runs a program in `cwd` with its output thrown away; answers the wall time
// in seconds, or a negative value when it could not run or failed.
struct Options {
  int files = 100'000;
  int rebuild_files = 10'000;
  std::uint64_t rebuild_mib = 1024;
  int rounds = 5;
  fs::path dir = fs::temp_directory_path();
};

void make_small_tree(const fs::path& root, int files) {
  std::vector<char> bytes(512);
  std::uint64_t seed = 42;
  for (auto& b : bytes) b = static_cast<char>('a' + splitmix(seed) % 26);
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("top" + std::to_string(i / 10'000)) / ("sub" + std::to_string(i / 100 % 100));
    if (i % 100 == 0) fs::create_directories(folder);
    write_bytes(folder / ("note" + std::to_string(i) + ".md"), bytes, 20 + static_cast<std::size_t>(i % 400));
  }
}

std::vector<std::string> make_big_tree(const fs::path& root, int files, std::uint64_t total) {
  const std::size_t each = static_cast<std::size_t>(total / static_cast<std::uint64_t>(files));
  std::vector<char> bytes(each);
  std::uint64_t seed = 7;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    for (std::size_t k = 0; k + 8 <= each; k += 8) {
      const std::uint64_t v = splitmix(seed);
      std::memcpy(bytes.data() + k, &v, 8);
    }
    const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
    if (i % 100 == 0) fs::create_directories(root / ("d" + std::to_string(i / 100)));
    write_bytes(root / rel, bytes, each);
    names.push_back(rel);
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--files") opt.files = std::atoi(argv[i + 1]);
    else if (flag == "--rebuild-files") opt.rebuild_files = std::atoi(argv[i + 1]);
    else if (flag == "--rebuild-mib") opt.rebuild_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") opt.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") opt.dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::string tmpl = (opt.dir / "bench-vaultstore-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path work = tmpl;
  const auto vault = tarnelo::contracts::VaultId{tarnelo::contracts::Ulid::generate()};
  bool met = true;

  // --- Unchanged rescan against find ---
  {
    const fs::path root = work / "rescan";
    std::printf("rescan: making %d files...\n", opt.files);
    make_small_tree(root, opt.files);
    auto registry = vs::new_store_registry();
    const auto start = Clock::now();
    auto store = vs::open_and_register(*registry, vault, root);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", tarnelo::contracts::store_error_text(store.error()).c_str());
      return 1;
    }
    std::printf("rescan: first opening (rebuild of %d files): %.3f s\n", opt.files, since(start));
    const std::vector<std::string> find_args = {"find", ".", "-type", "f", "-printf", "%s %T@\\n"};
    (void)tarnelo::bench::run_timed(find_args, {.cwd = root});
    (void)registry->rescan_store(vault);
    double best_scan = 1e9, best_find = 1e9;
    for (int r = 0; r < opt.rounds; ++r) {
      const auto t0 = Clock::now();
      auto changes = registry->rescan_store(vault);
      const double scan = since(t0);
      if (!changes || !changes->empty()) {
        std::fprintf(stderr, "rescan: expected no changes\n");
        return 1;
      }
      const double find = tarnelo::bench::run_timed(find_args, {.cwd = root});
      if (find < 0) {
        std::fprintf(stderr, "find failed\n");
        return 1;
      }
      best_scan = std::min(best_scan, scan);
      best_find = std::min(best_find, find);
    }
    const double ratio = best_scan / best_find;
    std::printf("rescan: unchanged rescan %.3f s, find %.3f s, ratio %.2fx (target <= %.1fx)\n", best_scan, best_find,
                ratio, kRescanTarget);
    met = met && ratio <= kRescanTarget;
  }
  fs::remove_all(work / "rescan");

  // --- First rebuild against b3sum ---
  {
    const fs::path root = work / "rebuild";
    const std::uint64_t total = opt.rebuild_mib << 20;
    std::printf("rebuild: making %d files, %llu MiB...\n", opt.rebuild_files,
                static_cast<unsigned long long>(opt.rebuild_mib));
    auto names = make_big_tree(root, opt.rebuild_files, total);
    // b3sum as it runs by default (memory-mapped, threads per file), and in
    // its plain reading mode, which is faster on many small files.
    std::vector<std::string> b3 = {"b3sum", "--no-names"};
    b3.insert(b3.end(), names.begin(), names.end());
    std::vector<std::string> b3_plain = {"b3sum", "--no-names", "--no-mmap"};
    b3_plain.insert(b3_plain.end(), names.begin(), names.end());
    if (tarnelo::bench::run_timed(b3, {.cwd = root}) < 0 || tarnelo::bench::run_timed(b3_plain, {.cwd = root}) < 0) {
      std::fprintf(stderr, "b3sum failed\n");
      return 1;
    }
    double best_open = 1e9, best_b3 = 1e9, best_plain = 1e9;
    const int rounds = std::max(1, opt.rounds / 2);
    for (int r = 0; r < rounds; ++r) {
      fs::remove_all(root / ".tarnelo");
      const auto t0 = Clock::now();
      auto opened = vs::open_store(vault, root);
      const double open = since(t0);
      if (!opened || !opened->rebuilt) {
        std::fprintf(stderr, "rebuild failed\n");
        return 1;
      }
      const double sum = tarnelo::bench::run_timed(b3, {.cwd = root});
      const double plain = tarnelo::bench::run_timed(b3_plain, {.cwd = root});
      best_open = std::min(best_open, open);
      best_b3 = std::min(best_b3, sum);
      best_plain = std::min(best_plain, plain);
    }
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("rebuild: first rebuild %.3f s (%.0f MiB/s)\n", best_open, mib / best_open);
    std::printf("rebuild: b3sum %.3f s (%.0f MiB/s), ratio %.2fx\n", best_b3, mib / best_b3, best_open / best_b3);
    std::printf("rebuild: b3sum --no-mmap %.3f s (%.0f MiB/s), ratio %.2fx\n", best_plain, mib / best_plain,
                best_open / best_plain);
  }
  fs::remove_all(work);
  return met ? 0 : 1;
}
