// The per-copy runtime: every local copy of the device opened with its tasks.
//
// open_local_copy opens a copy's vault store (registered in state.stores),
// its search index (in state.search_indexes), its sync engine (sync state and
// server interface) and then starts its
// tasks, in this order, each on a thread the copy owns:
//
//   search catch-up ── events socket ──► events channel (64) ──► event consumer
//                                                                  │ forward_event
//                                     sync loop (not headless) ◄───┘ (EventSlot, 64)
//
// and the copy is handed to the status watcher (one thread) and to the quiet
// cycles (two threads), which serve all copies of the state.
//
// Closing a copy (close_copy) sets its stop flag and fires its stop signal
// and shutdown notice; the copy object stops and joins every task it started
// when it goes (join_tasks, or its destructor). Tasks hold the AppState
// weakly and the copy by plain reference: the copy outlives them because it
// joins them. A replaced copy is joined before its successor opens
// (close_copy_and_join), so two engines never run one copy.
//
// Thread-safety: all functions may be called from any thread; they block.
#pragma once

#include "app/state/app_state.hpp"
#include "app/sync/engine.hpp"
#include "app/vaults/copy_runtime.hpp"
#include "app/sync/loop.hpp"
#include "vaultstore/watch.hpp"

#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnelo::search {
class SearchIndex;
}

namespace tarnelo::app {

struct RuntimeCopy : OpenCopy {
  std::string server_url;
  // The record's paused flag when the copy was opened.
  bool paused_self = false;
  std::shared_ptr<CopyEngine> engine;
  std::shared_ptr<search::SearchIndex> index;
  // Ends the search catch-up.
  std::shared_ptr<platform::runtime::Notify> shutdown = std::make_shared<platform::runtime::Notify>();
  std::shared_ptr<EventSlot> event_slot = std::make_shared<EventSlot>();
  // The last status the watcher saw; empty at every opening.
  std::mutex last_status_mutex;
  std::optional<CopyStatus> last_status;
  // False while the sync loop runs; the quit waits on it.
  platform::runtime::Watch<bool> loop_done{true};

  RuntimeCopy() = default;
  RuntimeCopy(const RuntimeCopy&) = delete;
  RuntimeCopy& operator=(const RuntimeCopy&) = delete;
  ~RuntimeCopy() override;

  // Raises the stop flag, signal and notice, then joins every task (a task
  // calling it on itself goes to the process's reaper, which joins it once
  // it has returned); a quiet cycle or a loop still in its cycle
  // copy_close_grace after the call has the engine's requests cancelled
  // first. Idempotent.
  void join_tasks();
  // True once the sync loop has ended (or never ran); false at the deadline.
  bool wait_loop_done(std::chrono::steady_clock::time_point deadline);
  void add_task(std::jthread task);
  void set_loop_task(std::jthread task);

  // Rings the loop's quiet cycles.
  std::shared_ptr<QuietBell> quiet_bell = std::make_shared<QuietBell>();
  // The runtime that watches the copy; gone when the state ended first.
  std::weak_ptr<CopyRuntime> runtime;

