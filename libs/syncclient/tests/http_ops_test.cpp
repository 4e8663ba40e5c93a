// The eight operations against the fake server: the changes feed and its
// records, the chunk endpoints with their batches, the file endpoints and
// every commit outcome.
#include "transfer_fixture.hpp"

#include "base/time.hpp"
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;
using tarnelo::contracts::ErrorCode;
using tarnelo::contracts::hash_hex;
using tarnelo::contracts::HashText;
using tarnelo::testing::MergeMode;

namespace {

const std::string kFileHash = std::string(64, 'a');
const std::string kHash2 = std::string(64, 'b');

// An entry as the server would send it in a commit answer. The time carries +02:00, so a reader
// that keeps UTC shows 08:00:00Z; path and revision can be set to make one entry differ from
// another.
std::string entry_text(const std::string& path = "a.md", std::uint64_t rev = 5) {
  return R"({"path":")" + path + R"(","hash":")" + kFileHash +
         R"(","size":3,"modTime":"2026-05-01T10:00:00+02:00","isDir":false,"rev":)" + std::to_string(rev) + "}";
}

// Wraps change records in an otherwise valid manifest. The argument is one or more whole objects
// joined by commas, and an error message counts them from 0.
std::string change_text(const std::string& fields) {
  return R"({"journalId":"j","latestRev":9,"truncated":false,"changes":[)" + fields + "]}";
}

}  // namespace

TEST(ChangesFeed, ManifestsDecodeOrFailWhole) {
  auto empty = read_manifest(R"({"journalId":"j","latestRev":7,"changes":[],"truncated":false})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->latest_rev, 7u);
  EXPECT_TRUE(empty->changes.empty());

  // Manifests are read strictly: a missing truncated, 7.0 where an integer is due, a negative
  // revision, a repeated key, text after the object or one record without its fields each fail the
  // whole answer, and no partial manifest comes back.
  for (const char* bad : {R"({"journalId":"j","latestRev":7,"changes":[]})",
                          R"({"journalId":"j","latestRev":7.0,"changes":[],"truncated":false})",
                          R"({"journalId":"j","latestRev":-1,"changes":[],"truncated":false})",
                          R"({"journalId":"j","journalId":"k","latestRev":1,"changes":[],"truncated":false})",
                          R"({"journalId":"j","latestRev":1,"changes":[],"truncated":false} x)",
                          R"({"journalId":"j","latestRev":1,"changes":[{"op":"put"}],"truncated":false})"})
    EXPECT_FALSE(read_manifest(bad)) << bad;

  // Loose spellings that are taken: a null fromPath counts as absent even for a rename, a space
  // may stand for the T in the time, and {"replica":null} equals the bare word "replica".
  auto one = read_manifest(change_text(
      R"({"rev":3,"op":"rename","path":"b.md","fromPath":null,"size":4,"at":"2026-05-01 10:00:00Z","origin":{"replica":null},"extra":1})"));
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->changes.size(), 1u);
  const Change& c = one->changes[0];
  EXPECT_FALSE(c.from_path);
  EXPECT_FALSE(c.hash);
  EXPECT_EQ(c.origin, tarnelo::vaultstore::ChangeOrigin::replica());
  EXPECT_EQ(change_json(c).dump(),
            R"({"rev":3,"op":"rename","path":"b.md","size":4,"at":"2026-05-01T10:00:00Z","origin":"replica"})");

  auto offset = read_manifest(
      change_text(R"({"rev":1,"op":"put","path":"a.md","hash":")" + kFileHash +
                  R"(","size":1,"at":"2026-05-01T10:00:00+02:00","origin":{"device":"01arz3ndektsv4rrffq69g5fav"}})"));
  ASSERT_TRUE(offset) << offset.error();
  EXPECT_EQ(tarnelo::base::format_rfc3339(offset->changes[0].at), "2026-05-01T08:00:00Z");
  EXPECT_EQ(change_json(offset->changes[0])["origin"], nlohmann::json({{"device", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}));
}

