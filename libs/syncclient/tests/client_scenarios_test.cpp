// Two devices and one server: each scenario ends converged, with nothing
// lost, and quiet.
#include "client_harness.hpp"

#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_held.hpp"
#include "syncclient/state_kept.hpp"

#include "sqlite/sqlite.hpp"

namespace tarnelo::syncclient::testing {
namespace {

TEST_F(TwoDevices, NewFilesOfEveryKindReachTheOtherDevice) {
  std::string big = random_bytes(10 << 20, 1);
  a.write("empty.md", "");
  a.write("big.bin", big);
  a.write("Ünïcode ñame.md", "über\n");
  a.write("notes/with space/a b.md", "spaces\n");
  b.write("from b.txt", "b\n");
  auto first = sync(a);
  EXPECT_EQ(first.pushed, 4u);
  EXPECT_EQ(first.downloads, 1u);  // the vault's marker
  auto second = sync(b);
  EXPECT_EQ(second.downloads, 5u);
  EXPECT_EQ(second.pushed, 1u);
  sync(a);
  EXPECT_EQ(b.read("big.bin"), big);
  EXPECT_EQ(b.read("empty.md"), "");
  EXPECT_EQ(a.read("from b.txt"), "b\n");
  expect_converged();
  expect_quiet();
  EXPECT_EQ(sync_status_snapshot(*b.client).state, CopyState::Synced);
}

TEST_F(TwoDevices, OneByteEditOfALargeFileMovesAtMostTwoChunks) {
  std::string big = random_bytes(6 << 20, 2);
  a.write("big.bin", big);
  settle();
  server.clear_requests();
  big[3 << 20] = static_cast<char>(big[3 << 20] ^ 0x5A);
  a.write("big.bin", big);
  sync(a);
  EXPECT_LE(count(VaultEndpoint::PutChunk), 2u);
  EXPECT_GE(count(VaultEndpoint::PutChunk), 1u);
  sync(b);
  EXPECT_LE(count(VaultEndpoint::GetChunk), 2u);
  EXPECT_EQ(b.read("big.bin"), big);
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, RenamesTravelAsRenamesAndEditedMovesAsDeletePlusAdd) {
  a.write("plain.md", "plain\n");
  a.write("edited.bin", random_bytes(5000, 3));
  settle();
  server.clear_requests();
  fs::create_directories(a.at("moved"));
  fs::rename(a.at("plain.md"), a.at("moved/plain.md"));
  fs::rename(a.at("edited.bin"), a.at("edited2.bin"));
  a.write("edited2.bin", "now other content");
  sync(a);
  EXPECT_EQ(count(VaultEndpoint::Rename), 1u);
  EXPECT_EQ(count(VaultEndpoint::DeleteFile), 1u);
  EXPECT_EQ(count(VaultEndpoint::PutFile), 1u);
  auto pulled = sync(b);
  EXPECT_EQ(pulled.downloads, 1u);  // the moved file is moved here, not fetched again
  EXPECT_FALSE(b.has("plain.md"));
  EXPECT_EQ(b.read("moved/plain.md"), "plain\n");
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, BothEditAMarkdownPageAndTheServerMergesThem) {
  a.write("page.md", "one\ntwo\nthree\nfour\n");
  settle();
  a.write("page.md", "one (laptop)\ntwo\nthree\nfour\n");
  b.write("page.md", "one\ntwo\nthree\nfour (desk)\nfour (desk)\n");
  sync(a);
  auto merged = sync(b);
  EXPECT_EQ(merged.conflicts, 0u);
  sync(a);
  // Each edit once, in its place; the repeated line stays repeated.
  const std::string expected = "one (laptop)\ntwo\nthree\nfour (desk)\nfour (desk)\n";
  EXPECT_EQ(a.read("page.md"), expected);
  EXPECT_EQ(b.read("page.md"), expected);
  EXPECT_TRUE(b.client->left_for_merge().empty());
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, BothEditOneLineOfAPageAndTheLaterOneKeepsAConflictCopy) {
  a.write("page.md", "one\ntwo\n");
  settle();
  a.write("page.md", "one\ntwo (laptop)\n");
  b.write("page.md", "one\ntwo (desk)\n");
  sync(a);
  auto out = sync(b);
  EXPECT_EQ(out.conflicts, 1u);
  EXPECT_EQ(b.read("page.md"), "one\ntwo (laptop)\n");
  EXPECT_TRUE(kept_somewhere(b, "one\ntwo (desk)\n"));
  expect_converged();
}

// A server that answers its commits with 204 and no entry: the client learns
// each file's revision from the server instead of taking the placeholder, so
// nothing is sent again.
TEST_F(TwoDevices, CommitsAnsweredWithoutAnEntryAreRecordedAndNotSentAgain) {
  files.set_bare_answers(true);
  a.write("page.md", "one\n");
  a.write("old.md", "old\n");
  sync(a);
  // Beside the marker the server made the vault with.
  const std::string marker = files.file_bytes(vault_text, ".tarnelo/vault.yaml").value_or("");
  ASSERT_EQ(tarnelo::testing::server_tree(files, vault_text),
            (std::map<std::string, std::string>{
                {".tarnelo/vault.yaml", marker}, {"old.md", "old\n"}, {"page.md", "one\n"}}));
  a.write("page.md", "one\ntwo\n");
  fs::rename(a.at("old.md"), a.at("new.md"));
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "page.md"), "one\ntwo\n");
  EXPECT_TRUE(files.file(vault_text, "new.md"));
  sync(b);
  expect_converged();
  EXPECT_EQ(a.read("page.md"), "one\ntwo\n");
}

