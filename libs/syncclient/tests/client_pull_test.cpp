// The pull's guards: deletes that arrive as renames into ignored paths are
// held like deletes, a long feed is applied over several cycles, and a put
// back the server refuses stays held.
#include "client_harness.hpp"

#include "syncclient/state_held.hpp"

namespace tarnelo::syncclient::testing {
namespace {

void write_eighty(Device& d, const std::string& prefix) {
  for (int i = 0; i < 80; ++i) d.write(prefix + std::to_string(100 + i) + ".md", "file " + std::to_string(i) + "\n");
}

TEST_F(TwoDevices, RenamesIntoAnIgnoredFolderCountAsDeletesAndAreHeld) {
  write_eighty(a, "f");
  settle();
  b.write(".tarnelo/ignore.local", "attic/\n");
  reopen(b);  // the store reads its rules at the open
  fs::create_directories(a.at("attic"));
  for (int i = 0; i < 25; ++i) {
    std::string p = "f" + std::to_string(100 + i) + ".md";
    fs::rename(a.at(p), a.at("attic/" + p));
  }
  server.clear_requests();
  sync(a);
  EXPECT_EQ(count(VaultEndpoint::Rename), 25u);

  auto r = sync(b);
  EXPECT_EQ(r.applied, 0u);
  EXPECT_TRUE(b.has("f100.md"));
  EXPECT_FALSE(b.has("attic/f100.md"));
  auto incoming = sync_status_snapshot(*b.client).incoming_deletes_held;
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->total, 25u);

  EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::DeleteHere), 25u);
  EXPECT_FALSE(b.has("f100.md"));
  EXPECT_TRUE(kept_somewhere(b, "file 0\n"));  // in the trash
  server.clear_requests();
  sync(b);
  EXPECT_EQ(server_writes(), 0u);
  EXPECT_FALSE(b.has("attic/f100.md"));  // the ignore rule keeps them out
}

TEST_F(TwoDevices, APageWhoseDeletesWereAllHeldDoesNotSkipThePagesAfterIt) {
  for (const char* p : {"x.md", "y.md", "w.md"}) files.put_file(vault_text, p, std::string(p) + "\n");
  sync(b);
  // An earlier question is still open, so every server delete is held.
  auto w = file_state(b.client->state(), "w.md");
  ASSERT_TRUE(w && *w);
  ASSERT_TRUE(hold_delete(b.client->state(), {HeldDelete{"w.md", HeldDir::Pull, (*w)->rev, {}, {}}}));
  files.remove_file(vault_text, "x.md");
  files.remove_file(vault_text, "y.md");
  files.put_file(vault_text, "p.md", "after the held page\n");
  // The first page holds the two deletes, which are both held, and names
  // the journal's latest revision; applying the second page fails.
  // The vault's marker is the server's first change.
  auto journal = files.journal(vault_text);
  ASSERT_EQ(journal.size(), 7u);
  nlohmann::json first = {{"journalId", files.journal_id(vault_text)},
                          {"latestRev", latest_rev()},
                          {"changes", nlohmann::json::array({journal[4], journal[5]})},
                          {"truncated", true}};
  auto page = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest), Fault::answer(200, first.dump()), 1);
  auto fault = server.add_fault("GET", FakeVaultFiles::pattern(VaultEndpoint::GetFile), Fault::answer(500), 1);
  EXPECT_FALSE(run_sync_cycle(*b.client));
  server.remove_fault(page);
  server.remove_fault(fault);
  sync(b);
  EXPECT_EQ(b.read("p.md"), "after the held page\n");
  EXPECT_TRUE(b.has("x.md"));
  auto incoming = sync_status_snapshot(*b.client).incoming_deletes_held;
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->total, 3u);
}

// Under both readings of a truncated page's latestRev (its end, or the
// journal's head), the pages are applied in turn and none is skipped.
class PagedPull : public TwoDevices, public ::testing::WithParamInterface<tarnelo::testing::LatestRev> {};

TEST_P(PagedPull, ALongFeedIsAppliedOverSeveralCyclesWithinTheCaps) {
  files.set_page_size(2);
  files.set_latest_rev(GetParam());
  for (int i = 0; i < 9; ++i) files.put_file(vault_text, "p" + std::to_string(i) + ".md", "paged\n");
  b.options.max_pull_pages = 2;
  reopen(b);
  auto first = sync(b);
  EXPECT_EQ(first.downloads, 4u);  // two pages of two: the marker, p0 to p2
  EXPECT_TRUE(b.has(".tarnelo/vault.yaml"));
  EXPECT_TRUE(b.has("p2.md"));
  EXPECT_FALSE(b.has("p3.md"));
  EXPECT_EQ(*applied_rev(b.client->state()), 4u);
  std::uint64_t total = first.downloads;
  for (int i = 0; i < 4 && total < 10; ++i) total += sync(b).downloads;
  EXPECT_EQ(total, 10u);
  // Deletes and renames on later pages too.
  files.remove_file(vault_text, "p0.md");
  for (int i = 9; i < 14; ++i) files.put_file(vault_text, "p" + std::to_string(i) + ".md", "more\n");
  for (int i = 0; i < 5; ++i) sync(b);
  EXPECT_FALSE(b.has("p0.md"));
  EXPECT_TRUE(b.has("p13.md"));
  expect_converged();
}

INSTANTIATE_TEST_SUITE_P(LatestRev, PagedPull,
                         ::testing::Values(tarnelo::testing::LatestRev::PageEnd,
                                           tarnelo::testing::LatestRev::JournalHead),
                         [](const auto& info) {
                           return info.param == tarnelo::testing::LatestRev::PageEnd ? "PageEnd" : "JournalHead";
                         });

TEST_F(TwoDevices, APutBackTheServerRefusesStaysHeld) {
  write_eighty(a, "f");
  settle();
  for (int i = 0; i < 25; ++i) a.remove("f" + std::to_string(100 + i) + ".md");
  sync(a);
  ASSERT_EQ(*answer_held_deletes(*a.client, true), 25u);
  sync(b);
  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::View);
  auto refused = answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::PutBack);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<SyncError::Refused>()) << sync_error_text(refused.error());
  auto incoming = sync_status_snapshot(*b.client).incoming_deletes_held;
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->total, 25u);  // the question is still open
  EXPECT_TRUE(b.has("f100.md"));
  EXPECT_FALSE(files.file(vault_text, "f100.md"));
  // Asked again on a view copy, it is refused before anything is sent.
  auto again = answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::PutBack);
  ASSERT_FALSE(again);
  EXPECT_EQ(sync_error_text(again.error()), "refused: putting files back on the server needs edit access");

  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Owner);
  reopen(b);
  EXPECT_EQ(*answer_held_incoming_deletes(*b.client, IncomingDeleteChoice::PutBack), 25u);
  settle();
  EXPECT_EQ(a.read("f100.md"), "file 0\n");
  expect_converged();
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