TEST(ChangesFeed, OnlyPathsThisDeviceCannotHoldArePassedOverAndAnyOtherBadChangeFailsTheAnswer) {
  struct Case {
    std::string change;
    std::string reason_part;
  };
  const std::string tail = R"(,"size":1,"at":"2026-05-01T10:00:00Z","origin":"local"})";
  // These records are readable in all their values; what rules them out is the path or fromPath.
  // CON and aux are device names on Windows, in either case and with an extension too.
  const Case unholdable[] = {
      {R"({"rev":2,"op":"put","path":"/abs.md")" + tail, "absolute path"},
      {R"({"rev":2,"op":"put","path":"a/../b.md")" + tail, "dot segment"},
      {R"({"rev":2,"op":"put","path":"a//b.md")" + tail, "empty segment"},
      {R"({"rev":2,"op":"put","path":"Notes/CON.md")" + tail, "not portable to Windows: CON.md"},
      {R"({"rev":2,"op":"rename","path":"b.md","fromPath":"Notes/aux.md")" + tail, "not portable to Windows: aux.md"},
  };
  const std::string good = R"({"rev":3,"op":"delete","path":"ok.md","size":0,"at":"2026-05-01T10:00:00Z","origin":"access"})";
  for (const auto& c : unholdable) {
    // The bad record comes first, so finding ok.md afterwards shows that reading went on past it.
    // The refused one is kept with its revision and reason rather than dropped.
    auto m = read_manifest(change_text(c.change + "," + good));
    ASSERT_TRUE(m) << c.change << ": " << m.error();
    ASSERT_EQ(m->refused.size(), 1u) << c.change;
    EXPECT_EQ(m->refused[0].rev, 2u);
    EXPECT_NE(m->refused[0].reason.find(c.reason_part), std::string::npos) << m->refused[0].reason;
    ASSERT_EQ(m->changes.size(), 1u);
    EXPECT_EQ(m->changes[0].path, "ok.md");
  }
  // Passed over, any of these would leave the file's new version behind for
  // good: the answer fails, so the next cycle asks again.
  const Case undecodable[] = {
      {R"({"rev":2,"op":"put","path":"a.md","hash":")" + std::string(64, 'A') + "\"" + tail, "invalid hash"},
      {R"({"rev":2,"op":"put","path":"a.md","hash":")" + std::string(63, 'a') + "\"" + tail, "invalid hash"},
      {R"({"rev":2,"op":"put","path":"a.md","size":1,"at":"x","origin":"local"})", "invalid characters"},
      {R"({"rev":2,"op":"put","path":"a.md","size":1,"at":"2026-05-01T10:00:00Z","origin":"device"})", "newtype"},
      {R"({"rev":2,"op":"put","path":"a.md","size":1,"at":"2026-05-01T10:00:00Z","origin":{"robot":null}})", "robot"},
      {R"({"rev":2,"op":"put","path":"a.md","size":1,"at":"2026-05-01T10:00:00Z","origin":{"device":"01ARZ3NDEKTSV4RRFFQ69G5FA"}})",
       "invalid length"},
      {R"({"rev":2,"op":"put","path":"a.md","size":1,"at":"2026-05-01T10:00:00Z","origin":{"device":"01ARZ3NDEKTSV4RRFFQ69G5FAU"}})",
       "invalid character"},
      {R"({"rev":2,"op":"copy","path":"a.md")" + tail, "unknown variant `copy`"},
      {R"({"rev":2,"op":"put","path":"a.md","size":-1,"at":"2026-05-01T10:00:00Z","origin":"local"})", "integer `-1`"},
      {R"({"rev":2,"op":"put","path":"a.md"})", "missing field"},
      // A path it cannot hold does not excuse a value it cannot read.
      {R"({"rev":2,"op":"put","path":"Notes/CON.md","size":1,"at":"2026-05-01T10:00:00Z","origin":"robot"})", "robot"},
  };
  for (const auto& c : undecodable) {
    // Here the good record comes first and the bad one has index 1, which the error must name. A
    // readable record before it does not save the answer.
    auto m = read_manifest(change_text(good + "," + c.change));
    ASSERT_FALSE(m) << c.change;
    EXPECT_EQ(m.error().rfind("change 1: ", 0), 0u) << m.error();
    EXPECT_NE(m.error().find(c.reason_part), std::string::npos) << c.change << ": " << m.error();
  }

  // Through the server: the feed goes on past a name this device refuses,
  // and a feed that is no manifest says so instead of looking offline.
  ServerFixture f;
  // This becomes revision 2 and ok.md revision 3, after the marker at 1. Asking from 1 therefore
  // covers both files, and one lands in the refused list and the other in the changes.
  f.files.put_file(f.vault_text, "Notes/CON.md", "windows cannot hold this");
  f.files.put_file(f.vault_text, "Notes/ok.md", "fine");
  // Revision 1 is the vault's marker, which the server wrote when it made the vault.
  auto feed = f.sync->fetch_manifest(1);
  ASSERT_TRUE(feed) << text(feed);
  EXPECT_EQ(feed->journal_id, f.files.journal_id(f.vault_text));
  EXPECT_EQ(feed->latest_rev, 3u);
  ASSERT_EQ(feed->refused.size(), 1u);
  EXPECT_EQ(feed->refused[0].path, "Notes/CON.md");
  EXPECT_EQ(feed->refused[0].rev, 2u);
  ASSERT_EQ(feed->changes.size(), 1u);
  EXPECT_EQ(feed->changes[0].path, "Notes/ok.md");
  EXPECT_EQ(f.requests(VaultEndpoint::Manifest)[0].target, "/api/v1/vaults/" + f.vault_text + "/manifest?sinceRev=1");

  // A raw change the server numbered but that says nothing else fails the feed.
  f.files.append_raw_change(f.vault_text, {{"op", "put"}});
  // The raw record has revision 4, so a fetch from 3 returns it alone, at index 0. Its rev was
  // filled in by the server, which is why path is named as the first missing field; in the canned
  // answer below rev itself is missing.
  EXPECT_EQ(text(f.sync->fetch_manifest(3)),
            "server answered 200 (no error code): the server's change list did not decode: change 0: missing field `path`");

  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::Manifest);
  f.server.add_fault("GET", pattern,
                     Fault::answer(200, R"({"journalId":"j","latestRev":1,"changes":[{"op":"put"}],"truncated":false})"), 1);
  EXPECT_EQ(text(f.sync->fetch_manifest(0)),
            "server answered 200 (no error code): the server's change list did not decode: change 0: missing field `rev`");
  f.server.add_fault("GET", pattern, Fault::answer(200, R"({"journalId":"j","latestRev":1,"changes":[]})"), 1);
  EXPECT_EQ(text(f.sync->fetch_manifest(0)).rfind(
                "server answered 200 (no error code): the server's change list did not decode: missing field `truncated`", 0),
            0u);

  // 204 is a success to HTTP but holds no manifest, so it is reported as an error by its status
  // instead of being taken for an empty change list.
  f.server.add_fault("GET", pattern, Fault::answer(204, ""));
  EXPECT_EQ(text(f.sync->fetch_manifest(0)), "server answered 204 (no error code): HTTP 204");
}

