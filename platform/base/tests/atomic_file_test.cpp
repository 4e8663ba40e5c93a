#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

using namespace tarnelo::base;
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

// Each way a write or a read fails names the file it failed on: the
// temporary when that is what is in the way, the target when it refuses the
// rename, the folder that cannot be made.
TEST(AtomicFile, EveryFailureNamesItsFile) {
  char tmpl[] = "/tmp/tarnelo-atomic-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const fs::path target = dir / "prefs.json";
  fs::create_directories(dir / "prefs.json.tmp" / "busy");
  fs::create_directories(dir / "taken" / "busy");
  std::FILE* f = std::fopen((dir / "plain").c_str(), "w");
  std::fclose(f);
  struct Case {
    const char* what;
    tl::expected<void, IoError> got;
    fs::path named;
  };
  Case cases[] = {
      {"a folder under the temporary's name", write_file_atomic(target, "x"), dir / "prefs.json.tmp"},
      {"a full folder in the target's place", write_file_atomic(dir / "taken", "x"), dir / "taken"},
      {"a file in the way of a folder", write_file_atomic(dir / "plain" / "sub" / "f", "x"), dir / "plain" / "sub"},
      {"a source that fails", write_file_atomic_from(dir / "g", [](std::span<char>) -> tl::expected<std::size_t, IoError> {
         return tl::unexpected(IoError{"the source: broken", EIO});
       }, 1), {}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    if (c.named.empty()) EXPECT_EQ(c.got.error().text, "the source: broken") << c.what;
    else EXPECT_EQ(c.got.error().text.rfind(c.named.string() + ": ", 0), 0u) << c.what << ": " << c.got.error().text;
  }
  auto missing = read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind((dir / "nope").string() + ": ", 0), 0u) << missing.error().text;
  EXPECT_FALSE(fs::exists(dir / "g") || fs::exists(dir / "g.tmp"));
  // The temporary a refused rename leaves is taken away again.
  EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
  fs::remove_all(dir);
}

// A settings file kept elsewhere behind a link: the write lands where the
// link points (through a chain of links, relative or absolute), the links
// stay links, and the temporary lies beside the real file.
TEST(AtomicFile, ALinkIsWrittenThroughToTheFileItNames) {
  char tmpl[] = "/tmp/tarnelo-atomic-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "data");
  ASSERT_TRUE(write_file_atomic(dir / "real" / "keys.json", "old"));
  fs::create_symlink("../real/keys.json", dir / "data" / "relative");
  fs::create_symlink(dir / "data" / "relative", dir / "data" / "chain");
  for (const char* name : {"relative", "chain"}) {
    const std::string text = std::string("via ") + name;
    ASSERT_TRUE(write_file_atomic(dir / "data" / name, text)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / "data" / name)) << name;
    EXPECT_EQ(read_file(dir / "real" / "keys.json").value(), text);
    EXPECT_FALSE(fs::exists(dir / "data" / (std::string(name) + ".tmp")));
    EXPECT_FALSE(fs::exists(dir / "real" / "keys.json.tmp"));
  }
  // A link to a file not made yet makes it there.
  fs::create_symlink(dir / "real" / "new.json", dir / "data" / "dangling");
  ASSERT_TRUE(write_file_atomic(dir / "data" / "dangling", "made"));
  EXPECT_EQ(read_file(dir / "real" / "new.json").value(), "made");
  EXPECT_TRUE(fs::is_symlink(dir / "data" / "dangling"));
  // A loop of links is an error, not a spin.
  fs::create_symlink(dir / "data" / "loop-b", dir / "data" / "loop-a");
  fs::create_symlink(dir / "data" / "loop-a", dir / "data" / "loop-b");
  auto looped = write_file_atomic(dir / "data" / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().errnum, ELOOP);
  // Inside a vault copy a link is replaced, never followed.
  ASSERT_TRUE(write_file_atomic(dir / "data" / "relative", "own", {.follow_links = false}));
  EXPECT_FALSE(fs::is_symlink(dir / "data" / "relative"));
  EXPECT_EQ(read_file(dir / "data" / "relative").value(), "own");
  EXPECT_EQ(read_file(dir / "real" / "keys.json").value(), "via chain");
  fs::remove_all(dir);
}

