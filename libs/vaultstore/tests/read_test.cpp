// Reading, stat, listing, the journal reads and subscriptions.
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using ReadTest = StoreTest;

std::vector<std::string> listing(const StoreResult<std::vector<Entry>>& r) {
  std::vector<std::string> out;
  if (!r) return {"<" + error_text(r.error()) + ">"};
  for (const auto& e : *r) out.push_back(e.path + (e.is_dir ? "/" : "") + " " + std::to_string(e.rev));
  return out;
}

TEST_F(ReadTest, ListingFollowsTheIndex) {
  open();
  ASSERT_TRUE(write("a.md", "1"));
  ASSERT_TRUE(write("x", "2"));
  ASSERT_TRUE(write("a.md", "3"));        // a.md rev 3
  ASSERT_TRUE(write("d/b.md", "4"));      // rev 4
  ASSERT_TRUE(write("d/e/c.md", "5"));    // rev 5
  ASSERT_TRUE(write("a/b.md", "6"));      // rev 6; by bytes: a, a.md, a/b.md
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "", false)),
            (std::vector<std::string>{"a/ 6", "a.md 3", "d/ 5", "x 2"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "", true)),
            (std::vector<std::string>{"a/ 6", "a.md 3", "a/b.md 6", "d/ 5", "d/b.md 4", "d/e/ 5", "d/e/c.md 5",
                                      "x 2"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "d", false)),
            (std::vector<std::string>{"d/b.md 4", "d/e/ 5"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "x", false)), (std::vector<std::string>{"<not found>"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "nope", true)), (std::vector<std::string>{"<not found>"}));

  // Folder entries: empty hash, size 0, the latest time of the files below.
  auto d = registry_->stat_store_path(vault_, "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  EXPECT_EQ(d->rev, 5u);
  EXPECT_EQ(d->hash, contracts::empty_content_hash());
  EXPECT_EQ(d->size, 0u);
  auto c = registry_->stat_store_path(vault_, "d/e/c.md");
  ASSERT_TRUE(c);
  EXPECT_GE(d->mod_time, c->mod_time);
  auto root = registry_->stat_store_path(vault_, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->rev, 6u);
}

// A folder's rows are made into its entry as they come, in byte order of
// the files; the folders themselves still list in byte order of their own
// paths, between the files ("a/b c/x.md" comes before "a/b/y.md", yet the
// folder a/b before a/b c).
TEST_F(ReadTest, FoldersListInTheirOwnByteOrderAmongTheFiles) {
  open();
  ASSERT_TRUE(write("a/b/y.md", "1"));
  ASSERT_TRUE(write("a/b c/x.md", "2"));
  ASSERT_TRUE(write("a/b.md", "3"));
  ASSERT_TRUE(write("p/q/r/1.md", "4"));
  ASSERT_TRUE(write("p/t/3.md", "5"));
  ASSERT_TRUE(write("p/q/s/2.md", "6"));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "", true)),
            (std::vector<std::string>{"a/ 3", "a/b/ 1", "a/b c/ 2", "a/b c/x.md 2", "a/b.md 3", "a/b/y.md 1", "p/ 6",
                                      "p/q/ 6", "p/q/r/ 4", "p/q/r/1.md 4", "p/q/s/ 6", "p/q/s/2.md 6", "p/t/ 5",
                                      "p/t/3.md 5"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "a", false)),
            (std::vector<std::string>{"a/b/ 1", "a/b c/ 2", "a/b.md 3"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "p", true)),
            (std::vector<std::string>{"p/q/ 6", "p/q/r/ 4", "p/q/r/1.md 4", "p/q/s/ 6", "p/q/s/2.md 6", "p/t/ 5",
                                      "p/t/3.md 5"}));
  EXPECT_EQ(listing(registry_->list_store_folder(vault_, "", false)), (std::vector<std::string>{"a/ 3", "p/ 6"}));
}

TEST_F(ReadTest, AnEmptyCopy) {
  open();
  EXPECT_TRUE(registry_->list_store_folder(vault_, "", true)->empty());
  auto root = registry_->stat_store_path(vault_, "");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (Entry{"", contracts::empty_content_hash(), 0, Timestamp{}, true, 0}));
}

