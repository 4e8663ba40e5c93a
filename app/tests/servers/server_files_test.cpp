// The server file API client against the fake vault file API: whole files
// both ways, only missing chunks sent, commits with their headers, and every
// byte checked on the way in.
#include "app/start.hpp"
#include "app/servers/files.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/chunker.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/heap_counter.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tarnelo::app;
using tarnelo::contracts::chunk_ref_list;
using tarnelo::contracts::ErrorCode;
using tarnelo::contracts::hash_hex;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::Fault;
using tarnelo::testing::TempDir;
using tarnelo::testing::random_bytes;
using tarnelo::testing::VaultEndpoint;

namespace {

// A bound no file of these tests comes near.
constexpr std::uint64_t kAnySize = std::uint64_t{256} << 20;

// Runs uploads and downloads against a fake server that carries an account API and a vault file
// API, then reads its request log to see which calls were made and what they carried. The fixture
// registers that server in a fresh state and stores a session for a member who may edit the vault.
// Tests bend the server's side in two ways: tamper_chunk replaces the bytes of a stored chunk
// until it is called again, and a fault with a count of 1 replaces a single answer.
struct FilesTest : ::testing::Test {
  // The initializers below use the members above them (server, then api, then files, then the
  // vault's id), so this order must be kept.
  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  std::string vault_text = files.add_vault();
  Ulid vault = *Ulid::parse(vault_text);
  TempDir dir;
  SharedState state;
  std::string url;

  // Both the stored token and the Edit role are needed for an upload: without the token a call
  // ends as Unauthorized, and with the View role as Forbidden.
  void SetUp() override {
    auto s = load_state(dir.path(), make_memory_keychain(), [](const nlohmann::json&) {}, true);
    ASSERT_TRUE(s) << s.error().message;
    state = *s;
    url = server.base_url();
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, *Ulid::parse(api.server_id()), "S", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + url, api.mint_session("ann")));
    files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Edit);
  }
  // Runs before the members are destroyed. Those declared after the server go first, so a server
  // still running would outlive the fakes that were built on it.
  void TearDown() override {
    server.stop();
  }

  // Picks one endpoint's requests out of the log. Tests read element 0 as the first and back() as
  // the latest since the log was last cleared.
  std::vector<tarnelo::testing::LoggedRequest> requests(VaultEndpoint e) const {
    return server.requests(FakeVaultFiles::method(e), FakeVaultFiles::pattern(e));
  }
  // Returns a copy, so the text outlives a temporary result whose error is passed in.
  std::string message(const ShellError& e) const { return e.message; }
};

}  // namespace

TEST_F(FilesTest, TenMiBUpAndDownIdentical) {
  const std::string bytes = random_bytes(10 << 20, 41);
  auto entry = upload_vault_file(*state, vault, url, "Media/clip one.bin", bytes, std::nullopt);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->path, "Media/clip one.bin");
  EXPECT_EQ(entry->hash, hash_hex(bytes));
  EXPECT_EQ(entry->size, bytes.size());
  // No parent leaves the header out altogether, which differs from a parent of 0.
  EXPECT_FALSE(requests(VaultEndpoint::PutFile)[0].header("x-parent-rev"));
  // The space is escaped in the request target only; the entry keeps the plain name.
  EXPECT_EQ(requests(VaultEndpoint::PutFile)[0].target,
            "/api/v1/vaults/" + vault_text + "/files/Media/clip%20one.bin");
  // The vault is new and holds none of these chunks, so each is sent: as many puts as the chunker
  // makes pieces.
  EXPECT_EQ(requests(VaultEndpoint::PutChunk).size(), chunk_ref_list(bytes).chunks.size());

  // Taken after the upload, so the entry's time checked below has to come from the download.
  const auto before = tarnelo::base::now_utc();
  auto file = download_vault_file(*state, url, vault, "Media/clip one.bin", kAnySize);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->bytes == bytes);
  EXPECT_EQ(file->entry.path, "Media/clip one.bin");
  EXPECT_EQ(file->entry.hash, hash_hex(bytes));
  EXPECT_EQ(file->entry.size, bytes.size());
  EXPECT_EQ(file->entry.rev, entry->rev);
  EXPECT_FALSE(file->entry.is_dir);
  EXPECT_GE(file->entry.mod_time, before);

  // The same bytes again: asked about, nothing sent; the parent goes as x-parent-rev.
  server.clear_requests();
  auto again = upload_vault_file(*state, vault, url, "Media/clip one.bin", bytes, entry->rev);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(requests(VaultEndpoint::PutChunk).empty());
  EXPECT_EQ(requests(VaultEndpoint::MissingChunks).size(), 1u);
  EXPECT_EQ(requests(VaultEndpoint::PutFile)[0].header("x-parent-rev"), std::to_string(entry->rev));

  // A stale parent is the server's conflict; a parent of 0 goes as the digit 0.
  auto stale = upload_vault_file(*state, vault, url, "Media/clip one.bin", "other", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::Conflict);
  EXPECT_EQ(requests(VaultEndpoint::PutFile).back().header("x-parent-rev"), "0");
}

