// The file commands on vaults kept only on a server (the fake vault file
// API), and the same listing from a local copy.
#include "contracts/chunker.hpp"
#include "app/tests/files/files_fixture.hpp"
#define TARNELO_HEAP_COUNTER_REPLACES_NEW
#include "support/heap_counter.hpp"

#include <random>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::VaultEndpoint;

namespace {

struct ServerFiles : FilesFixture {
  std::vector<tarnelo::testing::LoggedRequest> requests(VaultEndpoint e) const {
    return server.requests(FakeVaultFiles::method(e), FakeVaultFiles::pattern(e));
  }
};

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// The entries without what depends on the source (revisions, folder times).
std::vector<std::string> shape(const nlohmann::json& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree)
    out.push_back(e["path"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : "") + " " +
                  std::to_string(e["size"].get<std::uint64_t>()) + " " + e["hash"].get<std::string>());
  return out;
}

TEST_F(ServerFiles, WriteSendsOnlyMissingChunks) {
  const Ulid v = add_remote();
  const std::string id = v.str();
  const std::string bytes = random_bytes(3 << 20, 7);
  const auto chunks = tarnelo::contracts::chunk_ref_list(bytes);
  ASSERT_GE(chunks.chunks.size(), 2u);
  // The server already holds the file's first chunk.
  remote.put_file(id, "seed.bin", bytes.substr(0, chunks.chunks[0].size));
  server.clear_requests();

  const std::string b64 = tarnelo::base::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto entry = ok("fs_write", {{"vault", id.c_str()}, {"path", "Media/big.bin"}, {"bytesBase64", b64}});
  EXPECT_EQ(entry["hash"], chunks.hash.str());
  EXPECT_EQ(entry["size"], bytes.size());

  ASSERT_EQ(requests(VaultEndpoint::MissingChunks).size(), 1u);
  const auto puts = requests(VaultEndpoint::PutChunk);
  EXPECT_EQ(puts.size(), chunks.chunks.size() - 1);
  for (const auto& p : puts) EXPECT_EQ(p.header("content-type"), "application/octet-stream");
  const auto commits = requests(VaultEndpoint::PutFile);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].header("x-hash"), chunks.hash.str());
  EXPECT_FALSE(commits[0].header("x-parent-rev"));
  EXPECT_EQ(remote.file_bytes(id, "Media/big.bin"), bytes);

  // Read back whole, as base64 (not a text type).
  auto read = ok("fs_read", {{"vault", id}, {"path", "Media/big.bin"}});
  EXPECT_EQ(read["bytesBase64"], b64);
  EXPECT_EQ(read["entry"]["rev"], entry["rev"]);

  // A stale parent revision is the server's refusal, passed on.
  auto stale = call("fs_write", {{"vault", id}, {"path", "Media/big.bin"}, {"text", "x"}, {"parentRev", 0}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, tarnelo::contracts::ErrorCode::Conflict);
  EXPECT_EQ(requests(VaultEndpoint::PutFile).back().header("x-parent-rev"), "0");
}

TEST_F(ServerFiles, ReadChecksChunks) {
  const Ulid v = add_remote({{"a.md", "# hello\n"}});
  const std::string id = v.str();
  auto read = ok("fs_read", {{"vault", id.c_str()}, {"path", "a.md"}});
  EXPECT_EQ(read["text"], "# hello\n");
  EXPECT_EQ(read["mime"], "text/markdown");
  EXPECT_EQ(read["entry"]["rev"], remote.file(id, "a.md")->rev);

  remote.tamper_chunk(id, remote.file(id, "a.md")->chunks[0].hash, "# hellO\n");
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", "a.md"}})),
            "internal: a chunk from the server did not match its hash");
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", "none.md"}})).substr(0, 10), "not_found:");
}

