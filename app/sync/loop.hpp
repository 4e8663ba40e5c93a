// The per-copy background sync loop.
//
// One loop thread per open copy (never in a headless run). It waits while the
// app-wide pause is on (or the copy is paused by itself), and otherwise runs
// the cycle-and-wait loop:
//
//   cycle ─► wait for the first of six sources ─┬─ stop or pause ─► end the run
//     ▲        (random first pick, fixed order)  ├─ 30 s quiet (*)  ─► cycle
//     │                                          ├─ settle deadline ─► cycle
//     │                                          ├─ wake-up         ─► deadline = now + 800 ms
//     │                                          ├─ server event    ─► change of another origin:
//     │                                          │                     deadline; "wipe": wipe, end
//     │                                          └─ store change    ─► not replica: deadline;
//     └──────────────────────────────────────────────────────────────    lagged: cycle
//
// (*) unless quiet_timer is off.
//
// The deadline is 800 ms after the latest qualifying change, so a burst ends
// in one cycle, but never later than 3 s after the burst's first change: a
// device that keeps changing files cannot hold this one's sync back. A
// wake-up (Sync now) pins the cycle to 800 ms after it. A cycle or a wipe in progress always runs to its end; the
// stop and the pause are seen only while the loop waits. Nothing taken from a
// source is lost by not being handled in one pass.
//
// The event consumer hands events to the loop through the copy's EventSlot
// (forward_event): while a run is going the slot holds the run's queue (64
// events; the consumer waits while it is full), otherwise it is empty and
// events are dropped.
//
// The loop is one thread: each source rings one notify of the loop's when
// it changes, and the loop then reads every source without waiting, so no
// thread of its own carries a source's news over.
//
// Times come with the inputs (the copy runtime's timing), so tests can
// shorten them for their own state. Thread-safe as described per function.
#pragma once

#include "app/sync/engine.hpp"
#include "contracts/words.hpp"
#include "runtime/channels.hpp"
#include "syncclient/events.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnelo::vaultstore {
class StoreRegistry;
}

namespace tarnelo::app {

struct LoopTiming {
  std::chrono::milliseconds idle{30'000};
  std::chrono::milliseconds settle{800};
  // A burst of changes waits at most this long from its first change.
  std::chrono::milliseconds burst{3'000};
};

inline constexpr std::size_t kLoopQueueCapacity = 64;

using EventQueue = platform::runtime::Mpsc<syncclient::WsEvent>;

// The loop's event queue while a run is going; empty otherwise.
struct EventSlot {
  std::mutex mutex;
  std::shared_ptr<EventQueue> queue;
};

// Hands one event to the loop, waiting while its queue is full; dropped when
// no run is going or the run ended meanwhile.
void forward_event(EventSlot& slot, const syncclient::WsEvent& event);

struct LoopInputs;

// Rings a loop whose own quiet timer is off: it runs its quiet cycle as if
// its timer had fired, on its own thread. A ring while no run of the loop
// waits for one (paused, ended) is dropped: a run begins with a cycle.
// Thread-safe.
class QuietBell {
 public:
  void ring();

 private:
  friend void copy_sync_loop(LoopInputs inputs);
  std::mutex m_;
  std::function<void()> ring_;  // set while a run of the loop goes on
};

struct LoopInputs {
  // Publishes a "detached" or "removed" vault event to the UI; may be empty.
  std::function<void(contracts::VaultEventKind)> vault_event_hook;
  // Both outlive the loop (members of the copy and of the AppState).
  const platform::runtime::Watch<bool>* pause = nullptr;
  const platform::runtime::Watch<bool>* stop = nullptr;
  // The copy's own pause: the loop then only waits for the stop.
  bool paused_self = false;
  // The loop's own 30-second timer; off where something else runs the
  // copy's cycles after quiet time (the copy runtime's one schedule for
  // every copy), so an idle loop sleeps until one of its sources speaks.
  bool quiet_timer = true;
  // With the timer off: what rings the quiet cycles, and what is told each
  // time the loop's quiet time begins afresh (after every pass of its wait,
  // a cycle or not), so the quiet time is counted from there.
  std::shared_ptr<QuietBell> quiet_bell;
  std::function<void()> quiet_restart;
  LoopTiming timing;
  contracts::Ulid vault;
  std::shared_ptr<CopyEngine> engine;
  std::shared_ptr<EventSlot> slot;
  std::shared_ptr<vaultstore::StoreRegistry> stores;
  // Around every cycle, on the loop's thread; may be empty. `quiet`: the
  // cycle comes only because 30 s passed with nothing to do.
  std::function<void(bool quiet)> before_cycle;
  std::function<void()> after_cycle;
  // Called once when the loop ended because the copy was wiped; must not
  // wait for the loop's own thread.
  std::function<void()> on_wiped;
};

// The body of the copy's loop thread; returns when the stop flag is true, or
// after a wipe (or a failed one).
void copy_sync_loop(LoopInputs inputs);

}  // namespace tarnelo::app