TEST(ChangesFeed, PagesAndJournalResets) {
  ServerFixture f;
  // Six changes at two per page: a fetch from 0 returns revisions 1 and 2 and is truncated, one
  // from 5 returns revision 6 alone and is not.
  f.files.set_page_size(2);
  for (int k = 0; k < 5; ++k) f.files.put_file(f.vault_text, "n" + std::to_string(k) + ".md", "x");
  auto page = f.sync->fetch_manifest(0);
  ASSERT_TRUE(page) << text(page);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->changes.size(), 2u);
  // The marker and five files: six changes.
  auto last = f.sync->fetch_manifest(5);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->truncated);
  EXPECT_EQ(last->changes.size(), 1u);

  const std::string before = f.files.journal_id(f.vault_text);
  f.files.reset_journal(f.vault_text);
  // After the reset a fetch from the old position succeeds with no changes, which alone would look
  // like being up to date. The new journal id is what tells the device that its revision number
  // belongs to another journal.
  auto reset = f.sync->fetch_manifest(6);
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->journal_id, before);
  EXPECT_TRUE(reset->changes.empty());
}

TEST(ChunkEndpoints, MissingChunksGoInBatchesOf4096) {
  ServerFixture f;
  // An empty question is answered locally with an empty list; no request goes out.
  EXPECT_TRUE(f.sync->find_missing_chunks({})->empty());
  EXPECT_TRUE(f.requests(VaultEndpoint::MissingChunks).empty());

  std::vector<HashText> hashes;
  // 4097 is one more than a batch holds: the first request takes the hashes of "0" to "4095" and
  // the second just that of "4096".
  for (int k = 0; k < 4097; ++k) hashes.push_back(hash_hex(std::to_string(k)));
  f.files.put_file(f.vault_text, "known.bin", "0");  // the store holds hash_hex("0")
  auto missing = f.sync->find_missing_chunks(hashes);
  ASSERT_TRUE(missing) << text(missing);
  auto logged = f.requests(VaultEndpoint::MissingChunks);
  ASSERT_EQ(logged.size(), 2u);
  auto first = nlohmann::json::parse(logged[0].body);
  auto second = nlohmann::json::parse(logged[1].body);
  EXPECT_EQ(first["hashes"].size(), 4096u);
  ASSERT_EQ(second["hashes"].size(), 1u);
  EXPECT_EQ(second["hashes"][0], hashes.back().str());
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  // Joined in batch order, without the one the server holds.
  ASSERT_EQ(missing->size(), 4096u);
  // hashes[0] is the one in the store, so the joined answer starts at hashes[1] and has 4097 - 1 =
  // 4096 entries.
  EXPECT_EQ(missing->front(), hashes[1]);
  EXPECT_EQ(missing->back(), hashes.back());

  // A failing second batch fails the whole call.
  f.server.add_fault("POST", FakeVaultFiles::pattern(VaultEndpoint::MissingChunks), Fault::answer(500, ""), 2);
  // The part from the first batch is not returned: a partial list would pass off the hashes of the
  // second batch as present on the server.
  EXPECT_EQ(text(f.sync->find_missing_chunks(hashes)), "server answered 500 (no error code): HTTP 500");
  // An answer with an upper-case hash does not decode.
  f.server.clear_faults();
  f.server.add_fault("POST", FakeVaultFiles::pattern(VaultEndpoint::MissingChunks),
                     Fault::answer(200, R"({"missing":[")" + std::string(64, 'A') + R"("]})"));
  // A 200 whose body cannot be read is classed as offline, not as an answer of the server, and
  // carries no detail about the hash.
  EXPECT_EQ(text(f.sync->find_missing_chunks({hashes[0]})), "offline: error decoding response body");
}

TEST(ChunkEndpoints, GetAndPutChunks) {
  ServerFixture f;
  const std::string bytes = random_bytes(1000, 1);
  const HashText h = hash_hex(bytes);
  auto none = f.sync->get_chunk(h);
  ASSERT_TRUE(none) << text(none);
  // A chunk the server does not have is a successful call with an empty optional, so the outer
  // check is for failure and this one for absence.
  EXPECT_FALSE(*none);

  auto shared = std::make_shared<const tarnelo::base::Bytes>(bytes.begin(), bytes.end());
  ASSERT_TRUE(f.sync->put_chunk(h, shared)) << "put";
  auto put = f.requests(VaultEndpoint::PutChunk);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put[0].body_size, bytes.size());  // the fake checks the bytes against the hash
  auto got = f.sync->get_chunk(h);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((**got)->begin(), (**got)->end()), bytes);

  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::GetChunk);
  // 410 stays an error even though its code is not_found: the code in the body does not turn an
  // answer into an absent chunk.
  f.server.add_fault("GET", pattern, Fault::answer(410, R"({"error":{"code":"not_found","message":"gone"}})"), 1);
  EXPECT_EQ(text(f.sync->get_chunk(h)), "server answered 410 not_found: gone");
  // The status decides for a put: 201 is refused although it is a success to HTTP, and the 200
  // below is taken whatever its body holds.
  f.server.add_fault("PUT", pattern, Fault::answer(201, ""), 1);
  EXPECT_EQ(text(f.sync->put_chunk(h, shared)), "server answered 201 (no error code): HTTP 201");
  f.server.add_fault("PUT", pattern, Fault::answer(200, "anything at all", "text/plain"), 1);
  EXPECT_TRUE(f.sync->put_chunk(h, shared));

  // A body longer than any chunk is not read into memory past the limit.
  f.server.route("GET", "/api/v1/vaults/{vault}/chunks/" + kFileHash,
                 [](const FakeRequest&) { return FakeResponse::bytes(std::string(kMaxChunkBytes + 1, 'z')); });
  // The served body is one byte over the limit and does not belong to the hash asked for. A 200 is
  // therefore not enough; the bytes have to fit the hash before a chunk is handed out.
  EXPECT_EQ(text(f.sync->get_chunk(*HashText::from_text(kFileHash))),
            "server answered 200 (no error code): chunk " + kFileHash + " came back with other bytes");
}

