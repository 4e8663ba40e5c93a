#include "app/sync/loop.hpp"

#include "vaultstore/store.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <thread>
#include <variant>

namespace tarnelo::app {

namespace rt = platform::runtime;
using Clock = std::chrono::steady_clock;
using syncclient::WsEvent;

void forward_event(EventSlot& slot, const WsEvent& event) {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard l(slot.mutex);
    queue = slot.queue;
  }
  if (queue) (void)queue->send(event);
}

namespace {

// Store items beyond this many waiting become one "lagged".
constexpr std::size_t kStoreBacklog = 1024;

struct StoreItem {
  enum class Kind { Change, Lagged, Closed } kind = Kind::Change;
  bool replica = false;
};

// Where the helper threads put what their sources gave, so the loop waits on
// one condition variable for all of them.
struct Inbox {
  std::mutex m;
  std::condition_variable_any cv;
  bool wake = false;
  bool quiet_rung = false;
  std::optional<WsEvent> event;
  bool events_closed = false;
  std::deque<StoreItem> store;

  void poke() {
    { std::lock_guard l(m); }
    cv.notify_all();
  }
  void set_wake() {
    {
      std::lock_guard l(m);
      wake = true;
    }
    cv.notify_all();
  }
  void ring_quiet() {
    {
      std::lock_guard l(m);
      quiet_rung = true;
    }
    cv.notify_all();
  }
  // Waits until the loop took the previous event.
  bool put_event(WsEvent e, std::stop_token st) {
    std::unique_lock l(m);
    if (!cv.wait(l, st, [&] { return !event.has_value(); })) return false;
    event = std::move(e);
    l.unlock();
    cv.notify_all();
    return true;
  }
  void close_events() {
    {
      std::lock_guard l(m);
      events_closed = true;
    }
    cv.notify_all();
  }
  void put_store(StoreItem item) {
    {
      std::lock_guard l(m);
      if (store.size() >= kStoreBacklog && item.kind == StoreItem::Kind::Change) {
        if (store.back().kind != StoreItem::Kind::Lagged) store.push_back({StoreItem::Kind::Lagged, false});
      } else {
        store.push_back(item);
      }
    }
    cv.notify_all();
  }
};

// Pokes the inbox at every write of the watched value.
std::jthread watch_feeder(const rt::Watch<bool>* watch, Inbox& inbox) {
  // The version is read before the thread starts: a write made before the
  // thread first runs (a stop right after the loop began waiting) must
  // still poke, or the loop waits for ever.
  return std::jthread([watch, &inbox, seen = watch->version()](std::stop_token st) mutable {
    while (!st.stop_requested()) {
      std::uint64_t now = watch->wait_changed(seen, st);
      if (now == seen) continue;
      seen = now;
      inbox.poke();
    }
  });
}

std::jthread wake_feeder(std::shared_ptr<CopyEngine> engine, Inbox& inbox) {
  return std::jthread([engine = std::move(engine), &inbox](std::stop_token st) {
    while (!st.stop_requested())
      if (engine->wake_up().wait(st)) inbox.set_wake();
  });
}

std::jthread event_feeder(std::shared_ptr<EventQueue> queue, Inbox& inbox) {
  return std::jthread([queue = std::move(queue), &inbox](std::stop_token st) {
    while (!st.stop_requested()) {
      auto e = queue->recv(st);
      if (!e) {
        if (queue->closed() && queue->size() == 0) inbox.close_events();
        return;
      }
      if (!inbox.put_event(std::move(*e), st)) return;
    }
  });
}

std::jthread store_feeder(vaultstore::ChangeReceiver receiver, Inbox& inbox) {
  return std::jthread([receiver = std::move(receiver), &inbox](std::stop_token st) mutable {
    bool first = true;
    while (!st.stop_requested()) {
      // Blocks until a change, a lag, the end or the stop: an idle copy
      // costs no wake-ups here.
      auto r = receiver.recv(st);
      switch (r.status) {
        case rt::RecvStatus::Value:
          inbox.put_store({StoreItem::Kind::Change, r.value && r.value->origin.kind == contracts::OriginKind::Replica});
          break;
        case rt::RecvStatus::Lagged:
          inbox.put_store({StoreItem::Kind::Lagged, false});
          break;
        case rt::RecvStatus::Closed:
          // A feed that is closed from the start (no store open) would make
          // the loop subscribe again at once, over and over.
          if (first) rt::sleep_for(st, std::chrono::milliseconds(200));
          if (!st.stop_requested()) inbox.put_store({StoreItem::Kind::Closed, false});
          return;
        case rt::RecvStatus::Empty:
          break;
      }
      first = false;
    }
  });
}

bool same_origin(const ChangeOrigin& a, const ChangeOrigin& b) {
  using contracts::OriginKind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case OriginKind::Device:
    case OriginKind::Peer:
      return a.id == b.id;
    case OriginKind::Job:
      return a.job == b.job;
    default:
      return true;
  }
}

