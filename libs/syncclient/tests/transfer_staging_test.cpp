// The staging area and local chunk reads: every read checks the hash, a bad
// staged copy does not survive its first reading, keeps are atomic.
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;
using tarnelo::contracts::hash_hex;
using tarnelo::contracts::HashText;

namespace {

SharedBytes shared(const std::string& s) { return std::make_shared<const tarnelo::base::Bytes>(s.begin(), s.end()); }

std::string as_text(const SharedBytes& b) { return std::string(b->begin(), b->end()); }

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Staging, KeepThenReadAndBadCopiesDoNotSurvive) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const std::string bytes = random_bytes(5000, 7);
  const HashText h = hash_hex(bytes);
  const fs::path staging = root / ".tarnelo" / "tmp" / "chunks";

  EXPECT_FALSE(*read_staged_chunk(root, h, StagedSource{}, bytes.size()));
  ASSERT_TRUE(write_staged_chunk(root, h, shared(bytes)));  // creates .tarnelo/tmp/chunks
  EXPECT_EQ(names(staging), std::vector<std::string>{h.str()});
  auto read = read_staged_chunk(root, h, StagedSource{}, bytes.size());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(as_text(**read), bytes);

  // Bytes that do not hash to the name are refused before anything is written.
  auto wrong = write_staged_chunk(root, hash_hex("other"), shared(bytes));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<tarnelo::contracts::StoreError::HashMismatch>());
  EXPECT_EQ(names(staging).size(), 1u);

  // Altered on disk: the first reading removes it.
  write_file(staging / h.str(), bytes + "!");
  EXPECT_FALSE(*read_staged_chunk(root, h, StagedSource{}, bytes.size()));
  EXPECT_TRUE(names(staging).empty());
}

TEST(Staging, KeepingAgainRefreshesTimeOnly) {
  TempDir tmp;
  const std::string bytes = random_bytes(3000, 8);
  const HashText h = hash_hex(bytes);
  ASSERT_TRUE(write_staged_chunk(tmp.path(), h, shared(bytes)));
  const fs::path file = tmp.path() / ".tarnelo" / "tmp" / "chunks" / h.str();
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  write_file(file, "tampered but kept");  // content is not compared on a keep
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);

  ASSERT_TRUE(write_staged_chunk(tmp.path(), h, shared(bytes)));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ(read_file(file), "tampered but kept");
}

