// Set-up of the per-copy runtime and sync control tests: a desktop-mode state
// (loops run) on a temporary data directory, quick loop timings, and a test
// engine whose cycles, answers and wipes are counted and can be slowed down.
// Every engine of one vault shares one in-flight counter, so two engines
// running one copy at the same time show up as a peak above 1.
#pragma once

#include "app/vaults/background.hpp"
#include "app/sync/loop.hpp"
#include "app/vaults/runtime.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"

#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace tarnelo::app::testing {

using namespace std::chrono_literals;

struct VaultCounters {
  std::atomic<int> cycles{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> engines{0};
  std::atomic<int> wipes{0};
  std::atomic<int> answers{0};
  // The threads that ran this vault's cycles.
  std::mutex threads_mutex;
  std::set<std::thread::id> cycle_threads;
};

class TestEngine : public CopyEngine {
 public:
  TestEngine(std::shared_ptr<VaultCounters> counters, ChangeOrigin origin) : c_(std::move(counters)), origin_(origin) {
    ++c_->engines;
  }
  // May be set while the copy runs.
  std::atomic<std::chrono::milliseconds> cycle_time{std::chrono::milliseconds(0)};
  std::chrono::milliseconds answer_time{0};

  // A cycle that waits on a server that never answers: it ends only when
  // its requests are cancelled. May be set while the copy runs.
  std::atomic<bool> stall{false};
  std::atomic<int> cancels{0};
  void cancel_requests() override {
    std::lock_guard l(stall_mutex_);
    ++cancels;
    cancelled_ = true;
    stall_cv_.notify_all();
  }

  ShellResult<void> run_cycle() override {
    std::lock_guard lock(cycle_lock_);
    return cycle_locked();
  }
  std::optional<ShellResult<void>> run_cycle_if_idle(const std::function<bool()>& wanted) override {
    if (!wait_until_idle(std::chrono::steady_clock::now())) return std::nullopt;
    if (auto hook = take_between_look_and_lock()) hook();
    std::unique_lock lock(cycle_lock_, std::try_to_lock);
    if (!lock.owns_lock() || !wanted()) return std::nullopt;
    return cycle_locked();
  }
  // Runs once, on the thread of a cycle that found the engine idle, before
  // it takes the cycle lock: what another thread does meanwhile comes
  // between that look and the cycle.
  void arm_between_look_and_lock(std::function<void()> hook) {
    std::lock_guard l(hook_mutex_);
    between_look_and_lock_ = std::move(hook);
  }
  std::function<void()> take_between_look_and_lock() {
    std::lock_guard l(hook_mutex_);
    return std::exchange(between_look_and_lock_, nullptr);
  }

 private:
  ShellResult<void> cycle_locked() {
    int now = ++c_->in_flight;
    int peak = c_->peak.load();
    while (now > peak && !c_->peak.compare_exchange_weak(peak, now)) {
    }
    std::this_thread::sleep_for(cycle_time.load());
    if (stall) {
      std::unique_lock l(stall_mutex_);
      stall_cv_.wait(l, [&] { return cancelled_; });
    }
    {
      std::lock_guard held(c_->threads_mutex);
      c_->cycle_threads.insert(std::this_thread::get_id());
    }
    ++own_cycles;
    ++c_->cycles;
    --c_->in_flight;
    return {};
  }

 public:
  CopyStatus status_snapshot() const override {
    std::lock_guard l(status_mutex_);
    return status_;
  }
  void set_status(CopyStatus s) {
    std::lock_guard l(status_mutex_);
    status_ = std::move(s);
  }
  platform::runtime::Notify& wake_up() override { return wake_; }
  ChangeOrigin own_origin() const override { return origin_; }
  bool wiped() const override { return wiped_; }
  ShellResult<void> wipe() override {
    std::lock_guard lock(cycle_lock_);
    wiped_ = true;
    ++c_->wipes;
    return {};
  }
  ShellResult<std::uint64_t> answer_held_deletes(bool) override { return answer(); }
  ShellResult<std::uint64_t> answer_held_incoming_deletes(IncomingDeleteChoice) override { return answer(); }
  ShellResult<std::uint64_t> download_missing() override {
    std::lock_guard lock(cycle_lock_);
    cycles_before_download = own_cycles.load();
    return 0;
  }
  // Cycles of this engine, and how many had run when the download pass came.
  std::atomic<int> own_cycles{0};
  std::atomic<int> cycles_before_download{-1};
  ShellResult<RestoreOutcome> restore_view_only(const std::filesystem::path&) override {
    std::lock_guard lock(cycle_lock_);
    return RestoreOutcome{};
  }
  ShellResult<void> dismiss_conflicts() override { return {}; }
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) override {
    if (!cycle_lock_.try_lock_until(deadline)) return false;
    cycle_lock_.unlock();
    return true;
  }

