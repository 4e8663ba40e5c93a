// The rescan's change watch: quiet only when nothing happened, and never
// quiet once it cannot be sure.
#include "vaultstore/watch.hpp"

#include "store_fixture.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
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
