// Chunked upload and download of one large file to the loopback fake server,
// against curl moving the same bytes to and from the same server in the same
// run.
//
//   bench_transfer [--mib N] [--rounds R] [--dir DIR] [--busy N]
//
// The fake server (vault file API, plus a plain sink and a plain source for
// curl) runs in a child process, so its in-memory chunk store does not count
// in our memory. For N MiB (default 1,024) of seeded random bytes:
//   upload    upload_file (chunk, ask, send 4 at a time, commit)
//             vs  curl -T file  (one PUT of the whole file to the sink)
//   download  download_file_chunks into an open vault copy (fetch 4 at a
//             time, check, write through the store with its fsync)
//             vs  curl -o file  (one GET of the whole file from the source)
//             vs  the durable floor: the same bytes written once in the
//             file's chunks, each to its own file with an fsync (staging
//             every fetched chunk durably), plus once whole with one fsync
//             (the store's write). The download names its staged copies
//             without an fsync (each is checked by its hash when read), so
//             it can pass this floor
//   program   the real program end to end: build/tarnelo --cmd sync_now on
//             a second copy of a vault that holds the file, against the
//             standalone fake server (build/tarnelo_fake_server); the whole
//             run, process start and the copy's open included
//             vs  the durable floor, measured again right after it;
//             R rounds (default 3) of the two, the best of each side
//             compared, since a shared disk's speed moves from one
//             moment to the next (target: at least 0.8 of the floor)
// Prints MB/s and peak RSS of each side and the ratios (ours / peer). Our
// peak is the VmHWM of this process over the phase (reset before it, so it
// includes what the process held already, printed first); curl's is its
// maxrss as /usr/bin/time reports it. With --busy N the program's download
// and its floor are measured a second time while N other processes keep a
// core each busy.
#include "contracts/chunker.hpp"
#include "support/fake_server.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"
#include "syncclient/http.hpp"
#include "syncclient/state.hpp"
#include "syncclient/transfer.hpp"
#include "vaultstore/store.hpp"
#include "../common/bench_common.hpp"

#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
namespace sc = tarnelo::syncclient;
namespace ts = tarnelo::testing;
using tarnelo::bench::Clock;
using tarnelo::bench::since;
using tarnelo::bench::splitmix;

namespace {

bool write_random_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t seed = 42;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = splitmix(seed);
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out);
}

// A line of /proc/self/status in KiB: VmHWM (peak since the last reset), VmRSS.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}
long vm_hwm_kib() { return status_kib("VmHWM:"); }
void reset_hwm() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Run {
  double seconds = -1;
  long peak_kib = -1;
};

