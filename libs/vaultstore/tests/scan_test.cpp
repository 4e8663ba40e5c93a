// Opening a copy and rescanning it: what the walk takes in, skips and hashes.
#include "store_fixture.hpp"

#include <contracts/hash.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using ScanTest = StoreTest;

// Builds small folder trees on disk, opens a store over them and checks what its journal, index
// tables and logs say after the opening scan and later rescans. Most tests write files under
// root_, call open(), change the disk behind the store's back, then compare rescan() through
// summary(). Order matters: files present at open() are taken in by the opening, so a later rescan
// reports just what has changed since. Hashes and rows are mostly checked with the b3sum and
// sqlite3 commands, so the expected values do not come from the store itself.
std::map<std::string, std::string> files_table(const fs::path& db) {
  std::map<std::string, std::string> out;
  std::istringstream rows(sqlite3_cli(db, "SELECT path || '|' || hash FROM files ORDER BY path"));
  for (std::string line; std::getline(rows, line);) {
    // The split is at the first bar, so paths in these trees must not contain one: "a.md|12ab"
    // gives key a.md and value 12ab.
    auto bar = line.find('|');
    out[line.substr(0, bar)] = line.substr(bar + 1);
  }
  return out;
}

TEST_F(ScanTest, OpeningRebuildsFromAFixtureTreeAndSkipsWhatIsNotAFile) {
  const std::string nfd = "Caf" "e\xcc\x81" ".md";  // e + combining acute
  // The same visible name with the accented letter as one code point: bytes c3 a9 instead of 65 cc
  // 81.
  const std::string nfc = "Caf" "\xc3\xa9" ".md";
  write_file(root_ / "a.md", "# a\n");
  write_file(root_ / "notes/b.md", std::string(300'000, 'b'));
  write_file(root_ / "notes" / nfd, "accent");
  write_file(root_ / ".git/config", "[core]\n");
  write_file(root_ / "deep/.git/HEAD", "ref");
  write_file(root_ / ".tarnelo/vault.yaml", "name: x\n");
  write_file(root_ / ".tarnelo/ignore.local", "");
  write_file(root_ / ".trash/01HZY3V4M7Q8R9S0T1V2W3X4Y5/old.md", "old");
  write_file(root_ / "sub/.trash/kept.md", "kept");
  write_file(root_ / (std::string("bad\xff") + ".md"), "x");
  write_file(root_ / "colon:name.md", "x");
  fs::create_symlink(root_ / "a.md", root_ / "link.md");
  // A FIFO opened for reading blocks until a writer comes, so the scan has to judge it by type and
  // not by trying to read it.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  // The capture has to exist before open(), because the lines read further down are logged during
  // the opening scan.
  LogCapture logs;
  open();
  // The accented file is expected under its composed name though the disk holds the decomposed
  // one, and of the files under .tarnelo just vault.yaml is taken in.
  const std::set<std::string> expected = {"a.md", "notes/b.md", "notes/" + nfc, ".tarnelo/vault.yaml"};
  auto changes = journal();
  std::set<std::string> put_paths;
  std::uint64_t rev = 0;
  for (const auto& c : changes) {
    EXPECT_EQ(c.op, ChangeOp::Put);
    // Revisions start at 1 and rise without gaps, so four puts carry 1, 2, 3, 4.
    EXPECT_EQ(c.rev, ++rev);
    EXPECT_EQ(c.origin, ChangeOrigin::local());
    put_paths.insert(c.path);
  }
  EXPECT_EQ(put_paths, expected);

  // Every tracked hash is what b3sum says of the file (the NFD name on disk).
  auto table = files_table(db_path());
  // Without this size check an empty table would pass the loop below without comparing a single
  // hash.
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [path, hash] : table) {
    // b3sum needs the name as stored on disk, so the composed vault path is turned back into the
    // decomposed one here.
    const fs::path on_disk = path == "notes/" + nfc ? root_ / "notes" / nfd : root_ / path;
    EXPECT_EQ(hash, b3sum(on_disk)) << path;
  }

  std::map<std::string, std::string> skipped;
  for (const auto& f : logs.lines("skipped while scanning")) skipped[f["path"]] = f["reason"];
  EXPECT_EQ(skipped[".git"], "hidden segment: .git");
  EXPECT_EQ(skipped["deep/.git"], "hidden segment: .git");
  // The byte ff cannot occur in UTF-8, so the logged path shows the replacement character (ef bf
  // bd) in its place.
  EXPECT_EQ(skipped["bad\xef\xbf\xbd.md"], "not valid UTF-8");
  EXPECT_EQ(skipped["colon:name.md"], "not portable to Windows: colon:name.md");
  EXPECT_EQ(skipped["link.md"], "symlink");
  EXPECT_EQ(skipped["pipe"], "not a regular file");
  // Absence is tested with count, since operator[] would insert the key it looks for.
  EXPECT_EQ(skipped.count(".trash"), 0u);           // the root one is passed over silently
  EXPECT_EQ(skipped["sub/.trash"], "hidden segment: .trash");  // any other is like any folder
  EXPECT_EQ(skipped.count(".tarnelo/index.db"), 0u);
  EXPECT_EQ(logs.lines("journal rebuilt from disk").at(0)["files"], expected.size());

  // The chunk list of each content is there, in order, summing to its size.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(DISTINCT file_hash) FROM chunks"), "4");
  // The chunk sizes of the 300,000-byte file must add up to exactly its length, so a lost or
  // repeated chunk shows.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT sum(size) FROM chunks WHERE file_hash = (SELECT hash FROM files "
                                   "WHERE path = 'notes/b.md')"),
            "300000");
}

