// Shared set-up of the vault tests: a state on a temporary data directory
// with a memory keychain, server accounts pointing at fakes, vault records,
// and an open copy whose task holds it until it is told to stop.
#pragma once

#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/state/app_state.hpp"
#include "app/servers/server_calls.hpp"
#include "app/vaults/copies.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarnelo::app::testing {

namespace fs = std::filesystem;
using tarnelo::testing::TempDir;

inline void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An open copy held by one task: the task lets go a while after the stop
// flag turns true, like a sync loop finishing its cycle. Its destructor
// notes whether the copy's files were still there when it closed.
struct FakeCopy : OpenCopy {
  std::vector<fs::path> files;
  std::shared_ptr<std::atomic<int>> closed_with_files = std::make_shared<std::atomic<int>>(-1);
  ~FakeCopy() override {
    bool all = true;
    for (const auto& f : files) all = all && fs::exists(f);
    *closed_with_files = all ? 1 : 0;
  }
};

struct VaultsFixture {
  TempDir dir;
  fs::path data = dir.path() / "data";
  SharedState state;
  std::mutex events_mutex;
  std::vector<nlohmann::json> events;

  // `seams`: what the test puts in place, given as the state is loaded.
  explicit VaultsFixture(StateSeams seams = {}) {
    auto s = load_state(
        data, make_memory_keychain(),
        [this](const nlohmann::json& e) {
          std::lock_guard l(events_mutex);
          events.push_back(e);
        },
        true, nullptr, std::move(seams));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
    copy_release_timeout = std::chrono::milliseconds(5000);
  }

  // A server account at `url` whose token is `token`.
  void add_server(const std::string& url, const std::string& token, const std::optional<Ulid>& device = {}) {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      ServerRecord r;
      r.url = url;
      r.server_id = Ulid::generate();
      r.name = "Server";
      r.username = "ann";
      r.device_id = device;
      p.servers.push_back(r);
    }));
    ASSERT_TRUE(state->keychain->set("token:" + trim_trailing_slashes(url), token));
  }

  VaultRecord add_record(const std::string& server, nlohmann::json summary,
                         std::optional<std::string> local_path = std::nullopt, const std::optional<Ulid>& id = {}) {
    VaultRecord r;
    r.id = id ? *id : Ulid::generate();
    r.server = server;
    r.summary = std::move(summary);
    r.local_path = std::move(local_path);
    EXPECT_TRUE(update_vault_records(*state, [&](std::vector<VaultRecord>& list) { list.push_back(r); }));
    return r;
  }

  std::optional<VaultRecord> record(const Ulid& id) {
    auto r = find_vault_record(*state, id);
    if (!r) return std::nullopt;
    return *r;
  }

  // Puts a FakeCopy for the vault into the copy map, its task holding it
  // until `wind_down` after the stop flag turned true.
  std::shared_ptr<std::atomic<int>> open_fake_copy(const Ulid& vault, std::vector<fs::path> files,
                                                   std::chrono::milliseconds wind_down) {
    auto copy = std::make_shared<FakeCopy>();
    copy->vault = vault;
    copy->files = std::move(files);
    auto closed = copy->closed_with_files;
    EXPECT_TRUE(state->copies.write([&](auto& m) { m[vault] = copy; }));
    std::thread([copy = std::move(copy), wind_down]() mutable {
      std::uint64_t seen = copy->stop.version();
      while (!copy->stop.get()) seen = copy->stop.wait_changed(seen, {}, std::chrono::milliseconds(50));
      std::this_thread::sleep_for(wind_down);
      copy.reset();
    }).detach();
    return closed;
  }

  ShellResult<nlohmann::json> call(std::string_view name, std::string_view args) {
    auto node = base::json::parse(args);
    EXPECT_TRUE(node) << args;
    return dispatch_command(*state, name, *node);
  }

  std::vector<nlohmann::json> emitted() {
    std::lock_guard l(events_mutex);
    return events;
  }
};

inline std::string slurp(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : std::string();
}

// The failure's code word and message, or "ok".
inline std::string outcome(const ShellResult<nlohmann::json>& r) {
  if (r) return "ok";
  return std::string(contracts::error_code_word(r.error().code)) + ": " + r.error().message;
}

}  // namespace tarnelo::app::testing
