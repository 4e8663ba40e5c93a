// Hashing and chunking speed against b3sum, all on the same file in one run.
//
//   bench_blake3 [--size-mib N] [--rounds R] [--dir DIR] [--busy N]
//
// Writes an N MiB file (default 1024) of seeded random bytes in a temporary
// folder under DIR (default $TMPDIR or /tmp), reads it once so it sits in the
// page cache, then in each round times
//   - our BLAKE3 on one thread, reading the file in 256 KiB blocks,
//   - `b3sum --num-threads 1 --no-mmap` (wall time of the process),
//   - chunk_file (gear scan + chunk hashes + whole-file hash),
// and prints the best round of each with the ratios to b3sum, and the CPU
// time chunk_file takes over its threads against b3sum's (it hashes twice
// and scans once, spread over up to four threads, so its clock time falls
// behind b3sum's as soon as fewer cores than that are free for it). Finally it runs
// itself as `bench_blake3 --chunk-file PATH` under /usr/bin/time -v to read
// the peak resident memory of chunk_file alone. The targets: BLAKE3 at least
// 0.9x b3sum, chunk_file at least 0.5x b3sum, chunk_file under 16 MiB.
// With --busy N the rounds are run a second time while N other processes
// keep a core each busy, and both sets of ratios are printed; the targets
// hold for both. The exit code is 0 when all are met, 1 otherwise.
#include "blake3/blake3.hpp"
#include "contracts/chunker.hpp"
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace b3 = tarnelo::platform::blake3;
namespace contracts = tarnelo::contracts;
namespace fs = std::filesystem;
using tarnelo::bench::Clock;
using tarnelo::bench::since;
using tarnelo::bench::splitmix;

namespace {

constexpr double kTargetHash = 0.9;
constexpr double kTargetChunk = 0.5;
constexpr double kTargetRssMib = 16.0;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool write_file(const fs::path& path, std::uint64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<std::uint64_t> buf(1 << 19);  // 4 MiB
  std::uint64_t seed = 20240601;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = splitmix(seed);
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, buf.size() * 8));
    if (std::fwrite(buf.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= n;
  }
  return std::fclose(f) == 0;
}

// Our BLAKE3 over the file on this thread; nullopt on a read failure.
std::optional<std::string> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr std::size_t kBlock = 256 * 1024;
  auto buf = std::make_unique<std::uint8_t[]>(kBlock);
  b3::Hasher h;
  for (;;) {
    const ssize_t r = ::read(fd, buf.get(), kBlock);
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    h.update(buf.get(), std::size_t(r));
  }
  ::close(fd);
  return hex(h.finalize());
}

// Runs argv, returns its standard output (nullopt if it did not exit 0);
// its CPU seconds go to `cpu`.
std::optional<std::string> run(const std::vector<std::string>& args, double& cpu) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  cpu = tarnelo::bench::cpu_seconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

int chunk_file_only(const char* path) {
  auto r = contracts::chunk_file(path);
  if (!r) {
    std::fprintf(stderr, "%s\n", contracts::store_error_text(r.error()).c_str());
    return 1;
  }
  std::printf("%s %zu chunks\n", r->hash.str().c_str(), r->chunks.size());
  return 0;
}