TEST(ChunkEndpoints, APutAfterARenewalSendsTheSameBytes) {
  ServerFixture f;
  auto script = std::make_shared<TokenScript>();
  script->current = "expired";
  script->answer = std::optional<std::string>(f.token);
  HttpSyncServer sync(f.client, f.server.base_url(), f.vault, scripted_source(script));
  const std::string bytes = random_bytes(300000, 2);
  ASSERT_TRUE(sync.put_chunk(hash_hex(bytes), std::make_shared<const tarnelo::base::Bytes>(bytes.begin(), bytes.end())));
  auto put = f.requests(VaultEndpoint::PutChunk);
  ASSERT_EQ(put.size(), 2u);
  // Both requests carry the full 300000 bytes: had the first send used up the body, the second
  // would be shorter or empty.
  EXPECT_EQ(put[0].body_size, bytes.size());
  EXPECT_EQ(put[1].body_size, bytes.size());
  // Stored under its hash: the fake refuses bytes that do not hash to it.
  EXPECT_TRUE(f.files.has_chunk(f.vault_text, hash_hex(bytes).str()));
}

// A server holding an upload (a stalled connection) gives it up when the
// copy cancels its requests, and every later request of that server fails
// at once, without reaching the server; another server of the same vault is
// untouched.
TEST(ChunkEndpoints, CancelledRequestsEndAtOnceAndStayCancelled) {
  ServerFixture f;
  Fault held = Fault::delay_by(std::chrono::milliseconds(0));
  // The zero delay is just a way to get a fault without a canned answer; the hold flag is what
  // keeps the request open until it is released or cancelled.
  held.hold = true;
  f.server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutChunk), held);
  const std::string bytes = random_bytes(1000, 3);
  auto shared = std::make_shared<const tarnelo::base::Bytes>(bytes.begin(), bytes.end());
  // put_chunk blocks, so it runs on its own thread. The lambda refers to f, bytes and shared; all
  // are declared before the future, whose destructor waits for the thread, so they outlive it even
  // when an assertion leaves the test early.
  auto upload = std::async(std::launch::async, [&] { return f.sync->put_chunk(hash_hex(bytes), shared); });
  // Waits up to 3000 x 10 ms = 30 s for the request to arrive. Cancelling earlier could hit the
  // call before it was sent and would not test a stalled connection.
  for (int i = 0; i < 3000 && f.server.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.server.held(), 1u) << "the upload is under way";

  f.sync->cancel_requests();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the held upload ends";
  EXPECT_EQ(text(upload.get()), "offline: the request was cancelled");
  // Taken after the cancel, so that the equal count below shows the chunk request was refused
  // without going out.
  const auto asked = f.requests(VaultEndpoint::GetChunk).size();
  EXPECT_EQ(text(f.sync->get_chunk(hash_hex(bytes))), "offline: the request was cancelled");
  EXPECT_EQ(f.requests(VaultEndpoint::GetChunk).size(), asked) << "nothing more is sent";

  f.server.release_held();
  // Uses the same f.client as the cancelled server, so its success shows that the cancelled state
  // belongs to the HttpSyncServer object and not to the HTTP client.
  HttpSyncServer other(f.client, f.server.base_url(), f.vault, make_token_source([t = f.token] { return t; }, {}));
  auto none = other.get_chunk(hash_hex(bytes));
  EXPECT_TRUE(none) << text(none);
}

// Sync now on a cycle held by a server that stopped answering: the request
// that has waited ends (cancelled), one that went out just now is left to
// finish, and later requests go out as usual.
TEST(ChunkEndpoints, CancellingTheWaitingRequestsEndsOnlyThoseThatWaited) {
  ServerFixture f;
  Fault held = Fault::delay_by(std::chrono::milliseconds(0));
  held.hold = true;
  const auto rule = f.server.add_fault("PUT", FakeVaultFiles::pattern(VaultEndpoint::PutChunk), held);
  const std::string bytes = random_bytes(1000, 5);
  auto shared = std::make_shared<const tarnelo::base::Bytes>(bytes.begin(), bytes.end());
  auto upload = std::async(std::launch::async, [&] { return f.sync->put_chunk(hash_hex(bytes), shared); });
  for (int i = 0; i < 3000 && f.server.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.server.held(), 1u) << "the upload is under way";

  // The argument is the least time a request must have waited to be cancelled, and the return
  // value counts those cancelled: with one hour the young upload is spared, with 0 ms it is hit.
  EXPECT_EQ(f.sync->cancel_waiting(std::chrono::hours(1)), 0u) << "it has not waited that long";
  EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(f.sync->cancel_waiting(std::chrono::milliseconds(0)), 1u);
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the held upload ends";
  EXPECT_EQ(text(upload.get()), "offline: the request was cancelled");

  f.server.remove_fault(rule);
  f.server.release_held();
  // The same server object as before: unlike cancel_requests(), this cancel leaves no lasting
  // mark.
  auto again = f.sync->put_chunk(hash_hex(bytes), shared);
  EXPECT_TRUE(again) << text(again) << ": a later request is not cancelled";
  EXPECT_TRUE(f.files.has_chunk(f.vault_text, hash_hex(bytes).str()));
}

