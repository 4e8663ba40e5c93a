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
