// What open copies cost while nothing happens.
//
//   bench_idle [--copies N] [--seconds S]
//
// N copies (default 20), each a vault of 10 small files on the in-process
// fake server, are opened as the desktop app opens them: sync client,
// background loop, status watcher, events socket, event consumer and search
// catch-up. Once every copy has finished its first cycle, the process's CPU
// time (user + system, getrusage) is measured over S idle seconds (default
// 60). The figure includes what the loops' 30-second quiet cycles and the
// watchers' 15-second rescans cost, and the fake server answering them.
// Prints the CPU seconds, the CPU seconds per minute and the share of one
// core; there is no peer program to compare with.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace app = tarnelo::app;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;

namespace {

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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--copies") == 0) copies = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  if (copies < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_idle [--copies N] [--seconds S]\n");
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
    for (int f = 0; f < 10; ++f) files.put_file(vault, "page " + std::to_string(f) + ".md", "# Page\n\nsome text\n");
    app::VaultRecord r;
    r.id = *tarnelo::contracts::Ulid::parse(vault);
    r.server = server.base_url();
    r.local_path = (dir.path() / ("copy" + std::to_string(c))).string();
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
  const auto settle_limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (const auto& copy : open)
    while (!copy->engine->status_snapshot().last_ok && std::chrono::steady_clock::now() < settle_limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const double before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = cpu_seconds() - before;

  std::printf("idle copies: %d for %.1f s\n", copies, wall);
  std::printf("cpu: %.3f s (%.3f s per minute, %.2f %% of one core)\n", used, used * 60.0 / wall,
              100.0 * used / wall);

  for (const auto& copy : open) app::close_copy_and_join(*state, copy->vault);
  open.clear();
  server.stop();
  return 0;
}
