// Deleting into the trash, renaming and moving.
#include "store_fixture.hpp"

#include <gtest/gtest.h>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using DeleteTest = StoreTest;
using RenameTest = StoreTest;

// Builds options that name the revision the caller believes the path is at, as a local change.
// This is not the same as passing {}: the delete table below expects a conflict for at_rev(0) on a
// tracked file, so 0 counts as a real expectation, whereas {} goes through whatever the revision
// is.
WriteOptions at_rev(std::uint64_t rev) { return WriteOptions{rev, ChangeOrigin::local(), {}}; }

TEST_F(DeleteTest, AFileGoesToTheTrashUnderItsPath) {
  open();
  ASSERT_TRUE(write("Notes/a.md", "a"));
  ASSERT_TRUE(write("Keep/x.md", "x"));
  ASSERT_TRUE(write("Keep/y.md", "y"));
  // Subscribing after the three writes makes the delete the first change the receiver can hand
  // out, so one try_recv below is enough.
  auto rx = registry_->subscribe_store_changes(vault_);
  // The expected revision is that of the file, not of the vault: a.md was written as 1 and the
  // journal already stands at 3, yet at_rev(1) matches. The delete then takes the next revision,
  // 4.
  auto e = registry_->delete_store_path(vault_, "Notes/a.md", at_rev(1));
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_EQ(e->rev, 4u);
  EXPECT_FALSE(e->is_dir);
  // The returned entry stands for a file without content, so it carries size 0 and the hash of
  // empty input. The published change further down differs: it has no hash at all.
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->hash, contracts::empty_content_hash());
  auto trash = trash_folders();
  ASSERT_EQ(trash.size(), 1u);
  // The trash folder's own name must parse as a ULID, and the deleted file keeps its full vault
  // path beneath it. Each delete call here gets a folder of its own, which is why a second delete
  // brings the count to 2.
  EXPECT_TRUE(contracts::Ulid::parse(trash[0].filename().string()));
  EXPECT_EQ(read_file(trash[0] / "Notes/a.md"), "a");
  EXPECT_FALSE(fs::exists(root_ / "Notes"));  // emptied, removed
  // try_recv does not wait, so the change must already be in the channel when delete_store_path
  // returns.
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, platform::runtime::RecvStatus::Value);
  EXPECT_EQ(got.value->op, ChangeOp::Delete);
  EXPECT_FALSE(got.value->hash);
  EXPECT_EQ(got.value->size, 0u);

  // A parent that still holds a file stays.
  ASSERT_TRUE(registry_->delete_store_path(vault_, "Keep/x.md", {}));
  EXPECT_TRUE(fs::exists(root_ / "Keep/y.md"));
  EXPECT_EQ(trash_folders().size(), 2u);
}

TEST_F(DeleteTest, AFolderOfThreeFilesGivesThreeConsecutiveDeletes) {
  write_file(root_ / ".tarneloignore", "*.log\n");
  open();
  // b.md is written before a.md on purpose: the deletes are expected in path order, which this
  // write order would not give by itself.
  ASSERT_TRUE(write("Old/b.md", "b"));
  ASSERT_TRUE(write("Old/a.md", "a"));
  ASSERT_TRUE(write("Old/sub/c.md", "c"));
  // Written straight to disk and matched by *.log, so it gets no journal entry. It must still turn
  // up in the trash, although the list of deletes does not name it.
  write_file(root_ / "Old/debug.log", "ignored, goes along");
  const std::uint64_t before = journal().back().rev;

  // A folder is checked against a revision too. The last write inside Old is at before, so before
  // - 1 is out of date and the whole delete is refused; the conflict describes the folder, not one
  // of its files.
  auto stale = registry_->delete_store_path(vault_, "Old", at_rev(before - 1));
  ASSERT_FALSE(stale);
  ASSERT_TRUE(stale.error().is<StoreError::Conflict>());
  EXPECT_TRUE(std::get<StoreError::Conflict>(stale.error().kind).current.is_dir);

  auto e = registry_->delete_store_path(vault_, "Old", at_rev(before));
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_TRUE(e->is_dir);
  // The folder's answer carries the revision of its last delete. With the ignore file journalled
  // as 1 and the writes as 2 to 4, before is 4, the deletes take 5, 6 and 7, and the answer says
  // 7.
  EXPECT_EQ(e->rev, before + 3);
  auto deletes = journal(before);
  EXPECT_EQ(summary(deletes), (std::vector<std::string>{"delete Old/a.md", "delete Old/b.md", "delete Old/sub/c.md"}));
  for (std::size_t i = 0; i < deletes.size(); ++i) EXPECT_EQ(deletes[i].rev, before + 1 + i);
  auto trash = trash_folders();
  ASSERT_EQ(trash.size(), 1u);
  for (const char* f : {"Old/a.md", "Old/b.md", "Old/sub/c.md", "Old/debug.log"})
    EXPECT_TRUE(fs::exists(trash[0] / f)) << f;
  EXPECT_FALSE(fs::exists(root_ / "Old"));
}

