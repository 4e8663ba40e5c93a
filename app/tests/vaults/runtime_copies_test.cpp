// The per-copy runtime driven through the commands: a copy added with
// vault_add_copy opens with its store, index and loop; store writes and
// server events wake cycles after the settle; pauses hold cycles back; a
// replaced copy never runs beside its successor; the quit waits for cycles
// and answers.
#include "app/tests/vaults/runtime_fixture.hpp"

#include "app/start.hpp"
#include "base/log.hpp"
#include "app/servers/endpoints.hpp"
#include "app/vaults/pause.hpp"
#include "search/index.hpp"
#include "search/journal.hpp"
#include "support/fake_vaults.hpp"
#include "vaultstore/store.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

namespace tarnelo::app::testing {
namespace {

using tarnelo::testing::FakeEvents;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::FakeWebSocket;

void write_file(AppState& state, const Ulid& vault, const std::string& path, const std::string& text) {
  auto w = state.stores->write_store_file(contracts::VaultId{vault}, path, vaultstore::content_from_text(text), {});
  ASSERT_TRUE(w) << path;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Waits until the count stays put for `quiet`.
// The quit's wait for the copies' cycles, and how much longer once their
// requests are cancelled.
StateSeams quit_limits(std::chrono::milliseconds limit, std::chrono::milliseconds after_cancel = 3000ms) {
  StateSeams seams;
  seams.quit_limit = limit;
  seams.quit_after_cancel = after_cancel;
  return seams;
}

int settled(const std::atomic<int>& count, std::chrono::milliseconds quiet = 300ms) {
  int seen = count.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < quiet) {
    std::this_thread::sleep_for(10ms);
    if (count.load() != seen) {
      seen = count.load();
      since = std::chrono::steady_clock::now();
    }
  }
  return seen;
}

TEST(RuntimeCopies, AddedCopyOpensWithItsTasksAndSyncsWritesAfterTheSettle) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  auto copy = runtime_copy(*f.state, r.id);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(f.state->stores->store_root(contracts::VaultId{r.id}));
  EXPECT_TRUE(*f.state->search_indexes->read([&](const auto& m) { return m.contains(r.id); }));
  auto access = vault_access(*f.state->access, r.id);
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->allow_my_server);

  auto c = f.counts(r.id);
  // The start cycle and the first sync's wake-up.
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  // A burst of three writes: one cycle, a settle after the last. On a busy
  // machine a write can come later than the settle after the one before,
  // which rightly makes a cycle of its own; such a burst is made again.
  const auto settle = copy_runtime(*f.state).timing.loop.settle;
  for (int attempt = 1;; ++attempt) {
    const int before = settled(c->cycles);
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> writes;
    for (int i = 0; i < 3; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      write_file(*f.state, r.id, "n" + std::to_string(attempt) + "-" + std::to_string(i) + ".md", "# note");
      writes.emplace_back(begun, std::chrono::steady_clock::now());
      std::this_thread::sleep_for(50ms);
    }
    bool burst = true;
    for (std::size_t i = 1; i < writes.size(); ++i) burst = burst && writes[i].second - writes[i - 1].first < settle;
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles > before; }));
    const auto cycled = std::chrono::steady_clock::now();
    const int after = settled(c->cycles);
    if (!burst && attempt < 5) continue;
    ASSERT_TRUE(burst) << "the writes never came within the settle of each other";
    EXPECT_GE(cycled - writes.back().first, settle);
    EXPECT_EQ(after, before + 1);
    break;
  }

  // The search catch-up indexed the pages.
  EXPECT_TRUE(RuntimeFixture::eventually([&] {
    auto rev = search::read_indexed_rev(*copy->index, r.id.str());
    return rev && *rev >= 3;
  }));
}

// The periodic rescan finds a file another program wrote, both when the
// folders' watch saw it and when no watch can be set (the inotify limit
// spent): then it scans every time, as without a watch.
TEST(RuntimeCopies, TheRescanFindsAFileWrittenBehindItsBackWithOrWithoutAWatch) {
  for (const std::optional<std::size_t> limit : {std::optional<std::size_t>(), std::optional<std::size_t>(0)}) {
    RuntimeFixture f;
    f.set_watcher_timing(20ms, 2, limit);
    VaultRecord r = f.add_copy();
    const contracts::VaultId vault{r.id};
    auto root = f.state->stores->store_root(vault);
    ASSERT_TRUE(root);
    for (const char* name : {"first.md", "sub/second.md"}) {
      std::this_thread::sleep_for(100ms);  // a few quiet rescans first
      std::filesystem::create_directories((*root / name).parent_path());
      std::ofstream(*root / name) << "written behind its back\n";
      EXPECT_TRUE(RuntimeFixture::eventually([&] { return f.state->stores->stat_store_path(vault, name).has_value(); }))
          << name << (limit ? " with no watch" : " with the watch");
    }
  }
}

std::size_t runtime_test_threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

// The cycles that quiet copies run every quiet time come from one schedule
// on one thread for every copy, not from a timer of each copy's loop: each
// of three copies still has them.
TEST(RuntimeCopies, QuietCyclesOfEveryCopyRunOnOneSchedule) {
  RuntimeFixture f;
  copy_runtime(*f.state).timing.loop = {200ms, 120ms};
  std::vector<VaultRecord> copies;
  for (int i = 0; i < 3; ++i) copies.push_back(f.add_copy());
  for (const VaultRecord& r : copies)
    EXPECT_TRUE(RuntimeFixture::eventually([&] { return f.counts(r.id)->cycles >= 4; })) << "quiet cycles go on";
  EXPECT_EQ(runtime_test_threads_named("copy-quiet"), 1u) << "one schedule for every copy";
}