TEST_F(TwoDevices, BothEditABinaryAndTheLaterOneKeepsAConflictCopy) {
  a.write("img.png", "base");
  settle();
  a.write("img.png", "laptop version");
  b.write("img.png", "desk version");
  sync(a);
  auto r = sync(b);
  EXPECT_EQ(r.conflicts, 1u);
  const std::string copy = "img (conflict from desk 2026-01-31 1205).png";
  EXPECT_EQ(b.read(copy), "desk version");
  EXPECT_EQ(b.read("img.png"), "laptop version");
  sync(a);
  EXPECT_EQ(a.read(copy), "desk version");
  expect_converged();
  expect_quiet();
  EXPECT_EQ(sync_status_snapshot(*b.client).state, CopyState::Conflict);
  EXPECT_EQ(sync_status_snapshot(*b.client).conflicts, 1u);
  auto rows = conflict_list(b.client->state());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, copy);
  EXPECT_EQ((*rows)[0].source, "desk");
  reopen(b);
  EXPECT_EQ(sync_status_snapshot(*b.client).state, CopyState::Conflict);  // counted at the open

  // The user moves the copy away and a folder now stands at its name: the
  // copy counts as gone.
  fs::rename(b.at(copy), b.at("elsewhere.png"));
  fs::create_directories(b.at(copy));
  sync(b);
  EXPECT_EQ(sync_status_snapshot(*b.client).state, CopyState::Synced);
  EXPECT_EQ(sync_status_snapshot(*b.client).conflicts, 0u);
  EXPECT_TRUE(conflict_list(b.client->state())->empty());
  fs::remove(b.at(copy));
  expect_converged();
}

