// download_file_chunks into a real vault store: what is fetched and what is
// found on the device, staging across a failed download, and the chunks that
// are refused.
#include "transfer_fixture.hpp"

#include "syncclient/state_files.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;
using tarnelo::contracts::chunk_ref_list;
using tarnelo::contracts::hash_hex;
using tarnelo::contracts::HashText;

namespace {

struct DownloadTest : ::testing::Test {
  CopyFixture f;

  std::size_t chunk_gets() const { return f.requests(VaultEndpoint::GetChunk).size(); }
};

}  // namespace

TEST_F(DownloadTest, OneByteInsertedAtTheStartFetchesAtMostTwoChunks) {
  const std::string old_bytes = random_bytes(10 << 20, 31);
  f.local_write("media/video.bin", old_bytes);
  const std::string new_bytes = "!" + old_bytes;
  f.files.put_file(f.vault_text, "media/video.bin", new_bytes);
  ASSERT_GE(chunk_ref_list(new_bytes).chunks.size(), 4u);

  auto report = f.download("media/video.bin");
  ASSERT_TRUE(report && *report) << text(report);
  EXPECT_LE((*report)->fetched, 2u);
  EXPECT_EQ(chunk_gets(), (*report)->fetched);
  EXPECT_EQ((*report)->remote.hash, hash_hex(new_bytes));
  EXPECT_EQ(read_file(f.root / "media" / "video.bin"), new_bytes);
  EXPECT_TRUE(f.staged().empty());
  auto stat = f.stores->stat_store_path(f.vault, "media/video.bin");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->hash, hash_hex(new_bytes));
}

TEST_F(DownloadTest, AnIdenticalFileElsewhereFetchesNothing) {
  const std::string bytes = random_bytes(6 << 20, 32);
  f.local_write("old/place.bin", bytes);
  auto chunked = chunk_ref_list(bytes);
  ASSERT_TRUE(record_file_state(f.state, {SetFile{"old/place.bin", chunked.hash, 4},
                                          SetChunks{"old/place.bin", chunked.chunks}}));
  f.files.put_file(f.vault_text, "new/place.bin", bytes);

  auto report = f.download("new/place.bin");
  ASSERT_TRUE(report && *report) << text(report);
  EXPECT_EQ((*report)->fetched, 0u);
  EXPECT_EQ(chunk_gets(), 0u);
  EXPECT_EQ(read_file(f.root / "new" / "place.bin"), bytes);

  // Recorded places that are not right are passed over: a path that breaks
  // the rules, a size that differs; the server then serves the chunk.
  ASSERT_TRUE(record_file_state(f.state, {Forget{"old/place.bin"},
                                          SetChunks{"../outside.bin", {chunked.chunks[0]}},
                                          SetChunks{"old/place.bin", {ChunkRef{chunked.chunks[0].hash, 5}}}}));
  f.files.put_file(f.vault_text, "third.bin", first_chunks(bytes, 1));
  auto third = f.download("third.bin");
  ASSERT_TRUE(third && *third) << text(third);
  EXPECT_EQ((*third)->fetched, 1u);
  EXPECT_TRUE(f.staged().empty()) << "a one-chunk file is not staged";
}

TEST_F(DownloadTest, AFileSyncDbKnowsIsFoundThroughItsRecordedChunksOnly) {
  // On disk: A. sync.db says the file holds B's chunks (a stale record), so
  // the file is not cut again and none of A's chunks is found on the device.
  const std::string a = first_chunks(random_bytes(8 << 20, 36), 2);
  const std::string b = first_chunks(random_bytes(8 << 20, 37), 2);
  f.local_write("rec.bin", a);
  auto stale = chunk_ref_list(b);
  ASSERT_TRUE(record_file_state(f.state, {SetFile{"rec.bin", stale.hash, 1}, SetChunks{"rec.bin", stale.chunks}}));
  f.files.put_file(f.vault_text, "rec.bin", a);
  auto recorded = f.download("rec.bin");
  ASSERT_TRUE(recorded && *recorded) << text(recorded);
  EXPECT_EQ((*recorded)->fetched, 2u);

  // The same file with a true record: every chunk comes from the file itself.
  auto fresh = chunk_ref_list(a);
  ASSERT_TRUE(record_file_state(f.state, {SetChunks{"rec.bin", fresh.chunks}}));
  f.files.put_file(f.vault_text, "rec.bin", a);
  f.server.clear_requests();
  auto found = f.download("rec.bin");
  ASSERT_TRUE(found && *found) << text(found);
  EXPECT_EQ((*found)->fetched, 0u);
  EXPECT_EQ(chunk_gets(), 0u);
}

