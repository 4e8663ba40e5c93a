// profile_remove against a copy whose sync cycle is running: the removal
// waits for the copy's tasks before it deletes anything.
#include "runtime_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

TEST(ProfileRemoveRuntime, WaitsForTheRunningCycleAndLeavesNoSyncDbBehind) {
  RuntimeFixture f;
  f.cycle_time = 600ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  ASSERT_TRUE(update_registry(*f.state, [&](Prefs& p) {
    p.profiles.push_back(ProfileRecord{"P", std::nullopt, "work", "TAG1", PhraseKind::Own});
    ServerRecord s;
    s.url = r.server;
    s.server_id = Ulid::generate();
    s.profile = "P";
    p.servers.push_back(s);
  }));
  const fs::path state_dir = vault_state_dir(f.state->data_dir, r.id);
  ASSERT_TRUE(r.local_path);
  { std::ofstream(fs::path(*r.local_path) / "Draft.md") << "not pushed\n"; }
  { std::ofstream(state_dir / "sync.db") << "x"; }

  auto removed = f.call("profile_remove", R"({"id":"P"})");
  ASSERT_TRUE(removed) << removed.error().message;
  // The cycle under way had ended before anything was deleted.
  EXPECT_EQ(c->in_flight, 0);
  EXPECT_GE(c->cycles, 1);
  EXPECT_FALSE(open_copy(*f.state, r.id));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(state_dir / "sync.db"));
  EXPECT_FALSE(fs::exists(state_dir));
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(f.state->data_dir / "trash"))
    kept |= e.path().filename() == "Draft.md";
  EXPECT_TRUE(kept);
  EXPECT_TRUE(vault_records(*f.state).empty());
  EXPECT_TRUE(registry_snapshot(*f.state).servers.empty());
}