enum class RunEnd { Stopped, Wiped, Failed };

enum Source { kStop, kTimer, kSettle, kWake, kEvent, kStore, kSources };

struct Run {
  LoopInputs& in;
  Inbox& inbox;
  std::shared_ptr<EventQueue> queue;
  std::optional<Clock::time_point> deadline;
  // The latest the deadline may move to: a burst's first change plus the
  // burst bound, or a wake-up's own settle. Without it a device that keeps
  // changing files would keep this one from ever syncing.
  std::optional<Clock::time_point> latest;
  bool run_now = true;
  bool quiet = false;  // the next cycle comes only from the 30-second timer
  std::jthread events;
  std::jthread store;
  std::jthread wake;

  bool stop_condition() const { return in.stop->get() || in.pause->get() || in.paused_self; }

  void subscribe_store() {
    if (store.joinable()) {
      store.request_stop();
      store.join();
    }
    vaultstore::ChangeReceiver receiver;
    if (in.stores) receiver = in.stores->subscribe_store_changes(contracts::VaultId{in.vault});
    store = store_feeder(std::move(receiver), inbox);
  }

  RunEnd go() {
    thread_local std::minstd_rand random{std::random_device{}()};
    const LoopTiming timing = in.timing;
    subscribe_store();
    events = event_feeder(queue, inbox);
    wake = wake_feeder(in.engine, inbox);
    while (true) {
      if (run_now) {
        deadline.reset();
        latest.reset();
        if (in.before_cycle) in.before_cycle(quiet);
        (void)in.engine->run_cycle();
        if (in.after_cycle) in.after_cycle();
      }
      run_now = false;
      quiet = false;
      const std::optional<Clock::time_point> timer =
          in.quiet_timer ? std::optional(Clock::now() + timing.idle) : std::nullopt;
      if (!in.quiet_timer && in.quiet_restart) in.quiet_restart();

      Source taken = kStop;
      std::optional<WsEvent> event;
      std::optional<StoreItem> store_item;
      {
        std::unique_lock l(inbox.m);
        while (true) {
          const auto now = Clock::now();
          bool ready[kSources] = {stop_condition(),
                                  timer ? now >= *timer : inbox.quiet_rung,
                                  deadline && now >= *deadline,
                                  inbox.wake,
                                  inbox.event.has_value(),
                                  !inbox.store.empty()};
          const int start = static_cast<int>(random() % kSources);
          int pick = -1;
          for (int i = 0; i < kSources && pick < 0; ++i)
            if (ready[(start + i) % kSources]) pick = (start + i) % kSources;
          if (pick >= 0) {
            taken = static_cast<Source>(pick);
            if (taken == kWake) inbox.wake = false;
            if (taken == kTimer) inbox.quiet_rung = false;
            if (taken == kEvent) {
              event = std::move(inbox.event);
              inbox.event.reset();
            }
            if (taken == kStore) {
              store_item = inbox.store.front();
              inbox.store.pop_front();
            }
            break;
          }
          std::optional<Clock::time_point> until = timer;
          if (deadline && (!until || *deadline < *until)) until = deadline;
          if (until)
            inbox.cv.wait_until(l, *until);
          else
            inbox.cv.wait(l);
        }
      }
      inbox.cv.notify_all();  // an event feeder may wait for the slot

      switch (taken) {
        case kStop:
          return RunEnd::Stopped;
        case kTimer:
          run_now = true;
          quiet = true;
          break;
        case kSettle:
          run_now = true;
          break;
        case kWake: {
          // An asked-for cycle ("Sync now") comes one settle after the ask,
          // whatever changes follow it.
          const auto at = Clock::now() + timing.settle;
          latest = latest ? std::min(*latest, at) : at;
          deadline = *latest;
          break;
        }
        case kEvent:
          if (auto end = on_event(*event, timing)) return *end;
          break;
        case kStore:
          if (store_item->kind == StoreItem::Kind::Change) {
            if (!store_item->replica) settle_after_change(timing);
          } else if (store_item->kind == StoreItem::Kind::Lagged) {
            run_now = true;
          } else {
            if (in.engine->wiped()) return RunEnd::Wiped;
            subscribe_store();
          }
          break;
        case kSources:
          break;
      }
    }
  }

