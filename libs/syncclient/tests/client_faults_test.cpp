// Faults of the server and the network: each cycle that meets one fails or
// leaves work pending, and the copies converge once the fault is gone.
#include "client_harness.hpp"

#include "syncclient/state_meta.hpp"
#include "syncclient/transfer.hpp"

namespace tarnelo::syncclient::testing {
namespace {

using namespace std::chrono_literals;

std::string chunk_route() { return FakeVaultFiles::pattern(VaultEndpoint::PutChunk); }
std::string file_route() { return FakeVaultFiles::pattern(VaultEndpoint::PutFile); }

class Faults : public TwoDevices {
 protected:
  // Runs a cycle that must fail, then checks that the lock is free again and
  // the status says offline.
  SyncError failing_cycle(Device& d) {
    auto r = run_sync_cycle(*d.client);
    EXPECT_FALSE(r) << d.name << " cycle succeeded";
    EXPECT_EQ(sync_status_snapshot(*d.client).state, CopyState::Offline);
    return r ? SyncError::refused("no failure") : r.error();
  }
};

TEST_F(Faults, ServerErrorsOnChunksAndCommitsFailTheCycleUntilTheyStop) {
  struct Case {
    const char* method;
    std::string pattern;
    int nth;
  };
  const Case cases[] = {{"PUT", chunk_route(), 2}, {"PUT", file_route(), 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string bytes = random_bytes(3 << 20, 10 + round);
    std::string path = "f" + std::to_string(round++) + ".bin";
    a.write(path, bytes);
    auto fault = server.add_fault(c.method, c.pattern, Fault::answer(500), c.nth);
    auto e = failing_cycle(a);
    EXPECT_TRUE(e.is<SyncError::Server>()) << sync_error_text(e);
    server.remove_fault(fault);
    sync(a);
    sync(b);
    EXPECT_EQ(b.read(path), bytes);
  }
  expect_converged();
}

TEST_F(Faults, AnswersLostAfterTheServerAppliedTheChangeAreRecognised) {
  a.write("put.md", "put\n");
  a.write("gone.md", "gone\n");
  a.write("from.md", "moved\n");
  settle();
  struct Case {
    VaultEndpoint endpoint;
    std::function<void()> change;
  };
  const Case cases[] = {
      {VaultEndpoint::PutFile, [&] { a.write("put.md", "put, edited\n"); }},
      {VaultEndpoint::DeleteFile, [&] { a.remove("gone.md"); }},
      {VaultEndpoint::Rename, [&] { fs::rename(a.at("from.md"), a.at("to.md")); }},
  };
  for (const auto& c : cases) {
    c.change();
    auto fault = server.add_fault(std::string(FakeVaultFiles::method(c.endpoint)), FakeVaultFiles::pattern(c.endpoint),
                                  Fault::apply_then_drop(), 1);
    // The transport may send the request again on a fresh connection, or
    // the cycle fails: either way the next cycle finds the change applied.
    auto first = run_sync_cycle(*a.client);
    if (!first) {
      EXPECT_TRUE(first.error().is<SyncError::Offline>()) << sync_error_text(first.error());
    }
    server.remove_fault(fault);
    sync(a);
  }
  EXPECT_EQ(files.file_bytes(vault_text, "put.md"), "put, edited\n");
  EXPECT_FALSE(files.file(vault_text, "gone.md"));
  EXPECT_FALSE(files.file(vault_text, "from.md"));
  sync(b);
  EXPECT_EQ(b.read("put.md"), "put, edited\n");
  EXPECT_FALSE(b.has("gone.md"));
  EXPECT_EQ(b.read("to.md"), "moved\n");
  expect_converged();
}

TEST_F(Faults, MissingChunksTwiceThenCommittedAndAlwaysLeavesThePushPending) {
  a.write("twice.bin", random_bytes(100000, 4));
  auto f1 = server.add_fault("PUT", file_route(), Fault::answer(422, tarnelo::testing::missing_chunks_body()), 1);
  auto f2 = server.add_fault("PUT", file_route(), Fault::answer(422, tarnelo::testing::missing_chunks_body()), 2);
  auto r = sync(a);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(r.failed, 0u);
  server.remove_fault(f1);
  server.remove_fault(f2);

  auto before = *local_rev(a.client->state());
  a.write("always.bin", random_bytes(100000, 5));
  auto always = server.add_fault("PUT", file_route(), Fault::answer(422, tarnelo::testing::missing_chunks_body()));
  r = sync(a);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(sync_status_snapshot(*a.client).pending, 1u);
  EXPECT_EQ(*local_rev(a.client->state()), before);  // the position waits for the file
  EXPECT_FALSE(files.file(vault_text, "always.bin"));
  server.remove_fault(always);
  r = sync(a);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(sync_status_snapshot(*a.client).pending, 0u);
  EXPECT_GT(*local_rev(a.client->state()), before);
  expect_converged();
}

TEST_F(Faults, ManifestFailingOnItsSecondPageAppliesNothingTwice) {
  files.set_page_size(2);
  for (int i = 0; i < 6; ++i) files.put_file(vault_text, "p" + std::to_string(i) + ".md", "page file\n");
  auto fault = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest), Fault::answer(503), 2);
  auto e = failing_cycle(b);
  EXPECT_TRUE(e.is<SyncError::Server>());
  EXPECT_FALSE(b.has("p0.md"));  // every page is fetched before any is applied
  server.remove_fault(fault);
  auto r = sync(b);
  EXPECT_EQ(r.downloads, 7u);  // the vault's marker and the six files
  expect_converged();
}

TEST_F(Faults, AFeedThatDoesNotMoveOnFailsInsteadOfLooping) {
  files.put_file(vault_text, "x.md", "x\n");
  sync(b);  // position at the real journal
  auto fault = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest),
                                Fault::answer(200, R"({"journalId":")" + files.journal_id(vault_text) +
                                                       R"(","latestRev":0,"changes":[],"truncated":true})"));
  auto e = failing_cycle(b);
  EXPECT_NE(sync_error_text(e).find("did not move past"), std::string::npos) << sync_error_text(e);
  server.remove_fault(fault);
  expect_converged();
}