TEST_F(TwoDevices, DeleteAgainstEditKeepsTheEditWhicheverComesFirst) {
  a.write("f1.bin", "v1");
  a.write("f2.bin", "v1");
  settle();
  // f1: the delete reaches the server first; f2: the edit does.
  a.remove("f1.bin");
  b.write("f1.bin", "desk edit 1");
  a.write("f2.bin", "laptop edit 2");
  b.remove("f2.bin");
  sync(a);
  sync(b);
  sync(a);
  EXPECT_TRUE(kept_somewhere(b, "desk edit 1"));
  EXPECT_TRUE(kept_somewhere(a, "desk edit 1"));
  EXPECT_EQ(b.read("f2.bin"), "laptop edit 2");
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, ConflictCopyNamesStayValidForAnyDeviceName) {
  struct Case {
    std::string device;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"laptop", "notes/Plan.md", "notes/Plan (conflict from laptop 2026-01-31 1205).md"},
      {"laptop", "archive.tar.gz", "archive.tar (conflict from laptop 2026-01-31 1205).gz"},
      {"laptop", "README", "README (conflict from laptop 2026-01-31 1205)"},
      {"host:8/x?", "a.md", "a (conflict from host-8-x- 2026-01-31 1205).md"},
      {"..hidden", "a.md", "a (conflict from hidden 2026-01-31 1205).md"},
      {"", "a.md", "a (conflict from device 2026-01-31 1205).md"},
  };
  auto local = fixed_now().utc + fixed_now().offset;
  for (const auto& c : cases) {
    auto name = conflict_copy_name(c.path, c.device, local, 1);
    ASSERT_TRUE(name) << c.device;
    EXPECT_EQ(*name, c.expected);
  }
  EXPECT_EQ(*conflict_copy_name("a.md", "laptop", local, 3), "a (conflict from laptop 2026-01-31 1205 3).md");
  // Long names are shortened to fit, never refused.
  std::string long_name(240, 'x');
  auto fitted = conflict_copy_name(long_name + ".md", std::string(300, 'd'), local, 1);
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(contracts::check_vault_path(*fitted));
}

// Many deletes at once wait for the user; each answer then converges.
class HeldDeletes : public TwoDevices, public ::testing::WithParamInterface<int> {};

TEST_P(HeldDeletes, TwentyFiveOfEightyDeletedWaitAndEachAnswerConverges) {
  for (int i = 0; i < 80; ++i) a.write("f" + std::to_string(100 + i) + ".md", "file " + std::to_string(i) + "\n");
  settle();
  for (int i = 0; i < 25; ++i) a.remove("f" + std::to_string(100 + i) + ".md");
  server.clear_requests();
  sync(a);
  EXPECT_EQ(count(VaultEndpoint::DeleteFile), 0u);
  auto status = sync_status_snapshot(*a.client);
  ASSERT_TRUE(status.deletes_held);
  EXPECT_EQ(status.deletes_held->total, 25u);

  int answer = GetParam();
  if (answer == 0) {  // bring back
    EXPECT_EQ(*answer_held_deletes(*a.client, false), 25u);
    EXPECT_EQ(a.read("f100.md"), "file 0\n");
    settle();
    expect_converged();
    expect_quiet();
    return;
  }
  EXPECT_EQ(*answer_held_deletes(*a.client, true), 25u);
  EXPECT_FALSE(sync_status_snapshot(*a.client).deletes_held);
  if (answer == 1) {  // delete everywhere, and the other device takes them as they come
    sync(b);
    auto incoming = sync_status_snapshot(*b.client).incoming_deletes_held;
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->total, 25u);
    ASSERT_EQ(incoming->origins.size(), 1u);
    EXPECT_EQ(incoming->origins[0].origin, ChangeOrigin::device(a.id));
    EXPECT_TRUE(b.has("f100.md"));
    EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::DeleteHere), 25u);
    EXPECT_FALSE(b.has("f100.md"));
    EXPECT_TRUE(kept_somewhere(b, "file 0\n"));  // in the trash
    settle();
    expect_converged();
    expect_quiet();
    return;
  }
  sync(b);
  if (answer == 2) {  // keep here
    EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::KeepHere), 25u);
    EXPECT_EQ(b.read("f100.md"), "file 0\n");
    EXPECT_EQ(sync_status_snapshot(*b.client).kept_local, 25u);
    settle();
    EXPECT_TRUE(b.has("f100.md"));
    expect_converged();  // kept files are ignored by b from now on
    expect_quiet();
    return;
  }
  if (answer == 3) {  // put back
    EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::PutBack), 25u);
    settle();
    EXPECT_EQ(a.read("f100.md"), "file 0\n");
    expect_converged();
    expect_quiet();
    return;
  }
  // Answering twice: nothing is held any more.
  EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::DeleteHere), 25u);
  auto again = answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::DeleteHere);
  ASSERT_FALSE(again);
  EXPECT_EQ(sync_error_text(again.error()), "refused: no incoming deletes are held");
  EXPECT_EQ(to_shell_error(again.error()).code, contracts::ErrorCode::BadRequest);
}

