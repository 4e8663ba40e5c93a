// Paths that cannot be applied as they are, and work one cycle leaves for a
// later one: a file and a folder of one name on two devices, a folder linked
// out of the copy, a replacement whose download keeps failing after its
// conflict copy was made, and an edit left for the server's merge across a
// restart.
#include "client_harness.hpp"

#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_set_aside.hpp"

namespace tarnelo::syncclient::testing {
namespace {

class SetAside : public TwoDevices {
 protected:
  std::vector<std::string> copies_on(Device& d) {
    std::vector<std::string> out;
    for (const auto& [path, _] : live_tree(d))
      if (path.find(" (conflict from ") != std::string::npos) out.push_back(path);
    return out;
  }
};

TEST_F(SetAside, AFolderWhereTheServerHasAFileKeepsTheFileBesideIt) {
  a.write("Plan", "a's plan\n");
  sync(a);
  b.write("Plan/x.md", "b's folder\n");
  auto r = sync(b);
  EXPECT_EQ(r.conflicts, 1u);
  ASSERT_EQ(copies_on(b).size(), 1u);
  EXPECT_EQ(b.read(copies_on(b)[0]), "a's plan\n");
  // The push moved the server's file to the copy's name: one rename, and
  // the folder's file went up.
  EXPECT_FALSE(files.file(vault_text, "Plan"));
  EXPECT_EQ(files.file_bytes(vault_text, copies_on(b)[0]), "a's plan\n");
  EXPECT_EQ(files.file_bytes(vault_text, "Plan/x.md"), "b's folder\n");
  EXPECT_TRUE(*push_also_paths(b.client->state()) == std::vector<std::string>{});
  sync(a);
  EXPECT_EQ(a.read("Plan/x.md"), "b's folder\n");
  expect_converged();
}

TEST_F(SetAside, AFileWhereTheServerHasAFolderMovesAsideAndTheOthersGoOn) {
  b.write("Road/y.md", "b's road\n");
  sync(b);
  a.write("Road", "a's road\n");
  a.write("later.md", "a's later edit\n");
  auto r = sync(a);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(a.read("Road/y.md"), "b's road\n");
  ASSERT_EQ(copies_on(a).size(), 1u);
  EXPECT_EQ(a.read(copies_on(a)[0]), "a's road\n");
  EXPECT_EQ(files.file_bytes(vault_text, "later.md"), "a's later edit\n");
  EXPECT_EQ(files.file_bytes(vault_text, copies_on(a)[0]), "a's road\n");
  expect_converged();
}

TEST_F(SetAside, AFolderLinkedOutOfTheCopyIsSetAsideUntilTheLinkGoes) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, b.root / "docs");
  a.write("docs/a.md", "in the linked folder\n");
  a.write("other.md", "beside it\n");
  sync(a);
  b.write("b.md", "b's own\n");
  sync(b);
  EXPECT_EQ(b.read("other.md"), "beside it\n");
  EXPECT_EQ(files.file_bytes(vault_text, "b.md"), "b's own\n");
  EXPECT_TRUE(fs::is_empty(outside));
  auto status = sync_status_snapshot(*b.client);
  EXPECT_EQ(status.state, CopyState::Conflict);
  ASSERT_TRUE(status.not_applied);
  EXPECT_EQ(status.not_applied->paths, std::vector<std::string>{"docs/a.md"});
  reopen(b);
  EXPECT_TRUE(sync_status_snapshot(*b.client).not_applied);

  fs::remove(b.root / "docs");
  sync(b);
  EXPECT_EQ(b.read("docs/a.md"), "in the linked folder\n");
  status = sync_status_snapshot(*b.client);
  EXPECT_FALSE(status.not_applied);
  EXPECT_EQ(status.state, CopyState::Synced);
  expect_converged();
}

