// upload_file against the fake vault file API: what is asked, what is sent
// and how often, the commit retries, and the failures that stop a push.
#include "transfer_fixture.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;
using tarnelo::contracts::chunk_ref_list;
using tarnelo::contracts::hash_hex;
using tarnelo::contracts::HashText;

namespace {

// Forwards to the real server; lets a test act between the steps of an upload.
class Hooked final : public SyncServer {
 public:
  // Shares ownership of the wrapped server, so a test can build a Hooked on the fixture's f.sync
  // and still use f.sync itself afterwards.
  explicit Hooked(std::shared_ptr<SyncServer> inner) : inner_(std::move(inner)) {}
  // Runs on the calling thread before each missing-chunks question is forwarded, so the question
  // waits until the hook returns. Left empty, it is skipped.
  std::function<void()> before_missing;
  // Gets the number of the commit about to be forwarded, counting from 1, so a test can act on the
  // first try and leave the retries alone.
  std::function<void(int commit)> before_commit;

  SyncResult<Manifest> fetch_manifest(std::uint64_t rev, std::stop_token stop) override {
    return inner_->fetch_manifest(rev, stop);
  }
  SyncResult<std::optional<Remote>> get_remote_file(std::string_view path, std::stop_token stop) override {
    return inner_->get_remote_file(path, stop);
  }
  SyncResult<std::optional<SharedBytes>> get_chunk(const HashText& hash, std::stop_token stop) override {
    return inner_->get_chunk(hash, stop);
  }
  SyncResult<std::vector<HashText>> find_missing_chunks(const std::vector<HashText>& hashes,
                                                        std::stop_token stop) override {
    if (before_missing) before_missing();
    return inner_->find_missing_chunks(hashes, stop);
  }
  SyncResult<void> put_chunk(const HashText& hash, SharedBytes bytes, std::stop_token stop) override {
    return inner_->put_chunk(hash, std::move(bytes), stop);
  }
  SyncResult<CommitOutcome> put_remote_file(std::string_view path, std::uint64_t parent_rev, const HashText& hash,
                                            const std::vector<ChunkRef>& chunks, std::stop_token stop) override {
    // The counter moves only while a hook is set: a commit made without one is not counted, and
    // the number continues across several uploads through the same object.
    if (before_commit) before_commit(++commits_);
    return inner_->put_remote_file(path, parent_rev, hash, chunks, stop);
  }
  SyncResult<CommitOutcome> delete_remote_file(std::string_view path, std::uint64_t parent_rev,
                                               std::stop_token stop) override {
    return inner_->delete_remote_file(path, parent_rev, stop);
  }
  SyncResult<CommitOutcome> rename_remote_file(std::string_view from, std::string_view to, std::uint64_t parent_rev,
                                               std::stop_token stop) override {
    return inner_->rename_remote_file(from, to, parent_rev, stop);
  }

 private:
  std::shared_ptr<SyncServer> inner_;
  // A plain int without a lock, so commits through one Hooked must not overlap.
  int commits_ = 0;
};

// Every test gets its own server fixture and its own temporary folder, which plays the root of the
// vault copy. The request log therefore starts fresh per test and adds up over all uploads in it,
// unless the test clears it.
struct UploadTest : ::testing::Test {
  ServerFixture f;
  TempDir tmp;

  // Writes the file under the copy's root and hands the same bytes back, so a test can create the
  // content and keep it for comparison in one statement. A second call with the same path puts the
  // content back after a hook changed or removed the file.
  std::string place(const std::string& path, const std::string& bytes) {
    write_file(tmp.path() / path, bytes);
    return bytes;
  }
  SyncResult<UploadReport> upload(const std::string& path, std::uint64_t parent = 0) {
    return upload_file(*f.sync, tmp.path(), path, parent);
  }
  // Counts the logged chunk sends whose target ends in this hash. Sends are counted by request and
  // not by success, so a chunk sent again after a refused commit counts twice.
  std::size_t puts_of(const HashText& h) const {
    std::size_t n = 0;
    for (const auto& r : f.requests(VaultEndpoint::PutChunk))
      if (r.target.ends_with("/" + h.str())) ++n;
    return n;
  }
  // Builds the body of the 422 a commit gets when chunks are absent; the hashes sit in
  // error.details.missing, and tests may list hashes that the file does not have.
  std::string missing_answer(const std::vector<HashText>& hashes) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : hashes) list.push_back(h.str());
    // The doubled braces matter: nlohmann::json turns a list into an object only when each element
    // is a pair starting with a string, and into an array otherwise.
    return nlohmann::json({{"error", {{"code", "missing_chunks"}, {"message", "lost"}, {"details", {{"missing", list}}}}}})
        .dump();
  }
};

}  // namespace