INSTANTIATE_TEST_SUITE_P(Answers, HeldDeletes, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(TwoDevices, ServerJournalResetResyncsWithoutLoss) {
  a.write("x.md", "x\n");
  a.write("y.md", "y\n");
  settle();
  files.reset_journal(vault_text);
  b.write("z.md", "made during the reset\n");
  auto r = sync(b);
  EXPECT_TRUE(r.resynced);
  EXPECT_EQ(r.downloads, 0u);  // the files here already match
  settle();
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, IgnoreRuleAddedThenRemoved) {
  a.write("a.log", "log v1\n");
  a.write("keep.md", "k\n");
  settle();
  a.write(".tarneloignore", "*.log\n");
  a.write("a.log", "log v2, local only while ignored\n");
  a.write("new.log", "new\n");
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "a.log"), "log v1\n");  // edits of ignored files stay here
  EXPECT_TRUE(files.file(vault_text, "a.log"));                  // and an ignored file is no delete
  EXPECT_FALSE(files.file(vault_text, "new.log"));
  sync(b);
  files.put_file(vault_text, "srv.log", "from elsewhere\n");
  sync(a);
  EXPECT_FALSE(a.has("srv.log"));

  a.remove(".tarneloignore");
  sync(a);
  EXPECT_EQ(a.read("srv.log"), "from elsewhere\n");
  settle();
  EXPECT_EQ(b.read("a.log"), "log v2, local only while ignored\n");
  EXPECT_EQ(b.read("new.log"), "new\n");
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, FolderMovedAwayPausesTheCopyAndSendsNothing) {
  a.write("x.md", "x\n");
  settle();
  fs::path away = tmp.path() / "elsewhere";
  fs::rename(a.root, away);
  server.clear_requests();
  auto r = run_sync_cycle(*a.client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<SyncError::FolderMissing>());
  EXPECT_EQ(server_writes(), 0u);
  auto status = sync_status_snapshot(*a.client);
  EXPECT_TRUE(status.folder_missing);
  EXPECT_EQ(status.state, CopyState::Offline);
  EXPECT_EQ(status.last_error, "folder missing: " + a.root.string() + " is missing");
  EXPECT_TRUE(files.file(vault_text, "x.md"));
  fs::rename(away, a.root);
  sync(a);
  EXPECT_FALSE(sync_status_snapshot(*a.client).folder_missing);
  expect_converged();
}

// A name stored decomposed (as files copied from some systems arrive) syncs
// under its composed vault path, both ways, and holds nothing else back.
TEST_F(TwoDevices, DecomposedFileNameSyncsBothWaysWithTheRestOfTheCopy) {
  const std::string composed = "caf\xC3\xA9.md";
  const fs::path decomposed = a.root / "cafe\xCC\x81.md";
  write_file(decomposed, "from the laptop\n");
  a.write("plain.md", "plain\n");
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, composed), "from the laptop\n");
  EXPECT_EQ(files.file_bytes(vault_text, "plain.md"), "plain\n");
  sync(b);
  EXPECT_EQ(b.read(composed), "from the laptop\n");

  b.write(composed, "edited on the desk\n");
  sync(b);
  sync(a);
  EXPECT_EQ(read_file(decomposed), "edited on the desk\n");
  write_file(decomposed, "edited again on the laptop\n");
  a.write("later.md", "later\n");
  sync(a);
  sync(b);
  EXPECT_EQ(b.read(composed), "edited again on the laptop\n");
  EXPECT_EQ(b.read("later.md"), "later\n");
  EXPECT_EQ(sync_status_snapshot(*a.client).state, CopyState::Synced);
  expect_converged();
  expect_quiet();
}