 private:
  ShellResult<std::uint64_t> answer() {
    std::lock_guard lock(cycle_lock_);
    std::this_thread::sleep_for(answer_time);
    ++c_->answers;
    return 3;
  }
  std::shared_ptr<VaultCounters> c_;
  ChangeOrigin origin_;
  std::mutex hook_mutex_;
  std::function<void()> between_look_and_lock_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool cancelled_ = false;
  std::timed_mutex cycle_lock_;
  mutable std::mutex status_mutex_;
  CopyStatus status_;
  platform::runtime::Notify wake_;
  std::atomic<bool> wiped_{false};
};

struct RuntimeFixture : VaultsFixture {
  std::mutex m;
  std::map<Ulid, std::shared_ptr<VaultCounters>> counters;
  std::map<Ulid, std::shared_ptr<TestEngine>> engines;  // the latest engine per vault
  std::chrono::milliseconds cycle_time{0};
  std::chrono::milliseconds answer_time{0};
  bool stall_cycles = false;
  Ulid own_device = Ulid::generate();
  // The shell the state runs with, whose end of the program a test sees
  // (unset: the base's exit).
  struct EndingShell final : Shell {
    std::function<void(bool restart)> ended;
    void end_program(bool restart) override {
      if (ended) return ended(restart);
      Shell::end_program(restart);
    }
  };
  std::shared_ptr<EndingShell> shell = std::make_shared<EndingShell>();

  explicit RuntimeFixture(bool headless = false, StateSeams seams = {}) : VaultsFixture(std::move(seams)) {
    state->shell = shell;
    if (!headless) {
      // The base fixture loads a headless state; this one runs the loops.
      state->headless = false;
    }
    set_watcher_timing(std::chrono::milliseconds(40), 15);
    copy_runtime(*state).timing.loop = {std::chrono::milliseconds(1500), std::chrono::milliseconds(120)};
    copy_runtime(*state).engine_factory = [this](AppState&, const VaultRecord& r) -> ShellResult<std::shared_ptr<CopyEngine>> {
      std::lock_guard l(m);
      auto& c = counters[r.id];
      if (!c) c = std::make_shared<VaultCounters>();
      auto e = std::make_shared<TestEngine>(c, ChangeOrigin::device(own_device));
      e->cycle_time = cycle_time;
      e->answer_time = answer_time;
      e->stall = stall_cycles;
      engines[r.id] = e;
      return std::shared_ptr<CopyEngine>(e);
    };
  }
  // The status watcher's tick, rescan interval and watch limit; the loop's
  // timing stays.
  void set_watcher_timing(std::chrono::milliseconds tick, unsigned rescan_ticks,
                          std::optional<std::size_t> watch_limit = std::nullopt) {
    CopyTiming& timing = copy_runtime(*state).timing;
    timing.tick = tick;
    timing.rescan_ticks = rescan_ticks;
    timing.watch_limit = watch_limit;
  }
  ~RuntimeFixture() {
    // A stalled cycle left by a failed check ends too.
    for (auto& [id, e] : engines)
      if (e) e->cancel_requests();
    // Copies end (joined) before the fixture's members go.
    for (const auto& r : vault_records(*state)) close_copy_and_join(*state, r.id);
  }

  std::shared_ptr<VaultCounters> counts(const Ulid& v) {
    std::lock_guard l(m);
    auto& c = counters[v];
    if (!c) c = std::make_shared<VaultCounters>();
    return c;
  }
  std::shared_ptr<TestEngine> engine(const Ulid& v) {
    std::lock_guard l(m);
    return engines[v];
  }

  // A member vault record with a copy folder, opened through vault_add_copy.
  VaultRecord add_copy(bool paused = false) {
    nlohmann::json summary{{"name", "Notes"},          {"role", "edit"}, {"via", "member"},
                           {"home", {{"serverId", Ulid::generate().str()}, {"name", "Home"}}}};
    VaultRecord r = add_record("http://127.0.0.1:9", summary);
    if (paused) {
      EXPECT_TRUE(update_vault_records(*state, [&](auto& list) {
        for (auto& x : list)
          if (x.id == r.id) x.paused = true;
      }));
    }
    auto added = call("vault_add_copy", nlohmann::json{{"vault", r.id.str()}}.dump());
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    return *record(r.id);
  }

  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
};

}  // namespace tarnelo::app::testing