TEST_F(UploadTest, SendsTheMissingChunksAndCommits) {
  const std::string bytes = place("Notes/big file.bin", random_bytes(3 << 20, 21));
  auto chunked = chunk_ref_list(bytes);
  auto report = upload("Notes/big file.bin");
  ASSERT_TRUE(report) << text(report);
  ASSERT_TRUE(report->outcome.is<CommitOutcome::Committed>()) << commit_outcome_word(report->outcome);
  EXPECT_EQ(report->hash, chunked.hash);
  EXPECT_EQ(report->chunks, chunked.chunks);
  EXPECT_EQ(report->size, bytes.size());
  // Equality holds only because random content gives chunks that all differ; a repeated chunk
  // would make the number sent smaller than the list.
  EXPECT_EQ(report->chunks_sent, chunked.chunks.size());
  EXPECT_EQ(report->outcome.as<CommitOutcome::Committed>()->entry.path, "Notes/big file.bin");
  EXPECT_EQ(*f.files.file_bytes(f.vault_text, "Notes/big file.bin"), bytes);
  EXPECT_EQ(f.requests(VaultEndpoint::PutFile)[0].header("x-parent-rev"), "0");

  // The same bytes again, based on the new revision: asked about, none sent.
  auto again = upload("Notes/big file.bin", report->outcome.as<CommitOutcome::Committed>()->entry.rev);
  ASSERT_TRUE(again && again->outcome.is<CommitOutcome::Committed>()) << text(again);
  EXPECT_EQ(again->chunks_sent, 0u);
  // The log was not cleared in between, so an unchanged total proves that the second upload sent
  // nothing.
  EXPECT_EQ(f.requests(VaultEndpoint::PutChunk).size(), chunked.chunks.size());
}

TEST_F(UploadTest, AtMostFourChunksInFlight) {
  // Six chunks are more than the limit of four, so a missing limit could show up as a higher peak.
  // Where the cuts fall depends on the content, hence the check of the count before anything is
  // measured.
  const std::string bytes = place("six.bin", first_chunks(random_bytes(16 << 20, 22), 6));
  ASSERT_EQ(chunk_ref_list(bytes).chunks.size(), 6u);
  // Holding each answer back for 300 ms keeps sends open long enough to overlap; with instant
  // answers the peak could stay at 1 even when sending is parallel.
  f.server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutChunk), Fault::delay_by(std::chrono::milliseconds(300)));
  auto report = upload("six.bin");
  ASSERT_TRUE(report) << text(report);
  EXPECT_EQ(report->chunks_sent, 6u);
  auto stats = f.files.stats(VaultEndpoint::PutChunk);
  EXPECT_EQ(stats.requests, 6u);
  EXPECT_LE(stats.peak_in_flight, 4u);
  EXPECT_GE(stats.peak_in_flight, 2u) << "the sends did not overlap";
}

TEST_F(UploadTest, ARepeatedChunkIsAskedAboutAndSentOnce) {
  // One byte value throughout: no cut before 4 MiB, so every full chunk is the same.
  const std::string bytes = place("zeros.bin", std::string(3 * (4 << 20) + 10, '\0'));
  // The content is 12,582,922 bytes: three full chunks of 4,194,304 zeros, which share one hash,
  // and a tail of 10 bytes.
  auto chunked = chunk_ref_list(bytes);
  ASSERT_GE(chunked.chunks.size(), 3u);
  ASSERT_EQ(chunked.chunks[0].hash, chunked.chunks[1].hash) << "the cut rule changed; pick other content";
  const HashText repeated = chunked.chunks[0].hash;

  auto report = upload("zeros.bin");
  ASSERT_TRUE(report) << text(report);
  auto asked = nlohmann::json::parse(f.requests(VaultEndpoint::MissingChunks).at(0).body)["hashes"];
  EXPECT_EQ(std::count(asked.begin(), asked.end(), repeated.str()), 1);
  EXPECT_EQ(puts_of(repeated), 1u);
  auto committed = nlohmann::json::parse(f.requests(VaultEndpoint::PutFile).at(0).body)["chunks"];
  // Only the question and the sends drop duplicates. The committed list must name a repeated chunk
  // at each of its places, or the file could not be put together again.
  EXPECT_EQ(committed.size(), chunked.chunks.size());
  EXPECT_EQ(*f.files.file_bytes(f.vault_text, "zeros.bin"), bytes);
}