double gbps(std::uint64_t bytes, double secs) { return double(bytes) / secs / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int rounds = 3;
  int busy = 0;
  const char* usage = "usage: bench_blake3 [--size-mib N] [--rounds R] [--dir DIR] [--busy N]";
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--chunk-file" && i + 1 < argc) return chunk_file_only(argv[i + 1]);
    if (tarnelo::bench::busy_option(argc, argv, i, busy, usage)) continue;
    if (a == "--size-mib" && i + 1 < argc) {
      size_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
  }
  const std::uint64_t size = size_mib << 20;

  std::string dir_template = (base / "bench_blake3.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = dir_template;
  const fs::path file = dir / "data.bin";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::printf("file: %s, %llu MiB of seeded random bytes\n", file.c_str(),
              static_cast<unsigned long long>(size_mib));
  if (!write_file(file, size)) {
    std::perror("write");
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  auto warm = hash_file(file);  // also puts the file in the page cache
  if (!warm) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  std::printf("backend: %s; threads on this machine: %u\n\n",
              std::string(b3::backend_name(b3::active_backend())).c_str(),
              std::thread::hardware_concurrency());

  struct Best {
    double ours = 1e30, b3sum = 1e30, chunk = 1e30;
    double b3sum_cpu = 1e30, chunk_cpu = 1e30;  // CPU seconds, all threads
    std::string load;
  };
  std::string b3sum_hash, chunk_hash;
  std::size_t chunk_count = 0;
  // The best of `rounds` rounds of each; nullopt after a failure (said).
  auto measure = [&]() -> std::optional<Best> {
    Best best;
    for (int r = 0; r < rounds; ++r) {
      auto t = Clock::now();
      const auto ours = hash_file(file);
      best.ours = std::min(best.ours, since(t));

      t = Clock::now();
      double b3sum_cpu = 0;
      const auto out = run({"b3sum", "--num-threads", "1", "--no-mmap", file.string()}, b3sum_cpu);
      best.b3sum = std::min(best.b3sum, since(t));
      best.b3sum_cpu = std::min(best.b3sum_cpu, b3sum_cpu);
      if (!out) {
        std::fprintf(stderr, "b3sum failed (is it installed?)\n");
        return std::nullopt;
      }
      b3sum_hash = out->substr(0, 64);

      struct rusage before {}, after {};
      ::getrusage(RUSAGE_SELF, &before);
      t = Clock::now();
      const auto chunked = contracts::chunk_file(file);
      best.chunk = std::min(best.chunk, since(t));
      ::getrusage(RUSAGE_SELF, &after);
      best.chunk_cpu = std::min(best.chunk_cpu, tarnelo::bench::cpu_seconds(after) - tarnelo::bench::cpu_seconds(before));
      if (!chunked) {
        std::fprintf(stderr, "chunk_file: %s\n", contracts::store_error_text(chunked.error()).c_str());
        return std::nullopt;
      }
      chunk_hash = chunked->hash.str();
      chunk_count = chunked->chunks.size();
      if (ours != *warm) {
        std::fprintf(stderr, "our hash changed between rounds\n");
        return std::nullopt;
      }
    }
    if (b3sum_hash != *warm || chunk_hash != *warm) {
      std::fprintf(stderr, "hashes differ: ours %s, b3sum %s, chunk_file %s\n", warm->c_str(), b3sum_hash.c_str(),
                   chunk_hash.c_str());
      return std::nullopt;
    }
    best.load = tarnelo::bench::load_average();
    return best;
  };
  const auto quiet = measure();
  if (!quiet) return 2;
  std::optional<Best> loaded;
  int busy_count = 0;
  if (busy > 0) {
    tarnelo::bench::BusyCores cores(busy);
    busy_count = cores.count();
    loaded = measure();
    if (!loaded) return 2;
  }

  // Per back-end, on a 1 MiB buffer that stays in cache: compute speed only,
  // for information.
  std::printf("in cache, one thread, 1 MiB hashed 512 times, per back-end:\n");
  {
    std::vector<std::uint8_t> buf(std::size_t(1) << 20);
    std::uint64_t seed = 7;
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      const std::uint64_t w = splitmix(seed);
      std::memcpy(buf.data() + i, &w, 8);
    }
    for (b3::Backend backend : b3::supported_backends()) {
      b3::force_backend(backend);
      double best = 1e30;
      std::uint8_t sink = 0;
      for (int r = 0; r < 3; ++r) {
        const auto t = Clock::now();
        for (int k = 0; k < 512; ++k) sink ^= b3::hash(buf)[0];
        best = std::min(best, since(t));
      }
      std::printf("  %-9s %7.2f GB/s%s\n", std::string(b3::backend_name(backend)).c_str(),
                  gbps(buf.size() * 512, best), sink == 0xFF ? " " : "");
    }
    b3::reset_backend();
  }

  // Peak memory of chunk_file alone, in a process of its own.
  double rss_mib = -1;
  {
    const std::string cmd = "/usr/bin/time -v '" + self + "' --chunk-file '" + file.string() +
                            "' 2>&1 >/dev/null | grep 'Maximum resident set size'";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, p) != nullptr) {
        const char* colon = std::strrchr(line, ':');
        if (colon != nullptr) rss_mib = std::strtod(colon + 1, nullptr) / 1024.0;
      }
      ::pclose(p);
    }
  }

  bool ok = true;
  auto print_best = [&](const char* what, const Best& best) {
    const double ours_gbps = gbps(size, best.ours);
    const double b3sum_gbps = gbps(size, best.b3sum);
    const double chunk_gbps = gbps(size, best.chunk);
    const double hash_ratio = ours_gbps / b3sum_gbps;
    const double chunk_ratio = chunk_gbps / b3sum_gbps;
    const bool hash_ok = hash_ratio >= kTargetHash;
    const bool chunk_ok = chunk_ratio >= kTargetChunk;
    ok = ok && hash_ok && chunk_ok;
    std::printf("\n%s, load %s: file of %llu MiB, best of %d rounds (GB = 10^9 bytes):\n", what, best.load.c_str(),
                static_cast<unsigned long long>(size_mib), rounds);
    std::printf("  our BLAKE3, 1 thread            %7.2f GB/s\n", ours_gbps);
    std::printf("  b3sum --num-threads 1 --no-mmap %7.2f GB/s\n", b3sum_gbps);
    std::printf("  chunk_file (%zu chunks)        %7.2f GB/s\n", chunk_count, chunk_gbps);
    std::printf("  ratio BLAKE3 / b3sum            %7.2f  (target >= %.1f) %s\n", hash_ratio, kTargetHash,
                hash_ok ? "ok" : "BELOW TARGET");
    std::printf("  ratio chunk_file / b3sum        %7.2f  (target >= %.1f) %s\n", chunk_ratio, kTargetChunk,
                chunk_ok ? "ok" : "BELOW TARGET");
    std::printf("  CPU time, chunk_file / b3sum    %7.2f  (%.2f s over its threads, b3sum %.2f s)\n",
                best.chunk_cpu / best.b3sum_cpu, best.chunk_cpu, best.b3sum_cpu);
  };
  print_best("quiet", *quiet);
  if (loaded) print_best(("busy (" + std::to_string(busy_count) + " other processes spinning)").c_str(), *loaded);
  const bool rss_ok = rss_mib > 0 && rss_mib < kTargetRssMib;
  if (rss_mib > 0) {
    std::printf("  chunk_file peak RSS             %7.2f MiB (target < %.0f) %s\n", rss_mib,
                kTargetRssMib, rss_ok ? "ok" : "ABOVE TARGET");
  } else {
    std::printf("  chunk_file peak RSS             unknown (/usr/bin/time missing?)\n");
  }
  return ok && rss_ok ? 0 : 1;
}
