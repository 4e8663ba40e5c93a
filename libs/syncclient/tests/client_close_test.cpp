// A copy that closes (the user closes or pauses it, the program quits) drops
// its store from the registry before its tasks end: a cycle still running
// then gets "not found" for every path, and none of it is news of the files.
#include "client_harness.hpp"

namespace tarnelo::syncclient::testing {
namespace {

class ClosedUnderTheCycle : public TwoDevices {
 protected:
  // The next time `d`'s engine reaches `point`, its store closes.
  void close_store_at(Device& d, std::string point) {
    d.options.failpoint = [this, &d, point](std::string_view at) {
      if (at == point) (void)d.stores->close_store(vault);
    };
    reopen(d);
  }
  void open_again(Device& d) {
    d.options.failpoint = nullptr;
    reopen(d);
  }
};

TEST_F(ClosedUnderTheCycle, PushSendsNoDeleteForFilesStillHere) {
  for (int i = 0; i < 3; ++i) a.write("n" + std::to_string(i) + ".md", "first\n");
  settle();
  for (int i = 0; i < 3; ++i) a.write("n" + std::to_string(i) + ".md", "second\n");
  close_store_at(a, "journal-read");
  const auto deletes = count(VaultEndpoint::DeleteFile);
  auto r = run_sync_cycle(*a.client);
  EXPECT_FALSE(r);
  EXPECT_EQ(count(VaultEndpoint::DeleteFile), deletes);

  open_again(a);
  settle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.read("n" + std::to_string(i) + ".md"), "second\n");
  expect_converged();
}

TEST_F(ClosedUnderTheCycle, IncomingDeleteIsAppliedOnceTheCopyIsBack) {
  a.write("x.md", "shared\n");
  settle();
  b.remove("x.md");
  sync(b);
  // Edited here as well: the delete makes a conflict copy first, then the
  // store closes before the file goes to the trash.
  a.write("x.md", "edited here\n");
  close_store_at(a, "conflict-copy-made");
  EXPECT_FALSE(run_sync_cycle(*a.client));

  open_again(a);
  settle();
  EXPECT_FALSE(a.has("x.md"));
  EXPECT_FALSE(b.has("x.md"));
  EXPECT_FALSE(files.file(vault_text, "x.md"));
  EXPECT_TRUE(kept_somewhere(b, "edited here\n"));
  expect_converged();
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