TEST_F(UploadTest, MissingChunksThreeTimesMeansExactlyThreeCommits) {
  LogCapture logs("syncclient::transfer=debug,warn");
  const std::string bytes = place("a.bin", first_chunks(random_bytes(8 << 20, 23), 2));
  auto chunked = chunk_ref_list(bytes);
  ASSERT_EQ(chunked.chunks.size(), 2u);
  // This fault has no request number and answers each commit until it is cleared. One of the two
  // hashes it names belongs to no chunk of the file, so only the other can be sent again.
  f.server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutFile),
                     Fault::answer(422, missing_answer({chunked.chunks[1].hash, hash_hex("not in the file")})));
  auto report = upload("a.bin");
  ASSERT_TRUE(report) << text(report);
  // Running out of tries is not an error: the call succeeds and carries the server's last answer
  // as its outcome.
  ASSERT_TRUE(report->outcome.is<CommitOutcome::MissingChunks>());
  EXPECT_EQ(f.requests(VaultEndpoint::PutFile).size(), 3u);
  // One send before the first commit and one after each of the first two refusals; the third
  // refusal is final and triggers none. With the other chunk's single send that makes the 4 in
  // chunks_sent.
  EXPECT_EQ(puts_of(chunked.chunks[1].hash), 3u);
  EXPECT_EQ(puts_of(chunked.chunks[0].hash), 1u);
  EXPECT_EQ(report->chunks_sent, 4u);
  auto events = logs.lines("the server lost staged chunks; sending them again");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["path"], "a.bin");
  // The log counts the hashes as the server named them, including the one that is not in the file.
  EXPECT_EQ(events[0]["missing"], 2);

  // Twice, then the commit goes through.
  f.server.clear_faults();
  // Clearing the log restarts the counts at zero, but the server keeps the chunks it already
  // received, which is why the next upload finds nothing missing at first.
  f.server.clear_requests();
  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::PutFile);
  f.server.add_fault("PUT", pattern, Fault::answer(422, missing_answer({chunked.chunks[0].hash})), 1);
  f.server.add_fault("PUT", pattern, Fault::answer(422, missing_answer({chunked.chunks[0].hash})), 2);
  auto third = upload("a.bin");
  ASSERT_TRUE(third && third->outcome.is<CommitOutcome::Committed>()) << text(third);
  EXPECT_EQ(f.requests(VaultEndpoint::PutFile).size(), 3u);
  EXPECT_EQ(third->chunks_sent, 2u);  // nothing was missing at first; then one chunk twice
}

TEST_F(UploadTest, AChunkTheServerLostIsSentAgain) {
  const std::string bytes = place("b.bin", first_chunks(random_bytes(8 << 20, 24), 3));
  auto chunked = chunk_ref_list(bytes);
  Hooked hooked(f.sync);
  // The server drops a chunk between the sends and the commit: its 422 names it.
  hooked.before_commit = [&](int commit) {
    // Only the first commit loses the chunk. Dropping it before each commit would use up the three
    // tries and end in MissingChunks.
    if (commit == 1) f.files.drop_chunk(f.vault_text, chunked.chunks[2].hash.str());
  };
  auto report = upload_file(hooked, tmp.path(), "b.bin", 0);
  ASSERT_TRUE(report && report->outcome.is<CommitOutcome::Committed>()) << text(report);
  EXPECT_EQ(f.requests(VaultEndpoint::PutFile).size(), 2u);
  EXPECT_EQ(puts_of(chunked.chunks[2].hash), 2u);
  // Three chunks before the first commit, then the dropped one once more: 3 + 1 = 4.
  EXPECT_EQ(report->chunks_sent, 4u);
  EXPECT_EQ(*f.files.file_bytes(f.vault_text, "b.bin"), bytes);
}

TEST_F(UploadTest, AFileChangedAfterChunkingIsNotCommitted) {
  const std::string bytes = place("c.bin", first_chunks(random_bytes(8 << 20, 25), 3));
  Hooked hooked(f.sync);
  // The question carries the chunk hashes, so by now the file has been chunked but its missing
  // chunks have not been sent. A change made here is one the upload can notice only when it reads
  // the chunks again.
  hooked.before_missing = [&] {
    std::string changed = bytes;
    // Flipping bits in one byte keeps the size the same, so a comparison of sizes would not notice
    // the change; the chunk's hash does.
    changed[changed.size() - 10] ^= 0x55;  // inside the last chunk
    write_file(tmp.path() / "c.bin", changed);
  };
  auto report = upload_file(hooked, tmp.path(), "c.bin", 0);
  EXPECT_EQ(text(report), "local store: io: c.bin changed while it was being pushed; it goes again next cycle");
  EXPECT_TRUE(f.requests(VaultEndpoint::PutFile).empty());
  EXPECT_FALSE(f.files.file(f.vault_text, "c.bin"));

  // Cut short or gone: the same.
  hooked.before_missing = [&] { fs::remove(tmp.path() / "c.bin"); };
  // The first half left altered bytes on disk, so the original content goes back before the file
  // is removed in the middle of the next upload.
  place("c.bin", bytes);
  EXPECT_EQ(text(upload_file(hooked, tmp.path(), "c.bin", 0)),
            "local store: io: c.bin changed while it was being pushed; it goes again next cycle");
  EXPECT_TRUE(f.requests(VaultEndpoint::PutFile).empty());
}

