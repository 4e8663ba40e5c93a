// Writing files through the store: staging, the revision and hash checks, the
// journal entry and the broadcast.
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using WriteTest = StoreTest;

std::size_t staged_files(const fs::path& root) {
  std::size_t n = 0;
  if (!fs::exists(root / ".tarnelo/tmp")) return 0;
  for (const auto& e : fs::directory_iterator(root / ".tarnelo/tmp"))
    if (e.path().filename() != "chunks") ++n;
  return n;
}

TEST_F(WriteTest, WritesJournalsAndBroadcasts) {
  open();
  auto rx = registry_->subscribe_store_changes(vault_);
  const auto device = contracts::Ulid::generate();
  auto e = write("Notes/Plans/a.md", "# plans\n", WriteOptions{std::nullopt, ChangeOrigin::device(device), {}});
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_EQ(read_file(root_ / "Notes/Plans/a.md"), "# plans\n");
  EXPECT_EQ(e->hash.str(), b3sum(root_ / "Notes/Plans/a.md"));
  EXPECT_EQ(e->size, 8u);
  EXPECT_EQ(e->rev, 1u);
  EXPECT_FALSE(e->is_dir);
  EXPECT_EQ(e->mod_time, base::truncate_millis(e->mod_time));

  auto got = rx.try_recv();
  ASSERT_EQ(got.status, platform::runtime::RecvStatus::Value);
  EXPECT_EQ(got.value->op, ChangeOp::Put);
  EXPECT_EQ(got.value->origin, ChangeOrigin::device(device));
  EXPECT_EQ(got.value->rev, 1u);

  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT mod_time FROM files"), std::to_string(to_millis(e->mod_time)));
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash = '" + e->hash.str() + "'"), "1");
  EXPECT_EQ(staged_files(root_), 0u);

  // Zero bytes: the hash of empty input and no chunk rows.
  auto empty = write("empty.md", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hash, contracts::empty_content_hash());
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash = '" + empty->hash.str() + "'"), "0");
}

TEST_F(WriteTest, RevisionChecks) {
  open();
  ASSERT_TRUE(write("a.md", "one"));  // rev 1
  struct Case {
    const char* what;
    std::optional<std::uint64_t> parent_rev;
    const char* path;
    const char* text;
    const char* want;  // error text, or "" for success
  } cases[] = {
      {"create over a tracked file", 0, "a.md", "two", "conflict"},
      {"stale revision", 7, "a.md", "two", "conflict"},
      {"revision of a file that is not there", 5, "b.md", "two", "not found"},
      {"same bytes with a stale revision", 9, "a.md", "one", ""},
      {"the revision seen", 1, "a.md", "two", ""},
      {"no revision: last writer wins", std::nullopt, "a.md", "three", ""},
      {"create", 0, "new.md", "new", ""},
  };
  for (const auto& c : cases) {
    auto r = write(c.path, c.text, WriteOptions{c.parent_rev, ChangeOrigin::local(), {}});
    EXPECT_EQ(r ? std::string() : error_text(r.error()), c.want) << c.what;
  }
  EXPECT_EQ(read_file(root_ / "a.md"), "three");
  EXPECT_EQ(journal().size(), 4u);  // a.md ×3, new.md

  // A conflict carries the current entry.
  auto conflict = write("a.md", "four", WriteOptions{1, ChangeOrigin::local(), {}});
  ASSERT_FALSE(conflict);
  auto* c = std::get_if<StoreError::Conflict>(&conflict.error().kind);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->current.rev, 3u);
  EXPECT_EQ(c->current.path, "a.md");

  // Same bytes again: the old entry, nothing recorded.
  auto same = write("a.md", "three");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->rev, 3u);
  EXPECT_EQ(journal().size(), 4u);
  EXPECT_EQ(staged_files(root_), 0u);
}

