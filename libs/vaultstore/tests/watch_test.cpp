// The rescan's change watch: quiet only when nothing happened, and never
// quiet once it cannot be sure.
#include "vaultstore/watch.hpp"

#include "store_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;

void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(FolderWatch, QuietOnlyAfterNothingHappenedAnywhereInTheTree) {
  tarnelo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "a.md", "a");
  put_file(root / "deep/er/b.md", "b");
  FolderWatch watch(root);
  EXPECT_TRUE(watch.changed()) << "the first look is never quiet";
  EXPECT_FALSE(watch.changed());

  // Each kind of change, in a folder known from the start or made later.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a write deep down", [&] { put_file(root / "deep/er/b.md", "b2"); }},
      {"a new folder", [&] { fs::create_directories(root / "new/sub"); }},
      {"a file in the new folder", [&] { put_file(root / "new/sub/c.md", "c"); }},
      {"a rename", [&] { fs::rename(root / "a.md", root / "a2.md"); }},
      {"a folder moved", [&] { fs::rename(root / "deep", root / "moved"); }},
      {"a file in the moved folder", [&] { put_file(root / "moved/er/d.md", "d"); }},
      {"a folder in the moved folder", [&] { fs::create_directories(root / "moved/er/x"); }},
      {"a file in that one", [&] { put_file(root / "moved/er/x/e.md", "e"); }},
      {"a delete", [&] { fs::remove(root / "moved/er/x/e.md"); }},
      {"a mode change", [&] { fs::permissions(root / "a2.md", fs::perms::owner_read); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_TRUE(watch.changed()) << what;
    EXPECT_FALSE(watch.changed()) << "after " << what;
  }
  std::ifstream(root / "a2.md").get();  // reading changes nothing
  EXPECT_FALSE(watch.changed());
  EXPECT_FALSE(watch.broken());
}

// The copy's folder itself removed, or missing when the watch is made:
// nothing can report its return, so every look is unsure until it is back
// and watched again.
TEST(FolderWatch, AFolderThatIsGoneOrComesBackIsNeverQuiet) {
  tarnelo::testing::TempDir dir;
  const fs::path root = dir.path() / "copy";
  put_file(root / "sub/a.md", "a");
  FolderWatch watch(root);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());

  fs::remove_all(root);
  EXPECT_TRUE(watch.changed()) << "the removal";
  EXPECT_TRUE(watch.changed()) << "still gone";
  put_file(root / "sub/a.md", "back");
  EXPECT_TRUE(watch.changed()) << "back again";
  EXPECT_FALSE(watch.changed()) << "watched again";
  put_file(root / "sub/b.md", "b");
  EXPECT_TRUE(watch.changed()) << "a write in the folder that came back";
  EXPECT_FALSE(watch.changed());

  fs::rename(root, dir.path() / "elsewhere");
  EXPECT_TRUE(watch.changed()) << "moved away";
  EXPECT_TRUE(watch.changed()) << "nothing at its place";
  fs::create_directories(root);
  EXPECT_TRUE(watch.changed()) << "a new folder at its place";
  EXPECT_FALSE(watch.changed());

  FolderWatch early(dir.path() / "later");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(early.changed()) << "a folder not there yet, look " << i;
  put_file(dir.path() / "later/c.md", "c");
  EXPECT_TRUE(early.changed());
  EXPECT_FALSE(early.changed());
  EXPECT_FALSE(watch.broken());
  EXPECT_FALSE(early.broken());
}

// The store writes its database, staging and versions all the time; the
// rescan never reads them, so they never make it walk.
TEST(FolderWatch, TheStoresOwnFilesAreNoChange) {
  tarnelo::testing::TempDir dir;
  const fs::path root = dir.path();
  put_file(root / "a.md", "a");
  put_file(root / ".tarnelo/index.db", "db");
  put_file(root / ".tarnelo/tmp/old", "staged");
  put_file(root / ".trash/gone.md", "gone");
  FolderWatch watch(root);
  EXPECT_TRUE(watch.changed());
  EXPECT_FALSE(watch.changed());

  const std::vector<std::pair<std::string, std::function<void()>>> quiet = {
      {"a database write", [&] { put_file(root / ".tarnelo/index.db-wal", "wal"); }},
      {"a journal file made and removed",
       [&] {
         put_file(root / ".tarnelo/index.db-journal", "j");
         fs::remove(root / ".tarnelo/index.db-journal");
       }},
      {"a staged chunk", [&] { put_file(root / ".tarnelo/tmp/chunks/c1", "chunk"); }},
      {"a staged file in a folder known from the start", [&] { put_file(root / ".tarnelo/tmp/old", "again"); }},
      {"a version kept", [&] { put_file(root / ".tarnelo/versions/a.md/1", "v1"); }},
      {"a file put in the trash", [&] { put_file(root / ".trash/deep/b.md", "b"); }},
  };
  for (const auto& [what, step] : quiet) {
    step();
    EXPECT_FALSE(watch.changed()) << what;
  }
  // The rest of .tarnelo, and folders named like them lower down, are the
  // copy's own.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"the local ignore rules", [&] { put_file(root / ".tarnelo/ignore.local", "*.tmp\n"); }},
      {"another file in .tarnelo", [&] { put_file(root / ".tarnelo/notes.md", "n"); }},
      {"a .trash folder lower down", [&] { put_file(root / "sub/.trash/c.md", "c"); }},
      {"a write to .trash lower down", [&] { put_file(root / "sub/.trash/c.md", "c2"); }},
      {"a tmp folder lower down", [&] { put_file(root / "sub/tmp/d.md", "d"); }},
  };
  for (const auto& [what, step] : changes) {
    step();
    EXPECT_TRUE(watch.changed()) << what;
    EXPECT_FALSE(watch.changed()) << "after " << what;
  }
  EXPECT_FALSE(watch.broken());
}