// A copy whose cycle hangs on its server (it ends only when its requests
// are cancelled) holds up no other copy's quiet cycles, whether it hangs in
// the first cycle of its loop or in a later quiet cycle, which the one
// schedule runs for every copy; and its close still ends it.
TEST(RuntimeCopies, ACopyWhoseCycleHangsHoldsUpNoOtherCopysQuietCycles) {
  for (const bool hangs_later : {false, true}) {
    SCOPED_TRACE(hangs_later ? "hangs in a later quiet cycle" : "hangs in its first cycle");
    RuntimeFixture f;
    copy_runtime(*f.state).timing.loop = {200ms, 120ms};
    f.stall_cycles = !hangs_later;
    VaultRecord hung = f.add_copy();
    f.stall_cycles = false;
    VaultRecord other = f.add_copy();
    auto c = f.counts(other.id);
    if (hangs_later) {
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return f.counts(hung.id)->cycles >= 2 && c->cycles >= 2; }));
      f.engine(hung.id)->stall = true;
      // The hung copy's next quiet cycle comes with the other's.
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return f.counts(hung.id)->in_flight.load() == 1; }));
    }
    const int before = c->cycles.load();
    EXPECT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= before + 4; }))
        << "the other copy's quiet cycles come";
    if (!hangs_later) {
      EXPECT_EQ(f.counts(hung.id)->cycles, 0);
    }
    close_copy_and_join(*f.state, hung.id);
    EXPECT_GE(f.engine(hung.id)->cancels.load(), 1);
  }
}

// Every pass of a loop's wait starts its quiet time afresh, a pass that
// ends in no cycle too: server events that the loop drops, coming more
// often than the quiet time, keep its quiet cycle from coming at all; once
// they stop, the quiet cycle comes a whole quiet time after the last.
TEST(RuntimeCopies, EveryPassOfALoopsWaitStartsItsQuietTimeAfresh) {
  RuntimeFixture f;
  const auto idle = copy_runtime(*f.state).timing.loop.idle;
  VaultRecord r = f.add_copy();
  auto copy = runtime_copy(*f.state, r.id);
  ASSERT_TRUE(copy);
  auto c = f.counts(r.id);
  // The start cycle and the first sync's wake-up.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  syncclient::WsEvent dropped;
  dropped.event = syncclient::WsEvent::Vault{contracts::VaultId{Ulid::generate()}, contracts::VaultEventKind::Removed};
  const auto spacing = idle / 5;
  for (int attempt = 1;; ++attempt) {
    const int before = settled(c->cycles);
    // Events for three quiet times; a machine too busy to send them within
    // half the quiet time of each other makes the attempt again.
    const auto until = std::chrono::steady_clock::now() + 3 * idle;
    auto last_sent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration widest{0};
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      widest = std::max(widest, now - last_sent);
      last_sent = now;
      forward_event(*copy->event_slot, dropped);
      if (now >= until) break;
      std::this_thread::sleep_for(spacing);
    }
    const int during = c->cycles.load();
    if (widest > idle / 2 && attempt < 3) continue;
    ASSERT_LE(widest, idle / 2) << "the events never came within the quiet time of each other";
    EXPECT_EQ(during, before) << "a quiet cycle came while the loop kept passing its wait";
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles > during; }, idle + 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - last_sent, idle) << "the quiet cycle came before its quiet time";
    break;
  }
}

// A copy waiting behind a slow or hung copy for the runner of the quiet
// cycles, whose loop meanwhile passes its wait (here a wake-up and the cycle
// it leads to), has its quiet time begin afresh there: neither the runner
// nor the hand-off to its loop gives it a quiet cycle on top, and its next
// quiet cycle still comes, after a fresh quiet time.
TEST(RuntimeCopies, ACopyWhoseLoopPassedItsWaitWhileQueuedForItsQuietCycleWaitsAFreshQuietTime) {
  for (const bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "behind a hung copy (handed to its loop)" : "behind a slow copy (run by the runner)");
    for (int attempt = 1;; ++attempt) {
      RuntimeFixture f;
      copy_runtime(*f.state).timing.loop = {2000ms, 20ms};
      const auto hold = copy_runtime(*f.state).timing.loop.idle / 4;
      VaultRecord slow = f.add_copy();
      VaultRecord waiting = f.add_copy();
      auto s = f.counts(slow.id);
      auto w = f.counts(waiting.id);
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return s->cycles >= 2 && w->cycles >= 2; }));
      settled(w->cycles);
      // The two copies are due together; the slow one comes first.
      if (hangs)
        f.engine(slow.id)->stall = true;
      else
        f.engine(slow.id)->cycle_time = hold * 2 / 3;
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return s->in_flight.load() == 1; }));
      const auto slow_began = std::chrono::steady_clock::now();
      const int before = w->cycles.load();
      f.engine(waiting.id)->wake_up().notify_one();
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return w->cycles > before; }));
      const auto woke_cycle = std::chrono::steady_clock::now();
      const bool still_queued = s->in_flight.load() == 1 && woke_cycle - slow_began < hold / 2;
      if (!still_queued && attempt < 3) continue;
      ASSERT_TRUE(still_queued) << "the wake-up's cycle never came while the copy waited for the runner";
      std::this_thread::sleep_until(woke_cycle + copy_runtime(*f.state).timing.loop.idle * 3 / 4);
      EXPECT_EQ(w->cycles.load(), before + 1) << "a quiet cycle came on top of the wake-up's";
      EXPECT_TRUE(RuntimeFixture::eventually([&] { return w->cycles > before + 1; })) << "the quiet cycle comes";
      break;
    }
  }
}

// A quiet cycle that the runner of every copy's quiet cycles is about to
// begin does not begin when a pause, the quit or the copy's close comes
// between the runner's look at the copy and its taking the copy's cycle
// lock: a cycle would otherwise sync while paused, run under the quit's
// exit, or sync a copy that its close (the user's pause of it) had stopped.
TEST(RuntimeCopies, AQuietCycleIsLeftOutWhenAPauseQuitOrCloseComesJustBeforeIt) {
  enum class Comes { Pause, Quit, Close };
  for (const Comes comes : {Comes::Pause, Comes::Quit, Comes::Close}) {
    SCOPED_TRACE(comes == Comes::Pause ? "the pause" : comes == Comes::Quit ? "the quit" : "the close");
    RuntimeFixture f(false, quit_limits(5000ms));
    copy_runtime(*f.state).timing.loop = {300ms, 50ms};
    std::atomic<bool> exited{false};
    f.shell->ended = [&](bool) { exited = true; };
    VaultRecord r = f.add_copy();
    auto copy = runtime_copy(*f.state, r.id);
    ASSERT_TRUE(copy);
    auto e = f.engine(r.id);
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return e->own_cycles >= 2; }));
    std::atomic<bool> looked{false};
    std::atomic<bool> came{false};
    e->arm_between_look_and_lock([&] {
      looked = true;
      came.wait(false);
    });
    {
      // The runner is let go on every way out of this block.
      struct Release {
        std::atomic<bool>& came;
        ~Release() {
          came = true;
          came.notify_all();
        }
      } release{came};
      ASSERT_TRUE(RuntimeFixture::eventually([&] { return looked.load(); })) << "the runner came to the copy";
      const int before = e->own_cycles.load();
      std::jthread closer;
      switch (comes) {
        case Comes::Pause:
          ASSERT_TRUE(pause_sync(*f.state, std::nullopt));
          break;
        case Comes::Quit:
          EXPECT_TRUE(wait_cycles_then_exit(*f.state));
          EXPECT_TRUE(exited);
          break;
        case Comes::Close:
          // The close waits for the runner's step on the copy to end.
          closer = std::jthread([&] { close_copy_and_join(*f.state, r.id); });
          ASSERT_TRUE(RuntimeFixture::eventually([&] { return copy->stop.get(); }));
          break;
      }
      came = true;
      came.notify_all();
      if (closer.joinable()) closer.join();
      EXPECT_EQ(settled(e->own_cycles), before) << "a cycle began after it";
    }
  }
}