// Both the folder and the file have decomposed names on disk, so each level of the path has to be
// matched, not just the last.
TEST_F(ScanTest, AFileStoredUnderADecomposedNameIsReachedByItsVaultPath) {
  const std::string nfd_dir = "Re" "\xcc\x81" "sume" "\xcc\x81";  // R, e + acute, sum, e + acute
  const std::string nfc_dir = "R\xc3\xa9sum\xc3\xa9";
  const std::string nfd_file = "Caf" "e\xcc\x81" ".md";
  const std::string nfc_file = "Caf\xc3\xa9.md";
  write_file(root_ / nfd_dir / nfd_file, "from another system");
  open();
  const std::string path = nfc_dir + "/" + nfc_file;
  EXPECT_EQ(summary(journal()), std::vector<std::string>{"put " + path});
  EXPECT_EQ(read(path), "from another system");
  // A write replaces that file instead of making a twin beside it.
  ASSERT_TRUE(write(path, "edited", WriteOptions{1, ChangeOrigin::local(), {}}));
  EXPECT_EQ(read_file(root_ / nfd_dir / nfd_file), "edited");
  // A write that used the vault path literally would have created this composed folder next to the
  // decomposed one.
  EXPECT_FALSE(fs::exists(root_ / nfc_dir));
  EXPECT_TRUE(rescan().empty());
  ASSERT_TRUE(registry_->rename_store_path(vault_, path, nfc_dir + "/Other.md", {}));
  // The rename changes the last part of the path, while the folder keeps its decomposed name on
  // disk.
  EXPECT_EQ(read_file(root_ / nfd_dir / "Other.md"), "edited");
  ASSERT_TRUE(registry_->delete_store_path(vault_, nfc_dir, {}));
  EXPECT_FALSE(fs::exists(root_ / nfd_dir));
  EXPECT_TRUE(rescan().empty());
}

