// Crashes: the engine stops at a named point (a failpoint throws), is
// dropped and opened again from disk, and the copies still converge with
// nothing lost. And one real kill: a separate process syncing is SIGKILLed
// in the middle of its batches, and sync.db holds only whole transactions.
#include "client_harness.hpp"

#include "base/atomic_file.hpp"
#include "support/process.hpp"
#include "syncclient/state_held.hpp"
#include "syncclient/state_kept.hpp"
#include "syncclient/transfer_staging.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnelo::syncclient::testing {
namespace {

using namespace std::chrono_literals;

struct Crash {};

class Crashes : public TwoDevices {
 protected:
  // The next time `d`'s engine reaches `point`, it stops there.
  void arm(Device& d, std::string point) {
    auto armed = std::make_shared<std::string>(std::move(point));
    d.options.failpoint = [armed](std::string_view at) {
      if (!armed->empty() && at == *armed) {
        armed->clear();
        throw Crash{};
      }
    };
    reopen(d);
  }
  void crash_cycle(Device& d) {
    EXPECT_THROW((void)run_sync_cycle(*d.client), Crash);
    d.options.failpoint = nullptr;
    reopen(d);
  }
};

TEST_F(Crashes, AfterADownloadWasWrittenBeforeItsBatchCommitted) {
  sync(b);  // the vault's marker first
  for (int i = 0; i < 3; ++i) a.write("d" + std::to_string(i) + ".md", "download " + std::to_string(i) + "\n");
  sync(a);
  arm(b, "download-written");
  crash_cycle(b);
  EXPECT_EQ(b.has("d0.md") + b.has("d1.md") + b.has("d2.md"), 1);  // written, but not recorded
  auto r = sync(b);
  EXPECT_EQ(r.conflicts, 0u);  // the file here already is the server's
  EXPECT_EQ(r.pushed, 0u);
  expect_converged();
}

TEST_F(Crashes, AfterAServerCommitBeforeItsRecord) {
  a.write("c.md", "committed\n");
  a.write("r.md", "renamed\n");
  settle();
  fs::rename(a.at("r.md"), a.at("r2.md"));
  a.write("n.md", "new\n");
  arm(a, "commit-before-record");
  crash_cycle(a);  // the rename reached the server
  arm(a, "commit-before-record");
  crash_cycle(a);  // and then the upload of n.md
  auto r = sync(a);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(files.file_bytes(vault_text, "n.md"), "new\n");
  EXPECT_EQ(files.file_bytes(vault_text, "r2.md"), "renamed\n");
  expect_converged();
}

TEST_F(Crashes, AfterAConflictCopyBeforeTheDownload) {
  a.write("img.png", "base");
  settle();
  a.write("img.png", "laptop");
  b.write("img.png", "desk");
  sync(a);
  arm(b, "conflict-copy-made");
  crash_cycle(b);
  sync(b);
  EXPECT_EQ(b.read("img.png"), "laptop");
  EXPECT_TRUE(kept_somewhere(b, "desk"));
  sync(a);
  EXPECT_TRUE(kept_somewhere(a, "desk"));
  expect_converged();
}

TEST_F(Crashes, DuringAStagingWrite) {
  std::string bytes = random_bytes(5 << 20, 9);
  a.write("s.bin", bytes);
  sync(a);
  // What a crash in the middle of staging leaves: a partial file and a
  // staged copy that does not hold its chunk.
  auto chunks = contracts::chunk_ref_list(bytes).chunks;
  ASSERT_GE(chunks.size(), 2u);
  fs::path staging = vaultstore::staged_chunks_dir(b.root);
  fs::create_directories(staging);
  write_file(staging / (chunks[0].hash.str() + "." + contracts::Ulid::generate().str() + ".part"), "half a chu");
  write_file(staging / chunks[1].hash.str(), "not the chunk's bytes");
  reopen(b);
  sync(b);
  EXPECT_EQ(b.read("s.bin"), bytes);
  EXPECT_FALSE(fs::exists(staging / chunks[1].hash.str()));
  expect_converged();
}

TEST_F(Crashes, AfterHoldingDeletes) {
  for (int i = 0; i < 80; ++i) a.write("h" + std::to_string(100 + i) + ".md", "held " + std::to_string(i) + "\n");
  settle();
  for (int i = 0; i < 25; ++i) a.remove("h" + std::to_string(100 + i) + ".md");
  server.clear_requests();
  arm(a, "held-written");
  crash_cycle(a);
  EXPECT_EQ(count(VaultEndpoint::DeleteFile), 0u);
  auto held = sync_status_snapshot(*a.client).deletes_held;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->total, 25u);
  sync(a);
  EXPECT_EQ(count(VaultEndpoint::DeleteFile), 0u);
  EXPECT_EQ(*answer_held_deletes(*a.client, false), 25u);
  expect_converged();
}

TEST_F(Crashes, BetweenTheTwoHalvesOfKeepHere) {
  for (int i = 0; i < 80; ++i) a.write("k" + std::to_string(100 + i) + ".md", "keep " + std::to_string(i) + "\n");
  settle();
  for (int i = 0; i < 25; ++i) a.remove("k" + std::to_string(100 + i) + ".md");
  sync(a);
  ASSERT_EQ(*answer_held_deletes(*a.client, true), 25u);
  sync(b);
  arm(b, "keep-ignore-written");
  EXPECT_THROW((void)answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::KeepHere), Crash);
  b.options.failpoint = nullptr;
  reopen(b);
  server.clear_requests();
  sync(b);
  EXPECT_EQ(server_writes(), 0u);  // ignored now, and not pushed back
  EXPECT_TRUE(b.has("k100.md"));
  EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::KeepHere), 25u);
  EXPECT_EQ(b.read("k100.md"), "keep 0\n");
  expect_converged();
}