// Idle copies are not woken one by one: a single status watcher thread
// serves every open copy. It still tells the UI of a status that changed
// without a cycle or a command (at its next pass), and keeps quiet about a
// later lastOk alone, which every quiet cycle brings.
TEST(RuntimeCopies, OneStatusWatcherServesEveryCopyAndTellsOnlyChanges) {
  RuntimeFixture f;
  f.set_watcher_timing(20ms, 5);
  std::vector<VaultRecord> copies;
  for (int i = 0; i < 3; ++i) copies.push_back(f.add_copy());
  auto watchers = [] {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "copy-guard") ++n;
    }
    return n;
  };
  EXPECT_EQ(watchers(), 1);

  const VaultRecord& r = copies[1];
  std::shared_ptr<TestEngine> engine;
  {
    std::lock_guard l(f.m);
    engine = f.engines[r.id];
  }
  ASSERT_TRUE(engine);
  auto told = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : f.emitted())
      if (e.is_object() && e.value("type", "") == "sync" && e.value("vault", "") == r.id.str()) out.push_back(e);
    return out;
  };
  // A first sync is told (lastOk from none to a time).
  CopyStatus status = engine->status_snapshot();
  status.last_ok = base::now_utc() - std::chrono::minutes(1);
  engine->set_status(status);
  ASSERT_TRUE(RuntimeFixture::eventually([&] {
    auto all = told();
    return !all.empty() && all.back()["status"].contains("lastOk");
  }));
  std::this_thread::sleep_for(300ms);
  const std::size_t before = told().size();

  status.last_ok = base::now_utc();
  engine->set_status(status);
  std::this_thread::sleep_for(400ms);  // several rescan passes
  EXPECT_EQ(told().size(), before) << "a later lastOk alone is not told";

  status.state = CopyState::Conflict;
  status.conflicts = 2;
  engine->set_status(status);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return told().size() > before; }));
  EXPECT_EQ(told().back()["status"].value("state", ""), "conflict") << told().back().dump();
}

// A command on a vault whose copy the start is still opening is answered
// by the copy once it is open, not by the server meanwhile; and a copy
// whose open fails lets the waiting command go on at once.
TEST(RuntimeCopies, ACommandDuringTheStartsOpenWaitsForTheCopy) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  close_copy_and_join(*f.state, r.id);
  ASSERT_FALSE(runtime_copy(*f.state, r.id));
  std::atomic<bool> let_open{false};
  auto real = copy_runtime(*f.state).engine_factory;
  copy_runtime(*f.state).engine_factory = [&](AppState& s, const VaultRecord& v) -> ShellResult<std::shared_ptr<CopyEngine>> {
    let_open.wait(false);
    return real(s, v);
  };
  mark_copies_opening(*f.state);
  std::jthread opener([&] { open_copies_at_start(*f.state); });
  auto asked = std::async(std::launch::async, [&] { return copy_by_id(*f.state, r.id.str()); });
  EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout) << "answered before the copy was open";
  let_open = true;
  let_open.notify_all();
  auto target = asked.get();
  ASSERT_TRUE(target) << target.error().message;
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<OpenCopy>>(target->place)) << "answered by the server";
  EXPECT_EQ(std::get<std::shared_ptr<OpenCopy>>(target->place), open_copy(*f.state, r.id));
  opener.join();

  // An open that fails: the command is answered as before, without the wait.
  close_copy_and_join(*f.state, r.id);
  copy_runtime(*f.state).engine_factory = [](AppState&, const VaultRecord&) -> ShellResult<std::shared_ptr<CopyEngine>> {
    return contracts::unexpected(contracts::internal_error("sync state: sync.db: database or disk is full"));
  };
  mark_copies_opening(*f.state);
  open_copies_at_start(*f.state);
  auto after = copy_by_id(*f.state, r.id.str());
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(std::holds_alternative<std::string>(after->place));
}

// A desktop start whose copy does not open (its databases on a full disk)
// tries again on its own, and the copy opens and syncs once it can.
TEST(RuntimeCopies, ACopyThatDidNotOpenAtTheStartOpensOnceItCan) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  close_copy_and_join(*f.state, r.id);
  ASSERT_FALSE(runtime_copy(*f.state, r.id));
  copy_runtime(*f.state).timing.reopen = 50ms;
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  auto real = copy_runtime(*f.state).engine_factory;
  copy_runtime(*f.state).engine_factory = [=](AppState& s, const VaultRecord& v) -> ShellResult<std::shared_ptr<CopyEngine>> {
    ++*opens;
    if (*refuse) return contracts::unexpected(contracts::internal_error("sync state: sync.db: database or disk is full"));
    return real(s, v);
  };
  // A tray shown before the open failed is refreshed at once, not at its
  // next refresh half a minute later.
  static std::atomic<int> refreshed{0};
  struct TrayShell final : Shell {
    void refresh_tray() override { ++refreshed; }
  };
  // (Kept for the rest of the test: the retry tick reads it from its thread.)
  f.state->shell = std::make_shared<TrayShell>();
  open_copies_at_start(*f.state);
  EXPECT_GE(refreshed.load(), 1) << "the tray is told of the copy that did not open";
  EXPECT_FALSE(runtime_copy(*f.state, r.id));
  // Meanwhile the tray says which copy did not open, and why.
  const std::string not_open = "The local copy at \xE2\x80\x9C" + *r.local_path + "\xE2\x80\x9D did not open: ";
  TrayStatus tray = tray_status_text(*f.state);
  EXPECT_TRUE(tray.label.starts_with(not_open)) << tray.label;
  EXPECT_NE(tray.label.find("sync.db: database or disk is full"), std::string::npos) << tray.label;
  EXPECT_EQ(tray.summary, "attention");
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return *opens >= 3; }, 10s)) << "tried again";
  EXPECT_FALSE(runtime_copy(*f.state, r.id));
  auto c = f.counts(r.id);
  const int cycles = c->cycles;
  *refuse = false;
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return runtime_copy(*f.state, r.id) != nullptr; }, 10s));
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return c->cycles > cycles; }));
  EXPECT_FALSE(tray_status_text(*f.state).label.starts_with(not_open)) << "opened";
  // Opened, it is tried no more.
  const int tried = *opens;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*opens, tried);
}