  void settle_after_change(const LoopTiming& timing) {
    const auto now = Clock::now();
    if (!latest) latest = now + std::max(timing.burst, timing.settle);
    deadline = std::min(now + timing.settle, *latest);
  }

  std::optional<RunEnd> on_event(const WsEvent& e, const LoopTiming& timing) {
    if (const auto* change = std::get_if<WsEvent::Change>(&e.event)) {
      if (change->vault.value == in.vault && !same_origin(change->change.origin, in.engine->own_origin()))
        settle_after_change(timing);
      return std::nullopt;
    }
    if (const auto* v = std::get_if<WsEvent::Vault>(&e.event)) {
      if (v->vault.value != in.vault) return std::nullopt;
      if (v->event == contracts::VaultEventKind::Wipe) return in.engine->wipe() ? RunEnd::Wiped : RunEnd::Failed;
      if (in.vault_event_hook) in.vault_event_hook(v->event);
    }
    return std::nullopt;
  }

  ~Run() {
    // Feeders first: they point into the inbox.
    for (auto* t : {&events, &store, &wake}) {
      if (t->joinable()) {
        t->request_stop();
        t->join();
      }
    }
  }
};

}  // namespace

void QuietBell::ring() {
  std::lock_guard l(m_);
  if (ring_) ring_();
}

void copy_sync_loop(LoopInputs in) {
  Inbox inbox;
  std::jthread stop_feeder = watch_feeder(in.stop, inbox);
  std::jthread pause_feeder = watch_feeder(in.pause, inbox);

  RunEnd result = RunEnd::Stopped;
  while (true) {
    {
      std::unique_lock l(inbox.m);
      inbox.cv.wait(l, [&] { return in.stop->get() || (!in.pause->get() && !in.paused_self); });
    }
    if (in.stop->get()) break;

    auto queue = std::make_shared<EventQueue>(kLoopQueueCapacity);
    {
      std::lock_guard l(in.slot->mutex);
      in.slot->queue = queue;
    }
    {
      std::lock_guard l(inbox.m);
      inbox.event.reset();
      inbox.events_closed = false;
      inbox.store.clear();
      inbox.quiet_rung = false;
    }
    if (in.quiet_bell) {
      std::lock_guard l(in.quiet_bell->m_);
      in.quiet_bell->ring_ = [&inbox] { inbox.ring_quiet(); };
    }
    {
      Run run{in, inbox, queue, std::nullopt, std::nullopt, true, false, {}, {}, {}};
      result = run.go();
    }
    if (in.quiet_bell) {
      std::lock_guard l(in.quiet_bell->m_);
      in.quiet_bell->ring_ = nullptr;
    }
    queue->close();
    {
      std::lock_guard l(in.slot->mutex);
      if (in.slot->queue == queue) in.slot->queue.reset();
    }
    if (result != RunEnd::Stopped || in.stop->get()) break;
  }
  stop_feeder.request_stop();
  pause_feeder.request_stop();
  if (result == RunEnd::Wiped && in.on_wiped) in.on_wiped();
}

}  // namespace tarnelo::app