TEST_F(DownloadTest, AFailedChunkLeavesTheOldFileAndStagesWhatCame) {
  const std::string bytes = first_chunks(random_bytes(12 << 20, 33), 3);
  auto chunked = chunk_ref_list(bytes);
  ASSERT_EQ(chunked.chunks.size(), 3u);
  f.local_write("doc.bin", "the old version");
  f.files.put_file(f.vault_text, "doc.bin", bytes);

  const std::string third = "/api/v1/vaults/{vault}/chunks/" + chunked.chunks[2].hash.str();
  f.server.add_fault("GET", third, Fault::answer(500, R"({"error":{"code":"internal","message":"disk on fire"}})"), 1);
  auto failed = f.download("doc.bin");
  EXPECT_EQ(text(failed), "server answered 500 internal: disk on fire");
  EXPECT_EQ(read_file(f.root / "doc.bin"), "the old version");
  std::vector<std::string> expected{chunked.chunks[0].hash.str(), chunked.chunks[1].hash.str()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.staged(), expected);

  f.server.clear_requests();
  auto retry = f.download("doc.bin");
  ASSERT_TRUE(retry && *retry) << text(retry);
  EXPECT_EQ((*retry)->fetched, 1u);
  EXPECT_EQ(chunk_gets(), 1u);
  EXPECT_EQ(read_file(f.root / "doc.bin"), bytes);
  EXPECT_TRUE(f.staged().empty());
}

TEST_F(DownloadTest, ChunksWithOtherBytesAreRefused) {
  const std::string bytes = first_chunks(random_bytes(8 << 20, 34), 2);
  auto chunked = chunk_ref_list(bytes);
  f.local_write("e.bin", "before");
  f.files.put_file(f.vault_text, "e.bin", bytes);
  const std::string first = bytes.substr(0, chunked.chunks[0].size);

  // One byte too many.
  f.files.tamper_chunk(f.vault_text, chunked.chunks[0].hash.str(), first + "x");
  auto longer = f.download("e.bin");
  EXPECT_EQ(text(longer), "server answered 200 (no error code): chunk " + chunked.chunks[0].hash.str() +
                              " came back with other bytes");
  EXPECT_EQ(read_file(f.root / "e.bin"), "before");
  // Neither as a staged copy nor as a partial file left behind.
  auto nothing_kept_of = [&](const std::string& hash) {
    for (const auto& name : f.staged()) EXPECT_FALSE(name.starts_with(hash)) << "refused bytes were kept: " << name;
  };
  nothing_kept_of(chunked.chunks[0].hash.str());

  // One byte flipped, same length.
  std::string flipped = first;
  flipped[100] ^= 1;
  f.files.tamper_chunk(f.vault_text, chunked.chunks[0].hash.str(), flipped);
  EXPECT_EQ(text(f.download("e.bin")), "server answered 200 (no error code): chunk " + chunked.chunks[0].hash.str() +
                                           " came back with other bytes");
  nothing_kept_of(chunked.chunks[0].hash.str());

  // Gone from the server.
  f.files.drop_chunk(f.vault_text, chunked.chunks[1].hash.str());
  f.files.tamper_chunk(f.vault_text, chunked.chunks[0].hash.str(), first);
  fs::remove_all(tarnelo::vaultstore::staged_chunks_dir(f.root));
  EXPECT_EQ(text(f.download("e.bin")),
            "server answered 404 not_found: chunk " + chunked.chunks[1].hash.str() + " is gone from the server");
  EXPECT_EQ(read_file(f.root / "e.bin"), "before");
}

