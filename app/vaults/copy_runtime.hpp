// What the open copies of one state share, and the threads that serve all of
// them. Built by load_state and held by the state (AppState::copy_runtime,
// never null once load_state has returned); the state's end closes and joins
// every copy still open, then stops and joins these threads, before the rest
// of the state goes. A test that runs copies on engines or timings of its own
// sets engine_factory and timing on its state's runtime before it opens one.
//
//   events                   read as each event is handled
//   engine_factory, timing   read as a copy opens (the watcher's and the
//                            quiet schedule's timing also at each look)
//   marks, work              the copies' event consumers: messages notified,
//                            the conversation in front, group changes queued;
//                            each account's queue of event work
//   device_names             what the servers named the devices behind held
//                            deletes
//   guards()                 the status watcher, one thread for every copy
//   quiet()                  every copy's cycle after quiet time on one schedule:
//                            one thread that keeps it and one that runs the due
//                            cycles in turn (a held one's followers go to their
//                            own loops)
//   asker()                  asks the copies' servers for device names, one
//                            thread
//
// Threads: called on the copies' tasks, command threads and the quit. The
// threads hold the state by reference: the state joins them before its other
// members go.
#pragma once

#include "app/state/app_state.hpp"
#include "app/sync/engine.hpp"
#include "app/sync/loop.hpp"
#include "app/sync/status.hpp"
#include "app/vaults/message_work.hpp"
#include "vaultstore/watch.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tarnelo::app {

// One new message of a copy's "notify" event, to be shown.
struct NewMessage {
  std::optional<std::string> server;
  std::optional<std::string> ciphertext;
  std::string conversation;
  std::string message;
  std::string vault;
  std::string sender;
  std::string at;
  std::string sender_name;
  // The user chose to see a message's first line in its notification.
  bool first_line = false;
};

// What a copy's events set going in the messaging code, which itself uses
// this runtime and so is handed in when the runtime is made (load_state).
// Empty members: nothing is shown, no group change runs.
struct CopyEventCalls {
  // Shows a new message, on the account's event queue.
  std::function<void(AppState& state, const NewMessage& message)> notify_new_message;
  // Brings a conversation's group up to date once the run's delay has
  // passed, and clears its pending mark.
  std::function<void(AppState& state, const std::string& server, const std::string& conversation,
                     const std::string& vault)>
      background_group_change;
};

// Builds a copy's sync engine once its store is registered (the engine
// adapter, or a test's engine); unset, no copy opens.
using CopyEngineFactory =
    std::function<ShellResult<std::shared_ptr<CopyEngine>>(AppState& state, const VaultRecord& record)>;

// What the event consumers keep, each behind its own mutex.
struct MessageMarks {
  std::mutex notified_mutex;
  std::deque<std::string> notified;  // at most 256 message ids, oldest first
  std::mutex focused_mutex;
  std::optional<std::pair<std::string, std::string>> focused;  // (vault, conversation)
  std::mutex pending_mutex;
  std::set<std::pair<std::string, std::string>> pending_group_changes;  // (server URL, conversation)
};

// How often the copies look: the watcher's tick period and rescan interval
// (in ticks), the quiet walk, and the loop's quiet time and settle.
struct CopyTiming {
  std::chrono::milliseconds tick{1000};
  unsigned rescan_ticks = 15;
  // Folders the rescan's change watch may watch; a small number stands for
  // an exhausted inotify limit (nullopt: the system's own limit).
  std::optional<std::size_t> watch_limit;
  // How often a rescan walks the copy while the watch saw nothing.
  std::chrono::milliseconds quiet_walk = vaultstore::kQuietWalkPeriod;
  LoopTiming loop;
  // How often a desktop run tries again to open the copies its start could
  // not open (a full or read-only disk, say).
  std::chrono::milliseconds reopen{15'000};
};

class CopyGuards;
class QuietCycles;
class DeviceNameAsker;

class CopyRuntime {
 public:
  // TARNELO_QUIET_WALK_SECONDS (1 to 86400) shortens the quiet walk's period
  // for tests of the real program.
  CopyRuntime(AppState& state, CopyEventCalls events);
  ~CopyRuntime();
  CopyRuntime(const CopyRuntime&) = delete;
  CopyRuntime& operator=(const CopyRuntime&) = delete;

  CopyEngineFactory engine_factory;
  CopyEventCalls events;
  CopyTiming timing;
  MessageMarks marks;
  MessageWork work;
  DeviceNames device_names;

  CopyGuards& guards() { return *guards_; }
  QuietCycles& quiet() { return *quiet_; }
  DeviceNameAsker& asker() { return *asker_; }

 private:
  AppState& state_;
  std::unique_ptr<CopyGuards> guards_;
  std::unique_ptr<QuietCycles> quiet_;
  std::unique_ptr<DeviceNameAsker> asker_;
};

// The state's copy runtime.
CopyRuntime& copy_runtime(const AppState& state);

}  // namespace tarnelo::app