TEST_F(ReadTest, ReadAndStatAnswerFromTheIndexOrForIgnoredFilesFromDisk) {
  write_file(root_ / ".tarneloignore", "*.tmp\n");
  write_file(root_ / "scratch.tmp", "scratch");
  write_file(root_ / ".tarnelo/ignore.local", "");
  open();
  std::string big(65537, 'z');
  ASSERT_TRUE(write("big.md", big));
  write_file(root_ / "untracked.md", "not rescanned yet");

  auto r = registry_->read_store_file(vault_, "big.md");
  ASSERT_TRUE(r) << error_text(r);
  std::vector<std::size_t> sizes;
  while (auto piece = r->content->next()) sizes.push_back((*piece)->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 1}));

  struct Case {
    const char* path;
    const char* read;  // content or <error>
  } cases[] = {
      {"scratch.tmp", "scratch"},
      {".tarnelo/ignore.local", ""},
      {"untracked.md", "<not found>"},
      {".tarnelo/index.db", "<not found>"},
      {"", "<io:  is a folder>"},
      {"missing.tmp", "<not found>"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path), c.read) << c.path;
  auto ignored = registry_->stat_store_path(vault_, "scratch.tmp");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->hash.str(), b3sum(root_ / "scratch.tmp"));
  EXPECT_EQ(ignored->rev, 0u);

  // A tracked file gone from disk: stat keeps the index's entry, read cannot open it.
  fs::remove(root_ / "big.md");
  EXPECT_TRUE(registry_->stat_store_path(vault_, "big.md"));
  EXPECT_EQ(read("big.md"), "<not found>");
  ASSERT_TRUE(write("d/x.md", "x"));
  EXPECT_EQ(read("d"), "<io: d is a folder>");
}

// Runs `f` while the pipe at `fifo` has no writer; true when it answered
// without waiting on the pipe. One that waits is let go (a writer opens and
// closes the pipe) and is reported.
template <class F>
bool answers_without_waiting(const fs::path& fifo, F f) {
  auto done = std::async(std::launch::async, f);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  for (int tries = 0; done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++tries) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

// A named pipe, or a link, where the store reads a file of the copy (an
// ignored file, the device's own ignore list): no file, never opened to be
// read, so nothing waits for a writer that never comes.
TEST_F(ReadTest, APipeOrALinkIsNoFileAndNothingWaitsOnIt) {
  write_file(root_ / ".tarneloignore", "*.tmp\n");
  write_file(root_ / "target.md", "the link's target");
  fs::create_directories(root_ / ".tarnelo");
  ASSERT_EQ(::mkfifo((root_ / ".tarnelo/ignore.local").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "pipe.tmp").c_str(), 0644), 0);
  fs::create_symlink("target.md", root_ / "link.tmp");
  EXPECT_TRUE(answers_without_waiting(root_ / ".tarnelo/ignore.local", [&] { open(); }));
  for (const char* path : {"pipe.tmp", ".tarnelo/ignore.local"}) {
    const fs::path fifo = root_ / path;
    std::string read_answer, stat_answer;
    EXPECT_TRUE(answers_without_waiting(fifo, [&] {
      read_answer = read(path);
      stat_answer = error_text(registry_->stat_store_path(vault_, path));
    })) << path;
    EXPECT_EQ(read_answer, "<not found>") << path;
    EXPECT_EQ(stat_answer, "not found") << path;
  }
  EXPECT_EQ(read("link.tmp"), "<not found>") << "a link is not followed to another file's bytes";
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe.tmp"));
}

TEST_F(ReadTest, AStreamKeepsTheFileItOpened) {
  open();
  ASSERT_TRUE(write("a.md", "old bytes"));
  auto r = registry_->read_store_file(vault_, "a.md");
  ASSERT_TRUE(r);
  ASSERT_TRUE(write("a.md", "new bytes, longer"));
  EXPECT_EQ(text_of(*r->content), "old bytes");
  EXPECT_EQ(read("a.md"), "new bytes, longer");
}

// Another program saved over a tracked file: the read takes the file in
// first, so the entry it answers is that of the bytes it streams, with a
// revision the next write can use. It answered the old entry with the new
// bytes, and a write on that entry was refused. A file only touched keeps
// its entry and gets no journal entry.
// A file is read in pieces sized by what it held when opened (a small
// page is no longer read into whole 64 KiB buffers), and every byte comes,
// whatever its size and whether it grew or shrank while read.
TEST(FileContent, PiecesAreSizedByTheFileAndEveryByteComes) {
  tarnelo::testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  auto fill = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
    return s;
  };
  auto stream_of = [&](const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file_content_stream(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  };
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{45}, std::size_t{65535}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{200000}}) {
    const std::string text = fill(size, 'a');
    auto stream = stream_of(text);
    std::string got;
    std::size_t most = 0;
    while (auto piece = stream->next()) {
      ASSERT_TRUE(*piece) << size;
      most = std::max(most, (*piece)->capacity());
      got.append((*piece)->begin(), (*piece)->end());
    }
    EXPECT_EQ(got, text) << size;
    EXPECT_LE(most, std::max<std::size_t>(std::min<std::size_t>(size, 65536), 1)) << size;
  }
  // Grown after the open, and shrunk.
  {
    auto stream = stream_of(fill(45, 'b'));
    std::ofstream(file, std::ios::binary | std::ios::app) << fill(100000, 'c');
    auto all = read_to_end(*stream);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->begin(), all->end()), fill(45, 'b') + fill(100000, 'c'));
  }
  {
    auto stream = stream_of(fill(100000, 'd'));
    ASSERT_EQ(::truncate(file.c_str(), 10), 0);
    auto all = read_to_end(*stream);
    ASSERT_TRUE(all);
    EXPECT_EQ(std::string(all->begin(), all->end()), fill(10, 'd'));
  }
}