TEST_F(ServerFiles, TreeMatchesLocalCopy) {
  const std::map<std::string, std::string> files = {
      {"Notes/a.md", "a"}, {"Notes/Sub/b.md", "bb"}, {"A.md", "top"}, {"A/c.md", "c"}, {"z.txt", ""}};
  const std::string local = add_local(files).str();
  const std::string server_only = add_remote(files).str();
  for (const nlohmann::json& extra : {nlohmann::json::object(), nlohmann::json{{"depth", 1}},
                                      nlohmann::json{{"prefix", "Notes"}, {"depth", 1}}}) {
    nlohmann::json l = extra, s = extra;
    l["vault"] = local;
    s["vault"] = server_only;
    auto from_local = ok("fs_tree", l);
    auto from_server = ok("fs_tree", s);
    EXPECT_FALSE(from_local.empty());
    // The server's vault holds the marker it wrote when it made the vault;
    // this local copy never synced one.
    if (!extra.contains("prefix")) {
      const std::ptrdiff_t own = extra.contains("depth") ? 1 : 2;  // depth 1: the folder alone
      ASSERT_GE(from_server.size(), 2u);
      EXPECT_EQ(from_server[0]["path"], ".tarnelo");
      if (own == 2) {
        EXPECT_EQ(from_server[1]["path"], ".tarnelo/vault.yaml");
      }
      from_server.erase(from_server.begin(), from_server.begin() + own);
    }
    if (extra.contains("prefix")) {
      // The server's rebuilt list keeps the prefix's own folder entry.
      ASSERT_FALSE(from_server.empty());
      EXPECT_EQ(from_server[0]["path"], "Notes");
      from_server.erase(0);
    }
    EXPECT_EQ(shape(from_local), shape(from_server)) << extra.dump();
  }
  auto depth0 = ok("fs_tree", {{"vault", server_only}, {"prefix", "Notes"}, {"depth", 0}});
  ASSERT_EQ(depth0.size(), 1u);
  EXPECT_EQ(depth0[0]["isDir"], true);
  EXPECT_EQ(depth0[0]["rev"], 0);
  EXPECT_EQ(ok("fs_tree", {{"vault", server_only}, {"prefix", "Nothing"}}), nlohmann::json::array());
  EXPECT_EQ(ok("fs_tree", {{"vault", server_only}, {"prefix", "A.md"}}).size(), 1u);
}

