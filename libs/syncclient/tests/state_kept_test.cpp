// Kept paths, the device-local ignore list and the tidy-up step.
#include "syncclient/state_kept.hpp"

#include "syncclient/state_files.hpp"
#include "syncclient/state_held.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace sqlite = tarnelo::platform::sqlite;
using namespace tarnelo::syncclient;
using tarnelo::contracts::hash_hex;
using tarnelo::testing::TempDir;

namespace {

// Binary mode keeps CR and LF bytes as they are. A missing file reads as an empty string, so tests
// that care check for existence separately.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders and replaces old content. The stream is a temporary and closes at the
// end of the statement, so the bytes can be read back right after the call.
void write_all(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps the database in data_ and the synced copy in copy_, two separate folders, so a test can
// create, link or remove anything in the copy without touching the database. raw_ is a second
// connection to that database, used for triggers and planted rows.
class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_sync_db(data_.path() / "sync.db");
    ASSERT_TRUE(s) << sync_error_text(s.error());
    state_ = *s;
    auto raw = sqlite::Database::open(data_.path() / "sync.db");
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  fs::path ignore_file() const { return copy_.path() / ".tarnelo" / "ignore.local"; }
  // The copy's files as its store would answer: a file on disk counts.
  CopyHasFile on_disk() {
    // Captures the fixture to count its calls in lookups_, so the returned function must not
    // outlive the test. A missing path answers false and is no error.
    return [this](const std::string& path) -> SyncResult<bool> {
      ++lookups_;
      return fs::is_regular_file(copy_.path() / path);
    };
  }
  std::vector<std::string> held_paths(HeldDir dir) {
    std::vector<std::string> out;
    auto list = held_deletes(state_, dir);
    EXPECT_TRUE(list);
    if (list)
      for (const auto& d : *list) out.push_back(d.path);
    return out;
  }

  TempDir data_;
  TempDir copy_;
  SyncState state_;
  sqlite::Database raw_;
  int lookups_ = 0;
};

}  // namespace

TEST_F(KeptTest, KeepHereWritesTheBlockThenTheRows) {
  const std::vector<std::string> paths = {"a.md", "Notes/x y.md"};
  // The ignore file comes first and the rows second, the order that the durability test at the end
  // enforces.
  ASSERT_TRUE(write_kept_ignore_list(copy_.path(), paths));
  ASSERT_TRUE(keep_paths(state_, paths));
  // Each path gets a leading slash, and the space in "x y.md" a backslash.
  EXPECT_EQ(read_all(ignore_file()), "# Deleted elsewhere, kept on this device only\n/a.md\n/Notes/x\\ y.md\n");
  // The content goes through a temporary file that is renamed into place, so nothing may be left
  // under the temporary name.
  EXPECT_FALSE(fs::exists(copy_.path() / ".tarnelo" / "ignore.local.tmp"));
  // The rows hold the plain paths without slash or escapes, and come back in byte order, 'N'
  // before 'a', not in the order given.
  EXPECT_EQ(*kept_paths(state_), (std::vector<std::string>{"Notes/x y.md", "a.md"}));
}

TEST_F(KeptTest, BlocksAreAppendedAndOldLinesStayByteForByte) {
  // Mixes a CRLF line with a last line that has no line end, so both rewriting old line ends and
  // gluing the heading onto "/draft" would show.
  const std::string old = "# mine\r\n*.tmp\n/draft";  // last line without LF
  write_all(ignore_file(), old);
  ASSERT_TRUE(write_kept_ignore_list(copy_.path(), {"a.md"}));
  // The second call adds a heading of its own instead of extending the first block. It needs no
  // extra line break, as the first block ended with one.
  ASSERT_TRUE(write_kept_ignore_list(copy_.path(), {"b.md", "c.md"}));
  EXPECT_EQ(read_all(ignore_file()), old +
                                         "\n# Deleted elsewhere, kept on this device only\n/a.md\n"
                                         "# Deleted elsewhere, kept on this device only\n/b.md\n/c.md\n");
}