TEST(FileEndpoints, RequestsOnTheWire) {
  ServerFixture f;
  const std::string a = random_bytes(262144, 3), b = random_bytes(1200, 4);
  // The first chunk is listed twice on purpose: the list describes the file in order, so a
  // repeated chunk must appear at each place it occupies and may not be folded into one.
  std::vector<ChunkRef> chunks{{hash_hex(a), a.size()}, {hash_hex(b), b.size()}, {hash_hex(a), a.size()}};
  auto put = f.sync->put_remote_file("New Notes/plan #1.md", 0, hash_hex(a + b + a), chunks);
  ASSERT_TRUE(put) << text(put);
  // None of the chunks was sent beforehand, so the server names what it lacks. That is an outcome
  // and not an error, as the caller can send the chunks and commit again.
  EXPECT_TRUE(put->is<CommitOutcome::MissingChunks>());
  auto logged = f.requests(VaultEndpoint::PutFile);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/v1/vaults/" + f.vault_text + "/files/New%20Notes/plan%20%231.md");
  EXPECT_EQ(logged[0].header("x-parent-rev"), "0");
  EXPECT_EQ(logged[0].header("x-hash"), hash_hex(a + b + a).str());
  EXPECT_EQ(logged[0].body, R"({"chunks":[{"hash":")" + hash_hex(a).str() + R"(","size":262144},{"hash":")" +
                                hash_hex(b).str() + R"(","size":1200},{"hash":")" + hash_hex(a).str() +
                                R"(","size":262144}]})");
  EXPECT_EQ(put_body({}), R"({"chunks":[]})");

  f.files.put_file(f.vault_text, "it's a.md", "x");
  auto renamed = f.sync->rename_remote_file("it's a.md", "c/d é.md", 0);
  ASSERT_TRUE(renamed) << text(renamed);
  auto rename = f.requests(VaultEndpoint::Rename);
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].target, "/api/v1/vaults/" + f.vault_text + "/rename");
  EXPECT_EQ(rename[0].body, R"({"from":"it's a.md","parentRev":0,"to":"c/d é.md"})");
  // 18446744073709551615 is the largest 64-bit unsigned value. It has to stay an exact integer;
  // passing through a double would round it to 2^64.
  EXPECT_EQ(rename_body("a\"b\\", "c", 18446744073709551615ull), R"({"from":"a\"b\\","parentRev":18446744073709551615,"to":"c"})");

  ASSERT_TRUE(f.sync->delete_remote_file("x.md", 7));
  EXPECT_EQ(f.requests(VaultEndpoint::DeleteFile)[0].header("x-parent-rev"), "7");

  // A text that is no vault path never reaches a URL (the HTTP layer would
  // resolve "..": files/a/../../x is another endpoint).
  const std::size_t before = f.server.request_count();
  EXPECT_EQ(text(f.sync->get_remote_file("a/../../rename")), "invalid path: dot segment");
  EXPECT_EQ(text(f.sync->delete_remote_file("/etc/passwd", 1)), "invalid path: absolute path");
  EXPECT_EQ(text(f.sync->rename_remote_file("a.md", "b/./c.md", 1)), "invalid path: dot segment");
  EXPECT_EQ(f.server.request_count(), before);
}

TEST(FileEndpoints, RemoteDescriptions) {
  ServerFixture f;
  const std::string bytes = random_bytes(700000, 5);
  std::uint64_t rev = f.files.put_file(f.vault_text, "b.bin", bytes);
  auto remote = f.sync->get_remote_file("b.bin");
  ASSERT_TRUE(remote && *remote) << text(remote);
  EXPECT_EQ((*remote)->rev, rev);
  EXPECT_EQ((*remote)->hash, hash_hex(bytes));
  EXPECT_EQ((*remote)->size, bytes.size());
  // The server's list must equal the one cut locally from the same bytes, in order; matching
  // chunks by hash depends on both sides cutting alike.
  EXPECT_EQ((*remote)->chunks, tarnelo::contracts::chunk_ref_list(bytes).chunks);
  EXPECT_FALSE(*f.sync->get_remote_file("nothing.md"));

  const std::string c = R"({"hash":")" + kFileHash + R"(","size":1})";
  // One fault per body: no chunks, a negative size, and a chunk hash in upper case. Each is a 200
  // that cannot be decoded and is reported as offline, not as a missing file.
  for (const std::string& bad : {R"({"hash":")" + kFileHash + R"(","rev":1,"size":1})",
                                 R"({"hash":")" + kFileHash + R"(","rev":1,"chunks":[],"size":-1})",
                                 R"({"hash":")" + kFileHash + R"(","rev":1,"chunks":[{"hash":")" +
                                     std::string(64, 'A') + R"(","size":1}],"size":1})"}) {
    f.server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::GetFile), Fault::answer(200, bad), 0);
    EXPECT_EQ(text(f.sync->get_remote_file("b.bin")), "offline: error decoding response body") << bad;
    f.server.clear_faults();
  }
  f.server.add_fault(
      "GET", FakeVaultFiles::pattern(VaultEndpoint::GetFile),
      Fault::answer(200, R"({"hash":")" + kFileHash + R"(","rev":2,"chunks":[)" + c + R"(],"size":1,"x":[]} )"));
  auto extra = f.sync->get_remote_file("b.bin");
  ASSERT_TRUE(extra && *extra) << text(extra);
  EXPECT_EQ((*extra)->chunks.size(), 1u);
}