// Two names of one folder that normalise alike: the index takes the one the
// store's reads reach (the composed one, whichever the walk met last), the
// other is listed, and setting it aside journals it under its new name.
TEST_F(ScanTest, NameTwinsIndexTheFileReadsReachAndListTheOther) {
  const std::string nfc = "notes/Caf\xc3\xa9.md";
  const std::string nfd_name = "Caf" "e\xcc\x81" ".md";
  write_file(root_ / "notes" / nfd_name, "decomposed");
  write_file(root_ / nfc, "composed");
  open();
  // Repeated rescans must not flip the index between the two files, whatever order the folder
  // lists them in.
  for (int round = 0; round < 3; ++round) {
    (void)rescan();
    auto stat = registry_->stat_store_path(vault_, nfc);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->hash, contracts::hash_hex(std::string("composed")));
    EXPECT_EQ(read(nfc), "composed");
  }
  auto twins = registry_->name_twins(vault_);
  ASSERT_TRUE(twins);
  // The first field is the vault path both names share, the second the disk path of the file that
  // reads do not reach.
  ASSERT_EQ(*twins, (std::vector<NameTwin>{{nfc, "notes/" + nfd_name}}));

  // Only where the twin stands, never over a file, never elsewhere.
  write_file(root_ / "notes/taken.md", "taken");
  (void)rescan();
  // The target is occupied, so the move is refused as a Conflict instead of replacing taken.md.
  auto taken = registry_->set_twin_aside(vault_, twins->front(), "notes/taken.md");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(std::holds_alternative<contracts::StoreError::Conflict>(taken.error().kind));
  // This target lies in the root and not in notes/, where the twin stands; the next call names a
  // twin that is not on the list.
  EXPECT_FALSE(registry_->set_twin_aside(vault_, twins->front(), "elsewhere.md"));
  EXPECT_FALSE(registry_->set_twin_aside(vault_, NameTwin{nfc, "notes/none.md"}, "notes/free.md"));
  // After three refusals the file still has its old name and content.
  EXPECT_EQ(read_file(root_ / "notes" / nfd_name), "decomposed");

  auto moved = registry_->set_twin_aside(vault_, twins->front(), "notes/Caf\xc3\xa9 (copy).md");
  ASSERT_TRUE(moved) << contracts::store_error_text(moved.error());
  EXPECT_EQ(moved->hash, contracts::hash_hex(std::string("decomposed")));
  EXPECT_FALSE(fs::exists(root_ / "notes" / nfd_name));
  EXPECT_EQ(read("notes/Caf\xc3\xa9 (copy).md"), "decomposed");
  EXPECT_EQ(read(nfc), "composed");
  EXPECT_TRUE(registry_->name_twins(vault_)->empty());
  // The move has already been journaled, so the rescan has nothing to add.
  EXPECT_TRUE(rescan().empty());
  // Listed no more, so not moved again.
  EXPECT_FALSE(registry_->set_twin_aside(vault_, twins->front(), "notes/again.md"));
}

TEST_F(ScanTest, RescanJournalsEditsAndLeavesTheRestAlone) {
  write_file(root_ / "same.md", "same");
  write_file(root_ / "touched.md", "touched");
  write_file(root_ / "edit.md", "before");
  write_file(root_ / "gone.md", "gone");
  write_file(root_ / "twin1.md", "twin");
  open();
  EXPECT_TRUE(rescan().empty());
  const std::string chunks_before = sqlite3_cli(db_path(), "SELECT count(*) FROM chunks");

  write_file(root_ / "edit.md", "after, longer");
  fs::remove(root_ / "gone.md");
  write_file(root_ / "new/twin2.md", "twin");
  // Null times set both timestamps to now, so the file looks changed while its bytes are the same
  // and no put may follow.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "touched.md").c_str(), nullptr, 0), 0);
  auto changes = rescan();
  // Puts come first, in path order, and the delete last.
  EXPECT_EQ(summary(changes), (std::vector<std::string>{"put edit.md", "put new/twin2.md", "delete gone.md"}));
  // Same content, one chunk list; the touched file kept its row.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks"), std::to_string(std::stoi(chunks_before) + 1));
  EXPECT_TRUE(rescan().empty());
}