// A desktop start on a full disk had no log file, no local.db and no tray
// icon: it tries each again on its own and has each once the disk lets it.
// Here what stands in each one's place keeps it from being made, as a full
// disk does: a folder where local.db goes, a file where the logs folder goes.
TEST(RuntimeCopies, WhatADesktopStartCouldNotOpenComesOnceItCan) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "local.db");
  std::ofstream(data / "logs") << "in the way\n";
  log::remove_log_file();
  ASSERT_FALSE(log::install_log_file(data, true));
  auto s = load_state(data, make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(s) << s.error().message;
  SharedState state = *s;
  ASSERT_FALSE(state->local_db.connection);
  copy_runtime(*state).timing.reopen = 50ms;
  auto tray_tries = std::make_shared<std::atomic<int>>(0);
  auto tray_up = std::make_shared<std::atomic<bool>>(false);
  retry_unopened_at_start(*state, data, [=] {
    ++*tray_tries;
    return tray_up->load();
  }, false);

  ASSERT_TRUE(RuntimeFixture::eventually([&] { return *tray_tries >= 3; }, 10s)) << "tried again";
  EXPECT_FALSE(log::log_file_installed());
  EXPECT_TRUE(fs::is_directory(data / "local.db"));
  fs::remove(data / "local.db");
  fs::remove(data / "logs");
  *tray_up = true;
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return fs::is_regular_file(data / "local.db"); }, 10s)) << "local.db";
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return fs::is_regular_file(data / "logs" / "tarnelo.log"); }, 10s));
  EXPECT_TRUE(log::log_file_installed());
  EXPECT_TRUE(local_db_open(state->local_db));
  state->background_tasks.stop_and_join();
  log::remove_log_file();
}

// A copy whose failed cycle has its disk for the cause says so in its
// status and in the tray, in place of "Offline"; a paused device says paused.
TEST(RuntimeCopies, ADiskCauseIsSaidInTheStatusAndTheTray) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  auto engine = f.engine(r.id);
  ASSERT_TRUE(engine);
  const std::string cause = "The disk holding \xE2\x80\x9C/home/ann/Notes\xE2\x80\x9D is full";
  CopyStatus status = engine->status_snapshot();
  status.state = CopyState::Offline;
  status.last_error = "database or disk is full";
  status.cause = cause;
  engine->set_status(status);
  EXPECT_EQ(tray_status_text(*f.state).label, cause);
  EXPECT_EQ(tray_status_text(*f.state).summary, "offline");
  auto told = f.call("sync_status", nlohmann::json{{"vault", r.id.str()}}.dump());
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["state"], "offline");
  EXPECT_EQ(told->value("cause", ""), cause) << told->dump();

  ASSERT_TRUE(f.call("background_pause", R"({"paused":true})"));
  EXPECT_EQ(tray_status_text(*f.state).summary, "paused");
  told = f.call("sync_status", nlohmann::json{{"vault", r.id.str()}}.dump());
  ASSERT_TRUE(told);
  EXPECT_FALSE(told->contains("cause")) << told->dump();
  ASSERT_TRUE(f.call("background_pause", R"({"paused":false})"));

  status.cause.reset();
  engine->set_status(status);
  EXPECT_EQ(tray_status_text(*f.state).label, "Offline");
}

// The watcher asks a copy's server for the names of the devices behind its
// held deletes. A server that keeps that answer waiting holds up neither
// the other copies' statuses nor the copy's own loop, which publishes what
// its cycles end with.
TEST(RuntimeCopies, AServerSlowToNameItsDevicesHoldsUpNoOtherStatus) {
  RuntimeFixture f;
  f.set_watcher_timing(20ms, 5);
  // No idle cycle within the test: only the watcher tells what no cycle ran for.
  copy_runtime(*f.state).timing.loop = {std::chrono::milliseconds(60000), std::chrono::milliseconds(120)};
  FakeServer server;
  server.route("GET", "/api/v1/devices", [](const tarnelo::testing::FakeRequest&) {
    return tarnelo::testing::FakeResponse::json(nlohmann::json::array());
  });
  tarnelo::testing::Fault held;
  held.hold = true;
  server.add_fault("GET", "/api/v1/devices", held);
  f.add_server(server.base_url(), "tok");
  const VaultRecord slow = f.add_record(server.base_url(), {{"name", "Slow"}, {"role", "edit"}, {"via", "member"}});
  auto added = f.call("vault_add_copy", nlohmann::json{{"vault", slow.id.str()}}.dump());
  ASSERT_TRUE(added) << added.error().message;
  const VaultRecord other = f.add_copy();
  auto slow_engine = f.engine(slow.id);
  auto other_engine = f.engine(other.id);
  ASSERT_TRUE(slow_engine && other_engine);
  auto told = [&](const Ulid& vault, const std::string& state) {
    for (const auto& e : f.emitted())
      if (e.is_object() && e.value("type", "") == "sync" && e.value("vault", "") == vault.str() &&
          e["status"].value("state", "") == state)
        return true;
    return false;
  };

  CopyStatus held_deletes = slow_engine->status_snapshot();
  HeldSummary incoming;
  incoming.paths = {"a.md"};
  incoming.count = 1;
  incoming.groups.push_back({ChangeOrigin::device(Ulid::generate()), 1, base::now_utc(), base::now_utc()});
  held_deletes.incoming_deletes_held = incoming;
  slow_engine->set_status(held_deletes);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return !server.requests("GET", "/api/v1/devices").empty(); }));

  CopyStatus conflict = other_engine->status_snapshot();
  conflict.state = CopyState::Conflict;
  conflict.conflicts = 1;
  other_engine->set_status(conflict);
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return told(other.id, "conflict"); }, 3000ms))
      << "another copy's status waits for the slow server";

  // The slow copy's own loop runs a cycle for a write and tells its status
  // meanwhile.
  held_deletes.state = CopyState::Conflict;
  held_deletes.conflicts = 1;
  slow_engine->set_status(held_deletes);
  const int cycles = f.counts(slow.id)->cycles.load();
  write_file(*f.state, slow.id, "b.md", "b");
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return f.counts(slow.id)->cycles.load() > cycles; }, 4000ms))
      << "the copy's loop is stuck";
  write_file(*f.state, slow.id, "c.md", "c");
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return f.counts(slow.id)->cycles.load() > cycles + 1; }, 4000ms))
      << "the copy's loop is stuck after its cycle";
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return told(slow.id, "conflict"); }, 3000ms));
  EXPECT_EQ(server.release_held(), 1u) << "the names were asked for once, and waited for";
}