TEST_F(KeptTest, PatternCharactersAreEscaped) {
  // Covers characters with a meaning in ignore patterns, at the start of a name and inside it.
  // Bytes above ASCII pass through unescaped. The doubled backslash in this literal is one in the
  // path and becomes two in the file.
  ASSERT_TRUE(write_kept_ignore_list(copy_.path(), {"Notes/Plan [A]!.md", "#1 *?\\x.md", "caf\xC3\xA9 \xE2\x9C\x93.md"}));
  EXPECT_EQ(read_all(ignore_file()),
            "# Deleted elsewhere, kept on this device only\n"
            "/Notes/Plan\\ \\[A\\]\\!.md\n"
            "/\\#1\\ \\*\\?\\\\x.md\n"
            "/caf\xC3\xA9\\ \xE2\x9C\x93.md\n");
}

// The file and its folder are the store's own: a link in the place of
// either is never followed, so nothing outside the copy is read into it or
// written.
TEST_F(KeptTest, ALinkInThePlaceOfTheFileOrItsFolderIsNotFollowed) {
  TempDir outside;
  write_all(outside.path() / "secret", "not for the copy\n");
  fs::create_directories(ignore_file().parent_path());
  fs::create_symlink(outside.path() / "secret", ignore_file());
  // The call succeeds because the link itself is replaced by a regular file. The secret's text is
  // missing from the result, so its target was not read as old content either.
  ASSERT_TRUE(write_kept_ignore_list(copy_.path(), {"a.md"}));
  EXPECT_FALSE(fs::is_symlink(ignore_file()));
  EXPECT_EQ(read_all(ignore_file()), "# Deleted elsewhere, kept on this device only\n/a.md\n");
  EXPECT_EQ(read_all(outside.path() / "secret"), "not for the copy\n");

  fs::remove_all(copy_.path() / ".tarnelo");
  // A linked folder is handled differently from a linked file: the call is refused, since files
  // created below it would land outside the copy.
  fs::create_directory_symlink(outside.path(), copy_.path() / ".tarnelo");
  auto refused = write_kept_ignore_list(copy_.path(), {"b.md"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SyncError::Io>()) << sync_error_text(refused.error());
  EXPECT_FALSE(fs::exists(outside.path() / "ignore.local"));
  EXPECT_FALSE(fs::exists(outside.path() / "ignore.local.tmp"));
}

TEST_F(KeptTest, IgnoreFileFailuresLeaveEverythingAsItWas) {
  // Not UTF-8: nothing written.
  const std::string latin1 = "caf\xE9\n";
  // 0xE9 opens a three-byte sequence in UTF-8, and a line feed cannot continue it.
  write_all(ignore_file(), latin1);
  auto bad = write_kept_ignore_list(copy_.path(), {"a.md"});
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<SyncError::Io>());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(sync_error_text(bad.error()).rfind("io: read ", 0), 0u) << sync_error_text(bad.error());
  EXPECT_EQ(read_all(ignore_file()), latin1);
  EXPECT_FALSE(fs::exists(copy_.path() / ".tarnelo" / "ignore.local.tmp"));

  // A line break in a path would smuggle in a pattern of its own.
  fs::remove(ignore_file());
  auto injected = write_kept_ignore_list(copy_.path(), {"a.md\n*"});
  ASSERT_FALSE(injected);
  EXPECT_EQ(sync_error_text(injected.error()), "invalid path: control character in path");
  // The file was removed just before, so its absence shows that the paths are checked before
  // anything is written.
  EXPECT_FALSE(fs::exists(ignore_file()));

  // The temporary file cannot be written: Io, the old content stays.
  write_all(ignore_file(), "/old\n");
  // A folder occupies the temporary name. It is not empty, so a plain remove cannot clear it out
  // of the way.
  fs::create_directories(copy_.path() / ".tarnelo" / "ignore.local.tmp" / "inside");
  auto no_temp = write_kept_ignore_list(copy_.path(), {"a.md"});
  ASSERT_FALSE(no_temp);
  EXPECT_TRUE(no_temp.error().is<SyncError::Io>());
  EXPECT_EQ(read_all(ignore_file()), "/old\n");

  // An ignore "file" that cannot be read (a folder): Io, nothing written.
  fs::remove(ignore_file());
  // Not empty for the same reason: neither a remove nor a rename over it could succeed, and the
  // inner folder shows it was left alone.
  fs::create_directories(ignore_file() / "inside");
  auto unreadable = write_kept_ignore_list(copy_.path(), {"a.md"});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<SyncError::Io>());
  EXPECT_TRUE(fs::is_directory(ignore_file() / "inside"));
}