// curl with its output thrown away; its wall time and its own peak RSS. The
// peak comes from /usr/bin/time: a child spawned straight from this process
// would report this process's resident set as its own maximum.
Run run_curl(const std::vector<std::string>& curl_args, const fs::path& dir) {
  const fs::path report = dir / "curl.time";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  args.insert(args.end(), curl_args.begin(), curl_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  Run out{since(start), -1};
  std::ifstream in(report);
  in >> out.peak_kib;
  return out;
}

// The child: serves until its stdin closes. Prints the port on `out_fd`.
[[noreturn]] void serve(int out_fd, const std::string& vault, const fs::path& source_file, std::uint64_t size) {
  try {
    ts::FakeServer server;
    ts::FakeVaultFiles files(server, nullptr);
    files.add_vault(vault);
    server.route_streaming("PUT", "/bench/sink", [](const ts::FakeRequest&, ts::FakeBodyReader& body) {
      std::string piece;
      while (body.read(piece)) piece.clear();
      return ts::FakeResponse::empty(204);
    });
    server.route("GET", "/bench/source", [source_file, size](const ts::FakeRequest&) {
      auto in = std::make_shared<std::ifstream>(source_file, std::ios::binary);
      ts::FakeResponse res;
      res.headers.push_back({"Content-Type", "application/octet-stream"});
      res.stream_length = size;
      res.stream = [in](std::string& out) {
        out.resize(1 << 20);
        in->read(out.data(), static_cast<std::streamsize>(out.size()));
        out.resize(static_cast<std::size_t>(in->gcount()));
        return !out.empty();
      };
      return res;
    });
    std::string port = std::to_string(server.port()) + "\n";
    (void)::write(out_fd, port.data(), port.size());
    ::close(out_fd);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_transfer: fake server: %s\n", e.what());
    std::_Exit(1);
  }
  std::_Exit(0);
}

// The durable floor's seconds: every chunk of `chunks` read from `source`
// and written to its own new file with an fsync, then the whole file
// written once more with one fsync. -1 on a failure.
double durable_floor(const fs::path& source, const std::vector<tarnelo::contracts::ChunkRef>& chunks,
                     const fs::path& dir) {
  const fs::path pieces = dir / "floor";
  fs::create_directories(pieces);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  std::vector<char> buffer;
  auto write_all = [](int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  auto read_chunk = [&](std::uint64_t offset, std::uint64_t size) {
    buffer.resize(size);
    return ::pread(in, buffer.data(), size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  };
  bool ok = true;
  auto start = Clock::now();
  std::uint64_t offset = 0;
  for (std::size_t k = 0; ok && k < chunks.size(); ++k) {
    const fs::path name = pieces / std::to_string(k);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = fd >= 0 && read_chunk(offset, chunks[k].size) && write_all(fd, buffer.data(), buffer.size()) &&
         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    offset += chunks[k].size;
  }
  const fs::path whole = dir / "floor.bin";
  int fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  offset = 0;
  for (std::size_t k = 0; ok && fd >= 0 && k < chunks.size(); ++k) {
    ok = read_chunk(offset, chunks[k].size) && write_all(fd, buffer.data(), buffer.size());
    offset += chunks[k].size;
  }
  ok = ok && fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  const double seconds = since(start);
  ::close(in);
  std::error_code ec;
  fs::remove_all(pieces, ec);
  fs::remove(whole, ec);
  return ok ? seconds : -1;
}

void print(const char* what, std::uint64_t bytes, const Run& ours, const Run& curl) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-9s ours %8.1f MB/s %7.1f MiB peak | curl %8.1f MB/s %7.1f MiB peak | speed ratio %.2f, memory ratio %.2f\n",
              what, mb / ours.seconds, ours.peak_kib / 1024.0, mb / curl.seconds, curl.peak_kib / 1024.0,
              (mb / ours.seconds) / (mb / curl.seconds), static_cast<double>(ours.peak_kib) / curl.peak_kib);
}

// The real program downloading `source` as a second copy of a vault: one
// device uploads it with sync_now; in each round its copy is dropped and
// attached again (its first download held back by a fault), then sync_now
// is timed and the floor measured right after it. Answers 0 when every run
// worked.
int program_download(const fs::path& source, std::uint64_t size, const fs::path& dir, int rounds, int busy) {
  if (!fs::exists(ts::tarnelo_binary()) || !fs::exists(ts::fake_server_binary())) {
    std::fprintf(stderr, "program: build/tarnelo and build/tarnelo_fake_server are needed\n");
    return 1;
  }
  auto chunked = tarnelo::contracts::chunk_file(source);
  if (!chunked) return 1;
  ts::FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  if (!fake.ok()) {
    std::fprintf(stderr, "program: the fake server did not start\n");
    return 1;
  }
  const std::string url = fake.base_url();
  const fs::path data = dir / "program";
  ts::HeadlessProgram program(data, dir / "keys.json");
  program.options.timeout_seconds = 1800;
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    auto r = program.run(name, args);
    if (r.exit_code != 0) std::fprintf(stderr, "program: %s: %s\n", name.c_str(), r.err.c_str());
    return r.exit_code == 0 ? ts::last_json_line(r.out) : nlohmann::json(nlohmann::json::value_t::discarded);
  };
  if (run("identity_create", {{"deviceName", "bench"}}).is_discarded() ||
      run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}}).is_discarded())
    return 1;
  const std::string vault = run("vault_create", {{"server", url}, {"name", "Bench"}}).value("id", std::string());
  if (vault.empty() || run("vault_add_copy", {{"vault", vault}}).is_discarded()) return 1;
  const fs::path folder = data / "vaults" / vault / "files";
  std::error_code ec;
  fs::copy_file(source, folder / "bench.bin", ec);
  if (ec || run("sync_now", {{"vault", vault}}).is_discarded()) return 1;

  // One download and the floor right after it; the seconds of both, or
  // nullopt when a step failed (said).
  struct Round {
    double ours = 0, floor = 0;
  };
  auto once = [&]() -> std::optional<Round> {
    const nlohmann::json held = {{"method", "GET"},
                                 {"pattern", "/api/v1/vaults/{vault}/chunks/{hash}"},
                                 {"action", "answer"},
                                 {"status", 503}};
    if (!ts::set_fake_fault(url, held).empty() || run("vault_forget", {{"vault", vault}}).is_discarded())
      return std::nullopt;
    // The forgotten copy goes to the program's trash: not kept round after round.
    fs::remove_all(data / "trash", ec);
    (void)program.run("vault_add_copy", {{"vault", vault}});  // its first download fails: the file is still to come
    if (!ts::set_fake_fault(url, nullptr).empty() || fs::exists(folder / "bench.bin")) return std::nullopt;
    ::sync();
    const auto start = Clock::now();
    const bool ok = !run("sync_now", {{"vault", vault}}).is_discarded();
    const double seconds = since(start);
    if (!ok || fs::file_size(folder / "bench.bin", ec) != size) {
      std::fprintf(stderr, "program: the download did not bring the whole file\n");
      return std::nullopt;
    }
    const double floor = durable_floor(source, chunked->chunks, dir);
    if (floor < 0) return std::nullopt;
    return Round{seconds, floor};
  };
  // The disk's speed moves from one moment to the next on a shared machine:
  // each round is a download with the floor right after it, and the best of
  // each side over the rounds are compared.
  const double mb = static_cast<double>(size) / 1e6;
  auto measure = [&](const std::string& what) {
    Round best{1e30, 1e30};
    for (int r = 0; r < rounds; ++r) {
      auto round = once();
      if (!round) return false;
      std::printf("program   %s, round %d, load %s: sync_now %8.1f MB/s (%.2f s) | durable floor %8.1f MB/s (%.2f s)\n",
                  what.c_str(), r + 1, tarnelo::bench::load_average().c_str(), mb / round->ours, round->ours,
                  mb / round->floor, round->floor);
      best = {std::min(best.ours, round->ours), std::min(best.floor, round->floor)};
    }
    std::printf("program   %s, best of %d: sync_now %8.1f MB/s | durable floor %8.1f MB/s | ours / floor %.2f "
                "(target >= 0.8: %s)\n",
                what.c_str(), rounds, mb / best.ours, mb / best.floor, best.floor / best.ours,
                best.floor / best.ours >= 0.8 ? "met" : "MISSED");
    return true;
  };
  if (!measure("quiet")) return 1;
  if (busy > 0) {
    tarnelo::bench::BusyCores cores(busy);
    if (!measure("busy " + std::to_string(cores.count()))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  fs::path base = fs::temp_directory_path();
  int busy = 0;
  int rounds = 3;
  const char* usage = "usage: bench_transfer [--mib N] [--rounds R] [--dir DIR] [--busy N]";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (tarnelo::bench::busy_option(argc, argv, i, busy, usage)) continue;
    if (a == "--mib" && i + 1 < argc)
      mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      base = argv[++i];
    else {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
  }
  const std::uint64_t size = mib << 20;
  const fs::path dir = base / ("bench_transfer." + std::to_string(::getpid()));
  const fs::path upload_root = dir / "up";
  const fs::path copy_root = dir / "copy";
  fs::create_directories(upload_root);
  fs::create_directories(copy_root);
  const fs::path source = upload_root / "bench.bin";
  const std::string vault_text = tarnelo::contracts::Ulid::generate().str();

  // The server process first, before this one starts any thread.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(from_child[1], vault_text, source, size);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char line[32] = {};
  ssize_t got = ::read(from_child[0], line, sizeof line - 1);
  ::close(from_child[0]);
  if (got <= 0) return 1;
  const std::string base_url = "http://127.0.0.1:" + std::to_string(std::atoi(line));

  int rc = 0;
  {
    std::printf("bench_transfer: %llu MiB, server %s\n", static_cast<unsigned long long>(mib), base_url.c_str());
    if (!write_random_file(source, size)) return 1;

    auto client = *tarnelo::platform::http::Client::create();
    auto vault = *tarnelo::contracts::VaultId::parse(vault_text);
    auto server = std::make_shared<sc::HttpSyncServer>(client, base_url, vault,
                                                       sc::make_token_source([] { return "bench"; }, {}));

    // Upload: curl first, so both start from a warm page cache.
    Run curl_up = run_curl({"/usr/bin/curl", "-sS", "-T", source.string(), base_url + "/bench/sink"}, dir);
    std::printf("resident before the transfers: %.1f MiB\n", status_kib("VmRSS:") / 1024.0);
    reset_hwm();
    auto start = Clock::now();
    auto up = sc::upload_file(*server, upload_root, "bench.bin", 0);
    Run ours_up{since(start), vm_hwm_kib()};
    if (!up || !up->outcome.is<sc::CommitOutcome::Committed>()) {
      std::fprintf(stderr, "upload failed: %s\n", up ? "not committed" : sc::sync_error_text(up.error()).c_str());
      rc = 1;
    } else {
      print("upload", size, ours_up, curl_up);
    }

    // Download into an empty copy: every chunk comes from the server.
    Run curl_down =
        run_curl({"/usr/bin/curl", "-sS", "-o", (dir / "curl.bin").string(), base_url + "/bench/source"}, dir);
    auto stores = tarnelo::vaultstore::new_store_registry();
    auto opened = tarnelo::vaultstore::open_and_register(*stores, vault, copy_root);
    auto state = sc::open_sync_db(dir / "sync.db");
    if (rc == 0 && opened && state) {
      std::printf("resident before the download: %.1f MiB (%.1f MiB of it mapped files)\n",
                  status_kib("VmRSS:") / 1024.0, status_kib("RssFile:") / 1024.0);
      reset_hwm();
      start = Clock::now();
      auto down = sc::download_file_chunks(server, *stores, vault, *state, "bench.bin", {});
      Run ours_down{since(start), vm_hwm_kib()};
      if (!down || !*down) {
        std::fprintf(stderr, "download failed: %s\n", down ? "gone" : sc::sync_error_text(down.error()).c_str());
        rc = 1;
      } else {
        print("download", size, ours_down, curl_down);
        const double floor = durable_floor(source, up->chunks, dir);
        const double mb = static_cast<double>(size) / 1e6;
        if (floor < 0) {
          std::fprintf(stderr, "the durable floor could not be measured\n");
          rc = 1;
        } else {
          std::printf("download  durable floor %8.1f MB/s (%zu chunk files + the whole file, each fsynced) | ours / floor %.2f\n",
                      mb / floor, up->chunks.size(), floor / ours_down.seconds);
        }
        std::printf("download fetched %llu chunks\n", static_cast<unsigned long long>((*down)->fetched));
      }
    } else if (rc == 0) {
      std::fprintf(stderr, "could not open the copy\n");
      rc = 1;
    }
    if (curl_up.seconds < 0 || curl_down.seconds < 0) {
      std::fprintf(stderr, "curl failed\n");
      rc = 1;
    }
    if (rc == 0) rc = program_download(source, size, dir, rounds, busy);
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