TEST(CommitOutcomes, EveryStatusByTheTable) {
  ServerFixture f;
  struct Case {
    int status;
    std::string body;
    std::string expect;  // outcome word, or the error text
  };
  const std::string miss = R"({"error":{"code":"missing_chunks","message":"m","details":{"missing":[")" + kFileHash +
                           R"(",")" + kHash2 + R"("]}}})";
  // Status first, then body. 403 and 404 mean forbidden and gone whatever the body says, and 409
  // is a conflict even with the code bad_request or HTML; its entry is attached when it decodes
  // and left out when not. 422 counts as missing chunks by its code alone, and a list that cannot
  // be read becomes an empty one. For 200 the entry is required, while merged has to be the
  // boolean true: the string "true" gives committed. 201 is not taken as a success.
  const Case cases[] = {
      {200, R"({"entry":)" + entry_text() + R"(,"merged":true})", "merged"},
      {200, R"({"entry":)" + entry_text() + R"(,"merged":false})", "committed"},
      {200, R"({"entry":)" + entry_text() + "}", "committed"},
      {200, R"({"entry":)" + entry_text() + R"(,"merged":"true"})", "committed"},
      {200, "{}", "server answered 200 (no error code): entry in response: invalid type: null, expected struct Entry"},
      {200, R"({"merged":true})",
       "server answered 200 (no error code): entry in response: invalid type: null, expected struct Entry"},
      {200, R"({"entry":{"path":"a.md"}})", "server answered 200 (no error code): entry in response: missing field `hash`"},
      {200, R"({"entry":)" + entry_text("../x") + "}", "server answered 200 (no error code): entry in response: dot segment"},
      {200, "not json", "offline: error decoding response body"},
      {200, R"({"entry":)" + entry_text() + "} x", "offline: error decoding response body"},
      {204, "", "committed"},
      {403, R"({"error":{"code":"conflict","message":"x"}})", "forbidden"},
      {404, "<html>", "gone"},
      {409, R"({"error":{"code":"bad_request","message":"stale","details":{"entry":)" + entry_text() + "}}}", "conflict+entry"},
      {409, "<html>conflict</html>", "conflict"},
      {409, R"({"error":{"code":"conflict","message":"stale","details":{"entry":{"path":"a.md"}}}})", "conflict"},
      {422, miss, "missing chunks 2"},
      {422, R"({"error":{"code":"missing_chunks","message":"m","details":{}}})", "missing chunks 0"},
      {422, R"({"error":{"code":"missing_chunks","message":"m","details":null}})", "missing chunks 0"},
      {422, R"({"error":{"code":"missing_chunks","message":"m","details":{"missing":[")" + std::string(64, 'A') + R"("]}}})",
       "missing chunks 0"},
      {422, R"({"error":{"code":"bad_request","message":"no"}})", "server answered 422 bad_request: no"},
      {422, "plain text", "server answered 422 (no error code): HTTP 422"},
      {201, R"({"entry":)" + entry_text() + "}", "server answered 201 (no error code): HTTP 201"},
      {500, R"({"error":{"code":"policy_unsupported","message":"p"}})", "server answered 500 policy_unsupported: p"},
  };
  // Deleting a file uses the same URL pattern as putting it, and "*" covers both methods, so one
  // rule feeds both rounds of the inner loop.
  const std::string pattern = FakeVaultFiles::pattern(VaultEndpoint::PutFile);
  for (const auto& c : cases) {
    f.server.clear_faults();
    f.server.add_fault("*", pattern, Fault::answer(c.status, c.body));
    // Round 0 puts and round 1 deletes. Both must read a given answer in the same way, so a table
    // row has a single expectation for the two.
    for (int op = 0; op < 2; ++op) {
      auto r = op == 0 ? f.sync->put_remote_file("a.md", 3, *HashText::from_text(kFileHash), {})
                       : f.sync->delete_remote_file("a.md", 3);
      std::string got;
      if (!r) {
        got = text(r);
      } else {
        got = std::string(commit_outcome_word(*r));
        // The word alone would hide whether the server's entry came through, so it is marked here;
        // the count of missing chunks is added in the same way, giving texts like "missing chunks
        // 2".
        if (const auto* conflict = r->as<CommitOutcome::Conflict>(); conflict && conflict->entry) got += "+entry";
        if (const auto* lacking = r->as<CommitOutcome::MissingChunks>())
          got += " " + std::to_string(lacking->hashes.size());
      }
      EXPECT_EQ(got, c.expect) << c.status << " " << c.body;
    }
  }

  f.server.clear_faults();
  f.server.add_fault("*", pattern, Fault::answer(200, R"({"entry":)" + entry_text("Ä/x.md", 9) + "}"));
  auto entry = f.sync->put_remote_file("a.md", 3, *HashText::from_text(kFileHash), {});
  ASSERT_TRUE(entry && entry->is<CommitOutcome::Committed>()) << text(entry);
  const auto& e = entry->as<CommitOutcome::Committed>()->entry;
  EXPECT_EQ(e.rev, 9u);
  EXPECT_EQ(tarnelo::base::format_rfc3339(e.mod_time), "2026-05-01T08:00:00Z");

  f.server.add_fault("*", FakeVaultFiles::pattern(VaultEndpoint::Rename), Fault::answer(204, ""));
  auto placeholder = f.sync->rename_remote_file("a.md", "b.md", 1);
  ASSERT_TRUE(placeholder && placeholder->is<CommitOutcome::Committed>());
  // A 204 brings no entry, so the outcome carries a fixed placeholder in its place. It says
  // nothing of the renamed file, and a caller that needs the revision has to ask for it.
  EXPECT_EQ(placeholder->as<CommitOutcome::Committed>()->entry, placeholder_entry());
  EXPECT_EQ(placeholder_entry().hash.str(), std::string(64, '0'));
}