TEST_F(UploadTest, AnEmptyFileCommitsWithoutAQuestion) {
  place("empty.md", "");
  auto report = upload("empty.md");
  ASSERT_TRUE(report && report->outcome.is<CommitOutcome::Committed>()) << text(report);
  EXPECT_TRUE(f.requests(VaultEndpoint::MissingChunks).empty());
  auto commit = f.requests(VaultEndpoint::PutFile);
  ASSERT_EQ(commit.size(), 1u);
  // The commit still goes out, with an empty list; the content is then identified by the x-hash
  // header alone.
  EXPECT_EQ(commit[0].body, R"({"chunks":[]})");
  EXPECT_EQ(commit[0].header("x-hash"), tarnelo::contracts::empty_content_hash().str());
  EXPECT_EQ(report->chunks_sent, 0u);
}

TEST_F(UploadTest, RefusalsAndFailuresStopThePush) {
  const std::string bytes = place("d.bin", first_chunks(random_bytes(8 << 20, 26), 2));
  // A view member: the question is refused, the outcome is Forbidden.
  std::string viewer = f.api.mint_session("val");
  // The role is set before the upload, so the very first request, the missing-chunks question,
  // already meets the refusal.
  f.files.set_role(f.vault_text, f.api.account_by_name("val")->user_id, FakeRole::View);
  // The token source captures viewer by reference, so that string has to outlive the server
  // object.
  HttpSyncServer view(f.client, f.server.base_url(), f.vault, make_token_source([&] { return viewer; }, {}));
  auto refused = upload_file(view, tmp.path(), "d.bin", 0);
  ASSERT_TRUE(refused && refused->outcome.is<CommitOutcome::Forbidden>()) << text(refused);
  EXPECT_EQ(refused->chunks_sent, 0u);
  EXPECT_TRUE(f.requests(VaultEndpoint::PutChunk).empty());

  // A 403 to a chunk send: Forbidden, no commit; a 500: that error, no commit.
  const std::string chunk_pattern = FakeVaultFiles::pattern(VaultEndpoint::PutChunk);
  f.server.add_fault("PUT", chunk_pattern, Fault::answer(403, R"({"error":{"code":"forbidden","message":"no"}})"));
  auto forbidden = upload("d.bin");
  ASSERT_TRUE(forbidden && forbidden->outcome.is<CommitOutcome::Forbidden>()) << text(forbidden);
  // Both faults match the same requests, so the 403 has to go before the 500 is added.
  f.server.clear_faults();
  f.server.add_fault("PUT", chunk_pattern, Fault::answer(500, ""));
  EXPECT_EQ(text(upload("d.bin")), "server answered 500 (no error code): HTTP 500");
  // The log has run since the start of the test, so this covers all three uploads so far: the
  // viewer's, the 403 and the 500.
  EXPECT_TRUE(f.requests(VaultEndpoint::PutFile).empty());

  // A missing list naming a hash the file does not have sends nothing for it.
  f.server.clear_faults();
  // A real push first, so the server holds the chunks and the commit below can succeed without any
  // being sent.
  ASSERT_TRUE(upload("d.bin"));
  f.settle();
  f.server.clear_requests();
  f.server.add_fault("POST", FakeVaultFiles::pattern(VaultEndpoint::MissingChunks),
                     Fault::answer(200, R"({"missing":[")" + hash_hex("foreign").str() + R"("]})"));
  auto foreign = upload("d.bin", f.files.file(f.vault_text, "d.bin")->rev);
  ASSERT_TRUE(foreign && foreign->outcome.is<CommitOutcome::Committed>()) << text(foreign);
  EXPECT_TRUE(f.requests(VaultEndpoint::PutChunk).empty());

  // rfind with start position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(text(upload("missing.bin")).rfind("local store: io: ", 0), 0u);

  // One byte over 2 GiB (a sparse file): refused before any request.
  f.server.clear_faults();
  // The count at the end covers requests of every kind, so the log has to be empty before the
  // upload starts.
  f.server.clear_requests();
  write_file(tmp.path() / "huge.bin", "");
  fs::resize_file(tmp.path() / "huge.bin", kMaxUploadBytes + 1);
  EXPECT_EQ(text(upload("huge.bin")), "refused: huge.bin is over the 2 GiB limit per file");
  EXPECT_EQ(f.server.request_count(), 0u);
}