TEST_F(Faults, ACorruptChunkIsRefusedAndFetchedAgainLater) {
  std::string bytes = random_bytes(3 << 20, 6);
  a.write("c.bin", bytes);
  sync(a);
  auto fault = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::GetChunk), Fault::corrupt(), 1);
  auto e = failing_cycle(b);
  EXPECT_NE(sync_error_text(e).find("other bytes"), std::string::npos) << sync_error_text(e);
  EXPECT_FALSE(b.has("c.bin"));
  server.remove_fault(fault);
  sync(b);
  EXPECT_EQ(b.read("c.bin"), bytes);
  expect_converged();
}

TEST_F(Faults, OneRefusedTokenIsRenewedAndTheCycleGoesOn) {
  int renewals = 0;
  std::string t = a.token;
  a.server = std::make_shared<HttpSyncServer>(a.http, server.base_url(), vault,
                                              make_token_source([t] { return t; },
                                                                [&renewals, t](const std::string&) {
                                                                  ++renewals;
                                                                  return SyncResult<std::optional<std::string>>(t);
                                                                }));
  reopen(a);
  a.write("x.md", "x\n");
  server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest), Fault::answer(401), 1);
  sync(a);
  EXPECT_EQ(renewals, 1);
  expect_converged();
}

TEST_F(Faults, RoleDroppedToViewStopsPushingAndKeepsTheEdit) {
  a.write("x.md", "x\n");
  settle();
  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::View);
  a.write("x.md", "edited after the role dropped\n");
  a.write("y.md", "new\n");
  auto r = sync(a);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_TRUE(a.client->view_only());
  EXPECT_TRUE(sync_status_snapshot(*a.client).read_only);
  EXPECT_EQ(files.file_bytes(vault_text, "x.md"), "x\n");
  EXPECT_EQ(a.read("x.md"), "edited after the role dropped\n");
  // The role comes back; the copy is opened again as an editable one.
  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Owner);
  reopen(a);
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "x.md"), "edited after the role dropped\n");
  expect_converged();
}