TEST(Staging, ConcurrentKeepsLeaveOneCopyAndNoPartialFile) {
  TempDir tmp;
  const std::string bytes = random_bytes(1 << 20, 9);
  const HashText h = hash_hex(bytes);
  auto buffer = shared(bytes);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      if (write_staged_chunk(tmp.path(), h, buffer)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const fs::path staging = tmp.path() / ".tarnelo" / "tmp" / "chunks";
  EXPECT_EQ(names(staging), std::vector<std::string>{h.str()});
  EXPECT_EQ(read_file(staging / h.str()), bytes);

  remove_staged_chunks(tmp.path(), {h, hash_hex("never staged")});
  EXPECT_TRUE(names(staging).empty());
}

// Enough copies for the removal to be shared out between threads: every one
// named goes, whatever is not named (another chunk, a partial file) stays.
TEST(Staging, ManyCopiesAreRemovedTogetherAndOnlyThose) {
  TempDir tmp;
  std::set<HashText> named;
  for (int k = 0; k < 300; ++k) {
    const std::string bytes = "chunk " + std::to_string(k);
    const HashText h = hash_hex(bytes);
    ASSERT_TRUE(write_staged_chunk(tmp.path(), h, shared(bytes)));
    named.insert(h);
  }
  const std::string kept = "a chunk of another download";
  ASSERT_TRUE(write_staged_chunk(tmp.path(), hash_hex(kept), shared(kept)));
  auto partial = open_staged_chunk(tmp.path(), hash_hex("still arriving"));
  ASSERT_TRUE(partial && partial->writing());
  named.insert(hash_hex("never staged"));

  remove_staged_chunks(tmp.path(), named);
  const fs::path staging = tmp.path() / ".tarnelo" / "tmp" / "chunks";
  const auto left = names(staging);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(std::count(left.begin(), left.end(), hash_hex(kept).str()), 1);
  const std::string& other = left[0] == hash_hex(kept).str() ? left[1] : left[0];
  EXPECT_EQ(other.rfind(hash_hex("still arriving").str() + ".", 0), 0u) << other;
  EXPECT_TRUE(other.ends_with(".part")) << other;
}

TEST(Staging, LocalSourcesReadOnlyTheRangeAndCheckIt) {
  TempDir tmp;
  const std::string bytes = random_bytes(10000, 10);
  write_file(tmp.path() / "a.bin", bytes);
  const std::string part = bytes.substr(4000, 3000);
  auto at = [&](std::uint64_t offset, std::uint64_t size, const HashText& h) {
    return read_staged_chunk(tmp.path(), h, LocalSource{"a.bin", offset}, size);
  };
  auto good = at(4000, 3000, hash_hex(part));
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(as_text(**good), part);
  EXPECT_FALSE(*at(4001, 3000, hash_hex(part)));                 // other bytes
  EXPECT_FALSE(*at(9000, 3000, hash_hex(part)));                 // runs past the end
  EXPECT_FALSE(*read_range(tmp.path(), "gone.bin", 0, 10, hash_hex(part)));

  // Over 4 MiB the file is not opened at all: a name too long to open
  // would fail.
  const std::string too_long(300, 'x');
  EXPECT_FALSE(*read_range(tmp.path(), too_long, 0, kMaxChunkBytes + 1, hash_hex(part)));
  auto refused = read_range(tmp.path(), too_long, 0, kMaxChunkBytes, hash_hex(part));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<tarnelo::contracts::StoreError::Io>());
  // A folder is no file to read a chunk from.
  auto folder = read_range(tmp.path(), "", 0, kMaxChunkBytes, hash_hex(part));
  ASSERT_TRUE(folder) << tarnelo::contracts::store_error_text(folder.error());
  EXPECT_FALSE(*folder);

  // A file kept under its decomposed name is read by its composed vault path.
  write_file(tmp.path() / "cafe\xCC\x81.bin", bytes);
  auto composed = read_range(tmp.path(), "caf\xC3\xA9.bin", 4000, 3000, hash_hex(part));
  ASSERT_TRUE(composed && *composed);
  EXPECT_EQ(as_text(**composed), part);
}

// The staging folder, or a local source, that is a link out of the copy is
// neither written through nor read: nothing lands outside. A write sets the
// link aside into the copy's trash and stages in a folder of its own.
TEST(Staging, LinksOutOfTheCopyAreNotFollowed) {
  TempDir tmp;
  const fs::path root = tmp.path() / "copy";
  const fs::path outside = tmp.path() / "outside";
  const fs::path chunks = root / ".tarnelo" / "tmp" / "chunks";
  fs::create_directories(root / ".tarnelo" / "tmp");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, chunks);
  const std::string bytes = random_bytes(4000, 11);
  const HashText h = hash_hex(bytes);

  auto written = write_staged_chunk(root, h, shared(bytes));
  ASSERT_TRUE(written) << tarnelo::contracts::store_error_text(written.error());
  EXPECT_TRUE(names(outside).empty());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(chunks)));
  EXPECT_EQ(read_file(chunks / h.str()), bytes);
  std::size_t set_aside = 0;
  for (const auto& e : fs::directory_iterator(root / ".trash"))
    set_aside += fs::is_symlink(fs::symlink_status(e.path() / ".tarnelo" / "tmp" / "chunks"));
  EXPECT_EQ(set_aside, 1u);

  // Planted again: reads and removals do not go through it.
  fs::remove_all(chunks);
  fs::create_directory_symlink(outside, chunks);
  write_file(outside / h.str(), bytes);
  auto staged = read_staged_chunk(root, h, StagedSource{}, bytes.size());
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
  remove_staged_chunks(root, {h});
  EXPECT_EQ(names(outside), std::vector<std::string>{h.str()});

  fs::create_symlink(outside / h.str(), root / "linked.bin");
  auto linked = read_staged_chunk(root, h, LocalSource{"linked.bin", 0}, bytes.size());
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
}