TEST_F(KeptTest, KeptRowsAreWrittenWholeAndCheckedWhenRead) {
  EXPECT_TRUE(kept_paths(state_)->empty());
  ASSERT_TRUE(keep_paths(state_, {"b.md", "a.md"}));
  // Keeping a path that is already kept changes nothing and is no error.
  ASSERT_TRUE(keep_paths(state_, {"a.md"}));
  EXPECT_EQ(*kept_paths(state_), (std::vector<std::string>{"a.md", "b.md"}));

  ASSERT_TRUE(raw_.exec("CREATE TRIGGER no_z BEFORE INSERT ON kept WHEN NEW.path = 'z.md' "
                        "BEGIN SELECT RAISE(ABORT, 'no z'); END;"));
  auto partial = keep_paths(state_, {"c.md", "z.md"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(sync_error_text(partial.error()), "local state: sync.db: no z");
  // c.md was inserted before z.md was refused, so a count of 2 means it was rolled back.
  EXPECT_EQ(kept_paths(state_)->size(), 2u);

  // Removes the row for a.md and accepts a path that has none.
  ASSERT_TRUE(unkeep_paths(state_, {"a.md", "never.md"}));
  EXPECT_EQ(*kept_paths(state_), (std::vector<std::string>{"b.md"}));

  // Planted directly; one refused path fails the whole read, even though b.md is still there.
  ASSERT_TRUE(raw_.exec("INSERT INTO kept VALUES ('x/./y.md')"));
  auto bad = kept_paths(state_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(sync_error_text(bad.error()), "local state: dot segment");
}

TEST_F(KeptTest, BatchReleasesStaleHeldDeletesAndUnkeepsGoneFiles) {
  // push: restored in the copy → stale; gone without a file state → stale;
  //       gone with a file state → stays.
  write_all(copy_.path() / "restored.md", "back");
  // pull: no file state → stale; another revision → stale; same → stays.
  ASSERT_TRUE(record_file_state(state_, {SetFile{"restored.md", hash_hex("back"), 1}, SetFile{"waiting.md", hash_hex("w"), 2},
                                         SetFile{"changed.md", hash_hex("c"), 9}, SetFile{"same.md", hash_hex("s"), 4}}));
  // Traced against the file states above: waiting.md is not in the copy but has a state, so it
  // stays. changed.md is held at 8 while its state says 9, so it goes. same.md matches at 4 and
  // stays. unknown.md and forgotten.md have no state and go.
  ASSERT_TRUE(hold_delete(state_, {{"restored.md", HeldDir::Push, 1},
                                   {"unknown.md", HeldDir::Push, 1},
                                   {"waiting.md", HeldDir::Push, 2},
                                   {"forgotten.md", HeldDir::Pull, 3},
                                   {"changed.md", HeldDir::Pull, 8},
                                   {"same.md", HeldDir::Pull, 4}}));
  // Of the two kept paths just this one exists in the copy; kept-gone.md loses its row.
  write_all(copy_.path() / "kept-here.md", "mine");
  ASSERT_TRUE(keep_paths(state_, {"kept-here.md", "kept-gone.md"}));

  ASSERT_TRUE(sync_state_batch(state_, on_disk()));
  EXPECT_EQ(held_paths(HeldDir::Push), (std::vector<std::string>{"waiting.md"}));
  EXPECT_EQ(held_paths(HeldDir::Pull), (std::vector<std::string>{"same.md"}));
  EXPECT_EQ(*kept_paths(state_), (std::vector<std::string>{"kept-here.md"}));
}

TEST_F(KeptTest, BatchWithNothingHeldOrKeptLooksNothingUp) {
  ASSERT_TRUE(sync_state_batch(state_, on_disk()));
  // The copy is asked about listed paths only, so empty tables cost no lookup.
  EXPECT_EQ(lookups_, 0);
}

TEST_F(KeptTest, BatchStopsAtTheFirstFailureKeepingEarlierReleases) {
  // A Pull entry is judged by its file state alone. gone.md has none and is released without
  // asking the copy, so the failing lookup is first reached by the kept path.
  ASSERT_TRUE(hold_delete(state_, {{"gone.md", HeldDir::Pull, 1}}));
  ASSERT_TRUE(keep_paths(state_, {"k.md"}));
  CopyHasFile failing = [](const std::string&) -> SyncResult<bool> {
    return tl::unexpected(SyncError::local_store(tarnelo::contracts::StoreError::io("store lock poisoned")));
  };
  auto r = sync_state_batch(state_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(sync_error_text(r.error()), "local store: io: store lock poisoned");
  EXPECT_TRUE(held_paths(HeldDir::Pull).empty());  // released before the kept step failed
  // A lookup that fails must not count as a missing file, or the row would be dropped.
  EXPECT_EQ(*kept_paths(state_), (std::vector<std::string>{"k.md"}));
}

// Run by the test below under strace, in a process of its own.
TEST(KeptDurability, DISABLED_KeepHereSequence) {
  // The folder comes from the parent test through the environment. The DISABLED_ prefix keeps this
  // test out of ordinary runs, where the variable is not set.
  const char* root = std::getenv("TARNELO_KEPT_ROOT");
  ASSERT_NE(root, nullptr);
  auto state = open_sync_db(fs::path(root) / "sync.db");
  ASSERT_TRUE(state);
  fs::create_directories(fs::path(root) / "copy");
  ASSERT_TRUE(write_kept_ignore_list(fs::path(root) / "copy", {"a.md"}));
  ASSERT_TRUE(keep_paths(*state, {"a.md"}));
}

// The ignore lines must be on disk before the kept rows commit; otherwise a
// crash in between leaves kept files that no rule excludes, and the next
// cycle uploads them as new.
TEST(KeptDurability, IgnoreLinesReachTheDiskBeforeTheKeptRowsCommit) {
  const fs::path strace = "/usr/bin/strace";
  // Without the tool the order cannot be observed, so the test is skipped instead of passing
  // unproven.
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path log = dir.path() / "trace";
  tarnelo::testing::ProcessOptions options;
  options.env["TARNELO_KEPT_ROOT"] = dir.path().string();
  // Starts this same test binary again with a filter for the disabled test. -f also follows its
  // threads and children, and -y prints the path behind each descriptor, which the searches below
  // match on.
  auto run = tarnelo::testing::run_process(
      {strace.string(), "-f", "-y", "-qq", "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2,pwrite64,write",
       "-o", log.string(), fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=KeptDurability.DISABLED_KeepHereSequence"},
      options);
  // Checked before the skip below: a failure inside the child is a real one, while a run without a
  // pass line means tracing did not work.
  ASSERT_EQ(run.out.find("[  FAILED  ]"), std::string::npos) << run.out;
  if (run.out.find("[  PASSED  ] 1 test") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << run.err;

  std::vector<std::string> lines;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // Returns the index of the first matching line at or after from, or lines.size() when there is
  // none.
  auto find = [&](auto&& pred, std::size_t from = 0) -> std::size_t {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (pred(lines[i])) return i;
    return lines.size();
  };
  auto has = [](const std::string& line, std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (line.find(p) == std::string::npos) return false;
    return true;
  };
  // fsync shows its descriptor as number<path>, so the closing bracket marks the end of the file
  // name.
  const std::size_t temp_sync = find([&](const std::string& l) { return has(l, {"fsync(", "ignore.local.tmp>"}); });
  // rename takes its names in quotes. The quote after ignore.local keeps the temporary name from
  // matching as the target.
  const std::size_t renamed = find([&](const std::string& l) { return has(l, {"rename", "ignore.local.tmp\"", "ignore.local\""}); });
  // Starts at the rename, because a folder sync before it would not make the new name durable.
  const std::size_t folder_sync = find([&](const std::string& l) { return has(l, {"fsync(", "/.tarnelo>"}); }, renamed);
  // The kept rows' commit: the first write to the log after the ignore file.
  const std::size_t commit = find([&](const std::string& l) { return has(l, {"sync.db-wal>"}) && l.find("write") != std::string::npos; },
                                  find([&](const std::string& l) { return has(l, {"ignore.local.tmp"}); }));
  // Each index has to be a real line before the comparisons: a missing commit would equal
  // lines.size() and let the last one pass.
  ASSERT_LT(temp_sync, lines.size()) << "the temporary file was never synced";
  ASSERT_LT(renamed, lines.size());
  ASSERT_LT(folder_sync, lines.size()) << "the folder was never synced after the rename";
  ASSERT_LT(commit, lines.size());
  // Content before name: renaming first could leave an empty or partial ignore file under the
  // final name after a crash.
  EXPECT_LT(temp_sync, renamed);
  EXPECT_LT(renamed, folder_sync);
  // Together the three comparisons require this order: temporary file synced, renamed, folder
  // synced, rows committed.
  EXPECT_LT(folder_sync, commit);
}
