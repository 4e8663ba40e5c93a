// Wiping a copy: what the server holds goes, what only this device held is
// moved to the rescue folder first, and a wipe that fails is tried again.
#include "client_harness.hpp"

#include "syncclient/state_held.hpp"

namespace tarnelo::syncclient::testing {
namespace {

class Wipe : public TwoDevices {
 protected:
  fs::path rescue() const { return tmp.path() / "rescue"; }

  // Paths of every regular file under `dir`, relative to it, with bytes.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out[fs::relative(it->path(), dir).generic_string()] = read_file(it->path());
    return out;
  }
};

TEST_F(Wipe, KeepsOnlyWhatTheServerDoesNotHoldAndRemovesTheCopy) {
  a.write(".tarnelo/ignore.local", "*.log\n");
  a.write("synced.md", "on the server\n");
  a.write("edited.md", "v1\n");
  a.write("gone.md", "deleted on the other device\n");
  settle();
  b.remove("gone.md");
  sync(b);
  sync(a);  // gone.md moves into a's trash
  ASSERT_FALSE(a.has("gone.md"));
  a.write("edited.md", "v2, never pushed\n");
  a.write("new/only here.md", "never pushed\n");
  a.write("debug.log", "ignored, never synced\n");

  ASSERT_TRUE(wipe_local_copy(*a.client, rescue()));

  auto kept = tree(rescue());
  EXPECT_EQ(kept["edited.md"], "v2, never pushed\n");
  EXPECT_EQ(kept["new/only here.md"], "never pushed\n");
  EXPECT_EQ(kept["debug.log"], "ignored, never synced\n");
  EXPECT_EQ(kept[".tarnelo/ignore.local"], "*.log\n");
  bool trash_kept = false;
  for (const auto& [path, bytes] : kept)
    if (path.starts_with(".trash/") && bytes == "deleted on the other device\n") trash_kept = true;
  EXPECT_TRUE(trash_kept);
  EXPECT_FALSE(kept.count("synced.md"));  // the server has it

  EXPECT_FALSE(fs::exists(a.root));
  // The engine's lock goes too; it stayed behind.
  for (const char* suffix : {"", "-wal", "-shm", ".lock"})
    EXPECT_FALSE(fs::exists(a.state_path.string() + suffix)) << suffix;
  EXPECT_TRUE(fs::is_directory(a.state_path.parent_path()));  // the state folder stays
  EXPECT_FALSE(a.stores->store_root(vault));

  auto status = sync_status_snapshot(*a.client);
  EXPECT_TRUE(status.wiped);
  EXPECT_EQ(status.state, CopyState::Offline);
  EXPECT_EQ(status.last_error, "wiped");

  auto cycle = run_sync_cycle(*a.client);
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().is<SyncError::Wiped>());
  auto shell = to_shell_error(cycle.error());
  EXPECT_EQ(shell.code, contracts::ErrorCode::NotFound);
  EXPECT_EQ(shell.message, "the local copy was wiped on the server's order");

  // Once done, a second wipe changes nothing.
  write_file(rescue() / "marker", "x");
  ASSERT_TRUE(wipe_local_copy(*a.client, rescue() / "again"));
  EXPECT_FALSE(fs::exists(rescue() / "again"));

  // The other device and the server lost nothing.
  EXPECT_EQ(files.file_bytes(vault_text, "synced.md"), "on the server\n");
  EXPECT_EQ(b.read("edited.md"), "v1\n");
}

TEST_F(Wipe, KeepsFilesWhoseServerDeleteWaitsForAnAnswer) {
  a.write("held.md", "deleted on the server, still here\n");
  a.write("plain.md", "on the server\n");
  settle();
  // The server deleted held.md; the delete waits for the user here.
  auto rec = file_state(a.client->state(), "held.md");
  ASSERT_TRUE(rec && *rec);
  ASSERT_TRUE(hold_delete(a.client->state(), {HeldDelete{"held.md", HeldDir::Pull, (*rec)->rev, {}, {}}}));

  ASSERT_TRUE(wipe_local_copy(*a.client, rescue()));
  auto kept = tree(rescue());
  EXPECT_EQ(kept["held.md"], "deleted on the server, still here\n");
  EXPECT_FALSE(kept.count("plain.md"));
  EXPECT_FALSE(fs::exists(a.root));
}

TEST_F(Wipe, AFailedWipeIsNotReportedAsDoneAndTheNextCallFinishesIt) {
  a.write("x.md", "x\n");
  sync(a);
  a.write("x.md", "edited here\n");
  // The rescue folder cannot be made: a file stands where its parent would be.
  write_file(tmp.path() / "blocked", "a file");
  auto failed = wipe_local_copy(*a.client, tmp.path() / "blocked" / "rescue");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<SyncError::Io>()) << sync_error_text(failed.error());
  EXPECT_EQ(a.read("x.md"), "edited here\n");  // nothing destroyed
  EXPECT_TRUE(fs::exists(a.state_path));
  EXPECT_FALSE(sync_status_snapshot(*a.client).wiped);
  auto cycle = run_sync_cycle(*a.client);  // but no more cycles
  ASSERT_FALSE(cycle);
  EXPECT_TRUE(cycle.error().is<SyncError::Wiped>());

  ASSERT_TRUE(wipe_local_copy(*a.client, rescue()));
  EXPECT_EQ(read_file(rescue() / "x.md"), "edited here\n");
  EXPECT_FALSE(fs::exists(a.root));
  EXPECT_FALSE(fs::exists(a.state_path));
  EXPECT_TRUE(sync_status_snapshot(*a.client).wiped);
}

TEST_F(Wipe, ACopyFolderThatIsALinkLosesTheLinkOnly) {
  a.write("x.md", "x\n");
  sync(a);
  a.client.reset();
  (void)a.stores->close_store(vault);
  fs::path real = a.data / "real";
  fs::rename(a.root, real);
  fs::create_directory_symlink(real, a.root);
  open(a);
  ASSERT_TRUE(wipe_local_copy(*a.client, rescue()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.root)));
  EXPECT_EQ(read_file(real / "x.md"), "x\n");
  EXPECT_FALSE(fs::exists(a.state_path));
}

TEST_F(Wipe, AMissingCopyFolderStillRemovesSyncDb) {
  a.write("x.md", "x\n");
  sync(a);
  fs::remove_all(a.root);
  ASSERT_TRUE(wipe_local_copy(*a.client, rescue()));
  EXPECT_FALSE(fs::exists(a.state_path));
  EXPECT_TRUE(sync_status_snapshot(*a.client).wiped);
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