 private:
  std::mutex tasks_mutex_;
  std::vector<std::jthread> tasks_;
  std::optional<std::jthread> loop_task_;
};

// How long closing a copy waits for the cycle in progress before it
// cancels the cycle's server requests (2 s).
extern std::chrono::milliseconds copy_close_grace;

// The random wait before a group change: 200 to 1500 ms, both included.
std::chrono::milliseconds group_change_delay();

// Opens the copy of a record with a localPath and starts its tasks.
// `before_tasks` runs on the open copy before any of its tasks starts (the
// download pass, which must come before the loop's first cycle).
ShellResult<std::shared_ptr<RuntimeCopy>> open_local_copy(
    AppState& state, const VaultRecord& record, const std::function<void(RuntimeCopy&)>& before_tasks = {});
// A command's open of a copy it attached or took back: open_local_copy once
// the run has an engine to run copies with; before that nothing opens (the
// log says so) and the answer is success.
ShellResult<void> open_attached_copy(AppState& state, const VaultRecord& record);
// Which recorded copies to open; empty: every one.
using CopyChoice = std::function<bool(const VaultRecord&)>;
// Every record registered, and the copy of each chosen record with a
// localPath opened (several side by side); every one is open on return.
// Answers the vaults whose copy did not open.
std::vector<Ulid> open_all_copies(AppState& state, const CopyChoice& chosen = {});
// The sync client as the copies' engine, unless one is set already. The
// desktop sets it before its window can ask for a copy, so a copy added
// while the start-up walk is still to come opens for real.
void use_program_copy_engines(AppState& state);
// The start-up walk of a run: use_program_copy_engines, then open_all_copies.
// In a desktop run a copy that did not open is tried again every reopen
// period (a background task of the state) until it opens, its record loses
// its folder or goes, or the run ends: a start on a full disk syncs once
// there is room, without a restart.
void open_copies_at_start(AppState& state, const CopyChoice& chosen = {});
// What else a start on a full or read-only disk could not open, tried again
// every reopen period until each is up: the log file in `data_dir`,
// local.db, and what `more` tries (the tray icon; it answers whether that is
// up). A background task of the state; nothing when all is up already.
void retry_unopened_at_start(AppState& state, const std::filesystem::path& data_dir, std::function<bool()> more = {},
                             bool more_up = true);
// Marks every kept copy as being opened, before the start-up walk is handed
// to another thread: commands on those vaults wait for their open.
void mark_copies_opening(AppState& state);
// The lock under which a command closes and reopens one vault's copy (the
// pause and resume, the folder answers, the forget): one such command at a
// time per copy. Two at once (a double click) both found the copy as it was
// and both closed and reopened it, the second engine waiting on the first
// one's lock, or the second closing the copy under the first's download.
std::shared_ptr<std::mutex> copy_reopen_lock(AppState& state, const Ulid& vault);
// close_copy, then joins the copy's tasks (waiting for a cycle in progress).
void close_copy_and_join(AppState& state, const Ulid& vault);
// close_copy_and_join for every open copy, on the calling thread: a run that
// ends calls it before the process exits, since the last handle on the state
// may otherwise go on a copy's own task, which would then end the others
// while the exit takes the statics they use.
void close_all_copies_and_join(AppState& state);


// The copy as the sync commands use it; null for copies opened otherwise.
std::shared_ptr<RuntimeCopy> runtime_copy(const AppState& state, const Ulid& vault);
bool copy_is_paused(const AppState& state, const RuntimeCopy& copy);
nlohmann::json copy_sync_status(const AppState& state, const RuntimeCopy& copy);

// Sets the first sync of a newly attached copy going: on the desktop a
// wake-up of its loop; in a headless run one whole cycle, waited for, whose
// outcome is dropped.
void start_first_sync(AppState& state, const Ulid& vault);
// A removed copy's last word: its state as it last had it, not forced to
// offline by a pause; none for a copy the runtime did not open.
std::optional<nlohmann::json> last_copy_status(const AppState& state, const OpenCopy& copy);
// The engine's wipe of a runtime copy, its outcome dropped; false for a
// copy the runtime did not open.
bool wipe_runtime_copy(const std::shared_ptr<OpenCopy>& copy);

// The bodies of the copy's tasks, started by open_local_copy.
void consume_copy_events(std::weak_ptr<AppState> state, std::shared_ptr<EventQueue> events,
                         std::shared_ptr<EventSlot> slot);

// The status watcher: one thread for every open copy of the process, which
// rescans all copies in one pass every rescan_ticks ticks and ticks the
// status only while something may be changing (see copy_threads.cpp). A
// copy is watched from its opening until join_tasks (which waits until the
// watcher no longer looks at it).
void watch_copy_status(AppState& state, RuntimeCopy& copy);
void unwatch_copy_status(RuntimeCopy& copy);
// Something may change a copy's status soon: the watcher looks at once and
// ticks for a while.
void copy_status_may_change(AppState& state);
// The copy's cycles after quiet time, from the runtime's one schedule for
// every copy (see QuietCycles in copy_threads.cpp), from its opening until
// unschedule_quiet_cycles, which returns once no quiet cycle of the copy
// runs (one still running at `deadline` has its requests cancelled). copy_quiet_restarts: the copy's loop passed its wait (a
// cycle, an event, a change): its quiet time begins afresh.
void schedule_quiet_cycles(AppState& state, RuntimeCopy& copy);
void unschedule_quiet_cycles(RuntimeCopy& copy, std::chrono::steady_clock::time_point deadline);
void copy_quiet_restarts(AppState& state, RuntimeCopy& copy);
// Publishes the copy's status to the UI when it changed (a later lastOk
// alone is not told), with the notices it calls for; true when told.
bool publish_copy_status(AppState& state, RuntimeCopy& copy);

// Device names learned from the copy's server for the device origins of the
// status; true when the server named one that was asked for. `stop` ends a
// question still waiting for its answer.
bool learn_device_names(AppState& state, const std::string& server_url, const CopyStatus& status,
                        std::stop_token stop = {});

}  // namespace tarnelo::app