TEST(CommitOutcomes, TheFakeServerDecidesConditionally) {
  ServerFixture f;
  const std::string text1 = "line one\nline two\n";
  std::uint64_t rev = f.files.put_file(f.vault_text, "notes/a.md", text1);
  auto chunk = tarnelo::contracts::chunk_ref_list(text1);

  // Parent 0 on an existing file: conflict with the server's entry.
  auto create = f.sync->put_remote_file("notes/a.md", 0, chunk.hash, chunk.chunks);
  // The pushed bytes are the same as the server's, and it is a conflict all the same: parent 0
  // claims that nothing is at the path.
  ASSERT_TRUE(create && create->is<CommitOutcome::Conflict>()) << text(create);
  ASSERT_TRUE(create->as<CommitOutcome::Conflict>()->entry);
  EXPECT_EQ(create->as<CommitOutcome::Conflict>()->entry->rev, rev);

  // A stale parent on a text file: the server merges.
  const std::string text2 = "line one\nline two\nline three\n";
  auto pushed = tarnelo::contracts::chunk_ref_list(text2);
  f.files.put_file(f.vault_text, "staging-only.bin", text2);  // the chunk reaches the store
  f.files.put_file(f.vault_text, "notes/a.md", "line zero\nline one\nline two\n");
  // The parent is now one revision behind. Since then the server's text gained a line at the top,
  // and this put adds one at the end, so both changes fit together into four lines.
  auto merged = f.sync->put_remote_file("notes/a.md", rev, pushed.hash, pushed.chunks);
  ASSERT_TRUE(merged && merged->is<CommitOutcome::Merged>()) << text(merged);
  EXPECT_EQ(*f.files.file_bytes(f.vault_text, "notes/a.md"), "line zero\nline one\nline two\nline three\n");

  // A stale parent on anything else: conflict.
  f.files.put_file(f.vault_text, "b.bin", "1");
  std::uint64_t b_rev = f.files.put_file(f.vault_text, "b.bin", "2");
  auto stale = f.sync->put_remote_file("b.bin", b_rev - 1, pushed.hash, pushed.chunks);
  ASSERT_TRUE(stale && stale->is<CommitOutcome::Conflict>());

  // With nothing at the path the outcome is gone and not a conflict, although parent 4 matches no
  // revision of it.
  auto gone = f.sync->delete_remote_file("nothing.bin", 4);
  ASSERT_TRUE(gone && gone->is<CommitOutcome::Gone>());
  auto deleted = f.sync->delete_remote_file("b.bin", b_rev);
  ASSERT_TRUE(deleted && deleted->is<CommitOutcome::Committed>()) << text(deleted);
  EXPECT_FALSE(f.files.file(f.vault_text, "b.bin"));

  // A view member is refused every write.
  std::string viewer = f.api.mint_session("val");
  f.files.set_role(f.vault_text, f.api.account_by_name("val")->user_id, FakeRole::View);
  HttpSyncServer view(f.client, f.server.base_url(), f.vault, make_token_source([&] { return viewer; }, {}));
  // A writer would get a conflict here, as parent 0 meets an existing file. The viewer's role is
  // judged first, so the outcome is forbidden; reading still works below.
  auto refused = view.put_remote_file("notes/a.md", 0, pushed.hash, pushed.chunks);
  ASSERT_TRUE(refused && refused->is<CommitOutcome::Forbidden>()) << text(refused);
  EXPECT_TRUE(*view.get_remote_file("notes/a.md"));
}

namespace {

// Sends the text's chunks, then commits it on `parent`.
SyncResult<CommitOutcome> push_text(ServerFixture& f, const std::string& path, std::uint64_t parent,
                                    const std::string& bytes) {
  auto chunked = tarnelo::contracts::chunk_ref_list(bytes);
  std::size_t at = 0;
  for (const auto& c : chunked.chunks) {
    // The chunks lie one after another in the text, so the offset is the start of the current one
    // and moves on by its size. Each piece is a copy of its own that the request can share.
    auto piece = std::make_shared<const tarnelo::base::Bytes>(bytes.begin() + at, bytes.begin() + at + c.size);
    at += c.size;
    // Returns at once when a chunk fails. The chunks go before the commit, because a commit that
    // names chunks the server lacks is answered with missing chunks.
    TARNELO_TRY(f.sync->put_chunk(c.hash, piece));
  }
  return f.sync->put_remote_file(path, parent, chunked.hash, chunked.chunks);
}

}  // namespace