// Another program saved the file after the index last looked: a write on
// the revision the index holds is a Conflict, and the save stays. The store
// takes the saved file in first (a put with origin local, published), so the
// Conflict's entry names a revision that the caller's next write can use;
// before, it carried a disk entry of rev 0 and no revision ever went through
// until a rescan. Without a revision the caller means to overwrite.
TEST_F(WriteTest, AFileChangedOnDiskSinceTheIndexLookedIsTakenInAndNotReplaced) {
  open();
  auto first = write("a.md", "one");
  ASSERT_TRUE(first);
  auto rx = registry_->subscribe_store_changes(vault_);
  write_file(root_ / "a.md", "saved by another program");
  auto r = write("a.md", "from the server", WriteOptions{first->rev, ChangeOrigin::replica(), {}});
  ASSERT_FALSE(r);
  auto* c = std::get_if<StoreError::Conflict>(&r.error().kind);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->current.hash.str(), b3sum(root_ / "a.md"));
  EXPECT_EQ(read_file(root_ / "a.md"), "saved by another program");
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal().back().origin, ChangeOrigin::local());
  EXPECT_EQ(journal().back().hash, c->current.hash);
  EXPECT_EQ(c->current.rev, journal().back().rev);
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, platform::runtime::RecvStatus::Value);
  EXPECT_EQ(got.value->rev, c->current.rev);
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT count(*) FROM chunks WHERE file_hash = '" + c->current.hash.str() + "'"), "1");
  EXPECT_EQ(staged_files(root_), 0u);
  // The old revision stays stale, the answered one goes through.
  auto stale = write("a.md", "mine", WriteOptions{first->rev, ChangeOrigin::local(), {}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(std::get<StoreError::Conflict>(stale.error().kind).current.rev, c->current.rev);
  auto retried = write("a.md", "mine", WriteOptions{c->current.rev, ChangeOrigin::local(), {}});
  ASSERT_TRUE(retried) << error_text(retried.error());
  EXPECT_EQ(read_file(root_ / "a.md"), "mine");
  ASSERT_TRUE(write("a.md", "last writer wins"));
  EXPECT_EQ(read_file(root_ / "a.md"), "last writer wins");
  // The write recorded the file as it left it: the next write on its
  // revision goes through.
  auto now = write("a.md", "after", WriteOptions{journal().back().rev, ChangeOrigin::replica(), {}});
  EXPECT_TRUE(now) << (now ? "" : error_text(now.error()));
}

// A tracked file that a symbolic link or a folder replaced on disk is gone,
// as the rescan sees it (it follows no link): the write or read that finds it
// journals its delete (origin local, published) before it answers, so the
// answer agrees with the index. A write with the revision it saw is refused
// with what stands there (rev 0), a create over it likewise, and the read
// answers NotFound. Before, a write on the file's revision was refused with a
// disk entry of rev 0 and a create with the old revision, while a read
// followed the link and took the link's target in under the file's name.
TEST_F(WriteTest, ATrackedFileReplacedByALinkOrAFolderIsTakenInAsDeleted) {
  open();
  ASSERT_TRUE(write("target.md", "the link's target"));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
    bool is_dir;
  } cases[] = {
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("target.md", p); }, false},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inner"); write_file(p / "inner/x.md", "x"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rx = registry_->subscribe_store_changes(vault_);
    auto by_write = write("w.md", "one");
    auto by_read = write("r.md", "one");
    ASSERT_TRUE(by_write && by_read);
    for (const char* name : {"w.md", "r.md"}) {
      fs::remove(root_ / name);
      c.replace(root_ / name);
    }
    const std::size_t before = journal().size();

    auto refused = write("w.md", "mine", WriteOptions{by_write->rev, ChangeOrigin::local(), {}});
    ASSERT_FALSE(refused);
    auto* conflict = std::get_if<StoreError::Conflict>(&refused.error().kind);
    ASSERT_NE(conflict, nullptr) << error_text(refused.error());
    EXPECT_EQ(conflict->current.rev, 0u);
    EXPECT_EQ(conflict->current.is_dir, c.is_dir);
    ASSERT_EQ(journal().size(), before + 1);
    EXPECT_EQ(journal().back().op, ChangeOp::Delete);
    EXPECT_EQ(journal().back().path, "w.md");
    EXPECT_EQ(journal().back().origin, ChangeOrigin::local());
    // The create the refusal points to is refused with the same entry.
    auto create = write("w.md", "mine", WriteOptions{0, ChangeOrigin::local(), {}});
    ASSERT_FALSE(create);
    auto* again = std::get_if<StoreError::Conflict>(&create.error().kind);
    ASSERT_NE(again, nullptr) << error_text(create.error());
    EXPECT_EQ(again->current.rev, 0u);
    EXPECT_EQ(again->current.is_dir, c.is_dir);

    auto read = registry_->read_store_file(vault_, "r.md");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<StoreError::NotFound>()) << error_text(read.error());
    ASSERT_EQ(journal().size(), before + 2);
    EXPECT_EQ(journal().back().op, ChangeOp::Delete);
    EXPECT_EQ(journal().back().path, "r.md");
    EXPECT_FALSE(registry_->stat_store_path(vault_, "r.md"));

    std::vector<std::string> published;
    for (auto got = rx.try_recv(); got.status == platform::runtime::RecvStatus::Value; got = rx.try_recv())
      if (got.value->op == ChangeOp::Delete) published.push_back(got.value->path);
    EXPECT_EQ(published, (std::vector<std::string>{"w.md", "r.md"}));
    // What stands there is left as it was; a rescan finds nothing more to
    // delete.
    EXPECT_EQ(fs::is_symlink(root_ / "w.md"), !c.is_dir);
    EXPECT_EQ(fs::is_directory(fs::symlink_status(root_ / "w.md")), c.is_dir);
    EXPECT_EQ(read_file(root_ / "target.md"), "the link's target");
    for (const auto& change : rescan()) EXPECT_NE(change.op, ChangeOp::Delete) << change.path;
    fs::remove_all(root_ / "w.md");
    fs::remove_all(root_ / "r.md");
    rescan();
  }
}

