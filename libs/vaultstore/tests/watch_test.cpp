// The rescan's change watch: quiet only when nothing happened, and never
// quiet once it cannot be sure.
#include "vaultstore/watch.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(FolderWatch, QuietOnlyAfterNothingHappenedAnywhereInTheTree) {
  tarnelo::testing::TempDir dir;
  const fs::path root = dir.path();
  write(root / "a.md", "a");
  write(root / "deep/er/b.md", "b");
  FolderWatch watch(root);
  EXPECT_TRUE(watch.changed()) << "the first look is never quiet";
  EXPECT_FALSE(watch.changed());

  // Each kind of change, in a folder known from the start or made later.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a write deep down", [&] { write(root / "deep/er/b.md", "b2"); }},
      {"a new folder", [&] { fs::create_directories(root / "new/sub"); }},
      {"a file in the new folder", [&] { write(root / "new/sub/c.md", "c"); }},
      {"a rename", [&] { fs::rename(root / "a.md", root / "a2.md"); }},
      {"a folder moved", [&] { fs::rename(root / "deep", root / "moved"); }},
      {"a file in the moved folder", [&] { write(root / "moved/er/d.md", "d"); }},
      {"a folder in the moved folder", [&] { fs::create_directories(root / "moved/er/x"); }},
      {"a file in that one", [&] { write(root / "moved/er/x/e.md", "e"); }},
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
  for (int i = 0; i < 12'000; ++i) write(root / "f0" / ("n" + std::to_string(i)), "x");
  EXPECT_TRUE(busy.changed());
  EXPECT_FALSE(busy.broken());
  EXPECT_FALSE(busy.changed());
  write(root / "f1/late.md", "late");
  EXPECT_TRUE(busy.changed());
}

}  // namespace
}  // namespace tarnelo::vaultstore