// The folder watch starts with the copy, before the loop's first cycle
// walks the folder: that walk is the watch's first look, and the status
// watcher's first rescan is no second walk of a copy nothing touched. A
// write the watch cannot see (through a hard link kept outside the copy)
// shows when a rescan walks.
TEST(RuntimeCopies, TheFolderWatchStartsWithTheCopy) {
  RuntimeFixture f;
  f.set_watcher_timing(1h, 15);  // the status watcher never looks here
  VaultRecord r = f.add_copy();
  const contracts::VaultId vault{r.id};
  auto root = f.state->stores->store_root(vault);
  ASSERT_TRUE(root);
  std::ofstream(*root / "a.md") << "a";
  const fs::path outside = f.dir.path() / "a-link";
  fs::create_hard_link(*root / "a.md", outside);
  auto paths = [&] {
    auto changes = f.state->stores->rescan_store(vault);
    EXPECT_TRUE(changes);
    std::set<std::string> out;
    if (changes)
      for (const auto& c : *changes) out.insert(c.path);
    return out;
  };
  auto stored_size = [&](const char* name) -> std::optional<std::uint64_t> {
    auto entry = f.state->stores->stat_store_path(vault, name);
    return entry ? std::optional<std::uint64_t>(entry->size) : std::nullopt;
  };
  EXPECT_EQ(paths(), std::set<std::string>{"a.md"}) << "the first look walks";
  { std::ofstream(outside, std::ios::app) << "+"; }
  EXPECT_EQ(paths(), std::set<std::string>{}) << "nothing the watch saw: no walk";
  std::ofstream(*root / "b.md") << "b";
  // The copy's search catch-up may read a.md first, and a read takes an
  // outside save in; either way the edit is in once a walk has run.
  EXPECT_TRUE(paths().contains("b.md")) << "a walk after an event";
  EXPECT_EQ(stored_size("a.md"), 2u) << "the edit through the link is in";
}

TEST(RuntimeCopies, IdleTimerRunsACycleWhenNothingHappens) {
  RuntimeFixture f;
  copy_runtime(*f.state).timing.loop.idle = 250ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 4; }, 3000ms));
}

// A test-controlled events socket: frames the test hands over are sent.
struct ScriptedEvents {
  std::shared_ptr<platform::runtime::Mpsc<std::string>> frames = std::make_shared<platform::runtime::Mpsc<std::string>>(16);
  FakeEvents::Script script() {
    return [frames = frames](FakeWebSocket& ws) {
      while (true) {
        auto text = frames->recv({}, 100ms);
        if (text) {
          if (!ws.send_text(*text)) return;
        } else if (frames->closed()) {
          return;
        }
      }
    };
  }
  ~ScriptedEvents() { frames->close(); }
};

std::string change_frame(const Ulid& vault, const std::string& origin_json) {
  return R"({"type":"change","vault":")" + vault.str() + R"(","change":{"rev":9,"op":"put","path":"a.md","size":1,)" +
         R"("at":"2026-05-01T08:30:00Z","origin":)" + origin_json + "}}";
}

// A copy added through vault_add_copy whose events socket is connected to
// a scripted fake server.
struct ScriptedCopy {
  FakeServer server;
  FakeVaults vaults{server};
  ScriptedEvents scripted;
  RuntimeFixture f;
  VaultRecord r;
  bool connected = false;

  explicit ScriptedCopy(nlohmann::json summary) {
    // The events socket, like every route, takes only a bearer it knows.
    vaults.accept_token("t1");
    vaults.events().set_default(scripted.script());
    f.add_server(server.base_url(), "t1");
    r = f.add_record(server.base_url(), std::move(summary));
    EXPECT_TRUE(f.call("vault_add_copy", nlohmann::json{{"vault", r.id.str()}}.dump()));
    connected = vaults.events().wait_connections(1, 5000ms);
  }
};

TEST(RuntimeCopies, ServerChangeEventsOfOtherOriginsWakeACycle) {
  ScriptedCopy s(nlohmann::json{{"name", "Notes"}, {"role", "edit"}, {"via", "owner"},
                                {"home", {{"serverId", Ulid::generate().str()}, {"name", "Home"}}}});
  ASSERT_TRUE(s.connected);
  RuntimeFixture& f = s.f;
  const VaultRecord& r = s.r;
  ScriptedEvents& scripted = s.scripted;
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  int before = settled(c->cycles);

  auto shown = [&](const std::string& type) {
    int n = 0;
    for (const auto& e : f.emitted())
      if (e.is_object() && e.value("type", "") == type) ++n;
    return n;
  };

  // Our own change comes back: shown to the UI, no cycle.
  ASSERT_TRUE(scripted.frames->send(change_frame(r.id, R"({"device":")" + f.own_device.str() + R"("})")));
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return shown("change") >= 1; }));
  EXPECT_EQ(settled(c->cycles), before);

  // Another device's change: a cycle after the settle.
  ASSERT_TRUE(scripted.frames->send(change_frame(r.id, R"({"device":")" + Ulid::generate().str() + R"("})")));
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles > before; }));
  EXPECT_EQ(settled(c->cycles), before + 1);

  // A change of another vault and a replica one are ignored; a "removed"
  // vault event goes to the UI once from the consumer and once from the loop.
  before = c->cycles;
  ASSERT_TRUE(scripted.frames->send(change_frame(Ulid::generate(), R"("local")")));
  ASSERT_TRUE(scripted.frames->send(R"({"type":"vault","vault":")" + r.id.str() + R"(","event":"removed"})"));
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return shown("vault") >= 2; }));
  EXPECT_EQ(settled(c->cycles), before);
}

