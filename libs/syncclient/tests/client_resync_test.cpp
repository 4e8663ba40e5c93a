// What a copy keeps across a server journal that starts over and across a
// restart of the engine: edits made only here stay and reach the server, and
// a view-only copy still brings back the files missing from it.
#include "client_harness.hpp"

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;

namespace {

bool has_conflict_copy(Device& d) {
  for (auto it = fs::recursive_directory_iterator(d.root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().find("(conflict from") != std::string::npos) return true;
  return false;
}

}  // namespace

// Every file comes back from a renumbered journal as a server put of what
// this copy last synced; the files edited here in the meantime are no
// conflict with that, whatever their kind.
TEST_F(TwoDevices, AJournalStartedOverTakesEditsMadeOnlyHereWithoutConflictCopies) {
  const std::string photo_v1 = random_bytes(70'000, 1);
  a.write("photo.png", photo_v1);
  a.write("notes.md", "one\n");
  a.write("other.md", "untouched\n");
  sync(a);
  // Later revisions for notes.md, so the new journal numbers it otherwise.
  for (int k = 2; k <= 4; ++k) {
    a.write("notes.md", "edit " + std::to_string(k) + "\n");
    sync(a);
  }
  sync(b);
  const std::uint64_t old_rev = files.file(vault_text, "notes.md")->rev;

  const std::string photo_v2 = random_bytes(70'000, 2);
  a.write("photo.png", photo_v2);
  a.write("notes.md", "edited here during the restore\n");
  files.reset_journal(vault_text);
  ASSERT_NE(files.file(vault_text, "notes.md")->rev, old_rev);

  auto r = sync(a);
  EXPECT_TRUE(r.resynced);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(r.downloads, 0u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_FALSE(has_conflict_copy(a));
  EXPECT_EQ(a.read("photo.png"), photo_v2);
  EXPECT_EQ(a.read("notes.md"), "edited here during the restore\n");
  EXPECT_EQ(files.file_bytes(vault_text, "photo.png"), photo_v2);
  EXPECT_EQ(files.file_bytes(vault_text, "notes.md"), "edited here during the restore\n");

  settle();
  EXPECT_FALSE(has_conflict_copy(b));
  EXPECT_EQ(b.read("photo.png"), photo_v2);
  expect_converged();
}

// sync.db names the server its copy synced with. The same copy opened for
// another server (the first removed, the vault attached again from a server
// listing the same id) starts afresh instead of asking from the old
// revision; opened for its own server again, it goes on where it was. A
// state from before the mark is taken as the first server's.
TEST_F(TwoDevices, AStateLeftByAnotherServersCopyIsNotContinued) {
  a.write("notes.md", "one\n");
  a.write("more.md", "two\n");
  sync(a);
  auto position = [&] {
    auto rev = applied_rev(a.client->state());
    auto files_known = count_file_states(a.client->state());
    EXPECT_TRUE(rev && files_known);
    return std::pair<std::uint64_t, std::size_t>{rev ? *rev : 0, files_known ? static_cast<std::size_t>(*files_known) : 0};
  };
  const auto synced = position();
  ASSERT_GT(synced.first, 0u);
  ASSERT_GT(synced.second, 0u);
  a.server_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  reopen(a);
  EXPECT_EQ(position(), synced);
  EXPECT_EQ(meta_get(a.client->state(), kServerIdKey).value(), a.server_id);
  reopen(a);
  EXPECT_EQ(position(), synced);

  a.server_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  reopen(a);
  EXPECT_EQ(position(), (std::pair<std::uint64_t, std::size_t>{0, 0}));
  EXPECT_EQ(meta_get(a.client->state(), kServerIdKey).value(), a.server_id);
  // The files stay, and the fresh state takes them up again.
  EXPECT_EQ(a.read("notes.md"), "one\n");
  sync(a);
  EXPECT_EQ(position().second, synced.second);
  EXPECT_EQ(files.file_bytes(vault_text, "notes.md"), "one\n");
}

// The drift a view-only copy counted is what its next cycle fetches, also
// when the engine that counted it is gone (the program ran one command).
TEST_F(TwoDevices, AViewOnlyCopyRestoresMissingFilesAfterItsEngineWasReopened) {
  a.write("x.md", "x\n");
  a.write("y.md", "y\n");
  sync(a);
  b.client.reset();
  std::string viewer = api.mint_session("val", "viewer");
  files.set_role(vault_text, api.account_by_name("val")->user_id, FakeRole::View);
  b.server = std::make_shared<HttpSyncServer>(b.http, server.base_url(), vault,
                                              make_token_source([viewer] { return viewer; }, {}));
  b.view_only = true;
  open(b);
  sync(b);
  ASSERT_EQ(b.read("y.md"), "y\n");

  b.remove("x.md");
  b.remove("y.md");
  sync(b);
  EXPECT_EQ(view_only_drift(*b.client), (std::set<std::string>{"x.md", "y.md"}));
  reopen(b);
  EXPECT_EQ(view_only_drift(*b.client), (std::set<std::string>{"x.md", "y.md"}));
  server.clear_requests();
  auto r = sync(b);
  EXPECT_EQ(r.downloads, 2u);
  EXPECT_EQ(b.read("x.md"), "x\n");
  EXPECT_EQ(b.read("y.md"), "y\n");
  EXPECT_EQ(server_writes(), 0u);
  EXPECT_TRUE(view_only_drift(*b.client).empty());
  EXPECT_EQ(sync_status_snapshot(*b.client).drift_count, 0u);
  // Nothing missing any more: a restart has nothing left to fetch.
  reopen(b);
  EXPECT_TRUE(view_only_drift(*b.client).empty());
}
