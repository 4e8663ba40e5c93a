#include "contracts/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace tarnelo::contracts;
namespace fs = std::filesystem;

TEST(AtomicFile, WritesReplacesAndCreatesFolders) {
  char tmpl[] = "/tmp/tarnelo-atomic-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path target = dir / "a" / "b" / "prefs.json";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(read_file(target).value(), "one");
  // A leftover temporary from a crashed write is simply replaced.
  { std::FILE* f = std::fopen((target.string() + ".tmp").c_str(), "w"); std::fputs("junk", f); std::fclose(f); }
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(read_file(target).value(), "two");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  // A folder in the way of the parent is an error, not a crash.
  auto blocked = write_file_atomic(target / "x", "y");
  EXPECT_FALSE(blocked);
  fs::remove_all(dir);
}