TEST(RuntimeCopies, WipeOrderWipesAndRemovesTheCopy) {
  ScriptedCopy s(nlohmann::json::object());
  ASSERT_TRUE(s.connected);
  RuntimeFixture& f = s.f;
  const VaultRecord& r = s.r;
  ScriptedEvents& scripted = s.scripted;
  auto c = f.counts(r.id);
  // The socket may connect before the loop's first run takes events (until
  // then they are dropped): the orders go once the loop has cycled.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 1; }));
  // Another vault's wipe order is ignored.
  ASSERT_TRUE(scripted.frames->send(R"({"type":"vault","vault":")" + Ulid::generate().str() + R"(","event":"wipe"})"));
  ASSERT_TRUE(scripted.frames->send(R"({"type":"vault","vault":")" + r.id.str() + R"(","event":"wipe"})"));
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return !f.record(r.id).has_value(); }));
  EXPECT_EQ(c->wipes, 1);
  EXPECT_FALSE(open_copy(*f.state, r.id));
}

TEST(RuntimeCopies, AppWidePauseHoldsCyclesBackAndResumeRunsOne) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  ASSERT_TRUE(f.call("background_pause", R"({"paused":true})"));
  int before = settled(c->cycles);

  // Woken by sync_now (which answers offline and wakes nothing), the tray and
  // a store write: no cycle.
  auto status = f.call("sync_now", nlohmann::json{{"vault", r.id.str()}}.dump());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "offline");
  f.engine(r.id)->wake_up().notify_one();
  // The tray's item refreshes the tray all the same; it returned before.
  static std::atomic<int> refreshed{0};
  struct TrayShell final : Shell {
    void refresh_tray() override { ++refreshed; }
  };
  const std::shared_ptr<Shell> saved_shell = f.state->shell;
  f.state->shell = std::make_shared<TrayShell>();
  tray_menu_event(*f.state, "sync_now");
  f.state->shell = saved_shell;
  EXPECT_EQ(refreshed, 1) << "the tray is refreshed after its sync now while paused";
  write_file(*f.state, r.id, "p.md", "x");
  EXPECT_EQ(settled(c->cycles, 400ms), before);

  auto resumed = f.call("background_pause", R"({"paused":false,"minutes":5})");
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["paused"], false);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles > before; }));
  // The resume's cycle, and the stored wake-up taken afterwards.
  EXPECT_LE(settled(c->cycles), before + 2);
}

TEST(RuntimeCopies, CopyPausedByItselfRunsNoCyclesUntilUnpaused) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy(/*paused=*/true);
  auto c = f.counts(r.id);
  f.engine(r.id)->wake_up().notify_one();
  write_file(*f.state, r.id, "p.md", "x");
  EXPECT_EQ(settled(c->cycles, 400ms), 0);
  auto status = f.call("sync_status", nlohmann::json{{"vault", r.id.str()}}.dump());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "offline");

  auto unpaused = f.call("sync_pause", nlohmann::json{{"vault", r.id.str()}, {"paused", false}}.dump());
  ASSERT_TRUE(unpaused) << unpaused.error().message;
  EXPECT_EQ((*unpaused)["state"], "synced");
  EXPECT_FALSE(f.record(r.id)->paused);
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 1; }));
}

// Two pauses at the same moment (a double click), then two resumes: one of
// each pair reopens the copy, the other waits for it and finds the copy as
// asked. Both once closed and reopened the copy, the second engine waiting
// on the first one's lock ("the copy is open in another sync engine").
TEST(RuntimeCopies, TwoPausesAtOnceReopenTheCopyOnce) {
  RuntimeFixture f;
  f.cycle_time = 200ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "pause" : "resume");
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return paused ? c->in_flight == 1 : true; }));
    const int engines = c->engines;
    const std::string args = nlohmann::json{{"vault", r.id.str()}, {"paused", paused}}.dump();
    std::optional<ShellResult<nlohmann::json>> answers[2];
    {
      std::jthread first([&] { answers[0] = f.call("sync_pause", args); });
      std::jthread second([&] { answers[1] = f.call("sync_pause", args); });
    }
    for (auto& a : answers) {
      ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message : "no answer");
      EXPECT_EQ((**a)["state"] == "offline", paused) << (**a).dump();
    }
    EXPECT_EQ(c->engines, engines + 1);
    EXPECT_EQ(f.record(r.id)->paused, paused);
  }
  EXPECT_EQ(c->peak, 1);
}

TEST(RuntimeCopies, ReopeningACopyNeverRunsTwoEnginesAtOnce) {
  RuntimeFixture f;
  f.cycle_time = 150ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  // Every opening starts a cycle at once, so each "download" closes a copy
  // whose start cycle is still running.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
    auto again = f.call("sync_answer_folder", nlohmann::json{{"vault", r.id.str()}, {"choice", "download"}}.dump());
    ASSERT_TRUE(again) << again.error().message;
  }
  settled(c->cycles);
  EXPECT_EQ(c->engines, 6);
  EXPECT_EQ(c->peak, 1);
}

TEST(RuntimeCopies, QuitWaitsForTheRunningCycleAndAGuardAnswer) {
  RuntimeFixture f(false, quit_limits(5000ms));
  f.cycle_time = 300ms;
  f.answer_time = 500ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  std::thread answer([&] { (void)f.call("sync_answer_deletes", nlohmann::json{{"vault", r.id.str()}, {"choice", "keepHere"}}.dump()); });

  std::atomic<int> exits{0};
  f.shell->ended = [&](bool restart) {
    EXPECT_FALSE(restart);
    ++exits;
  };
  EXPECT_TRUE(wait_cycles_then_exit(*f.state));
  answer.join();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(c->in_flight, 0);
  EXPECT_EQ(c->answers, 1);
  EXPECT_TRUE(runtime_copy(*f.state, r.id)->loop_done.get());
}