// Runs a local edit once, in the middle of a transfer: after the first
// chunk of an upload went out, after a download looked the file up on the
// server (and before it writes the file), or at the pull (after the rescan,
// before the push).
class EditingServer final : public SyncServer {
 public:
  enum class When { Upload, Download, Manifest };
  EditingServer(std::shared_ptr<SyncServer> inner, std::function<void()> edit, When when = When::Upload)
      : inner_(std::move(inner)), edit_(std::move(edit)), when_(when) {}
  SyncResult<Manifest> fetch_manifest(std::uint64_t rev, std::stop_token s) override {
    if (when_ == When::Manifest) std::call_once(once_, edit_);
    return inner_->fetch_manifest(rev, s);
  }
  SyncResult<std::optional<Remote>> get_remote_file(std::string_view p, std::stop_token s) override {
    auto r = inner_->get_remote_file(p, s);
    if (when_ == When::Download) std::call_once(once_, edit_);
    return r;
  }
  SyncResult<std::optional<SharedBytes>> get_chunk(const HashText& h, std::stop_token s) override {
    return inner_->get_chunk(h, s);
  }
  SyncResult<std::vector<HashText>> find_missing_chunks(const std::vector<HashText>& h, std::stop_token s) override {
    return inner_->find_missing_chunks(h, s);
  }
  SyncResult<void> put_chunk(const HashText& h, SharedBytes b, std::stop_token s) override {
    auto r = inner_->put_chunk(h, std::move(b), s);
    if (when_ == When::Upload) std::call_once(once_, edit_);
    return r;
  }
  SyncResult<CommitOutcome> put_remote_file(std::string_view p, std::uint64_t r, const HashText& h,
                                            const std::vector<ChunkRef>& c, std::stop_token s) override {
    return inner_->put_remote_file(p, r, h, c, s);
  }
  SyncResult<CommitOutcome> delete_remote_file(std::string_view p, std::uint64_t r, std::stop_token s) override {
    return inner_->delete_remote_file(p, r, s);
  }
  SyncResult<CommitOutcome> rename_remote_file(std::string_view f, std::string_view t, std::uint64_t r,
                                               std::stop_token s) override {
    return inner_->rename_remote_file(f, t, r, s);
  }

 private:
  std::shared_ptr<SyncServer> inner_;
  std::function<void()> edit_;
  When when_;
  std::once_flag once_;
};

// The file is the first upload taken from the queue; the one queued after
// it still goes, and the changed file is left pending for the next cycle.
TEST_F(Faults, AFileChangedDuringItsUploadIsNotCommittedHalfOld) {
  std::string v2 = random_bytes(6 << 20, 8);
  auto real = a.server;
  a.server = std::make_shared<EditingServer>(real, [&] { write_file(a.at("big.bin"), v2); });
  reopen(a);
  a.server = real;
  a.write("a-other.md", "queued after it\n");
  a.write("big.bin", random_bytes(6 << 20, 7));
  auto r = sync(a);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(sync_status_snapshot(*a.client).pending, 1u);
  EXPECT_EQ(files.file_bytes(vault_text, "a-other.md"), "queued after it\n");
  EXPECT_FALSE(files.file(vault_text, "big.bin"));
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "big.bin"), v2);
  reopen(a);
  expect_converged();
}