// A stale put of a page is merged three ways against the content at its
// parent revision: edits in place, deletes kept, repeated lines kept;
// overlapping edits are a conflict that changes nothing.
TEST(CommitOutcomes, StaleTextPutsMergeThreeWays) {
  const std::string base = "# Plan\none\ntwo\nthree\nfour\nfive\n";
  struct Case {
    std::string name, server, pushed;
    std::optional<std::string> merged;  // none: a conflict
  };
  // In the second row the server dropped "two" and the device, whose text still has it, changed
  // "five" to "five!". Compared with the base, "two" is unchanged on the device, so the server's
  // deletion wins; a comparison of the two texts alone could not tell it from an insertion. In the
  // fourth row the device's second "one" is new against the base and must not be taken for a
  // duplicate.
  const std::vector<Case> cases = {
      {"different lines", "# Plan\none\nTWO\nthree\nfour\nfive\n", "# Plan\none\ntwo\nthree\nFOUR\nfive\n",
       "# Plan\none\nTWO\nthree\nFOUR\nfive\n"},
      {"a deleted line stays deleted", "# Plan\none\nthree\nfour\nfive\n", "# Plan\none\ntwo\nthree\nfour\nfive!\n",
       "# Plan\none\nthree\nfour\nfive!\n"},
      {"an insertion stays in place", "# Plan\none\ntwo\nthree\nfour\nfive\nsix\n", "# Plan\nzero\none\ntwo\nthree\nfour\nfive\n",
       "# Plan\nzero\none\ntwo\nthree\nfour\nfive\nsix\n"},
      {"a repeated line is kept", "# Plan\none\ntwo\nthree\nfour\nfive\n# End\n", "# Plan\none\none\ntwo\nthree\nfour\nfive\n",
       "# Plan\none\none\ntwo\nthree\nfour\nfive\n# End\n"},
      {"the same edit on both sides once", "# Plan\none\n2\nthree\nfour\nfive\n", "# Plan\none\n2\nthree\nfour\nfive\n",
       std::nullopt},  // identical to the server's: no revision (checked below)
      {"one line edited both ways", "# Plan\none\ntwo (server)\nthree\nfour\nfive\n",
       "# Plan\none\ntwo (device)\nthree\nfour\nfive\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    const std::uint64_t parent = f.files.put_file(f.vault_text, "a.md", base);
    const std::uint64_t server_rev = f.files.put_file(f.vault_text, "a.md", c.server);
    // The length of the journal before the push, to prove later that no revision was written for a
    // conflict or for equal texts.
    const auto journal = f.files.journal(f.vault_text).size();
    auto out = push_text(f, "a.md", parent, c.pushed);
    ASSERT_TRUE(out) << c.name << ": " << text(out);
    // Tested before the merged value, since the row with equal texts has none either and would
    // otherwise be expected to conflict.
    if (c.pushed == c.server) {
      // Nothing to write: the current entry, no new revision.
      ASSERT_TRUE(out->is<CommitOutcome::Committed>()) << c.name;
      EXPECT_EQ(out->as<CommitOutcome::Committed>()->entry.rev, server_rev) << c.name;
      EXPECT_EQ(f.files.journal(f.vault_text).size(), journal) << c.name;
    } else if (c.merged) {
      ASSERT_TRUE(out->is<CommitOutcome::Merged>()) << c.name;
      EXPECT_EQ(f.files.file_bytes(f.vault_text, "a.md"), *c.merged) << c.name;
      EXPECT_EQ(out->as<CommitOutcome::Merged>()->entry.rev, f.files.file(f.vault_text, "a.md")->rev) << c.name;
    } else {
      ASSERT_TRUE(out->is<CommitOutcome::Conflict>()) << c.name;
      ASSERT_TRUE(out->as<CommitOutcome::Conflict>()->entry) << c.name;
      EXPECT_EQ(out->as<CommitOutcome::Conflict>()->entry->rev, server_rev) << c.name;
      // A conflict leaves the server's text and its journal untouched, and the entry at server_rev
      // tells the device which revision it has to deal with.
      EXPECT_EQ(f.files.file_bytes(f.vault_text, "a.md"), c.server) << c.name;
      EXPECT_EQ(f.files.journal(f.vault_text).size(), journal) << c.name;
    }
    // Every revision's bytes stay.
    EXPECT_EQ(f.files.revision_bytes(f.vault_text, parent), base) << c.name;
    // The bytes at the parent revision are the base of a later merge, so an overwritten revision
    // must stay readable.
    EXPECT_EQ(f.files.revision_bytes(f.vault_text, server_rev), c.server) << c.name;
  }
}

// The knobs: either outcome forced; successes as 204 and conflicts without an
// entry; a 429; and parent revision 0 meaning "nothing at the path" for put,
// delete and rename alike.
TEST(CommitOutcomes, KnobsAndParentZero) {
  ServerFixture f;
  const std::uint64_t parent = f.files.put_file(f.vault_text, "a.md", "a\nb\nc\n");
  f.files.put_file(f.vault_text, "a.md", "A\nb\nc\n");
  f.files.set_merge_mode(MergeMode::AlwaysConflict);
  auto refused = push_text(f, "a.md", parent, "a\nb\nC\n");
  ASSERT_TRUE(refused && refused->is<CommitOutcome::Conflict>()) << text(refused);
  f.files.set_merge_mode(MergeMode::AlwaysMerge);
  // Here both sides changed the first line, which three-way merging would call a conflict. Forced
  // to merge, the fake keeps both versions, "A" and then "a2".
  auto forced = push_text(f, "a.md", parent, "a2\nb\nc\n");
  ASSERT_TRUE(forced && forced->is<CommitOutcome::Merged>()) << text(forced);
  EXPECT_EQ(f.files.file_bytes(f.vault_text, "a.md"), "A\na2\nb\nc\n");
  f.files.set_merge_mode(MergeMode::ThreeWay);

  f.files.set_bare_answers(true);
  const std::uint64_t current = f.files.file(f.vault_text, "a.md")->rev;
  auto bare = push_text(f, "a.md", current, "new\n");
  ASSERT_TRUE(bare && bare->is<CommitOutcome::Committed>()) << text(bare);
  // A 204 has no entry, so this 0 is the placeholder's revision and not the file's. Used as a
  // parent it would mean that nothing is at the path and end in a conflict.
  EXPECT_EQ(bare->as<CommitOutcome::Committed>()->entry.rev, 0u);
  EXPECT_EQ(f.files.file_bytes(f.vault_text, "a.md"), "new\n");
  auto bare_conflict = push_text(f, "a.md", 0, "other\n");
  ASSERT_TRUE(bare_conflict && bare_conflict->is<CommitOutcome::Conflict>()) << text(bare_conflict);
  EXPECT_FALSE(bare_conflict->as<CommitOutcome::Conflict>()->entry);
  f.files.set_bare_answers(false);

  f.files.rate_limit(1);
  auto limited = f.sync->fetch_manifest(0);
  ASSERT_FALSE(limited);
  EXPECT_EQ(text(limited.error()), "server answered 429 rate_limited: too many requests; try again later");
  EXPECT_TRUE(f.sync->fetch_manifest(0));

  // 0: a file is there, so each write is a conflict with its entry.
  const std::uint64_t rev = f.files.file(f.vault_text, "a.md")->rev;
  auto put0 = push_text(f, "a.md", 0, "zero\n");
  auto del0 = f.sync->delete_remote_file("a.md", 0);
  auto ren0 = f.sync->rename_remote_file("a.md", "b.md", 0);
  for (const auto* out : {&put0, &del0, &ren0}) {
    ASSERT_TRUE(*out && (*out)->is<CommitOutcome::Conflict>()) << text(*out);
    ASSERT_TRUE((*out)->as<CommitOutcome::Conflict>()->entry);
    EXPECT_EQ((*out)->as<CommitOutcome::Conflict>()->entry->rev, rev);
  }
  EXPECT_EQ(f.files.file_bytes(f.vault_text, "a.md"), "new\n");
  auto renamed = f.sync->rename_remote_file("a.md", "b.md", rev);
  ASSERT_TRUE(renamed && renamed->is<CommitOutcome::Committed>()) << text(renamed);
  // The rename makes a revision of its own whose bytes are those of the old path, so no chunk has
  // to be sent again.
  EXPECT_EQ(f.files.revision_bytes(f.vault_text, renamed->as<CommitOutcome::Committed>()->entry.rev), "new\n");
}