// Three cycles whose chunk downloads are cut off, then a good one: the
// conflict copy of b's edit is made once, on each device.
TEST_F(SetAside, AReplacementTriedAgainMakesNoFurtherConflictCopy) {
  a.write("photo.bin", random_bytes(3 << 20, 1));
  settle();
  b.write("photo.bin", random_bytes(3 << 20, 2));
  a.write("photo.bin", random_bytes(3 << 20, 3));
  sync(a);
  auto cut = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::GetChunk), Fault::close());
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_FALSE(run_sync_cycle(*b.client));
    if (cycle == 1) reopen(b);  // as after the program was killed
  }
  server.remove_fault(cut);
  sync(b);
  sync(a);
  EXPECT_EQ(copies_on(b).size(), 1u);
  EXPECT_EQ(copies_on(a).size(), 1u);
  EXPECT_EQ(conflict_list(b.client->state())->size(), 1u);
  EXPECT_FALSE(*copy_made_for(b.client->state(), "photo.bin")) << "the record goes once the download is in";
  EXPECT_TRUE(b.read("photo.bin") == random_bytes(3 << 20, 3));
  expect_converged();
}

// The engine stops right after its conflict copy was made, then right
// before the download, as when the program is killed: each restart goes on
// with the copy it made.
TEST_F(SetAside, AReplacementStoppedAfterItsConflictCopyGoesOnWithThatCopy) {
  struct Stop {};
  a.write("photo.bin", random_bytes(1 << 20, 4));
  settle();
  b.write("photo.bin", random_bytes(1 << 20, 5));
  a.write("photo.bin", random_bytes(1 << 20, 6));
  sync(a);
  for (const char* point : {"conflict-copy-made", "download-start"}) {
    SCOPED_TRACE(point);
    auto armed = std::make_shared<std::string>(point);
    b.options.failpoint = [armed](std::string_view at) {
      if (!armed->empty() && at == *armed) {
        armed->clear();
        throw Stop{};
      }
    };
    reopen(b);
    EXPECT_THROW((void)run_sync_cycle(*b.client), Stop);
    b.options.failpoint = nullptr;
    reopen(b);
  }
  auto r = sync(b);
  EXPECT_EQ(r.conflicts, 0u) << "the copy was made before the stops";
  EXPECT_EQ(copies_on(b).size(), 1u);
  sync(a);
  EXPECT_EQ(copies_on(a).size(), 1u);
  expect_converged();
}

// The edit left for the merge survives a restart while its push cannot go;
// undone before the next cycle, the server's version comes in.
TEST_F(SetAside, AnEditLeftForTheMergeIsKeptUntilMergedOrDownloaded) {
  const std::string base = "one\ntwo\nthree\n";
  a.write("plan.md", base);
  settle();
  b.write("plan.md", "one\ntwo by b\nthree\n");
  sync(b);
  a.write("plan.md", "one by a\ntwo\nthree\n");
  auto refused = server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutFile), Fault::answer(503));
  EXPECT_FALSE(run_sync_cycle(*a.client));
  server.remove_fault(refused);
  EXPECT_EQ(a.client->left_for_merge().count("plan.md"), 1u);
  reopen(a);
  EXPECT_EQ(a.client->left_for_merge().count("plan.md"), 1u);
  a.write("plan.md", base);
  sync(a);
  EXPECT_EQ(a.read("plan.md"), "one\ntwo by b\nthree\n");
  EXPECT_TRUE(a.client->left_for_merge().empty());
  EXPECT_TRUE(merge_left_rows(a.client->state())->empty());
  expect_converged();

  // Not undone: after a restart the edit goes to the merge, and the entry
  // goes with the merge's answer.
  b.write("plan.md", "one\ntwo by b\nthree by b\n");
  sync(b);
  a.write("plan.md", "one by a\ntwo by b\nthree\n");
  refused = server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutFile), Fault::answer(503));
  EXPECT_FALSE(run_sync_cycle(*a.client));
  server.remove_fault(refused);
  reopen(a);
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "plan.md"), "one by a\ntwo by b\nthree by b\n");
  EXPECT_TRUE(merge_left_rows(a.client->state())->empty());
  expect_converged();
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