TEST_F(WriteTest, ACreateNeverReplacesAnUntrackedFile) {
  open();
  write_file(root_ / "outside.md", "made by another program");
  auto r = write("outside.md", "mine", WriteOptions{0, ChangeOrigin::local(), {}});
  ASSERT_FALSE(r);
  auto* c = std::get_if<StoreError::Conflict>(&r.error().kind);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->current.rev, 0u);
  EXPECT_EQ(c->current.hash.str(), b3sum(root_ / "outside.md"));
  EXPECT_EQ(read_file(root_ / "outside.md"), "made by another program");
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(staged_files(root_), 0u);
  // Without a revision the caller means to overwrite it.
  ASSERT_TRUE(write("outside.md", "mine"));
  EXPECT_EQ(read_file(root_ / "outside.md"), "mine");
}

TEST_F(WriteTest, PromisedHash) {
  open();
  const auto good = contracts::hash_hex(std::string_view("bytes"));
  const auto other = contracts::hash_hex(std::string_view("other"));
  auto bad = write("a.md", "bytes", WriteOptions{std::nullopt, ChangeOrigin::replica(), other});
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()), "hash mismatch: expected " + other.str() + ", got " + good.str());
  EXPECT_FALSE(fs::exists(root_ / "a.md"));
  EXPECT_EQ(staged_files(root_), 0u);
  EXPECT_TRUE(write("a.md", "bytes", WriteOptions{std::nullopt, ChangeOrigin::replica(), good}));
}

TEST_F(WriteTest, RefusedPathsAndFailures) {
  open();
  ASSERT_TRUE(fs::create_directories(root_ / "folder"));
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "io: the vault root is a folder"},
      {".tarnelo/index.db", "io: .tarnelo/index.db belongs to the store"},
      {".tarnelo/index.db-wal", "io: .tarnelo/index.db-wal belongs to the store"},
      {".tarnelo/tmp/x.part", "io: .tarnelo/tmp/x.part belongs to the store"},
      {".tarnelo/versions/v", "io: .tarnelo/versions/v belongs to the store"},
      {"../escape.md", "invalid path: dot segment"},
      {"/abs.md", "invalid path: absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(write(c.path, "x")), c.want) << c.path;

  auto onto_folder = write("folder", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));

  // A stream that fails half way leaves nothing behind.
  std::vector<ContentPiece> pieces;
  pieces.emplace_back(Bytes(100, 'a'));
  pieces.emplace_back(tl::unexpected(StoreError::io("the network went away")));
  auto broken = registry_->write_store_file(vault_, "b.md", content_from_pieces(std::move(pieces)), {});
  EXPECT_EQ(error_text(broken), "io: the network went away");
  EXPECT_FALSE(fs::exists(root_ / "b.md"));
  EXPECT_EQ(staged_files(root_), 0u);

  EXPECT_TRUE(write(".tarnelo/vault.yaml", "name: v\n"));
  EXPECT_EQ(error_text(registry_->write_store_file(VaultId{contracts::Ulid::generate()}, "a.md",
                                                   content_from_text("x"), {})),
            "not found");
}

