// The status a copy reports and the command errors its failures become.
#include "client_harness.hpp"

#include "syncclient/state_held.hpp"

namespace tarnelo::syncclient::testing {
namespace {

using contracts::ErrorCode;
using contracts::ShellError;

// Each row pairs an engine error with the full command error it must become. A server error keeps
// its own code when it has one, as in the 409 row. Without one, as in the 502 row, it becomes
// Unavailable. Both carry the HTTP status in the JSON details, while the rows for local failures
// have no details.
TEST(SyncErrorShell, EachKindBecomesItsCommandError) {
  struct Case {
    SyncError error;
    ShellError shell;
  };
  const Case cases[] = {
      {SyncError{SyncError::Server{502, std::nullopt, "HTTP 502"}},
       ShellError(ErrorCode::Unavailable, "HTTP 502", nlohmann::json{{"status", 502}})},
      {SyncError{SyncError::Server{409, ErrorCode::Conflict, "the file changed"}},
       ShellError(ErrorCode::Conflict, "the file changed", nlohmann::json{{"status", 409}})},
      {SyncError::local_state("local.db: disk I/O error"),
       ShellError(ErrorCode::Internal, "sync state: local.db: disk I/O error")},
      {SyncError::offline("connection refused"),
       ShellError(ErrorCode::Unavailable, "the server cannot be reached: connection refused")},
      {SyncError{SyncError::Unauthorized{"device token refused and cannot be renewed"}},
       ShellError(ErrorCode::Unauthorized, "device token refused and cannot be renewed")},
      {SyncError{SyncError::Wiped{}}, ShellError(ErrorCode::NotFound, "the local copy was wiped on the server's order")},
      {SyncError{SyncError::FolderMissing{"/x is missing"}},
       ShellError(ErrorCode::Unavailable, "the copy is paused: folder missing: /x is missing")},
      {SyncError::refused("no deletes are held"), ShellError(ErrorCode::BadRequest, "no deletes are held")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the one assertion below.
    SCOPED_TRACE(sync_error_text(c.error));
    EXPECT_EQ(to_shell_error(c.error), c.shell);
  }
  // The error inside comes from the path check itself, so only the code is compared and the
  // wording of that check stays free to change.
  auto path = to_shell_error(SyncError::invalid_path(contracts::check_vault_path("/abs").error()));
  EXPECT_EQ(path.code, ErrorCode::InvalidPath);
  auto store = to_shell_error(SyncError::local_store(contracts::StoreError::not_found()));
  EXPECT_EQ(store, ShellError(ErrorCode::NotFound, "no such file"));
}

TEST_F(TwoDevices, HeldSummariesGroupTheActorsAndListTheFirstTwoHundredPaths) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // t1 is the earlier time. The device's rows below come with t2 first, so its expected range of
  // t1 to t2 has to be worked out from the times and not from the order of the rows.
  base::Timestamp t1 = sys_days{year{2026} / 1 / 2}, t2 = sys_days{year{2026} / 1 / 5};
  auto dev = ChangeOrigin::device(b.id);
  auto job = ChangeOrigin::job_id("nightly");
  std::vector<HeldDelete> rows = {
      {"in/a", HeldDir::Pull, 1, dev, t2},       {"in/b", HeldDir::Pull, 1, job, t1},
      {"in/c", HeldDir::Pull, 1, ChangeOrigin::local(), t1},
      {"in/d", HeldDir::Pull, 1, dev, t1},       {"in/e", HeldDir::Pull, 1, job, t2},
      {"in/f", HeldDir::Pull, 1, std::nullopt, std::nullopt},
      {"in/g", HeldDir::Pull, 1, job, t1},
  };
  // The numbers run from 1000 to 1249, all of four digits, so sorting as text and as numbers gives
  // the same order. The first 200 therefore end at out/1199, while the total still counts all 250.
  for (int i = 0; i < 250; ++i) rows.push_back({"out/" + std::to_string(1000 + i), HeldDir::Push, 1, {}, {}});
  ASSERT_TRUE(hold_delete(a.client->state(), rows));
  reopen(a);  // the summary is read at the open

  auto status = sync_status_snapshot(*a.client);
  ASSERT_TRUE(status.deletes_held);
  EXPECT_EQ(status.deletes_held->total, 250u);
  ASSERT_EQ(status.deletes_held->paths.size(), 200u);
  EXPECT_EQ(status.deletes_held->paths.front(), "out/1000");
  EXPECT_EQ(status.deletes_held->paths.back(), "out/1199");

  ASSERT_TRUE(status.incoming_deletes_held);
  EXPECT_EQ(status.incoming_deletes_held->total, 7u);
  base::Timestamp epoch{};
  // Worked from the rows: the job has b, e and g; the device has a and d; local has c and also f,
  // which names no origin and no time. That makes 3, 2 and 2, together the total of 7.
  std::vector<HeldOrigin> expected = {
      {job, 3, t1, t2},
      {dev, 2, t1, t2},
      {ChangeOrigin::local(), 2, epoch, t1},  // a row without origin is local; without time, 1970
  };
  EXPECT_EQ(status.incoming_deletes_held->origins, expected);
  EXPECT_EQ(status.kept_local, 0u);
}

TEST_F(TwoDevices, AFailedCycleKeepsTheLastSuccessAndShowsTheError) {
  a.write("x.md", "x\n");
  sync(a);
  sync(a);  // pulls its own change back: the applied revision moves
  auto ok = sync_status_snapshot(*a.client);
  ASSERT_TRUE(ok.last_ok);
  EXPECT_EQ(ok.state, CopyState::Synced);
  EXPECT_FALSE(ok.last_error);
  EXPECT_GT(ok.applied_rev, 0u);

  // With the server stopped the next cycle fails on the connection, not on an HTTP answer, which
  // is why the error has to be Offline and not Server.
  server.stop();
  auto failed = run_sync_cycle(*a.client);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<SyncError::Offline>()) << sync_error_text(failed.error());
  auto s = sync_status_snapshot(*a.client);
  EXPECT_EQ(s.state, CopyState::Offline);
  // These compare with the snapshot taken before the failure: a failed cycle may change the state
  // and the error text, but not the last success, the pending count or the applied revision.
  EXPECT_EQ(s.last_ok, ok.last_ok);
  EXPECT_EQ(s.pending, ok.pending);
  EXPECT_EQ(s.applied_rev, ok.applied_rev);
  EXPECT_EQ(s.last_error, sync_error_text(failed.error()));
  EXPECT_FALSE(s.wiped);
  EXPECT_FALSE(s.folder_missing);
}

}  // namespace
}  // namespace tarnelo::syncclient::testing