TEST_F(FilesTest, AnEmptyFileAsksNothing) {
  // No bytes means no chunks, so there is nothing to ask about or send. The commit alone creates
  // the file, with the hash of empty content and an empty list.
  auto entry = upload_vault_file(*state, vault, url, "empty.md", "", std::nullopt);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE(requests(VaultEndpoint::MissingChunks).empty());
  auto commit = requests(VaultEndpoint::PutFile);
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].header("x-hash"), tarnelo::contracts::empty_content_hash().str());
  EXPECT_EQ(commit[0].body, R"({"chunks":[]})");
  auto file = download_vault_file(*state, url, vault, "empty.md", kAnySize);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_TRUE(file->bytes.empty());
  EXPECT_EQ(file->entry.size, 0u);
}

TEST_F(FilesTest, ARepeatedChunkGoesOncePerPlace) {
  // 2 * 4,194,304 + 7 = 8,388,615 equal bytes, meant to give two identical chunks and a short
  // tail. The check below stops the test if the chunker no longer cuts them so.
  const std::string bytes(2 * (4 << 20) + 7, '\0');
  auto chunked = chunk_ref_list(bytes);
  ASSERT_EQ(chunked.chunks[0].hash, chunked.chunks[1].hash) << "the cut rule changed; pick other content";
  ASSERT_TRUE(upload_vault_file(*state, vault, url, "zeros.bin", bytes, std::nullopt));
  std::size_t puts = 0;
  for (const auto& r : requests(VaultEndpoint::PutChunk))
    if (r.target.ends_with(chunked.chunks[0].hash.str())) ++puts;
  // A hash that occurs twice is put twice, not once, and the commit also lists it at both places
  // so that the file can be put together in order.
  EXPECT_EQ(puts, 2u);
  EXPECT_EQ(nlohmann::json::parse(requests(VaultEndpoint::PutFile)[0].body)["chunks"].size(), chunked.chunks.size());
  EXPECT_EQ(*files.file_bytes(vault_text, "zeros.bin"), bytes);
}

TEST_F(FilesTest, BytesThatDoNotHashAsDescribedAreRefused) {
  const std::string bytes = random_bytes(3 << 20, 42);
  files.put_file(vault_text, "a.bin", bytes);
  auto chunked = chunk_ref_list(bytes);

  // One bit of byte 17 changes and the length stays the same, so the hash is what gives the chunk
  // away.
  std::string flipped = bytes.substr(0, chunked.chunks[0].size);
  flipped[17] ^= 0x01;
  files.tamper_chunk(vault_text, chunked.chunks[0].hash.str(), flipped);
  auto bad = download_vault_file(*state, url, vault, "a.bin", kAnySize);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_EQ(bad.error().message, "a chunk from the server did not match its hash");
  EXPECT_EQ(bad.error().details, nlohmann::json::object());

  // A chunk body over 4 MiB is not read.
  files.tamper_chunk(vault_text, chunked.chunks[0].hash.str(), std::string((4 << 20) + 1, 'x'));
  EXPECT_EQ(message(download_vault_file(*state, url, vault, "a.bin", kAnySize).error()), "a chunk from the server is over 4 MiB");

  // Chunks that are right but a file hash that is not: never answered as that hash.
  files.tamper_chunk(vault_text, chunked.chunks[0].hash.str(), bytes.substr(0, chunked.chunks[0].size));
  // Lists the right chunks under the hash of another text. Each chunk passes its own check, which
  // leaves the check of the whole file to fail.
  nlohmann::json described = {{"hash", hash_hex("something else").str()}, {"rev", 3}, {"size", bytes.size()},
                              {"chunks", nlohmann::json::array()}};
  for (const auto& c : chunked.chunks) described["chunks"].push_back({{"hash", c.hash.str()}, {"size", c.size}});
  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::GetFile);
  server.add_fault("GET", pattern, Fault::answer(200, described.dump()), 1);
  EXPECT_EQ(message(download_vault_file(*state, url, vault, "a.bin", kAnySize).error()),
            "the file from the server did not match its hash");

  // Without a hash or rev: the bytes' hash and revision 0; a huge declared size is harmless.
  described.erase("hash");
  described.erase("rev");
  // 2^62 is far above kAnySize, 2^28, yet the download succeeds: the limit is not judged by this
  // field, and the size returned is counted from the bytes, 3,145,728.
  described["size"] = 1ull << 62;
  server.add_fault("GET", pattern, Fault::answer(200, described.dump()), 1);
  auto lenient = download_vault_file(*state, url, vault, "a.bin", kAnySize);
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(lenient->entry.hash, hash_hex(bytes));
  EXPECT_EQ(lenient->entry.rev, 0u);
  EXPECT_EQ(lenient->entry.size, bytes.size());

  // A byte limit: a file whose listed chunks pass it is refused before any
  // chunk is fetched; sizes that understate it are caught as the bytes come.
  const std::size_t fetched = requests(VaultEndpoint::GetChunk).size();
  // The limit is 2,097,152 bytes and the listed chunks add up to 3,145,728, so the list alone is
  // enough to refuse the file.
  auto capped = download_vault_file(*state, url, vault, "a.bin", std::uint64_t{2} << 20);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, ErrorCode::BadRequest);
  EXPECT_EQ(capped.error().message, "the file is over 2 MiB");
  EXPECT_EQ(requests(VaultEndpoint::GetChunk).size(), fetched);
  // Each chunk now claims one byte, which puts the listed sum far below the limit; the count of
  // bytes received has to catch it.
  for (auto& c : described["chunks"]) c["size"] = 1;
  server.add_fault("GET", pattern, Fault::answer(200, described.dump()), 1);
  EXPECT_EQ(message(download_vault_file(*state, url, vault, "a.bin", std::uint64_t{2} << 20).error()),
            "the file is over 2 MiB");
  // The limit is inclusive: a file of exactly 3 MiB passes a limit of 3 MiB.
  EXPECT_TRUE(download_vault_file(*state, url, vault, "a.bin", std::uint64_t{3} << 20));

  // A missing list, an object in place of the list, and a hash of the wrong form all give the same
  // error.
  for (const char* odd : {R"({"hash":"x"})", R"({"chunks":{}})", R"({"chunks":[{"hash":"AB","size":1}]})"}) {
    server.add_fault("GET", pattern, Fault::answer(200, odd), 1);
    EXPECT_EQ(message(download_vault_file(*state, url, vault, "a.bin", kAnySize).error()), "the server's chunk list did not parse")
        << odd;
  }
  auto missing = download_vault_file(*state, url, vault, "no such.bin", kAnySize);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  // A path with a ".." segment has its own code, unlike a well-formed name that is absent.
  EXPECT_EQ(download_vault_file(*state, url, vault, "a/../b.bin", kAnySize).error().code, ErrorCode::InvalidPath);
}