// The temporary's name may already stand for something else where a link
// leads the write (a folder others can write to): a link or another name of
// someone's file there. Neither is written through; the write makes a file
// of its own under that name.
TEST(AtomicFile, WhatStandsUnderTheTemporarysNameIsNeverWrittenThrough) {
  char tmpl[] = "/tmp/tarnelo-atomic-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "shared");
  fs::create_directories(dir / "data");
  ASSERT_TRUE(write_file_atomic(dir / "shared" / "keys.json", "old"));
  fs::create_symlink(dir / "shared" / "keys.json", dir / "data" / "keys.json");
  ASSERT_TRUE(write_file_atomic(dir / "victim", "precious"));
  const fs::path tmp = dir / "shared" / "keys.json.tmp";
  for (const char* planted : {"symlink", "hard link"}) {
    fs::remove(tmp);
    if (std::string_view(planted) == "symlink") fs::create_symlink(dir / "victim", tmp);
    else fs::create_hard_link(dir / "victim", tmp);
    ASSERT_TRUE(write_file_atomic(dir / "data" / "keys.json", std::string("secret via ") + planted)) << planted;
    EXPECT_EQ(read_file(dir / "victim").value(), "precious") << planted;
    EXPECT_FALSE(fs::is_symlink(dir / "shared" / "keys.json")) << planted;
    EXPECT_EQ(read_file(dir / "shared" / "keys.json").value(), std::string("secret via ") + planted);
    EXPECT_EQ(fs::hard_link_count(dir / "shared" / "keys.json"), 1u) << planted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << planted;
  }
  fs::remove_all(dir);
}

// A small file read without waiting on what stands in its place: only a
// regular file within the size is read; a FIFO (no writer, which a plain
// open would wait for), a link, a folder or a longer file is refused.
TEST(AtomicFile, ARegularFileIsReadAndNothingElseWaitedOn) {
  char tmpl[] = "/tmp/tarnelo-atomic-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  ASSERT_TRUE(write_file_atomic(dir / "stop", "01J0000000000000000000000A"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "stop", dir / "link");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_regular_file(dir / "stop", 64).value(), "01J0000000000000000000000A");
  struct Case {
    const char* name;
    std::size_t max;
    int errnum;
  } cases[] = {{"fifo", 64, EINVAL}, {"link", 64, ELOOP}, {"folder", 64, EINVAL}, {"stop", 10, EFBIG}, {"nope", 64, ENOENT}};
  for (const auto& c : cases) {
    auto read = read_regular_file(dir / c.name, c.max);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().errnum, c.errnum) << c.name;
  }
  fs::remove_all(dir);
}

TEST(MoveFile, WithinAndAcrossFileSystems) {
  char tmpl[] = "/tmp/tarnelo-move-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  ASSERT_TRUE(write_file_atomic(dir / "a.md", "bytes"));
  ASSERT_TRUE(move_file(dir / "a.md", dir / "b.md"));
  EXPECT_FALSE(fs::exists(dir / "a.md"));
  EXPECT_EQ(read_file(dir / "b.md").value(), "bytes");

  auto missing = move_file(dir / "none.md", dir / "c.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_EQ(missing.error().text.rfind((dir / "none.md").string() + ": ", 0), 0u) << missing.error().text;

  // /dev/shm is a tmpfs of its own on Linux: the rename fails there and the
  // file is copied, then removed.
  struct stat here {}, there {};
  if (::stat(dir.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev) {
    char other_tmpl[] = "/dev/shm/tarnelo-move-XXXXXX";
    fs::path other = mkdtemp(other_tmpl);
    ASSERT_TRUE(move_file(dir / "b.md", other / "b.md"));
    EXPECT_FALSE(fs::exists(dir / "b.md"));
    EXPECT_EQ(read_file(other / "b.md").value(), "bytes");
    fs::remove_all(other);
  }
  fs::remove_all(dir);
}
