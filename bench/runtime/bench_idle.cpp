// What open copies cost while nothing happens.
//
//   bench_idle [--copies N] [--files F] [--seconds S]
//
// N copies (default 20), each a vault of F small files (default 5,000, in
// folders of 100) on the in-process fake server and already in the copy's
// folder, are opened as the desktop app opens them: sync client,
// background loop, status watcher, events socket, event consumer and search
// catch-up. Once every copy has finished its first cycle, the process's CPU
// time (user + system, getrusage) is measured over S idle seconds (default
// 60). The figure includes what the loops' 30-second quiet cycles and the
// watchers' 15-second rescans cost, and the fake server answering them.
// Prints the CPU seconds, the CPU seconds per minute and the share of one
// core, then the same per source, from the CPU time of the threads by name:
// cycles (the sync loops), guard (the 1-second status ticks and the
// 15-second rescans), catch-up (search), sockets (events sockets and their
// consumers), and the rest (the pools, the fake server, this thread).
// There is no peer program to compare with.
#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/engine_adapter.hpp"
#include "app/vaults/runtime.hpp"
#include "contracts/log.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace app = tarnelo::app;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;

namespace {

// CPU seconds of each live thread of this process, by thread id, with its name.
std::map<int, std::pair<std::string, double>> thread_cpu() {
  std::map<int, std::pair<std::string, double>> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
    }
    out[std::atoi(task.path().filename().c_str())] = {line.substr(open + 1, close - open - 1), (utime + stime) / tick};
  }
  return out;
}

std::string source_of(const std::string& thread) {
  if (thread == "copy-cycles") return "cycles";
  if (thread == "copy-guard") return "guard (ticks, rescans)";
  if (thread == "copy-catch-up") return "catch-up";
  if (thread == "copy-socket" || thread == "copy-events") return "sockets";
  return "rest (pools, fake server)";
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int copies = 20;
  int seconds = 60;
  int file_count = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) file_count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  if (copies < 1 || seconds < 1 || file_count < 0) {
    std::fprintf(stderr, "usage: bench_idle [--copies N] [--files F] [--seconds S]\n");
    return 2;
  }
  tarnelo::log::set_stderr_enabled_for_tests(false);

  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  const std::string token = api.mint_session("ann", "bench");
  const std::string user = api.account_by_name("ann")->user_id;

  tarnelo::testing::TempDir dir;
  auto loaded = app::load_state(dir.path() / "data", app::make_memory_keychain(), [](const nlohmann::json&) {}, false);
  if (!loaded) {
    std::fprintf(stderr, "state: %s\n", loaded.error().message.c_str());
    return 1;
  }
  app::SharedState state = *loaded;
  (void)app::update_registry(*state, [&](app::Prefs& p) {
    app::ServerRecord r;
    r.url = server.base_url();
    r.server_id = *tarnelo::contracts::Ulid::parse(api.server_id());
    r.name = "Home";
    r.username = "ann";
    p.servers.push_back(r);
  });
  (void)state->keychain->set("token:" + app::trim_trailing_slashes(server.base_url()), token);

  for (int c = 0; c < copies; ++c) {
    const std::string vault = files.add_vault();
    files.set_role(vault, user, FakeRole::Owner);
    const fs::path folder = dir.path() / ("copy" + std::to_string(c));
    for (int f = 0; f < file_count; ++f) {
      // The same bytes on both sides: the first cycle only records them.
      const std::string path = "f" + std::to_string(f / 100) + "/page " + std::to_string(f) + ".md";
      const std::string text = "# Page " + std::to_string(f) + "\n\nsome text\n";
      files.put_file(vault, path, text);
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path) << text;
    }
    app::VaultRecord r;
    r.id = *tarnelo::contracts::Ulid::parse(vault);
    r.server = server.base_url();
    r.local_path = folder.string();
    r.summary = {{"name", "V" + std::to_string(c)},
                 {"role", "owner"},
                 {"via", "owner"},
                 {"home", {{"serverId", api.server_id()}, {"name", "Home"}}}};
    fs::create_directories(*r.local_path);
    (void)app::update_vault_records(*state, [&](std::vector<app::VaultRecord>& list) { list.push_back(r); });
  }

  app::open_copies_at_start(*state);
  std::vector<std::shared_ptr<app::RuntimeCopy>> open;
  for (const auto& r : app::vault_records(*state))
    if (auto copy = app::runtime_copy(*state, r.id)) open.push_back(copy);
  if (static_cast<int>(open.size()) != copies) {
    std::fprintf(stderr, "only %zu of %d copies opened\n", open.size(), copies);
    return 1;
  }
  // Every copy through its first cycle (files downloaded, status synced).
  const auto settle_limit = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  for (const auto& copy : open)
    while (!copy->engine->status_snapshot().last_ok && std::chrono::steady_clock::now() < settle_limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto threads_before = thread_cpu();
  const double before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = cpu_seconds() - before;
  const auto threads_after = thread_cpu();

  std::printf("idle copies: %d of %d files each, for %.1f s\n", copies, file_count, wall);
  std::printf("cpu: %.3f s (%.3f s per minute, %.2f %% of one core)\n", used, used * 60.0 / wall,
              100.0 * used / wall);
  // Threads that ended in the window are not in either list: the rest
  // takes what the sum of the named ones leaves.
  std::map<std::string, double> by_source;
  for (const auto& [tid, after] : threads_after) {
    auto seen = threads_before.find(tid);
    const double spent = after.second - (seen == threads_before.end() ? 0.0 : seen->second.second);
    const std::string source = source_of(after.first);
    if (source.starts_with("rest")) continue;
    by_source[source] += spent;
  }
  double named = 0;
  for (const auto& [source, spent] : by_source) named += spent;
  by_source["rest (pools, fake server)"] = used - named;
  for (const auto& [source, spent] : by_source)
    std::printf("  %-26s %7.3f s per minute\n", source.c_str(), spent * 60.0 / wall);

  for (const auto& copy : open) app::close_copy_and_join(*state, copy->vault);
  open.clear();
  server.stop();
  return 0;
}