std::size_t inotify_instances() {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// The user's inotify instances are few and shared by all their programs:
// twenty copies take one, and each still sees only its own changes, also
// when another copy's look read them first.
TEST(FolderWatch, ManyWatchesShareOneInstanceAndKeepTheirOwnEvents) {
  tarnelo::testing::TempDir dir;
  const std::size_t before = inotify_instances();
  std::vector<std::unique_ptr<FolderWatch>> watches;
  for (int i = 0; i < 20; ++i) {
    put_file(dir.path() / std::to_string(i) / "sub/a.md", "a");
    watches.push_back(std::make_unique<FolderWatch>(dir.path() / std::to_string(i)));
  }
  EXPECT_LE(inotify_instances(), before + 1);
  for (auto& w : watches) {
    EXPECT_TRUE(w->changed());
    EXPECT_FALSE(w->changed());
  }
  put_file(dir.path() / "5/sub/b.md", "b");
  EXPECT_FALSE(watches[3]->changed()) << "another copy's change";
  EXPECT_TRUE(watches[5]->changed()) << "read by copy 3's look, kept for copy 5";
  EXPECT_FALSE(watches[5]->changed());

  // Two watches of one folder (a store opened again while the old one
  // goes): the first one's end leaves the second watching.
  auto again = std::make_unique<FolderWatch>(dir.path() / "7");
  EXPECT_TRUE(again->changed());
  EXPECT_FALSE(again->changed());
  watches[7].reset();
  put_file(dir.path() / "7/sub/c.md", "c");
  EXPECT_TRUE(again->changed());
  EXPECT_FALSE(again->changed());
  for (auto& w : watches) {
    if (w) {
      EXPECT_FALSE(w->broken());
    }
  }
}

TEST(FolderWatch, ALimitReachedOrAnOverflowNeverLetsAChangeGoUnseen) {
  tarnelo::testing::TempDir dir;
  const fs::path root = dir.path();
  for (int i = 0; i < 4; ++i) fs::create_directories(root / ("f" + std::to_string(i)));

  // Three watches for five folders: as when the system's limit is spent.
  FolderWatch limited(root, 3);
  EXPECT_TRUE(limited.broken());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limited.changed());
  // Room for every folder, but not for one made later.
  FolderWatch tight(root, 5);
  EXPECT_TRUE(tight.changed());
  EXPECT_FALSE(tight.changed());
  fs::create_directories(root / "f9");
  EXPECT_TRUE(tight.changed());
  EXPECT_TRUE(tight.broken());
  EXPECT_TRUE(tight.changed());

  // More events than the kernel queues (16,384 by default): they are lost,
  // the look says so, and the watch works again afterwards.
  FolderWatch busy(root);
  EXPECT_TRUE(busy.changed());
  EXPECT_FALSE(busy.changed());
  for (int i = 0; i < 12'000; ++i) put_file(root / "f0" / ("n" + std::to_string(i)), "x");
  EXPECT_TRUE(busy.changed());
  EXPECT_FALSE(busy.broken());
  EXPECT_FALSE(busy.changed());
  put_file(root / "f1/late.md", "late");
  EXPECT_TRUE(busy.changed());
}

// A watched store skips the walk while its folders saw nothing. A change the
// folder events cannot show (a write through a hard link kept outside the
// copy) shows that: the quiet rescan answers nothing, the next one after any
// event in the tree finds it too.
class WatchedStore : public testing::StoreTest {};

TEST_F(WatchedStore, SkipsTheWalkOnlyWhileTheFoldersSawNothing) {
  put_file(root_ / "notes/a.md", "a");
  put_file(root_ / "b.md", "b");
  const fs::path outside = tmp_.path() / "a-link";
  fs::create_hard_link(root_ / "notes/a.md", outside);
  open();
  ASSERT_TRUE(registry_->watch_store(vault_));
  ASSERT_TRUE(registry_->watch_store(vault_));  // a second call keeps the first watch
  { std::ofstream(outside, std::ios::app) << "+"; }
  auto first = rescan();
  ASSERT_EQ(first.size(), 1u) << "the first rescan after arming walks";
  EXPECT_EQ(first.front().path, "notes/a.md");
  EXPECT_TRUE(rescan().empty());

  { std::ofstream(outside, std::ios::app) << " through the link"; }
  EXPECT_TRUE(rescan().empty()) << "nothing happened in the folders: the walk is skipped";

  put_file(root_ / "notes/c.md", "c");
  auto found = rescan();
  std::vector<std::string> paths;
  for (const auto& c : found) paths.push_back(c.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"notes/a.md", "notes/c.md"}));
  EXPECT_EQ(read("notes/a.md"), "a+ through the link");

  // Writes through the store are events too: the rescan after them walks
  // (and finds nothing new), then the store is quiet again.
  ASSERT_TRUE(write("d.md", "d"));
  EXPECT_TRUE(rescan().empty());
  { std::ofstream(outside, std::ios::app) << "!"; }
  EXPECT_TRUE(rescan().empty());

  // A store opened anew has no watch until it is given one: it walks.
  reopen();
  auto again = rescan();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.front().path, "notes/a.md");
}