TEST(RuntimeCopies, QuitGivesUpAfterItsLimit) {
  RuntimeFixture f(false, quit_limits(100ms, 0ms));  // a cycle that does not end when cancelled
  f.cycle_time = 800ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  std::atomic<int> exits{0};
  f.shell->ended = [&](bool) { ++exits; };
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_cycles_then_exit(*f.state));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(quit_left_loops_running(*f.state)) << "the exit must not wait for that loop";
}

// A cycle stuck on a server that never answers: past the limit the quit
// cancels its requests, the loop ends, and the quit goes on to its exit
// without leaving the loop running (the exit then joins it at once). It
// once waited for such a cycle without bound.
TEST(RuntimeCopies, QuitPastItsLimitCancelsTheStalledCycleAndEnds) {
  RuntimeFixture f(false, quit_limits(200ms, 30000ms));
  f.stall_cycles = true;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  std::atomic<int> exits{0};
  f.shell->ended = [&](bool) { ++exits; };
  EXPECT_FALSE(wait_cycles_then_exit(*f.state)) << "the limit passed first";
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(f.engine(r.id)->cancels, 1);
  EXPECT_EQ(c->in_flight, 0);
  EXPECT_TRUE(runtime_copy(*f.state, r.id)->loop_done.get());
  EXPECT_FALSE(quit_left_loops_running(*f.state));
}

// Closing a copy whose cycle waits on a stalled server (here by pausing
// it) cancels that cycle's requests after a short grace and answers; the
// reopened copy has an engine of its own. The pause once waited for the
// stalled request without bound.
TEST(RuntimeCopies, ClosingACopyWhoseCycleStallsCancelsItsRequestsAndAnswers) {
  RuntimeFixture f;
  f.stall_cycles = true;
  copy_close_grace = 100ms;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->in_flight == 1; }));
  auto stalled = f.engine(r.id);
  f.stall_cycles = false;
  auto paused = std::async(std::launch::async, [&] {
    return f.call("sync_pause", nlohmann::json{{"vault", r.id.str()}, {"paused", true}}.dump());
  });
  const bool answered = paused.wait_for(30s) == std::future_status::ready;
  if (!answered) stalled->cancel_requests();  // lets the test end
  copy_close_grace = 2000ms;
  ASSERT_TRUE(answered) << "the pause waits for the stalled cycle";
  auto status = paused.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["state"], "offline");
  EXPECT_EQ(stalled->cancels, 1);
  EXPECT_NE(f.engine(r.id), stalled) << "the copy reopened with a new engine";
  EXPECT_EQ(c->peak, 1);
}