TEST_F(FilesTest, CommitAnswersAndServerErrors) {
  const std::string entry = R"({"path":"a.md","size":3,"modTime":"2026-05-01T10:00:00Z","hash":")" +
                            std::string(64, 'a') + R"(","rev":4,"isDir":false})";
  auto bare = parse_entry(nlohmann::json::parse(entry));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rev, 4u);
  auto wrapped = parse_entry(nlohmann::json::parse(R"({"entry":)" + entry + R"(,"merged":true})"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, *bare);
  // The entry's array form reads too; members beside the entry's, however
  // large, are not copied to be read.
  auto listed = parse_entry(nlohmann::json::array({"a.md", std::string(64, 'a'), 3, "2026-05-01T10:00:00Z", false, 4}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, *bare);
  nlohmann::json padded = nlohmann::json::parse(entry);
  padded["padding"] = nlohmann::json::array();
  for (int i = 0; i < 1'000'000; ++i) padded["padding"].push_back(i);
  {
    namespace heap = tarnelo::testing::heap;
    // The padding is built before this point, so the peak less the live bytes is what reading
    // adds. A copy of a million JSON values at 16 bytes each would take about 16 MB, far over the
    // 1 MiB allowed.
    heap::reset_peak();
    const std::int64_t before = heap::live();
    auto read = parse_entry(padded);
    EXPECT_LT(heap::peak() - before, std::int64_t{1} << 20);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *bare);
  }
  // In turn: null, an entry without isDir, and a wrapped entry that has only a path, and one that
  // climbs out of the vault.
  for (const nlohmann::json& bad :
       {nlohmann::json(), nlohmann::json::parse(R"({"path":"a.md","size":3,"modTime":"2026-05-01T10:00:00Z","hash":")" +
                                                std::string(64, 'a') + R"(","rev":4})"),
        nlohmann::json::parse(R"({"entry":{"path":"../a.md"}})")}) {
    auto r = parse_entry(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "the server's entry did not parse");
  }

  // An empty commit answer does not parse; the server's missing_chunks error
  // passes through with its code.
  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::PutFile);
  server.add_fault("PUT", pattern, Fault::answer(200, ""), 1);
  EXPECT_EQ(message(upload_vault_file(*state, vault, url, "b.md", "text", std::nullopt).error()),
            "the server's entry did not parse");
  // A null list reads as nothing missing, so no chunk is sent and the commit names one the vault
  // lacks.
  server.add_fault("POST", FakeVaultFiles::pattern(VaultEndpoint::MissingChunks), Fault::answer(200, R"({"missing":null})"),
                   1);
  // The text must be new to the vault, since a chunk already stored would let the commit succeed.
  auto lacking = upload_vault_file(*state, vault, url, "c.md", "unsent text", std::nullopt);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().code, ErrorCode::MissingChunks);

  // A view member is refused by the server; no session is unauthorized.
  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::View);
  EXPECT_EQ(upload_vault_file(*state, vault, url, "d.md", "x", std::nullopt).error().code, ErrorCode::Forbidden);
  // Comes last, because without the token later calls would stop at the missing session.
  ASSERT_TRUE(state->keychain->remove("token:" + url));
  auto no_session = download_vault_file(*state, url, vault, "a.md", kAnySize);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, ErrorCode::Unauthorized);
  EXPECT_EQ(no_session.error().message, "no session on " + url);
}
