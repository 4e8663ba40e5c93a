#include "base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

using namespace tarnelo::base;
namespace fs = std::filesystem;

namespace {

struct LockFolder {
  fs::path dir;
  LockFolder() {
    char tmpl[] = "/tmp/tarnelo-lock-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~LockFolder() { fs::remove_all(dir); }
};

}  // namespace

// flock conflicts between two descriptors of one process as between two
// processes, so one test process plays both holders.
TEST(FileLock, ExclusiveAndSharedHoldersExcludeEachOther) {
  LockFolder f;
  const fs::path path = f.dir / "made" / "x.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first) << first.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto busy = FileLock::try_acquire(path);
  ASSERT_TRUE(busy) << busy.error().text;
  EXPECT_FALSE(*busy);
  auto busy_shared = FileLock::try_acquire(path, FileLock::Mode::Shared);
  ASSERT_TRUE(busy_shared);
  EXPECT_FALSE(*busy_shared);

  // A waiting holder gets the lock once the first lets go.
  auto waiting = std::async(std::launch::async, [&] { return FileLock::acquire(path); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  *first = FileLock::acquire(f.dir / "other.lock").value();  // the old lock is let go here
  auto second = waiting.get();
  ASSERT_TRUE(second);

  *second = FileLock::acquire(f.dir / "third.lock").value();
  auto shared_a = FileLock::try_acquire(path, FileLock::Mode::Shared);
  auto shared_b = FileLock::try_acquire(path, FileLock::Mode::Shared);
  ASSERT_TRUE(shared_a && shared_b);
  EXPECT_TRUE(*shared_a);
  EXPECT_TRUE(*shared_b);
  auto exclusive = FileLock::try_acquire(path);
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(*exclusive);
}

TEST(FileLock, HeldElsewhereSeesAnotherHolderWithoutMakingTheFile) {
  LockFolder f;
  const fs::path path = f.dir / "copy.lock";
  EXPECT_FALSE(FileLock::held_elsewhere(path));
  EXPECT_FALSE(fs::exists(path));

  for (auto mode : {FileLock::Mode::Exclusive, FileLock::Mode::Shared}) {
    auto held = FileLock::acquire(path, mode);
    ASSERT_TRUE(held);
    EXPECT_TRUE(FileLock::held_elsewhere(path));
    // Looking takes nothing: the holder's lock stays, and a second look agrees.
    EXPECT_TRUE(FileLock::held_elsewhere(path));
    *held = FileLock::acquire(f.dir / "other.lock").value();  // the lock on path is let go here
    EXPECT_FALSE(FileLock::held_elsewhere(path));
    auto again = FileLock::try_acquire(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
}

TEST(FileLock, LocksAnOpenFolderAndNamesTheFailure) {
  LockFolder f;
  Fd folder(::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  auto held = FileLock::on_descriptor(std::move(folder), true);
  ASSERT_TRUE(held && *held);
  Fd again(::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto busy = FileLock::on_descriptor(std::move(again), false);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);

  auto bad = FileLock::on_descriptor(Fd(), true, FileLock::Mode::Exclusive, "nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errnum, EBADF);
  EXPECT_EQ(bad.error().text.rfind("nowhere: ", 0), 0u) << bad.error().text;

  // A lock file whose folder cannot be made is an error, not a wait.
  ASSERT_TRUE(write_file_atomic(f.dir / "file", "x"));
  auto unmade = FileLock::try_acquire(f.dir / "file" / "x.lock");
  ASSERT_FALSE(unmade);
  EXPECT_NE(unmade.error().errnum, 0);
}