// What the folder events cannot show still comes in: a quiet watch has the
// copy walked once its walk period has passed, and is quiet again after
// that walk. A quiet copy was once never walked again, and an edit through
// a hard link stayed off the journal until something else changed.
TEST_F(WatchedStore, AQuietWatchStillWalksOncePerPeriod) {
  put_file(root_ / "notes/a.md", "a");
  const fs::path outside = tmp_.path() / "a-link";
  fs::create_hard_link(root_ / "notes/a.md", outside);
  open();
  ASSERT_TRUE(registry_->watch_store(vault_, std::nullopt, std::chrono::seconds(2)));
  EXPECT_TRUE(rescan().empty()) << "the first rescan after arming walks, and finds the open's own";
  { std::ofstream(outside, std::ios::app) << " through the link"; }
  EXPECT_TRUE(rescan().empty()) << "within the period the quiet watch skips the walk";
  std::vector<Change> found;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (found.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = rescan();
  }
  ASSERT_EQ(found.size(), 1u) << "the period's walk finds the edit";
  EXPECT_EQ(found.front().path, "notes/a.md");
  EXPECT_EQ(read("notes/a.md"), "a through the link");
  { std::ofstream(outside, std::ios::app) << "!"; }
  EXPECT_TRUE(rescan().empty()) << "quiet again after the walk";
}

// From here on, a thread (or process) started by this thread ends the
// whole process: what runs next must do its work on this thread alone.
bool forbid_new_threads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The quiet walk is idle work: it walks and hashes on the thread that asked
// for the rescan and starts none, even with enough to hash to share out.
// Run in a process of its own, where starting a thread ends the process.
TEST_F(WatchedStore, AQuietWalkStartsNoThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string big(1'200'000, 'x');
  std::vector<fs::path> outside;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "notes/big" + std::to_string(i) + ".md";
    for (int f = 0; f < 8; ++f) put_file(root_ / ("f" + std::to_string(f)) / (std::to_string(i) + ".md"), "p");
    put_file(root_ / name, big);
    outside.push_back(tmp_.path() / ("big-link" + std::to_string(i)));
    fs::create_hard_link(root_ / name, outside.back());
  }
  open();
  ASSERT_TRUE(registry_->watch_store(vault_, std::nullopt, std::chrono::seconds(2)));
  EXPECT_TRUE(rescan().empty());
  for (const fs::path& link : outside) std::ofstream(link, std::ios::app) << " through the link";
  EXPECT_TRUE(rescan().empty()) << "within the period the quiet watch skips the walk";
  EXPECT_EXIT(
      {
        if (!forbid_new_threads()) std::_Exit(2);
        std::vector<Change> found;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (found.empty() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          found = rescan();
        }
        std::_Exit(found.size() == 4 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WatchedStore, AWatchThatRanOutOfRoomNeverSkips) {
  put_file(root_ / "one/a.md", "a");
  put_file(root_ / "two/b.md", "b");
  const fs::path outside = tmp_.path() / "a-link";
  fs::create_hard_link(root_ / "one/a.md", outside);
  open();
  ASSERT_TRUE(registry_->watch_store(vault_, 2));  // fewer watches than folders
  EXPECT_TRUE(rescan().empty());
  for (const char* more : {"+", "-"}) {
    { std::ofstream(outside, std::ios::app) << more; }
    auto found = rescan();
    ASSERT_EQ(found.size(), 1u) << more;
    EXPECT_EQ(found.front().path, "one/a.md");
  }
}

}  // namespace
}  // namespace tarnelo::vaultstore
