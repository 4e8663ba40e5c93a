// profile_remove against a copy whose sync cycle is running: the removal
// waits for the copy's tasks before it deletes anything.
#include "app/tests/vaults/runtime_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

// Profile "P" with the copy's server, so removing "P" takes the copy along.
static bool give_copy_to_profile_p(RuntimeFixture& f, const VaultRecord& r) {
  return static_cast<bool>(update_registry(*f.state, [&](Prefs& p) {
    p.profiles.push_back(ProfileRecord{"P", std::nullopt, "work", "TAG1", PhraseKind::Own});
    ServerRecord s;
    s.url = r.server;
    s.server_id = Ulid::generate();
    s.profile = "P";
    p.servers.push_back(s);
  }));
}

TEST(ProfileRemoveRuntime, WaitsForTheRunningCycleAndLeavesNoSyncDbBehind) {
  RuntimeFixture f;
  f.cycle_time = 600ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  ASSERT_TRUE(give_copy_to_profile_p(f, r));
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

// The copy's unpushed edits are never deleted with the profile: moved to a
// trash on another file system, or, when they cannot be moved at all, left
// in place with the state folder and the error as the answer.
TEST(ProfileRemoveRuntime, UnpushedEditsSurviveATrashElsewhereOrOutOfReach) {
  enum class Trash { OtherFileSystem, NotAFolder };
  for (Trash kind : {Trash::OtherFileSystem, Trash::NotAFolder}) {
    SCOPED_TRACE(kind == Trash::OtherFileSystem ? "trash on /dev/shm" : "trash is a file");
    RuntimeFixture f;
    VaultRecord r = f.add_copy();
    ASSERT_TRUE(give_copy_to_profile_p(f, r));
    const fs::path state_dir = vault_state_dir(f.state->data_dir, r.id);
    ASSERT_TRUE(r.local_path);
    fs::create_directories(fs::path(*r.local_path) / "Notes");
    { std::ofstream(fs::path(*r.local_path) / "Notes" / "Draft.md") << "not pushed\n"; }
    fs::create_symlink("Draft.md", fs::path(*r.local_path) / "Notes" / "link.md");
    { std::ofstream(state_dir / "sync.db") << "journal"; }

    TempDir elsewhere(fs::path("/dev/shm"));
    if (kind == Trash::OtherFileSystem) {
      fs::create_symlink(elsewhere.path(), f.state->data_dir / "trash");
    } else {
      std::ofstream(f.state->data_dir / "trash") << "in the way";
    }

    auto removed = f.call("profile_remove", R"({"id":"P"})");
    if (kind == Trash::OtherFileSystem) {
      ASSERT_TRUE(removed) << removed.error().message;
      EXPECT_FALSE(fs::exists(state_dir));
      std::vector<fs::path> kept;
      for (const auto& e : fs::recursive_directory_iterator(elsewhere.path()))
        if (e.path().filename() == "Draft.md") kept.push_back(e.path());
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(*tarnelo::base::read_file(kept[0]), "not pushed\n");
      EXPECT_TRUE(fs::is_symlink(kept[0].parent_path() / "link.md"));
      // No half copy is left beside it.
      for (const auto& e : fs::directory_iterator(elsewhere.path()))
        EXPECT_EQ(e.path().extension(), "") << e.path();
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(*tarnelo::base::read_file(fs::path(*r.local_path) / "Notes" / "Draft.md"), "not pushed\n");
      EXPECT_EQ(*tarnelo::base::read_file(state_dir / "sync.db"), "journal");
      // The vault and the profile stay listed: running it again resumes.
      EXPECT_EQ(vault_records(*f.state).size(), 1u);
      EXPECT_EQ(registry_snapshot(*f.state).profiles.size(), 1u);
    }
  }
}