TEST_F(Crashes, BetweenLocalRevAndLocalJournalId) {
  a.write("x.md", "x\n");
  sync(a);
  a.write("y.md", "y\n");
  arm(a, "local-rev-written");
  crash_cycle(a);
  EXPECT_EQ(files.file_bytes(vault_text, "y.md"), "y\n");
  expect_converged();
}

TEST_F(Crashes, OnlyOneEngineRunsACopy) {
  CopyConfig config;
  config.origin = ChangeOrigin::device(a.id);
  config.vault = vault;
  config.root = a.root;
  config.state_path = a.state_path;
  config.device_name = a.name;
  ClientOptions quick;
  quick.open_wait = 100ms;
  auto second = open_sync_client(config, a.server, a.stores, quick);
  ASSERT_FALSE(second);
  EXPECT_EQ(sync_error_text(second.error()), "refused: the copy is open in another sync engine");
  a.client.reset();
  auto third = open_sync_client(config, a.server, a.stores, quick);
  EXPECT_TRUE(third);
}

// The engine's lock file sits beside sync.db; when it cannot be made there
// (here a file stands where the folder should be), the failure names that
// lock file, so the user sees which path is wrong.
TEST_F(Crashes, AnEngineLockThatCannotBeMadeNamesItsFile) {
  const std::filesystem::path blocker = a.state_path.parent_path() / "not-a-folder";
  ASSERT_TRUE(base::write_file_atomic(blocker, "x"));
  CopyConfig config;
  config.origin = ChangeOrigin::device(a.id);
  config.vault = vault;
  config.root = a.root;
  config.state_path = blocker / "sync.db";
  config.device_name = a.name;
  ClientOptions quick;
  quick.open_wait = 100ms;
  auto opened = open_sync_client(config, a.server, a.stores, quick);
  ASSERT_FALSE(opened);
  const std::string text = sync_error_text(opened.error());
  EXPECT_NE(text.find((blocker / "sync.db.lock").string() + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
  EXPECT_EQ(base::read_file(blocker).value_or(""), "x");
}

// The child side of the kill test: syncs one copy until it is killed.
TEST(ClientKillDriver, Run) {
  const char* spec = std::getenv("TARNELO_CYCLE_DRIVER");
  if (!spec) GTEST_SKIP() << "runs only as the kill test's child";
  std::istringstream in(spec);
  std::string base, token, vault_text, device, root, state;
  std::getline(in, base, '\n');
  std::getline(in, token, '\n');
  std::getline(in, vault_text, '\n');
  std::getline(in, device, '\n');
  std::getline(in, root, '\n');
  std::getline(in, state, '\n');
  auto vault = *contracts::VaultId::parse(vault_text);
  auto http = *platform::http::Client::create();
  auto server = std::make_shared<HttpSyncServer>(http, base, vault, make_token_source([token] { return token; }, {}));
  CopyConfig config;
  config.origin = ChangeOrigin::device(*contracts::Ulid::parse(device));
  config.vault = vault;
  config.root = root;
  config.state_path = state;
  config.device_name = "killed";
  auto client = open_sync_client(config, server, vaultstore::new_store_registry());
  ASSERT_TRUE(client);
  for (;;) (void)run_sync_cycle(**client);
}

TEST_F(TwoDevices, KilledMidBatchSyncDbHoldsWholeTransactions) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) files.put_file(vault_text, "k/" + std::to_string(1000 + i) + ".md", "kill " + std::to_string(i));
  b.client.reset();
  (void)b.stores->close_store(vault);

  std::string spec = server.base_url() + "\n" + b.token + "\n" + vault_text + "\n" + b.id.str() + "\n" +
                     b.root.string() + "\n" + b.state_path.string() + "\n";
  ::setenv("TARNELO_CYCLE_DRIVER", spec.c_str(), 1);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = tarnelo::testing::start_process({self, "--gtest_filter=ClientKillDriver.Run"});
  ::unsetenv("TARNELO_CYCLE_DRIVER");
  bool midway = server.wait_for_requests("GET", FakeVaultFiles::pattern(VaultEndpoint::GetFile), 150, 60s);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out_fd);
  ASSERT_TRUE(midway);

  auto state = open_sync_db(b.state_path);
  ASSERT_TRUE(state);
  auto states = all_file_states(*state);
  ASSERT_TRUE(states);
  std::size_t n = states->size();
  // 32 files (64 records) to a transaction, and the last page's rest.
  EXPECT_TRUE(n % 32 == 0 || n == kFiles) << n;
  for (const auto& [path, _] : *states) EXPECT_FALSE(chunks_of_path(*state, path)->empty()) << path;
  if (n < kFiles) {
    EXPECT_EQ(*applied_rev(*state), 0u);
  }
  (void)close_sync_db(*state);

  open(b);  // the kill released the copy's lock
  sync(b);
  expect_converged();
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