TEST(RuntimeCopies, QuitStartsOnceAndIsRefusedHeadless) {
  RuntimeFixture f;
  std::atomic<int> exits{0};
  f.shell->ended = [&](bool) { ++exits; };
  quit_after_sync(*f.state);
  quit_after_sync(*f.state);
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return exits == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(tray_status_text(*f.state).label, "Finishing sync, then quitting\xE2\x80\xA6");

  f.state->headless = true;
  auto refused = f.call("app_quit", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nothing to quit in a headless run");
}

TEST(RuntimeCopies, HeadlessCopiesHaveNoLoopAndSyncNowRunsTheCycle) {
  RuntimeFixture f(/*headless=*/true);
  f.state->headless = true;
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  // vault_add_copy's first sync ran one cycle itself.
  EXPECT_EQ(c->cycles, 1);
  EXPECT_TRUE(runtime_copy(*f.state, r.id)->loop_done.get());
  ASSERT_TRUE(f.call("sync_now", nlohmann::json{{"vault", r.id.str()}}.dump()));
  EXPECT_EQ(c->cycles, 2);
  EXPECT_EQ(settled(c->cycles), 2);
}

TEST(RuntimeCopies, OpenAllCopiesOpensRecordsInOrderAndSkipsFailures) {
  RuntimeFixture f;
  nlohmann::json owner{{"role", "view"}, {"via", "owner"}, {"home", {{"serverId", Ulid::generate().str()}}}};
  VaultRecord a = f.add_record("http://127.0.0.1:9", owner, (f.data / "a").string());
  VaultRecord remote = f.add_record("http://127.0.0.1:9", owner);
  VaultRecord broken = f.add_record("http://127.0.0.1:9", nlohmann::json{{"via", "nobody"}}, (f.data / "broken").string());
  VaultRecord b = f.add_record("http://127.0.0.1:9", owner, (f.data / "b").string());
  // Opening never makes a copy's folder.
  std::filesystem::create_directories(f.data / "a");
  std::filesystem::create_directories(f.data / "b");
  auto factory = copy_runtime(*f.state).engine_factory;
  copy_runtime(*f.state).engine_factory = [&](AppState& s, const VaultRecord& r) -> ShellResult<std::shared_ptr<CopyEngine>> {
    if (r.id == broken.id) return contracts::unexpected(contracts::internal_error("no"));
    return factory(s, r);
  };
  open_all_copies(*f.state);
  EXPECT_TRUE(runtime_copy(*f.state, a.id));
  EXPECT_TRUE(runtime_copy(*f.state, b.id));
  EXPECT_FALSE(open_copy(*f.state, remote.id));
  EXPECT_FALSE(open_copy(*f.state, broken.id));
  // Access records for every decodable summary, with or without a copy.
  auto ra = vault_access(*f.state->access, remote.id);
  ASSERT_TRUE(ra);
  EXPECT_TRUE(ra->allow_my_server);
  EXPECT_EQ(ra->role, VaultRole::View);
  EXPECT_FALSE(vault_access(*f.state->access, broken.id));
}

TEST(RuntimeCopies, PausePersistsAcrossAReload) {
  RuntimeFixture f;
  ASSERT_TRUE(f.call("background_pause", R"({"paused":true,"minutes":90})"));
  auto text = slurp(f.data / "prefs.json");
  EXPECT_NE(text.find("\"syncPause\""), std::string::npos);
  auto reloaded = load_state(f.data, make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE((*reloaded)->pause.paused.get());
  ASSERT_TRUE(read_pause(**reloaded));
  auto gap = *read_pause(**reloaded) - base::now_utc();
  EXPECT_GT(gap, std::chrono::minutes(89));

  ASSERT_TRUE(f.call("background_pause", R"({"paused":true})"));
  auto forever = load_state(f.data, make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(forever);
  EXPECT_TRUE((*forever)->pause.paused.get());
  EXPECT_FALSE(read_pause(**forever));

  ASSERT_TRUE(f.call("background_pause", R"({"paused":false})"));
  EXPECT_EQ(slurp(f.data / "prefs.json").find("syncPause"), std::string::npos);
  auto resumed = load_state(f.data, make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE((*resumed)->pause.paused.get());
}

TEST(RuntimeCopies, AClosedStoreNeitherSpinsTheLoopNorLosesTheReopenedOne) {
  RuntimeFixture f;
  copy_runtime(*f.state).timing.loop.idle = 20s;  // only changes lead to cycles here
  VaultRecord r = f.add_copy();
  auto c = f.counts(r.id);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
  const int before = settled(c->cycles);
  const contracts::VaultId vault{r.id};
  auto root = f.state->stores->store_root(vault);
  ASSERT_TRUE(root);
  ASSERT_TRUE(f.state->stores->close_store(vault));
  // The closed feed is not a change: no cycle. Nor does the loop subscribe
  // again and again without a break: that would keep a core busy.
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(c->cycles, before);
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.1);

  // The store opened again: once the loop has subscribed anew, its writes
  // wake the loop as before. A write may land before the new subscription,
  // so one is made per try, spaced well beyond the settle: closer writes
  // would keep moving the deadline out and no cycle would ever come.
  ASSERT_TRUE(vaultstore::open_and_register(*f.state->stores, vault, *root));
  int n = 0;
  EXPECT_TRUE(RuntimeFixture::eventually([&] {
    write_file(*f.state, r.id, "back" + std::to_string(n++) + ".md", "# back");
    std::this_thread::sleep_for(3 * copy_runtime(*f.state).timing.loop.settle);
    return c->cycles > before;
  }));
}

// Another device that keeps changing files (server events of its origin
// every few tens of milliseconds, each well inside the settle) holds this
// copy's cycles back no longer than the burst bound from the first change;
// and a sync now during such a burst runs its cycle one settle after it,
// however long the bound.
TEST(RuntimeCopies, ABusyOtherDeviceNeitherStarvesTheCyclesNorASyncNow) {
  for (const bool sync_now : {false, true}) {
    RuntimeFixture f;
    auto& timing = copy_runtime(*f.state).timing.loop;
    timing.idle = 20s;  // no quiet cycle in the way
    timing.settle = 200ms;
    timing.burst = sync_now ? std::chrono::milliseconds(1h) : std::chrono::milliseconds(600);
    VaultRecord r = f.add_copy();
    auto c = f.counts(r.id);
    ASSERT_TRUE(RuntimeFixture::eventually([&] { return c->cycles >= 2; }));
    const int before = settled(c->cycles);
    auto copy = runtime_copy(*f.state, r.id);
    ASSERT_TRUE(copy);
    const Ulid bob = Ulid::generate();
    std::atomic<bool> busy{true};
    std::jthread other([&] {
      while (busy) {
        syncclient::WsEvent e;
        syncclient::WsEvent::Change change;
        change.vault = contracts::VaultId{r.id};
        change.change.origin = ChangeOrigin::device(bob);
        e.event = change;
        forward_event(*copy->event_slot, e);
        std::this_thread::sleep_for(40ms);
      }
    });
    // The busy device is under way before the ask.
    std::this_thread::sleep_for(300ms);
    // No assertion may leave the test while the other device runs.
    if (sync_now) {
      EXPECT_TRUE(f.call("sync_now", nlohmann::json{{"vault", r.id.str()}}.dump()));
    }
    const int wanted = before + (sync_now ? 1 : 2);
    const bool cycled = RuntimeFixture::eventually([&] { return c->cycles >= wanted; }, 15s);
    const bool still_busy = busy.load();
    busy = false;
    other.join();
    EXPECT_TRUE(cycled && still_busy) << (sync_now ? "sync now" : "burst") << ": " << c->cycles - before
                                      << " cycles while the other device was busy";
  }
}

TEST(RuntimeCopies, ARenewedTokenRegistersTheServersEndpointAgain) {
  RuntimeFixture f;
  f.add_server("http://127.0.0.1:9", "old");
  f.add_server("http://127.0.0.1:8", "other");
  const auto servers = registry_snapshot(*f.state).servers;
  ASSERT_EQ(servers.size(), 2u);
  const Ulid first = servers[0].server_id;
  const Ulid second = servers[1].server_id;
  auto token_of = [&](const Ulid& server) -> std::string {
    auto e = f.state->agent_endpoints->server_endpoint(server);
    return e ? e->token : std::string("(none)");
  };
  const std::string second_before = token_of(second);

  auto renewed = make_token_callback(*f.state);
  // The session's URL may carry a trailing '/': it names the stored server.
  renewed("http://127.0.0.1:9//", "fresh");
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return token_of(first) == "fresh"; }));
  EXPECT_EQ(f.state->agent_endpoints->server_endpoint(first)->base, "http://127.0.0.1:9");
  // A URL of no stored server changes nothing.
  refresh_server_endpoint(*f.state, "http://127.0.0.1:7", "stray");
  EXPECT_EQ(token_of(first), "fresh");
  EXPECT_EQ(token_of(second), second_before);
}

TEST(RuntimeCopies, DownloadPassComesBeforeTheNewLoopsFirstCycle) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return f.counts(r.id)->cycles >= 1; }));
  auto old_engine = f.engine(r.id);
  auto answer = f.call("sync_answer_folder", nlohmann::json{{"vault", r.id.str()}, {"choice", "download"}}.dump());
  ASSERT_TRUE(answer) << answer.error().message;
  auto fresh = f.engine(r.id);
  ASSERT_NE(fresh, old_engine);
  EXPECT_EQ(fresh->cycles_before_download, 0);
  // The new loop then runs its cycles as usual.
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return fresh->own_cycles >= 1; }));
}

}  // namespace
}  // namespace tarnelo::app::testing