// The store's index deleted and rebuilt from disk between two cycles: the
// journal starts over, and edits after the first cycle on the new journal
// (with revisions far below the old push position) still go out.
TEST_F(TwoDevices, IndexRebuiltBetweenCyclesStillPushesLaterEdits) {
  for (int i = 0; i < 8; ++i) a.write("f" + std::to_string(i) + ".md", "v0\n");
  sync(a);
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 8; ++i) a.write("f" + std::to_string(i) + ".md", "v" + std::to_string(round) + "\n");
    sync(a);
  }
  a.client.reset();
  ASSERT_TRUE(a.stores->close_store(vault));
  for (const auto& e : fs::directory_iterator(a.root / ".tarnelo"))
    if (e.path().filename().string().starts_with("index.db")) fs::remove(e.path());
  open(a);
  sync(a);  // the first cycle on the new journal
  server.clear_requests();
  a.write("new.md", "made after the rebuild\n");
  a.write("f0.md", "edited after the rebuild\n");
  sync(a);
  EXPECT_EQ(files.file_bytes(vault_text, "new.md"), "made after the rebuild\n");
  EXPECT_EQ(files.file_bytes(vault_text, "f0.md"), "edited after the rebuild\n");
  settle();
  expect_converged();
  expect_quiet();
}

// Another program saves a file after the cycle's rescan and before the
// server's version replaces it: the save is kept as a conflict copy and the
// server's version arrives beside it.
TEST_F(TwoDevices, FileEditedOnDiskDuringItsDownloadIsKept) {
  a.write("img.bin", "base");
  settle();
  b.write("img.bin", "desk version");
  sync(b);
  bool edited = false;
  a.options.failpoint = [&](std::string_view point) {
    if (point != "download-start" || edited) return;
    edited = true;
    a.write("img.bin", "laptop save during the download");
  };
  reopen(a);
  sync(a);
  ASSERT_TRUE(edited);
  EXPECT_TRUE(kept_somewhere(a, "laptop save during the download"));
  sync(a);
  EXPECT_EQ(a.read("img.bin"), "desk version");
  EXPECT_TRUE(kept_somewhere(a, "laptop save during the download"));
  a.options.failpoint = nullptr;
  reopen(a);
  settle();
  EXPECT_TRUE(kept_somewhere(b, "laptop save during the download"));
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, ServerMovesThirtyFilesIntoAFolderAndDeletesItAllHeld) {
  for (int i = 0; i < 30; ++i) a.write("m" + std::to_string(i) + ".md", "moved " + std::to_string(i) + "\n");
  a.write("stay.md", "stays\n");
  settle();
  // A third device moves the files into box/ and deletes the folder.
  std::string t = api.mint_session("ann", "tablet");
  HttpSyncServer tablet(a.http, server.base_url(), vault, make_token_source([t] { return t; }, {}));
  for (int i = 0; i < 30; ++i) {
    std::string p = "m" + std::to_string(i) + ".md";
    auto f = files.file(vault_text, p);
    auto moved = tablet.rename_remote_file(p, "box/" + p, f->rev);
    ASSERT_TRUE(moved && moved->is<CommitOutcome::Committed>());
    auto gone = tablet.delete_remote_file("box/" + p, moved->as<CommitOutcome::Committed>()->entry.rev);
    ASSERT_TRUE(gone);
  }
  sync(b);
  // The renames away count as deletes: the files wait for an answer here.
  EXPECT_TRUE(b.has("m0.md"));
  auto incoming = sync_status_snapshot(*b.client).incoming_deletes_held;
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->total, 30u);
  EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::DeleteHere), 30u);
  EXPECT_TRUE(kept_somewhere(b, "moved 0\n"));
  sync(b);
  sync(a);  // a holds them as well
  EXPECT_EQ(*answer_held_incoming_deletes(*a.client, IncomingDeleteChoice::DeleteHere), 30u);
  settle();
  expect_converged();
  expect_quiet();
}

