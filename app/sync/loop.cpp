#include "app/sync/loop.hpp"

#include "vaultstore/store.hpp"

#include <atomic>
#include <optional>
#include <random>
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

struct StoreItem {
  enum class Kind { Change, Lagged, Closed } kind = Kind::Change;
  bool replica = false;
};

// What the loop's one wait listens to. Every source rings `bell` when it
// changes (the stop and the pause, the engine's wake-up, the run's event
// queue, the store's change feed, the quiet bell), and after each ring the
// loop looks at all of them without waiting: no thread of its own carries a
// source's news over.
struct Inbox {
  std::shared_ptr<rt::Notify> bell = std::make_shared<rt::Notify>();
  std::atomic<bool> quiet_rung{false};
};

// The bell on a watched value or a notify for as long as this lives.
template <class Rung>
class Listening {
 public:
  Listening(Rung& source, const std::shared_ptr<rt::Notify>& bell) : source_(source), bell_(bell.get()) {
    source_.add_listener(bell);
  }
  ~Listening() { source_.remove_listener(bell_); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  Rung& source_;
  const rt::Notify* bell_;
};

// A feed that is closed from the start (no store open) is looked at again
// only this long after subscribing, or the loop would subscribe again at
// once, over and over.
constexpr auto kClosedFeedPause = std::chrono::milliseconds(200);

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
  Run(LoopInputs& in, Inbox& inbox, std::shared_ptr<EventQueue> queue) : in(in), inbox(inbox), queue(std::move(queue)) {}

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
  // The store's change feed since the last subscription, and whether it
  // gave anything but its end since.
  vaultstore::ChangeReceiver store;
  Clock::time_point subscribed{};
  bool store_heard = false;
  // Taken from a source and not handled yet: one of each at a time, so a
  // source that keeps speaking cannot starve the others.
  std::optional<WsEvent> event;
  std::optional<StoreItem> store_item;
  bool wake = false;

  bool stop_condition() const { return in.stop->get() || in.pause->get() || in.paused_self; }

  void subscribe_store() {
    store = in.stores ? in.stores->subscribe_store_changes(contracts::VaultId{in.vault}) : vaultstore::ChangeReceiver{};
    store.listen(inbox.bell);
    subscribed = Clock::now();
    store_heard = false;
  }

  // Fills each free slot from its source, never waiting. Answers when the
  // store's feed is to be looked at again, when its end is held back.
  std::optional<Clock::time_point> look(Clock::time_point now) {
    if (!event) event = queue->try_recv();
    if (!wake) wake = in.engine->wake_up().try_take();
    if (store_item) return std::nullopt;
    auto r = store.try_recv();
    switch (r.status) {
      case rt::RecvStatus::Value:
        store_item = {StoreItem::Kind::Change, r.value && r.value->origin.kind == contracts::OriginKind::Replica};
        store_heard = true;
        break;
      case rt::RecvStatus::Lagged:
        store_item = {StoreItem::Kind::Lagged, false};
        store_heard = true;
        break;
      case rt::RecvStatus::Closed:
        if (!store_heard && now < subscribed + kClosedFeedPause) return subscribed + kClosedFeedPause;
        store_item = {StoreItem::Kind::Closed, false};
        break;
      case rt::RecvStatus::Empty:
        break;
    }
    return std::nullopt;
  }

  // Waits for the first of the sources to have something; takes it.
  Source take(const std::optional<Clock::time_point>& timer) {
    thread_local std::minstd_rand random{std::random_device{}()};
    while (true) {
      const auto now = Clock::now();
      const std::optional<Clock::time_point> store_due = look(now);
      const bool ready[kSources] = {stop_condition(),
                                    timer ? now >= *timer : inbox.quiet_rung.load(),
                                    deadline && now >= *deadline,
                                    wake,
                                    event.has_value(),
                                    store_item.has_value()};
      // A stop or a pause comes first: a cycle begun after it would run on a
      // copy that is closing (its store gone) and note a failed sync.
      if (ready[kStop]) return kStop;
      const int start = static_cast<int>(random() % kSources);
      for (int i = 0; i < kSources; ++i) {
        const auto pick = static_cast<Source>((start + i) % kSources);
        if (!ready[pick]) continue;
        if (pick == kWake) wake = false;
        if (pick == kTimer && !timer) inbox.quiet_rung = false;
        return pick;
      }
      std::optional<Clock::time_point> until = timer;
      for (const auto& due : {deadline, store_due})
        if (due && (!until || *due < *until)) until = due;
      (void)inbox.bell->wait_until({}, until);
    }
  }

  RunEnd go() {
    const LoopTiming timing = in.timing;
    subscribe_store();
    queue->set_listener(inbox.bell);
    const Listening wake_up(in.engine->wake_up(), inbox.bell);
    while (true) {
      if (run_now) {
        if (stop_condition()) return RunEnd::Stopped;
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

      switch (take(timer)) {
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
        case kEvent: {
          const WsEvent e = std::move(*event);
          event.reset();
          if (auto end = on_event(e, timing)) return *end;
          break;
        }
        case kStore: {
          const StoreItem item = *store_item;
          store_item.reset();
          if (item.kind == StoreItem::Kind::Change) {
            if (!item.replica) settle_after_change(timing);
          } else if (item.kind == StoreItem::Kind::Lagged) {
            run_now = true;
          } else {
            if (in.engine->wiped()) return RunEnd::Wiped;
            subscribe_store();
          }
          break;
        }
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

};

}  // namespace

void QuietBell::ring() {
  std::lock_guard l(m_);
  if (ring_) ring_();
}

void copy_sync_loop(LoopInputs in) {
  Inbox inbox;
  // On before the first look at them: a stop written right after the loop
  // began must still ring.
  const Listening stop(*in.stop, inbox.bell);
  const Listening pause(*in.pause, inbox.bell);

  RunEnd result = RunEnd::Stopped;
  while (true) {
    while (!in.stop->get() && (in.pause->get() || in.paused_self)) (void)inbox.bell->wait();
    if (in.stop->get()) break;

    auto queue = std::make_shared<EventQueue>(kLoopQueueCapacity);
    {
      std::lock_guard l(in.slot->mutex);
      in.slot->queue = queue;
    }
    inbox.quiet_rung = false;
    if (in.quiet_bell) {
      std::lock_guard l(in.quiet_bell->m_);
      in.quiet_bell->ring_ = [&inbox] {
        inbox.quiet_rung = true;
        inbox.bell->notify_one();
      };
    }
    {
      Run run{in, inbox, queue};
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
  if (result == RunEnd::Wiped && in.on_wiped) in.on_wiped();
}

}  // namespace tarnelo::app