TEST_F(DownloadTest, SmallCasesAndStagedCopiesFirst) {
  // The server no longer has the file.
  auto none = f.download("nothing.md");
  ASSERT_TRUE(none) << text(none);
  EXPECT_FALSE(*none);

  // An empty file: nothing fetched, an empty file written.
  f.files.put_file(f.vault_text, "empty.md", "");
  auto empty = f.download("empty.md");
  ASSERT_TRUE(empty && *empty) << text(empty);
  EXPECT_EQ((*empty)->fetched, 0u);
  EXPECT_TRUE(fs::exists(f.root / "empty.md"));
  EXPECT_EQ(fs::file_size(f.root / "empty.md"), 0u);

  // A one-chunk file whose chunk is staged: read from there, not fetched.
  const std::string small = "# Small\n";
  f.files.put_file(f.vault_text, "small.md", small);
  ASSERT_TRUE(write_staged_chunk(f.root, hash_hex(small),
                                 std::make_shared<const tarnelo::base::Bytes>(small.begin(), small.end())));
  auto one = f.download("small.md");
  ASSERT_TRUE(one && *one) << text(one);
  EXPECT_EQ((*one)->fetched, 0u);
  EXPECT_EQ(chunk_gets(), 0u);
  EXPECT_EQ(read_file(f.root / "small.md"), small);

  // A vault without an open store.
  (void)f.stores->close_store(f.vault);
  EXPECT_EQ(text(f.download("small.md")), "local store: not found");
}

TEST_F(DownloadTest, AtMostFourChunksOutstanding) {
  const std::string bytes = first_chunks(random_bytes(24 << 20, 35), 9);
  ASSERT_EQ(chunk_ref_list(bytes).chunks.size(), 9u);
  f.files.put_file(f.vault_text, "nine.bin", bytes);
  f.server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::GetChunk), Fault::delay_by(std::chrono::milliseconds(150)));
  auto report = f.download("nine.bin");
  ASSERT_TRUE(report && *report) << text(report);
  EXPECT_EQ((*report)->fetched, 9u);
  auto stats = f.files.stats(VaultEndpoint::GetChunk);
  EXPECT_LE(stats.peak_in_flight, 4u);
  EXPECT_GE(stats.peak_in_flight, 2u) << "the fetches did not overlap";
  EXPECT_EQ(read_file(f.root / "nine.bin"), bytes);
}

TEST_F(DownloadTest, RepeatedChunksAreFetchedPerPlaceAndKeepFailuresDoNotStopTheWrite) {
  // Two 4 MiB chunks of zeros with one hash, then a short tail.
  const std::string bytes(2 * (4 << 20) + 7, '\0');
  auto chunked = chunk_ref_list(bytes);
  ASSERT_EQ(chunked.chunks.size(), 3u);
  ASSERT_EQ(chunked.chunks[0].hash, chunked.chunks[1].hash) << "the cut rule changed; pick other content";
  f.files.put_file(f.vault_text, "zeros.bin", bytes);

  // Both places were planned before the first fetch staged the chunk, so
  // each is fetched; the staged copies go once the file is written.
  auto twice = f.download("zeros.bin");
  ASSERT_TRUE(twice && *twice) << text(twice);
  EXPECT_EQ((*twice)->fetched, 3u);
  EXPECT_EQ(chunk_gets(), 3u);
  EXPECT_EQ(read_file(f.root / "zeros.bin"), bytes);
  EXPECT_TRUE(f.staged().empty());

  // A staging area that cannot be made (a file where its folder goes):
  // every keep is logged and the file is written all the same.
  LogCapture logs("syncclient::transfer=debug,warn");
  const fs::path staging = tarnelo::vaultstore::staged_chunks_dir(f.root);
  fs::remove_all(staging);
  write_file(staging, "not a folder");
  f.files.put_file(f.vault_text, "zeros copy.bin", bytes);
  f.server.clear_requests();
  auto unkept = f.download("zeros copy.bin");
  ASSERT_TRUE(unkept && *unkept) << text(unkept);
  EXPECT_EQ((*unkept)->fetched, 3u);
  EXPECT_EQ(read_file(f.root / "zeros copy.bin"), bytes);
  auto events = logs.lines("could not keep a fetched chunk");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["error"].get<std::string>().rfind("local store: io: ", 0), 0u) << events[0];
}