TEST_F(ServerFiles, TreeReplaysTheFeed) {
  const Ulid v = add_remote();
  const std::string id = v.str();
  const std::string h = tarnelo::contracts::hash_hex(std::string_view("x")).str();
  remote.append_raw_change(id, {{"op", "put"}, {"path", "a.md"}, {"hash", h}, {"size", 1}, {"at", "2024-05-01T12:00:00+02:00"}});
  remote.append_raw_change(id, {{"op", "rename"}, {"path", "b.md"}, {"fromPath", "a.md"}, {"hash", h}, {"size", 1},
                                {"at", "2024-05-01T10:00:00Z"}});
  remote.append_raw_change(id, {{"op", "delete"}, {"path", "c.md"}});
  remote.append_raw_change(id, {{"op", "rename"}, {"path", "d.md"}, {"hash", "BAD"}});
  remote.append_raw_change(id, {{"op", "put"}, {"path", "x/.hidden/e.md"}, {"size", 2}});
  remote.set_page_size(2);
  auto tree = ok("fs_tree", {{"vault", id}});
  // The vault's marker (the server's first change), its folder, then the replay.
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0]["path"], ".tarnelo");
  EXPECT_EQ(tree[1]["path"], ".tarnelo/vault.yaml");
  EXPECT_EQ(tree[2]["path"], "b.md");
  EXPECT_EQ(tree[2]["modTime"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(tree[3]["path"], "d.md");
  EXPECT_EQ(tree[3]["hash"], tarnelo::contracts::empty_content_hash().str());
  EXPECT_GE(requests(VaultEndpoint::Manifest).size(), 3u);
}

// Both readings a server may give latestRev on a truncated page (the page's
// end, or the journal's head): the tree and the changes, walked with nextRev,
// miss nothing either way.
struct ServerFilesPaged : ServerFiles, ::testing::WithParamInterface<tarnelo::testing::LatestRev> {};

TEST_P(ServerFilesPaged, TreeAndChangesWalkEveryPage) {
  const Ulid v = add_remote();
  const std::string id = v.str();
  for (int i = 0; i < 7; ++i) remote.put_file(id, "n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  remote.remove_file(id, "n2.md");
  remote.set_page_size(2);
  remote.set_latest_rev(GetParam());
  auto tree = ok("fs_tree", {{"vault", id}});
  std::vector<std::string> paths;
  for (const auto& e : tree) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{".tarnelo", ".tarnelo/vault.yaml", "n0.md", "n1.md", "n3.md", "n4.md",
                                             "n5.md", "n6.md"}));

  // The marker is the server's first change (revision 1), then the notes.
  std::vector<std::uint64_t> seen;
  std::uint64_t cursor = 0;
  for (int page = 0; page < 10; ++page) {
    auto changes = ok("fs_changes", {{"vault", id}, {"sinceRev", cursor}});
    for (const auto& c : changes["changes"]) seen.push_back(c["rev"]);
    EXPECT_EQ(changes["latestRev"], GetParam() == tarnelo::testing::LatestRev::JournalHead || changes["more"] == false
                                        ? nlohmann::json(9)
                                        : changes["changes"].back()["rev"]);
    cursor = changes["nextRev"];
    if (changes["more"] != true) break;
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

INSTANTIATE_TEST_SUITE_P(LatestRev, ServerFilesPaged,
                         ::testing::Values(tarnelo::testing::LatestRev::PageEnd,
                                           tarnelo::testing::LatestRev::JournalHead),
                         [](const auto& info) {
                           return info.param == tarnelo::testing::LatestRev::PageEnd ? "PageEnd" : "JournalHead";
                         });

// The feed answers at most two changes a page while latestRev names the
// journal's head: paging on with nextRev must still see every change once.
TEST_F(ServerFiles, ChangesPagedOverATruncatedFeedGiveEachChangeOnce) {
  const Ulid v = add_remote({{"a.md", "a"}, {"b.md", "b"}, {"c.md", "c"}, {"d.md", "d"}, {"e.md", "e"}});
  const std::string id = v.str();
  remote.put_file(id, "a.md", "a2");
  remote.set_page_size(2);
  remote.set_latest_rev(tarnelo::testing::LatestRev::JournalHead);
  std::vector<std::uint64_t> seen;
  std::uint64_t cursor = 0;
  for (int pages = 0; pages < 20; ++pages) {
    auto page = ok("fs_changes", {{"vault", id}, {"sinceRev", cursor}});
    for (const auto& c : page["changes"]) seen.push_back(c["rev"].get<std::uint64_t>());
    EXPECT_EQ(page["latestRev"], remote.journal(id).back()["rev"]);
    if (page["more"] != true) break;
    ASSERT_GT(page["nextRev"].get<std::uint64_t>(), cursor);
    cursor = page["nextRev"].get<std::uint64_t>();
  }
  std::vector<std::uint64_t> expected;
  for (const auto& c : remote.journal(id)) expected.push_back(c["rev"].get<std::uint64_t>());
  EXPECT_EQ(seen, expected);
}

TEST_F(ServerFiles, DeleteRenameMkdirChanges) {
  const Ulid v = add_remote({{"a.md", "a"}, {"Dir/x.md", "x"}});
  const std::string id = v.str();
  const auto before = *remote.file(id, "a.md");

  // Nothing there: the read fails and no delete is sent.
  EXPECT_EQ(outcome(call("fs_delete", {{"vault", id}, {"path", "none.md"}})).substr(0, 10), "not_found:");
  EXPECT_TRUE(requests(VaultEndpoint::DeleteFile).empty());
  auto stale = call("fs_delete", {{"vault", id}, {"path", "a.md"}, {"parentRev", before.rev + 9}});
  EXPECT_EQ(stale.error().code, tarnelo::contracts::ErrorCode::Conflict);
  EXPECT_EQ(requests(VaultEndpoint::DeleteFile).back().header("x-parent-rev"), std::to_string(before.rev + 9));
  // Lower-case id accepted; the answer is the file as it was.
  std::string lower = id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto deleted = ok("fs_delete", {{"vault", lower}, {"path", "a.md"}});
  EXPECT_EQ(deleted["rev"], before.rev);
  EXPECT_EQ(deleted["hash"], before.hash);
  EXPECT_FALSE(requests(VaultEndpoint::DeleteFile).back().header("x-parent-rev"));
  EXPECT_NE(requests(VaultEndpoint::DeleteFile).back().target.find("/vaults/" + id + "/files/a.md"), std::string::npos);
  EXPECT_FALSE(remote.file(id, "a.md"));

  // Without parentRev the member is left out and nothing is compared.
  auto unchecked = ok("fs_rename", {{"vault", id}, {"from", "Dir/x.md"}, {"to", "Dir/y.md"}});
  EXPECT_EQ(unchecked["path"], "Dir/y.md");
  EXPECT_EQ(nlohmann::json::parse(requests(VaultEndpoint::Rename).back().body),
            (nlohmann::json{{"from", "Dir/x.md"}, {"to", "Dir/y.md"}, {"relink", true}}));
  EXPECT_FALSE(remote.file(id, "Dir/x.md"));
  const std::uint64_t rev = remote.file(id, "Dir/y.md")->rev;
  auto stale_move = call("fs_rename", {{"vault", id}, {"from", "Dir/y.md"}, {"to", "Dir/z.md"}, {"parentRev", rev - 1}});
  ASSERT_FALSE(stale_move);
  EXPECT_EQ(stale_move.error().code, tarnelo::contracts::ErrorCode::Conflict);
  auto moved = ok("fs_rename", {{"vault", id}, {"from", "Dir/y.md"}, {"to", "Dir/e\xCC\x81.md"}, {"parentRev", rev}});
  EXPECT_EQ(moved["path"], "Dir/\xC3\xA9.md");
  EXPECT_EQ(nlohmann::json::parse(requests(VaultEndpoint::Rename).back().body),
            (nlohmann::json{{"from", "Dir/y.md"}, {"to", "Dir/\xC3\xA9.md"}, {"parentRev", rev}, {"relink", true}}));

  EXPECT_EQ(ok("fs_mkdir", {{"vault", id}, {"path", "Dir"}}), nlohmann::json::object());
  EXPECT_TRUE(remote.file(id, "Dir/.keep"));

  auto changes = ok("fs_changes", {{"vault", id}, {"sinceRev", 0}, {"limit", 1}});
  ASSERT_EQ(changes["changes"].size(), remote.journal(id).size());
  EXPECT_EQ(changes["changes"].back()["path"], "Dir/.keep");
  EXPECT_EQ(changes["latestRev"], changes["nextRev"]);
  EXPECT_EQ(changes["more"], false);
  EXPECT_EQ(requests(VaultEndpoint::Manifest).back().target, "/api/v1/vaults/" + id + "/manifest?sinceRev=0");

  // A move into itself is refused here, before the server is asked.
  server.clear_requests();
  EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", "Dir"}, {"to", "Dir/Sub"}})),
            "bad_request: rename target is the source or inside it");
  EXPECT_EQ(server.request_count(), 0u);

  set_access(v, VaultRole::View, VaultVia::Member);
  server.clear_requests();
  EXPECT_EQ(outcome(call("fs_delete", {{"vault", id}, {"path", "Dir/.keep"}})), "forbidden: this vault is read-only for you");
  EXPECT_EQ(server.request_count(), 0u);
}

// Deleting a file kept only on the server answers its entry from the chunk
// list: the client never holds the file. The bound is on the bytes held
// through operator new, which mean the same in the sanitizer build.
TEST_F(ServerFiles, ADeleteOfALargeFileHoldsLittleOnTheHeap) {
  const Ulid v = add_remote();
  const std::string id = v.str();
  // 256 MiB whose chunks are all one chunk: little for the server to keep,
  // all of it for a client that reads the file.
  const std::uint64_t size = std::uint64_t{256} << 20;
  const std::uint64_t rev = remote.put_file(id, "big.bin", std::string(size, '\0'));
  const auto listed = remote.file(id, "big.bin");
  ASSERT_TRUE(listed);
  ASSERT_GT(listed->chunks.size(), 1u);

  namespace heap = tarnelo::testing::heap;
  heap::reset_peak();
  const std::int64_t before = heap::live();
  auto entry = ok("fs_delete", {{"vault", id}, {"path", "big.bin"}});
  const std::int64_t held = heap::peak() - before;
  EXPECT_EQ(entry["size"], size);
  EXPECT_EQ(entry["hash"], listed->hash);
  EXPECT_EQ(entry["rev"], rev);
  EXPECT_FALSE(remote.file(id, "big.bin"));
  EXPECT_LT(held, std::int64_t{16} << 20) << "bytes";
}

// The server moves a whole folder and, asked to relink, rewrites the pages
// that linked to what moved.
TEST_F(ServerFiles, RenameMovesFoldersAndRelinks) {
  const Ulid v = add_remote({{"Old/a.md", "# A\n"},
                             {"Old/sub/b.md", "# B\n"},
                             {"index.md", "See [a](Old/a.md) and [[Old/sub/b]] and [[Old/sub/b|bee]].\n"},
                             {"other.md", "no links\n"}});
  const std::string id = v.str();
  const auto other_rev = remote.file(id, "other.md")->rev;
  auto moved = ok("fs_rename", {{"vault", id}, {"from", "Old"}, {"to", "New"}});
  EXPECT_EQ(moved["path"], "New");
  EXPECT_EQ(moved["isDir"], true);
  EXPECT_EQ(remote.file_bytes(id, "New/a.md"), "# A\n");
  EXPECT_EQ(remote.file_bytes(id, "New/sub/b.md"), "# B\n");
  EXPECT_FALSE(remote.file(id, "Old/a.md"));
  EXPECT_EQ(remote.file_bytes(id, "index.md"), "See [a](New/a.md) and [[New/sub/b]] and [[New/sub/b|bee]].\n");
  EXPECT_EQ(remote.file(id, "other.md")->rev, other_rev);
  // A folder cannot land where a file is.
  auto taken = call("fs_rename", {{"vault", id}, {"from", "New/sub"}, {"to", "other.md"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, tarnelo::contracts::ErrorCode::Conflict);
  EXPECT_TRUE(remote.file(id, "New/sub/b.md"));
}

}  // namespace