TEST_F(ReadTest, AnOutsideSaveIsReadWithItsOwnEntry) {
  open();
  auto first = write("a.md", "one");
  ASSERT_TRUE(first);
  write_file(root_ / "a.md", "saved by another program");
  auto r = registry_->read_store_file(vault_, "a.md");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(text_of(*r->content), "saved by another program");
  EXPECT_EQ(r->entry.hash.str(), b3sum(root_ / "a.md"));
  EXPECT_EQ(r->entry.size, 24u);
  EXPECT_GT(r->entry.rev, first->rev);
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal().back().origin, ChangeOrigin::local());
  EXPECT_EQ(journal().back().rev, r->entry.rev);
  auto next = write("a.md", "mine", WriteOptions{r->entry.rev, ChangeOrigin::local(), {}});
  ASSERT_TRUE(next) << error_text(next.error());

  // Touched only: the same entry, nothing journalled.
  const auto before = journal().size();
  fs::last_write_time(root_ / "a.md", fs::last_write_time(root_ / "a.md") + std::chrono::seconds(5));
  auto touched = registry_->read_store_file(vault_, "a.md");
  ASSERT_TRUE(touched);
  EXPECT_EQ(text_of(*touched->content), "mine");
  EXPECT_EQ(touched->entry.rev, next->rev);
  EXPECT_EQ(journal().size(), before);
  EXPECT_TRUE(write("a.md", "again", WriteOptions{next->rev, ChangeOrigin::local(), {}}));
}

TEST_F(ReadTest, JournalIdAndUnknownVaults) {
  open();
  auto id = registry_->read_journal_id(vault_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(contracts::Ulid::parse(*id));
  const VaultId other{contracts::Ulid::generate()};
  EXPECT_EQ(error_text(registry_->read_journal_id(other)), "not found");
  EXPECT_EQ(error_text(registry_->read_journal_since(other, 0, 10)), "not found");
  EXPECT_EQ(error_text(registry_->stat_store_path(other, "a")), "not found");
  EXPECT_EQ(error_text(registry_->store_root(other)), "not found");
  EXPECT_EQ(error_text(registry_->close_store(other)), "not found");
  EXPECT_EQ(error_text(registry_->is_ignored(other, "a")), "not found");
  EXPECT_EQ(registry_->subscribe_store_changes(other).recv().status, platform::runtime::RecvStatus::Closed);
  EXPECT_TRUE(*registry_->is_ignored(vault_, ".tarnelo/ignore.local"));
  EXPECT_FALSE(*registry_->is_ignored(vault_, "a.md"));
}

TEST_F(ReadTest, AReceiverMoreThan4096ChangesBehindIsToldItLagged) {
  open();
  auto rx = registry_->subscribe_store_changes(vault_);
  for (int i = 0; i < 4100; ++i) write_file(root_ / ("f" + std::to_string(i / 100)) / (std::to_string(i) + ".md"), "x");
  ASSERT_EQ(rescan().size(), 4100u);  // one batch, published one by one
  auto first = rx.recv();
  ASSERT_EQ(first.status, platform::runtime::RecvStatus::Lagged);
  EXPECT_EQ(first.missed, 4u);
  auto next = rx.recv();
  ASSERT_EQ(next.status, platform::runtime::RecvStatus::Value);
  EXPECT_EQ(next.value->rev, 5u);
}

TEST_F(ReadTest, ClosingLeavesOperationsInProgressTheirStore) {
  auto store = open();
  auto rx = registry_->subscribe_store_changes(vault_);
  ASSERT_TRUE(write("a.md", "a"));
  ASSERT_TRUE(registry_->close_store(vault_));
  EXPECT_TRUE(registry_->open_store_ids().empty());
  EXPECT_EQ(error_text(write("b.md", "b")), "not found");
  // The receiver still holds the change; the end comes once the last holder
  // of the store lets go.
  EXPECT_EQ(rx.recv().status, platform::runtime::RecvStatus::Value);
  EXPECT_EQ(rx.try_recv().status, platform::runtime::RecvStatus::Empty);
  store.reset();
  EXPECT_EQ(rx.recv().status, platform::runtime::RecvStatus::Closed);
}

TEST_F(ReadTest, RegisteringAgainReplacesTheStore) {
  auto first = open();
  auto opened = open_store(vault_, root_);
  ASSERT_TRUE(opened);
  auto second = assemble_store(root_, std::move(*opened));
  ASSERT_TRUE(registry_->register_store(vault_, second));
  EXPECT_EQ(registry_->store_for_vault(vault_)->get(), second.get());
  EXPECT_EQ(registry_->open_store_ids(), std::vector<VaultId>{vault_});
  EXPECT_EQ(*registry_->store_root(vault_), root_);
}

}  // namespace
}  // namespace tarnelo::vaultstore