// Short content is chunked as it comes, long content from the staged file
// once written: either way the file, its hash and its chunk list are those
// of the bytes, whatever the pieces.
TEST_F(WriteTest, PiecesOfAnySizeGiveTheSameFileAndChunks) {
  open();
  const std::size_t mib = 1024 * 1024;
  for (const std::size_t size : {5 * mib + 123, 8 * mib, 8 * mib + 1, 21 * mib + 7}) {
    std::string big(size, '\0');
    std::uint64_t s = size;
    for (auto& ch : big) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      ch = static_cast<char>(s >> 56);
    }
    std::vector<ContentPiece> pieces;
    for (std::size_t off = 0, step = 1; off < big.size(); off += step, step = step * 3 + 7) {
      const std::size_t n = std::min(step, big.size() - off);
      pieces.emplace_back(Bytes(big.begin() + off, big.begin() + off + n));
      pieces.emplace_back(Bytes());
    }
    const std::string name = "big-" + std::to_string(size) + ".bin";
    auto e = registry_->write_store_file(vault_, name, content_from_pieces(std::move(pieces)), {});
    ASSERT_TRUE(e) << error_text(e);
    EXPECT_EQ(e->size, size);
    EXPECT_EQ(e->hash.str(), b3sum(root_ / name)) << size;
    auto whole = contracts::chunk_ref_list(big);
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT group_concat(hash || ':' || size, ',') FROM (SELECT * FROM chunks "
                                     "WHERE file_hash = '" + e->hash.str() + "' ORDER BY seq)"),
              [&] {
                std::string out;
                for (const auto& c : whole.chunks) out += (out.empty() ? "" : ",") + c.hash.str() + ":" + std::to_string(c.size);
                return out;
              }())
        << size;
    EXPECT_GT(whole.chunks.size(), 1u);
  }
  // Nothing staged is left behind.
  std::size_t left = 0;
  for (const auto& f : std::filesystem::directory_iterator(root_ / ".tarnelo" / "tmp"))
    if (f.is_regular_file()) ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(WriteTest, IgnoredPathsAreWrittenButNotJournalled) {
  write_file(root_ / ".tarneloignore", "*.tmp\n");
  write_file(root_ / "old.tmp", "tracked before the rule");
  open();
  EXPECT_EQ(journal().size(), 1u);  // only .tarneloignore: old.tmp was ignored already
  auto rx = registry_->subscribe_store_changes(vault_);

  auto local = write(".tarnelo/ignore.local", "cache/\n");
  ASSERT_TRUE(local) << error_text(local);
  EXPECT_EQ(local->rev, 0u);
  auto tmp = write("x.tmp", "scratch", WriteOptions{99, ChangeOrigin::local(), {}});
  ASSERT_TRUE(tmp) << error_text(tmp);
  EXPECT_EQ(tmp->rev, 0u);
  EXPECT_EQ(read_file(root_ / "x.tmp"), "scratch");
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(rx.try_recv().status, platform::runtime::RecvStatus::Empty);

  // Rewriting the shared file journals it, then the rescan's puts follow.
  ASSERT_TRUE(write(".tarneloignore", "# nothing ignored\n"));
  EXPECT_EQ(summary(journal(1)), (std::vector<std::string>{"put .tarneloignore", "put old.tmp", "put x.tmp"}));
  std::vector<std::string> seen;
  for (auto r = rx.try_recv(); r.status == platform::runtime::RecvStatus::Value; r = rx.try_recv()) seen.push_back(r.value->path);
  EXPECT_EQ(seen, (std::vector<std::string>{".tarneloignore", "old.tmp", "x.tmp"}));
}

TEST_F(WriteTest, TwoWritesOnTheSameRevisionGiveExactlyOneConflict) {
  open();
  ASSERT_TRUE(write("shared.md", "base"));
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t rev = journal().back().rev;
    std::atomic<int> ok{0}, conflicts{0};
    auto writer = [&](int who) {
      auto r = write("shared.md", "round " + std::to_string(round) + " writer " + std::to_string(who),
                     WriteOptions{rev, ChangeOrigin::local(), {}});
      if (r) ++ok;
      else if (r.error().is<StoreError::Conflict>()) ++conflicts;
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 1) << "round " << round;
  }
  EXPECT_EQ(journal().size(), 21u);
  EXPECT_EQ(staged_files(root_), 0u);
}

// A copy folder that went (moved away, a drive not mounted) is never made
// again, neither by a write nor by opening the store: the new file would
// stand alone in an empty folder that the copy's files never reach.
TEST_F(WriteTest, AMissingCopyFolderIsNotMadeAgain) {
  open();
  fs::remove_all(root_);
  auto r = write("back.md", "here");
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<StoreError::Io>(r.error().kind).error.errnum, ENOENT) << error_text(r.error());
  EXPECT_FALSE(fs::exists(root_));
  ASSERT_TRUE(registry_->close_store(vault_));
  auto opened = open_store(vault_, root_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(contracts::store_error_text(opened.error()), "io: " + root_.string() + " is missing");
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
}  // namespace tarnelo::vaultstore