TEST_F(DeleteTest, RefusalsAndIgnoredItems) {
  write_file(root_ / ".tarneloignore", "cache/\n");
  write_file(root_ / "cache/blob", "ignored");
  open();
  ASSERT_TRUE(write("a.md", "a"));
  // This file lands on disk after open() and no rescan follows, so the index does not know it. The
  // table expects "not found" for it, and the file has to survive the attempt.
  write_file(root_ / "unseen.md", "not rescanned");
  write_file(root_ / ".tarnelo/ignore.local", "# local\n");
  // Each row is a delete that must be refused, with the exact error text. The rows share one
  // vault, so a row that wrongly succeeded could disturb those after it.
  struct Case {
    const char* path;
    WriteOptions options;
    const char* want;
  } cases[] = {
      {"", {}, "io: the vault root is a folder"},
      {".tarnelo", {}, "io: .tarnelo belongs to the store"},
      {".tarnelo/index.db-wal", {}, "io: .tarnelo/index.db-wal belongs to the store"},
      {".tarnelo/tmp/x", {}, "io: .tarnelo/tmp/x belongs to the store"},
      {".tarnelo/versions", {}, "io: .tarnelo/versions belongs to the store"},
      {"a.md", at_rev(0), "conflict"},
      {"unseen.md", {}, "not found"},
      {"nothing.md", {}, "not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(registry_->delete_store_path(vault_, c.path, c.options)), c.want) << c.path;
  EXPECT_TRUE(fs::exists(root_ / "unseen.md"));
  EXPECT_TRUE(fs::exists(root_ / ".tarnelo/index.db"));

  // Counted after the refusals, so the comparisons below show that deleting ignored items adds
  // nothing to the journal.
  const std::size_t entries = journal().size();
  auto folder = registry_->delete_store_path(vault_, "cache", {});
  ASSERT_TRUE(folder) << error_text(folder);
  EXPECT_TRUE(folder->is_dir);
  // Revision 0 marks an answer with no journal entry behind it, as journalled changes count from
  // 1.
  EXPECT_EQ(folder->rev, 0u);
  // Unlike the .tarnelo paths in the table above, ignore.local may be deleted through the store.
  auto local = registry_->delete_store_path(vault_, ".tarnelo/ignore.local", {});
  ASSERT_TRUE(local) << error_text(local);
  EXPECT_FALSE(local->is_dir);
  EXPECT_TRUE(fs::is_directory(root_ / ".tarnelo"));
  EXPECT_EQ(journal().size(), entries);

  // A tracked file already gone from disk: the move fails, nothing recorded.
  fs::remove(root_ / "a.md");
  auto gone = registry_->delete_store_path(vault_, "a.md", {});
  ASSERT_FALSE(gone);
  // The index still lists a.md, so this is not the "not found" given for an unknown path: the
  // failed move surfaces as an I/O error with ENOENT.
  EXPECT_EQ(std::get<StoreError::Io>(gone.error().kind).error.errnum, ENOENT);
  EXPECT_EQ(journal().size(), entries);
}

TEST_F(DeleteTest, DeletingTheSharedIgnoreFileTakesInWhatItIgnored) {
  write_file(root_ / ".tarneloignore", "*.tmp\n");
  write_file(root_ / "a.tmp", "a");
  open();
  ASSERT_TRUE(registry_->delete_store_path(vault_, ".tarneloignore", {}));
  // Opening journals the ignore file as revision 1 and skips a.tmp. Reading from after 1 shows
  // that the one delete call also took in a.tmp, without the test asking for a rescan.
  EXPECT_EQ(summary(journal(1)), (std::vector<std::string>{"delete .tarneloignore", "put a.tmp"}));
}

TEST_F(RenameTest, RenamesAndMoves) {
  open();
  ASSERT_TRUE(write("Notes/a.md", "a"));  // 1
  ASSERT_TRUE(write("Note.md", "n"));     // 2
  auto before = registry_->stat_store_path(vault_, "Notes/a.md");
  auto e = registry_->rename_store_path(vault_, "Notes/a.md", "Notes/b.md", at_rev(1));
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_EQ(e->rev, 3u);
  EXPECT_EQ(e->hash, before->hash);
  // A rename carries content hash and modification time over unchanged; of the values checked
  // here, just the revision moves on, from 1 to 3, since Note.md took 2.
  EXPECT_EQ(e->mod_time, before->mod_time);
  auto moved = journal(2);
  ASSERT_EQ(summary(moved), (std::vector<std::string>{"rename Notes/b.md<-Notes/a.md"}));
  EXPECT_EQ(moved[0].hash, before->hash);

  // The target's parents do not exist yet, so the rename has to create Archive/2024; it also
  // removes Notes, which the move leaves empty.
  ASSERT_TRUE(registry_->rename_store_path(vault_, "Notes/b.md", "Archive/2024/b.md", {}));
  EXPECT_TRUE(fs::exists(root_ / "Archive/2024/b.md"));
  EXPECT_FALSE(fs::exists(root_ / "Notes"));
  // Differs in letter case alone. On a file system that ignores case the target appears to exist
  // already, being the source itself, and that must not count as a conflict.
  ASSERT_TRUE(registry_->rename_store_path(vault_, "Note.md", "note.md", {}));
  EXPECT_EQ(read("note.md"), "n");
  // The moved files are not taken for new ones by the next rescan.
  EXPECT_TRUE(rescan().empty());
}

// A rename changes the file's ctime but not its bytes: a write on the
// revision the rename answered goes through, for a file and for a file of a
// moved folder, while a save by another program after the move still stops
// it.
TEST_F(RenameTest, APageIsEditedAtItsNewPathRightAfterARename) {
  open();
  ASSERT_TRUE(write("Notes/a.md", "a"));
  ASSERT_TRUE(write("Old/b.md", "b"));
  auto moved = registry_->rename_store_path(vault_, "Notes/a.md", "Notes/renamed.md", at_rev(1));
  ASSERT_TRUE(moved) << error_text(moved);
  auto edited = write("Notes/renamed.md", "a, edited", at_rev(moved->rev));
  ASSERT_TRUE(edited) << error_text(edited);
  EXPECT_EQ(read_file(root_ / "Notes/renamed.md"), "a, edited");

  ASSERT_TRUE(registry_->rename_store_path(vault_, "Old", "New", {}));
  // The folder rename answers for the folder, so the file's own new revision is looked up before
  // it serves as the base of a write.
  auto b = registry_->stat_store_path(vault_, "New/b.md");
  ASSERT_TRUE(b);
  auto edited_b = write("New/b.md", "b, edited", at_rev(b->rev));
  ASSERT_TRUE(edited_b) << error_text(edited_b);

  auto again = registry_->rename_store_path(vault_, "Notes/renamed.md", "Notes/c.md", {});
  ASSERT_TRUE(again);
  write_file(root_ / "Notes/c.md", "saved by another program");
  // The revision passed is still the one the index holds, so comparing revisions would let this
  // write through. The conflict has to come from noticing that the file on disk has changed.
  auto stale = write("Notes/c.md", "mine", at_rev(again->rev));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<StoreError::Conflict>()) << error_text(stale);
  EXPECT_EQ(read_file(root_ / "Notes/c.md"), "saved by another program");
  // The moved files are still known to the rescan, and the refused write
  // took the outside save in already.
  EXPECT_EQ(rescan().size(), 0u);
}

// A file changed behind the store's back before it was renamed is not taken
// for the bytes the index holds.
TEST_F(RenameTest, AFileSavedBehindTheStoreBeforeItsRenameStillStopsAWrite) {
  open();
  auto first = write("a.md", "one");
  ASSERT_TRUE(first);
  write_file(root_ / "a.md", "saved by another program, longer");
  // The rename itself succeeds despite the outside save. It must not record the new bytes as known
  // under the moved path, or the write below would overwrite them.
  auto moved = registry_->rename_store_path(vault_, "a.md", "b.md", {});
  ASSERT_TRUE(moved) << error_text(moved);
  auto r = write("b.md", "mine", at_rev(moved->rev));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StoreError::Conflict>()) << error_text(r);
  EXPECT_EQ(read_file(root_ / "b.md"), "saved by another program, longer");
}

