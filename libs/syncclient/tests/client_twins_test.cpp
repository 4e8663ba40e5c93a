// Two files of one folder whose names differ only in their Unicode
// normalisation: one vault path on the server, so one of them is set aside
// as a conflict copy and both texts sync.
#include "client_harness.hpp"

using namespace tarnelo::syncclient;
using namespace tarnelo::syncclient::testing;

TEST_F(TwoDevices, NameTwinsInOneFolderKeepBothTextsAndConverge) {
  const std::string composed = "Notes/Caf\xC3\xA9.md";
  const std::string decomposed = "Notes/Cafe\xCC\x81.md";
  a.write(composed, "written as composed\n");
  a.write(decomposed, "written as decomposed\n");
  auto r = sync(a);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(r.failed, 0u);
  const std::string copy = "Notes/Caf\xC3\xA9 (conflict from laptop 2026-01-31 1205).md";
  EXPECT_EQ(a.read(composed), "written as composed\n");
  EXPECT_EQ(a.read(copy), "written as decomposed\n");
  EXPECT_FALSE(fs::exists(a.root / decomposed));
  EXPECT_EQ(files.file_bytes(vault_text, composed), "written as composed\n");
  EXPECT_EQ(files.file_bytes(vault_text, copy), "written as decomposed\n");
  auto status = sync_status_snapshot(*a.client);
  EXPECT_EQ(status.state, CopyState::Conflict);
  EXPECT_EQ(status.conflicts, 1u);

  // A second cycle has nothing to set aside or send.
  server.clear_requests();
  r = sync(a);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(server_writes(), 0u);

  sync(b);
  EXPECT_EQ(b.read(copy), "written as decomposed\n");
  b.write(composed, "edited on the desk\n");
  settle();
  EXPECT_EQ(a.read(composed), "edited on the desk\n");
  expect_converged();
}
