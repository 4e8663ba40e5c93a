// Set-up of the import and free/busy tests: the file commands' fixture (a
// headless state, real vault stores) whose copies can also be kept as the
// runtime keeps them, each with a test engine, so a test sees the wake-ups
// of a copy's sync loop and can run headless sync_now on it.
#pragma once

#include "app/import/import.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"
#include "app/tests/vaults/runtime_fixture.hpp"

#include <map>

namespace tarnelo::app::testing {

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct ImportFixture : FilesFixture {
  tarnelo::testing::TempDir source;
  std::map<Ulid, std::shared_ptr<TestEngine>> engines;


  // A local copy (as add_local) kept as a runtime copy with a test engine.
  Ulid add_runtime_copy(const std::map<std::string, std::string>& files = {}, VaultRole role = VaultRole::Owner,
                        VaultVia via = VaultVia::Owner, nlohmann::json summary = nullptr) {
    const Ulid v = add_local(files, std::move(summary), role, via);
    auto copy = std::make_shared<RuntimeCopy>();
    copy->vault = v;
    auto engine = std::make_shared<TestEngine>(std::make_shared<VaultCounters>(), ChangeOrigin::device(device));
    copy->engine = engine;
    engines[v] = engine;
    EXPECT_TRUE(state->copies.write([&](auto& m) { m[v] = copy; }));
    return v;
  }
  // Takes the one kept wake-up of the copy's loop, if any.
  bool woken(const Ulid& v) { return engines.at(v)->wake_up().wait({}, std::chrono::milliseconds(0)); }
  std::uint64_t journal_head(const Ulid& v) {
    auto page = state->stores->read_journal_since(contracts::VaultId{v}, 0, 1);
    return page ? page->latest_rev : 0;
  }
};

}  // namespace tarnelo::app::testing