TEST_F(TwoDevices, ViewOnlyCopyNeverWritesAndRestoresMissingFiles) {
  a.write("x.md", "x\n");
  a.write("y.md", "y\n");
  sync(a);
  // b's user can only view the vault.
  b.client.reset();
  std::string viewer = api.mint_session("val", "viewer");
  files.set_role(vault_text, api.account_by_name("val")->user_id, FakeRole::View);
  b.server = std::make_shared<HttpSyncServer>(b.http, server.base_url(), vault,
                                              make_token_source([viewer] { return viewer; }, {}));
  b.view_only = true;
  open(b);
  sync(b);
  EXPECT_EQ(b.read("x.md"), "x\n");
  b.write("x.md", "edited on a viewer\n");
  b.remove("y.md");
  b.write("new.md", "new\n");
  server.clear_requests();
  sync(b);
  EXPECT_EQ(server_writes(), 0u);
  auto status = sync_status_snapshot(*b.client);
  EXPECT_TRUE(status.read_only);
  EXPECT_EQ(status.drift_count, 3u);
  sync(b);  // brings back the missing file
  EXPECT_EQ(b.read("y.md"), "y\n");
  EXPECT_EQ(b.read("x.md"), "edited on a viewer\n");  // left alone
  EXPECT_EQ(server_writes(), 0u);
  auto diff = diff_copy_against_server(*b.client);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->changed, std::vector<std::string>{"x.md"});
  EXPECT_EQ(diff->added, std::vector<std::string>{"new.md"});
  EXPECT_TRUE(diff->missing.empty());
}

// What another connection sees of a database's commits: PRAGMA data_version
// moves whenever some other connection committed a change.
class CommitsSeen {
 public:
  explicit CommitsSeen(const fs::path& path) {
    platform::sqlite::OpenOptions options;
    options.create = false;
    options.busy_timeout_ms = 5000;
    auto db = platform::sqlite::Database::open(path, options);
    EXPECT_TRUE(db) << path;
    if (db) db_ = std::move(*db);
  }
  std::int64_t version() {
    auto v = db_.query_int("PRAGMA data_version");
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : -1;
  }

 private:
  platform::sqlite::Database db_;
};

TEST_F(TwoDevices, ACycleThatMovesNothingCommitsNothingToEitherDatabase) {
  a.write("notes/a.md", "a\n");
  a.write("big.bin", tarnelo::testing::random_bytes(3 << 20, 7));
  settle();
  b.remove("notes/a.md");
  b.write("notes/b.md", "b\n");
  settle();
  sync(a);
  sync(b);
  for (Device* d : {&a, &b}) {
    SCOPED_TRACE(d->name);
    CommitsSeen state(d->state_path), index(d->root / ".tarnelo" / "index.db");
    const auto state_before = state.version(), index_before = index.version();
    sync(*d);
    sync(*d);
    EXPECT_EQ(state.version(), state_before);
    EXPECT_EQ(index.version(), index_before);
  }
  // The same look does see a cycle that has something to do.
  CommitsSeen state(a.state_path), index(a.root / ".tarnelo" / "index.db");
  const auto state_before = state.version(), index_before = index.version();
  a.write("notes/c.md", "c\n");
  sync(a);
  EXPECT_NE(state.version(), state_before);
  EXPECT_NE(index.version(), index_before);
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