// The file goes back to what the server has between the cycle's scan and its
// push, then forward again: the push sent what the disk held when it read
// the file, and the copy must not take the content its index holds for
// sent, or those bytes would never leave this device.
TEST_F(Faults, AFileChangedBackBetweenTheScanAndThePushGoesAgain) {
  const std::string old_bytes = random_bytes(300 << 10, 21), new_bytes = random_bytes(300 << 10, 22);
  a.write("tog.bin", old_bytes);
  sync(a);
  ASSERT_EQ(files.file_bytes(vault_text, "tog.bin"), old_bytes);
  auto real = a.server;
  a.server = std::make_shared<EditingServer>(real, [&] { write_file(a.at("tog.bin"), old_bytes); },
                                             EditingServer::When::Manifest);
  reopen(a);
  a.server = real;
  a.write("tog.bin", new_bytes);  // the next scan indexes these
  const CycleReport raced = sync(a);
  EXPECT_EQ(raced.failed, 1u);
  EXPECT_TRUE(files.file_bytes(vault_text, "tog.bin") == old_bytes);
  a.write("tog.bin", new_bytes);  // the writer's last word: same bytes as indexed
  sync(a);
  EXPECT_TRUE(files.file_bytes(vault_text, "tog.bin") == new_bytes) << "the new bytes never left";
  reopen(a);
  expect_converged();
}

TEST_F(Faults, ASaveDuringADownloadIsNotOverwritten) {
  std::string v1 = random_bytes(3 << 20, 11), v2 = random_bytes(3 << 20, 12);
  a.write("big.bin", v1);
  settle();
  a.write("big.bin", v2);
  sync(a);
  auto real = b.server;
  // The save goes through the copy's store, as the editor's saves do.
  auto save = [&] {
    auto saved = b.stores->write_store_file(vault, "big.bin", vaultstore::content_from_text("saved here meanwhile"),
                                            vaultstore::WriteOptions{});
    ASSERT_TRUE(saved);
  };
  b.server = std::make_shared<EditingServer>(real, save, EditingServer::When::Download);
  reopen(b);
  b.server = real;
  // The download does not overwrite the save; the push then meets the save
  // as an edit against the server's newer version and keeps it as a
  // conflict copy.
  auto r = sync(b);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_TRUE(kept_somewhere(b, "saved here meanwhile"));
  EXPECT_TRUE(b.read("big.bin") == v2);
  sync(a);
  EXPECT_TRUE(kept_somewhere(a, "saved here meanwhile"));
  expect_converged();
}

TEST_F(Faults, AFileOverTheSizeLimitIsLeftPendingAndDoesNotBlockTheOthers) {
  a.write("a-other.md", "goes out\n");
  a.write("zz.bin", "small when indexed");
  // After the rescan the file grows past the limit (sparse, so nothing is
  // read); it is the first upload taken from the queue.
  auto real = a.server;
  a.server = std::make_shared<EditingServer>(real, [&] { fs::resize_file(a.at("zz.bin"), kMaxUploadBytes + 1); },
                                             EditingServer::When::Manifest);
  reopen(a);
  a.server = real;
  auto r = sync(a);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.pushed, 1u);
  EXPECT_EQ(files.file_bytes(vault_text, "a-other.md"), "goes out\n");
  EXPECT_FALSE(files.file(vault_text, "zz.bin"));
  EXPECT_EQ(sync_status_snapshot(*a.client).pending, 1u);

  a.write("zz.bin", "fits again");
  reopen(a);
  r = sync(a);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(files.file_bytes(vault_text, "zz.bin"), "fits again");
  expect_converged();
}

TEST_F(Faults, AStalledResponseTimesOutAndFreesTheLock) {
  platform::http::Settings quick;
  quick.idle_timeout = 300ms;
  quick.connect_timeout = 1000ms;
  b.http = *platform::http::Client::create(quick);
  std::string t = b.token;
  b.server = std::make_shared<HttpSyncServer>(b.http, server.base_url(), vault, make_token_source([t] { return t; }, {}));
  reopen(b);
  a.write("x.md", "x\n");
  sync(a);
  auto fault = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest), Fault::delay_by(3s), 1);
  auto e = failing_cycle(b);
  EXPECT_TRUE(e.is<SyncError::Offline>()) << sync_error_text(e);
  server.remove_fault(fault);
  sync(b);  // the lock was given back
  EXPECT_EQ(b.read("x.md"), "x\n");
  expect_converged();
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