TEST_F(RenameTest, AFolderMoveJournalsEveryFile) {
  open();
  ASSERT_TRUE(write("Old/a.md", "a"));
  ASSERT_TRUE(write("Old/b.md", "b"));
  ASSERT_TRUE(write("Old/sub/c.md", "c"));
  auto e = registry_->rename_store_path(vault_, "Old", "New", at_rev(3));
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_TRUE(e->is_dir);
  // The writes took 1 to 3 and the three renames take 4 to 6, so the folder answers with the last
  // of them.
  EXPECT_EQ(e->rev, 6u);
  EXPECT_EQ(summary(journal(3)), (std::vector<std::string>{"rename New/a.md<-Old/a.md", "rename New/b.md<-Old/b.md",
                                                           "rename New/sub/c.md<-Old/sub/c.md"}));
  EXPECT_EQ(read("New/sub/c.md"), "c");
  EXPECT_TRUE(rescan().empty());
}

TEST_F(RenameTest, RefusalsAndConflicts) {
  open();
  ASSERT_TRUE(write("A/x.md", "x"));   // 1
  ASSERT_TRUE(write("b.md", "b"));     // 2
  ASSERT_TRUE(write("Dir/y.md", "y"));  // 3
  // Rows run in order on one vault and all must be refused. "A" to "A/B" would put a folder inside
  // itself, and at_rev(1) is out of date for b.md, which is at 2.
  struct Case {
    const char* from;
    const char* to;
    WriteOptions options;
    const char* want;
  } cases[] = {
      {"", "x", {}, "io: the vault root is a folder"},
      {"b.md", "", {}, "io: the vault root is a folder"},
      {".tarnelo", "t", {}, "io: .tarnelo belongs to the store"},
      {"b.md", ".tarnelo", {}, "io: .tarnelo belongs to the store"},
      {".tarnelo/index.db", "x.db", {}, "io: .tarnelo/index.db belongs to the store"},
      {"b.md", ".tarnelo/tmp/b.md", {}, "io: .tarnelo/tmp/b.md belongs to the store"},
      {"b.md", "b.md", {}, "io: rename target is the source or inside it"},
      {"A", "A/B", {}, "io: rename target is the source or inside it"},
      {"b.md", "A/x.md", {}, "conflict"},
      {"b.md", "Dir", {}, "conflict"},
      {"b.md", "c.md", at_rev(1), "conflict"},
      {"missing.md", "c.md", {}, "not found"},
      {"b.md", "bad:name.md", {}, "invalid path: not portable to Windows: bad:name.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(registry_->rename_store_path(vault_, c.from, c.to, c.options)), c.want)
        << c.from << " -> " << c.to;
  // The stale revision is checked before the target.
  auto stale = registry_->rename_store_path(vault_, "b.md", "A/x.md", at_rev(1));
  ASSERT_TRUE(stale.error().is<StoreError::Conflict>());
  // Both checks would fail here, as A/x.md exists as well. The path in the conflict tells which
  // ran first: b.md is the source.
  EXPECT_EQ(std::get<StoreError::Conflict>(stale.error().kind).current.path, "b.md");
  // AB begins with the text "A" but is not inside folder A, so the check for a target within the
  // source must compare whole path components.
  EXPECT_TRUE(registry_->rename_store_path(vault_, "A", "AB", {}));
  // Three writes and the rename of A/x.md make 4; the refused calls recorded nothing.
  EXPECT_EQ(journal().size(), 4u);
}

TEST_F(RenameTest, AnUntrackedFileInTheWayIsAConflictAndKeepsItsBytes) {
  open();
  ASSERT_TRUE(write("mine.md", "mine"));
  write_file(root_ / "theirs.md", "theirs, never journalled");
  auto r = registry_->rename_store_path(vault_, "mine.md", "theirs.md", {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<StoreError::Conflict>()) << error_text(r);
  const Entry& there = std::get<StoreError::Conflict>(r.error().kind).current;
  // The index has no row for theirs.md, so the hash in the conflict has to describe the file on
  // disk. A plain POSIX rename would replace that file silently.
  EXPECT_EQ(there.hash.str(), b3sum(root_ / "theirs.md"));
  EXPECT_EQ(read_file(root_ / "theirs.md"), "theirs, never journalled");
  EXPECT_EQ(read_file(root_ / "mine.md"), "mine");

  // An empty untracked folder in the way is kept as well.
  fs::create_directories(root_ / "Empty");
  auto onto_folder = registry_->rename_store_path(vault_, "mine.md", "Empty", {});
  ASSERT_FALSE(onto_folder);
  ASSERT_TRUE(onto_folder.error().is<StoreError::Conflict>());
  EXPECT_TRUE(std::get<StoreError::Conflict>(onto_folder.error().kind).current.is_dir);
  EXPECT_TRUE(fs::is_directory(root_ / "Empty"));
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(RenameTest, EveryNewPathIsCheckedBeforeAnythingMoves) {
  open();
  const std::string long_name(200, 'n');
  // This path is 613 characters long and is accepted. Under the 501-character target below it
  // would become 1109, while Short/ok.md would become 507.
  ASSERT_TRUE(write("Short/" + long_name + "/" + long_name + "/" + long_name + "/f.md", "deep"));
  ASSERT_TRUE(write("Short/ok.md", "ok"));
  // The target itself is a fine path; only the deepest file would be too long.
  const std::string target = std::string(250, 'T') + "/" + std::string(250, 'U');
  auto r = registry_->rename_store_path(vault_, "Short", target, {});
  EXPECT_EQ(error_text(r), "invalid path: path too long");
  EXPECT_TRUE(fs::exists(root_ / "Short/ok.md"));
  // Not even the first parent folder of the target may be left behind by the refused move.
  EXPECT_FALSE(fs::exists(root_ / std::string(250, 'T')));
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_TRUE(rescan().empty());
}

TEST_F(RenameTest, IgnoreRulesDecideWhatTheIndexHolds) {
  write_file(root_ / ".tarneloignore", "*.tmp\nscratch/\n");
  write_file(root_ / "Box/keep.tmp", "ignored");
  write_file(root_ / "loose.tmp", "loose");
  open();
  ASSERT_TRUE(write("Box/a.md", "a"));
  ASSERT_TRUE(write("doc.md", "d"));
  // The ignore file and the two writes make this 3. The move into scratch/ is then journalled as 4
  // and the move back out as 5, which is why the second check reads from base + 1.
  const std::uint64_t base = journal().back().rev;

  // A tracked file moved to an ignored place leaves the index.
  auto into = registry_->rename_store_path(vault_, "doc.md", "scratch/doc.md", {});
  ASSERT_TRUE(into) << error_text(into);
  // To the index this is a delete: the file lives on at an ignored path, so the answer has
  // revision 0, as for other ignored items.
  EXPECT_EQ(into->rev, 0u);
  EXPECT_EQ(summary(journal(base)), (std::vector<std::string>{"delete doc.md"}));

  // An ignored file moved to where it is not ignored comes in by the rescan.
  auto out = registry_->rename_store_path(vault_, "scratch/doc.md", "doc2.md", {});
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_GT(out->rev, 0u);
  // The source had no row in the index, so the change is recorded as a put of a new file, not as a
  // rename.
  EXPECT_EQ(summary(journal(base + 1)), (std::vector<std::string>{"put doc2.md"}));

  // An ignored file onto an existing file: conflict; onto a folder: not found.
  EXPECT_TRUE(registry_->rename_store_path(vault_, "loose.tmp", "doc2.md", {}).error().is<StoreError::Conflict>());
  EXPECT_EQ(error_text(registry_->rename_store_path(vault_, "loose.tmp", "Box", {})), "not found");
  EXPECT_EQ(read_file(root_ / "loose.tmp"), "loose");

  // Renaming the shared ignore file away: its rules go, the rescan takes in
  // what they ignored.
  const std::uint64_t mark = journal().back().rev;
  // The rules stop applying because the file no longer has its special name, though its text is
  // unchanged. The rename is journalled first, then the files it had kept out.
  ASSERT_TRUE(registry_->rename_store_path(vault_, ".tarneloignore", "old-rules.txt", {}));
  EXPECT_EQ(summary(journal(mark)), (std::vector<std::string>{"rename old-rules.txt<-.tarneloignore",
                                                              "put Box/keep.tmp", "put loose.tmp"}));
}

}  // namespace
}  // namespace tarnelo::vaultstore