TEST_F(ScanTest, AnEditKeepingSizeAndMtimeIsStillSeen) {
  write_file(root_ / "a.md", "version one");
  open();
  struct stat before{};
  ASSERT_EQ(::stat((root_ / "a.md").c_str(), &before), 0);
  // Same length, then the old modification time put back: only the ctime
  // (and here the inode) tells.
  write_file(root_ / "a.md", "version two");
  // utimensat takes the access time first and the modification time second. The ctime cannot be
  // set this way; the call itself moves it on.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "a.md").c_str(), times, 0), 0);
  auto changes = rescan();
  ASSERT_EQ(summary(changes), (std::vector<std::string>{"put a.md"}));
  EXPECT_EQ(changes[0].hash->str(), b3sum(root_ / "a.md"));
}

TEST_F(ScanTest, AFileReplacedByAFolderPutsItsFilesBeforeDeletingTheFile) {
  write_file(root_ / "x", "file");
  open();
  // The file has to go first, since write_file could not create a folder named x while it stands
  // there.
  fs::remove(root_ / "x");
  write_file(root_ / "x/inner.md", "inner");
  // By path alone "x" would sort before "x/inner.md", so this order shows that puts precede
  // deletes even then.
  EXPECT_EQ(summary(rescan()), (std::vector<std::string>{"put x/inner.md", "delete x"}));
}

TEST_F(ScanTest, ALinkWhereAFileWasIsADelete) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "b.md", "b");
  open();
  fs::remove(root_ / "a.md");
  // The relative target resolves to the tracked b.md beside it, so a walk that followed links
  // would report a put with b's content instead of a delete.
  fs::create_symlink("b.md", root_ / "a.md");
  EXPECT_EQ(summary(rescan()), (std::vector<std::string>{"delete a.md"}));
}

TEST_F(ScanTest, AnUnreadableFolderIsLoggedAndItsRowsAreKept) {
  write_file(root_ / "open/a.md", "a");
  write_file(root_ / "locked/b.md", "b");
  write_file(root_ / "locked/deeper/c.md", "c");
  open();
  write_file(root_ / "open/new.md", "new");
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0), 0);
  {
    WithoutDacOverride as_a_plain_user;
    LogCapture logs;
    auto changes = registry_->rescan_store(vault_);
    ASSERT_TRUE(changes) << error_text(changes);
    // Nothing under the folder looks deleted; the rest is scanned as usual.
    EXPECT_EQ(summary(*changes), (std::vector<std::string>{"put open/new.md"}));
    auto warned = logs.lines("folder could not be read while scanning");
    // One warning for the folder itself; deeper is never reached, so it gets none of its own.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["path"], "locked");
  }
  // Once the folder is readable again its files match the rows that were kept, so nothing is
  // journaled.
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0755), 0);
  EXPECT_TRUE(rescan().empty());
}

TEST_F(ScanTest, AMissingCopyScansAsEmpty) {
  write_file(root_ / "a.md", "a");
  write_file(root_ / "d/b.md", "b");
  open();
  fs::rename(root_, tmp_.path() / "moved");
  // A root that is gone counts as empty and its files as deleted, unlike an unreadable folder,
  // whose rows stay.
  EXPECT_EQ(summary(rescan()), (std::vector<std::string>{"delete a.md", "delete d/b.md"}));
}

TEST_F(ScanTest, IgnoredFilesStayOutAndKeepTheirRows) {
  write_file(root_ / "keep.md", "k");
  write_file(root_ / "cache/x.bin", "x");
  open();
  // Both files are journaled here because the ignore rule is written later.
  EXPECT_EQ(journal().size(), 2u);
  write_file(root_ / ".tarnelo/ignore.local", "cache/\n");
  write_file(root_ / "cache/y.bin", "y");
  write_file(root_ / "cache/x.bin", "changed");
  EXPECT_TRUE(rescan().empty());  // ignored: no entries, the old row stays
  fs::remove(root_ / "cache/x.bin");
  // The rule hides edits and new files, but a tracked file that has left the disk is still
  // journaled as a delete.
  EXPECT_EQ(summary(rescan()), (std::vector<std::string>{"delete cache/x.bin"}));
}

}  // namespace
}  // namespace tarnelo::vaultstore
