// Symbolic links planted in a copy never let an operation reach outside it.
#include "disk.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class LinksTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    disk::set_openat2_enabled_for_tests(GetParam());
    write_file(outside_.path() / "secret.txt", "outside bytes");
    write_file(outside_.path() / "dir/victim.md", "victim");
  }
  void TearDown() override { disk::set_openat2_enabled_for_tests(true); }

  tarnelo::testing::TempDir outside_;
};

TEST_P(LinksTest, NoOperationFollowsALinkOutOfTheCopy) {
  open();
  ASSERT_TRUE(write("inside/real.md", "real"));
  ASSERT_TRUE(write("Notes/n.md", "n"));
  ASSERT_TRUE(write("Away/x.md", "x"));
  // Planted after the store learnt the paths: a folder swapped for a link to
  // outside, a link to an outside folder, an absolute and a climbing link.
  fs::remove_all(root_ / "Notes");
  fs::create_directory_symlink(outside_.path() / "dir", root_ / "Notes");
  fs::create_directory_symlink(outside_.path(), root_ / "out");
  fs::create_symlink("../../" + outside_.path().filename().string(), root_ / "inside/up");

  // Writes through a linked folder: refused, nothing lands outside.
  for (const char* path : {"Notes/new.md", "out/new.md", "inside/up/new.md", "Notes/victim.md"}) {
    auto w = write(path, "planted");
    EXPECT_FALSE(w) << path;
  }
  EXPECT_FALSE(fs::exists(outside_.path() / "new.md"));
  EXPECT_FALSE(fs::exists(outside_.path() / "dir/new.md"));
  EXPECT_EQ(read_file(outside_.path() / "dir/victim.md"), "victim");

  // Reads of a tracked path now behind a link: refused.
  EXPECT_TRUE(read("Notes/n.md").starts_with("<")) << read("Notes/n.md");

  // Deletes and renames of paths behind the link: refused, the outside intact.
  EXPECT_FALSE(registry_->delete_store_path(vault_, "Notes/n.md", {}));
  EXPECT_FALSE(registry_->rename_store_path(vault_, "Notes/n.md", "m.md", {}));
  EXPECT_FALSE(registry_->rename_store_path(vault_, "Away", "out/Away", {}));
  EXPECT_EQ(read_file(outside_.path() / "dir/victim.md"), "victim");
  EXPECT_TRUE(fs::exists(root_ / "Away/x.md"));
  EXPECT_FALSE(fs::exists(outside_.path() / "Away"));

  // A tracked file replaced by a link to a secret: the rescan drops it and
  // never reads the secret.
  fs::remove(root_ / "inside/real.md");
  fs::create_symlink(outside_.path() / "secret.txt", root_ / "inside/real.md");
  auto changes = rescan();
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM files WHERE path LIKE 'inside/%'"), "0");
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM journal WHERE hash = '" +
                                       b3sum(outside_.path() / "secret.txt") + "'"),
            "0");
  EXPECT_EQ(read("inside/real.md"), "<not found>");
}

TEST_P(LinksTest, ALinkedTrashOrStagingFolderIsNotUsed) {
  write_file(root_ / "a.md", "a");
  open();
  // .trash pointing outside, put there while the copy is open: a delete
  // never moves the file out of the copy; the link is set aside into a
  // trash of the store's own, where the file goes.
  fs::create_directory_symlink(outside_.path(), root_ / ".trash");
  auto d = registry_->delete_store_path(vault_, "a.md", {});
  ASSERT_TRUE(d) << error_text(d);
  EXPECT_FALSE(fs::exists(root_ / "a.md"));
  EXPECT_FALSE(fs::exists(outside_.path() / "a.md"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".trash")));
  std::size_t deleted = 0, links = 0;
  for (const auto& folder : trash_folders()) {
    deleted += read_file(folder / "a.md") == "a";
    links += fs::is_symlink(fs::symlink_status(folder / ".trash"));
  }
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(links, 1u);
  // Planted again before a reopening: the purge by age never goes through it.
  fs::remove_all(root_ / ".trash");
  fs::create_directory_symlink(outside_.path(), root_ / ".trash");
  // Reopening does not purge the outside folder through the link, however
  // old its entries look.
  const struct timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (outside_.path() / "secret.txt").c_str(), long_ago, 0), 0);
  reopen();
  EXPECT_TRUE(fs::exists(outside_.path() / "secret.txt"));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, LinksTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace tarnelo::vaultstore
