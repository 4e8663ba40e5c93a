// The threads the open copies share, and the work they do for each copy:
// the consumer of a copy's server events (new messages and group changes,
// queued per account), the one status watcher for every copy (notices, the
// UI's sync events, the tray, free/busy after a sync), the quiet-time cycles
// on one schedule, and the asker of the devices' names; and the copy runtime
// that owns them.
#include "app/open_and_notify.hpp"
#include "app/freebusy/freebusy.hpp"
#include "app/servers/server_calls.hpp"
#include "app/vaults/background.hpp"
#include "app/sync/status.hpp"
#include "app/vaults/notify_text.hpp"
#include "app/servers/endpoints.hpp"
#include "app/vaults/message_work.hpp"
#include "app/vaults/runtime.hpp"
#include "base/log.hpp"
#include "vaultstore/store.hpp"
#include "vaultstore/watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>
#include <random>
#include <vector>

namespace tarnelo::app {

using syncclient::WsEvent;

namespace {

constexpr std::size_t kNotifiedLimit = 256;
enum WindowState { kAway = 0, kOpen = 1, kInFront = 2 };

std::optional<std::string> copy_server(AppState& state, const Ulid& vault) {
  auto copy = runtime_copy(state, vault);
  if (!copy) return std::nullopt;
  return copy->server_url;
}

void on_notify(AppState& state, const WsEvent::Notify& n) {
  const std::string vault = n.vault.str();
  const std::string conversation = n.conversation.str();
  const std::string message = n.message.str();
  CopyRuntime& runtime = copy_runtime(state);
  MessageMarks& marks = runtime.marks;
  {
    std::lock_guard l(marks.notified_mutex);
    if (std::find(marks.notified.begin(), marks.notified.end(), message) != marks.notified.end()) return;
    if (marks.notified.size() >= kNotifiedLimit) marks.notified.pop_front();
    marks.notified.push_back(message);
  }
  bool first_line = false;
  bool tray = true;
  Prefs prefs = registry_snapshot(state);
  if (auto it = prefs.extra.find("notifications"); it != prefs.extra.end() && it->second.is_object()) {
    auto preview = it->second.find("preview");
    first_line = preview != it->second.end() && preview->is_string() && preview->get<std::string>() == "firstLine";
    auto t = it->second.find("tray");
    if (t != it->second.end() && t->is_boolean()) tray = t->get<bool>();
  }
  int window = static_cast<int>(state.shell->window_state());
  bool same_conversation = false;
  {
    std::lock_guard l(marks.focused_mutex);
    same_conversation = marks.focused && marks.focused->first == vault && marks.focused->second == conversation;
  }
  bool show = window == kAway ? tray : window == kOpen ? true : !same_conversation;
  if (!show) return;
  auto server = copy_server(state, n.vault.value);
  NewMessage shown{server, n.ciphertext, conversation, message, vault, n.sender, n.at, n.sender_name, first_line};
  (void)runtime.work.post(server.value_or(""), "notify:" + message, MessageWork::Clock::now(),
                            [w = state.weak_from_this(), shown = std::move(shown)] {
                              auto s = w.lock();
                              if (!s) return;
                              const auto& notify = copy_runtime(*s).events.notify_new_message;
                              if (notify) notify(*s, shown);
                            });
}

void on_mls(AppState& state, const WsEvent::Mls& m) {
  auto server = copy_server(state, m.vault.value);
  if (!server) return;
  const std::string conversation = m.conversation.str();
  CopyRuntime& runtime = copy_runtime(state);
  MessageMarks& marks = runtime.marks;
  {
    std::lock_guard l(marks.pending_mutex);
    if (!marks.pending_group_changes.insert({*server, conversation}).second) return;
  }
  // The run waits its delay in the account's queue, not on a thread of its own.
  bool queued = false;
  try {
    queued = runtime.work.post(
        *server, "mls:" + conversation, MessageWork::Clock::now() + group_change_delay(),
        [w = state.weak_from_this(), server = *server, conversation, vault = m.vault.str()] {
          auto s = w.lock();
          // Without the state its marks are gone too.
          if (!s) return;
          const auto& change = copy_runtime(*s).events.background_group_change;
          if (change) return change(*s, server, conversation, vault);
          MessageMarks& marks = copy_runtime(*s).marks;
          std::lock_guard l(marks.pending_mutex);
          marks.pending_group_changes.erase({server, conversation});
        });
  } catch (...) {
    // Left in the set, the key would keep every later event of the
    // conversation from being scheduled.
    std::lock_guard l(marks.pending_mutex);
    marks.pending_group_changes.erase({*server, conversation});
    throw;
  }
  if (!queued) {
    std::lock_guard l(marks.pending_mutex);
    marks.pending_group_changes.erase({*server, conversation});
  }
}

// An event whose work cannot be done (memory nearly gone) is dropped with a
// log line; the consumer, the copy's only reader of its events, goes on.
void dropped_event(const WsEvent& e, const char* why) noexcept {
  try {
    log::warn("tarnelo_lib::vaults", "server event dropped",
              {{"type", std::string(syncclient::ws_event_type_word(e.type()))}, {"error", why}});
  } catch (...) {
  }
}

}  // namespace

std::chrono::milliseconds group_change_delay() {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::chrono::milliseconds{std::uniform_int_distribution<int>(200, 1500)(random)};
}

void consume_copy_events(std::weak_ptr<AppState> weak, std::shared_ptr<EventQueue> events,
                         std::shared_ptr<EventSlot> slot) {
  while (auto e = events->recv()) {
    try {
      if (auto state = weak.lock()) {
        if (e->type() != syncclient::WsEventType::Chat) syncclient::ws_event_to_json(state->event_sink, *e);
        if (const auto* n = std::get_if<WsEvent::Notify>(&e->event)) on_notify(*state, *n);
        if (const auto* m = std::get_if<WsEvent::Mls>(&e->event)) on_mls(*state, *m);
      }
    } catch (const std::exception& ex) {
      dropped_event(*e, ex.what());
    }
    try {
      forward_event(*slot, *e);
    } catch (const std::exception& ex) {
      dropped_event(*e, ex.what());
    }
  }
}

// --- the status watcher ---

bool learn_device_names(AppState& state, const std::string& server_url, const CopyStatus& status,
                        std::stop_token stop) {
  if (!status.incoming_deletes_held) return false;
  DeviceNames& cache = copy_runtime(state).device_names;
  std::vector<Ulid> ids;
  {
    std::lock_guard l(cache.mutex);
    for (const HeldGroup& g : status.incoming_deletes_held->groups)
      if (g.origin.kind == contracts::OriginKind::Device && !cache.asked.contains(g.origin.id)) ids.push_back(g.origin.id);
  }
  if (ids.empty()) return false;
  auto answer = server_json(state, server_url, "GET", "/devices", std::nullopt, std::move(stop));
  nlohmann::json devices = answer ? *answer : nlohmann::json();
  bool learned = false;
  std::lock_guard l(cache.mutex);
  for (const Ulid& id : ids) cache.asked.insert(id);
  if (!devices.is_array()) return false;
  for (const auto& d : devices) {
    if (!d.is_object()) continue;
    auto id = d.find("id");
    auto name = d.find("name");
    if (id == d.end() || !id->is_string() || name == d.end() || !name->is_string()) continue;
    auto parsed = Ulid::parse(id->get<std::string>());
    if (!parsed) continue;
    auto kind = d.find("kind");
    std::string kind_text = kind != d.end() && kind->is_string() ? kind->get<std::string>() : "device";
    cache.names[*parsed] = {name->get<std::string>(), kind_text};
    if (std::find(ids.begin(), ids.end(), *parsed) != ids.end()) learned = true;
  }
  return learned;
}

namespace {

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

void show_notices(AppState& state, const RuntimeCopy& copy, const CopyStatus& now, const std::optional<CopyStatus>& before) {
  // Vault and device names are the server's words: shown as typed, never
  // read as the notification service's markup.
  const std::string name = escape_notification_markup(vault_name(state, copy.vault).value_or(copy.vault.str()));
  const std::string link = "tarnelo://sync?vault=" + copy.vault.str();
  struct Notice {
    std::string title, body;
  };
  std::vector<Notice> notices;
  if (now.folder_missing && !(before && before->folder_missing))
    notices.push_back({"The folder for " + quoted(name) + " is missing",
                       "Sync is paused for it. Download it again here, choose where it went, or stop syncing it on "
                       "this device."});
  if (now.deletes_held && !(before && before->deletes_held))
    notices.push_back({std::to_string(now.deletes_held->count) + " files were deleted from " + quoted(name),
                       "Delete them everywhere, or bring them back?"});
  if (now.incoming_deletes_held && !(before && before->incoming_deletes_held)) {
    std::string suffix;
    if (!now.incoming_deletes_held->groups.empty())
      suffix = " by " + escape_notification_markup(
                            delete_actor_text(now.incoming_deletes_held->groups.front().origin,
                                              copy_runtime(state).device_names)
                                .who);
    notices.push_back(
        {std::to_string(now.incoming_deletes_held->count) + " files were deleted from " + quoted(name) + suffix,
         "They are still on this device. Delete them here too, keep them here only, or put them back?"});
  }
  for (const Notice& n : notices) {
    auto shown = show_notification(n.title, n.body, link);
    if (!shown)
      log::warn("tarnelo_lib::guards", "guard notification not shown",
                {{"vault", copy.vault.str()}, {"error", shown.error().message}});
  }
}

}  // namespace

namespace {

// Whether the UI is to hear of the status: anything but a later lastOk, which
// every quiet cycle moves (the UI reads it afresh where it needs it).
bool worth_telling(const std::optional<CopyStatus>& before, const CopyStatus& now) {
  if (!before) return true;
  CopyStatus seen = *before;
  if (seen.last_ok && now.last_ok) seen.last_ok = now.last_ok;
  return !(seen == now);
}

// The copy's store change feed (a store opened anew gets its folder watch
// again) and, when one is due, its rescan.
void look_at_store(AppState& state, RuntimeCopy& copy, std::optional<vaultstore::ChangeReceiver>& store_changes,
                   bool rescan, const CopyTiming& timing) {
  if (state.headless || !state.stores) return;
  const contracts::VaultId vault{copy.vault};
  auto seen = platform::runtime::RecvStatus::Closed;
  if (store_changes)
    do seen = store_changes->try_recv().status;
    while (seen == platform::runtime::RecvStatus::Value || seen == platform::runtime::RecvStatus::Lagged);
  if (seen == platform::runtime::RecvStatus::Closed) {
    // The folder watch lets this rescan and the cycles' skip the walk
    // while the copy's folders saw nothing; a watch that cannot be sure
    // never skips it.
    store_changes.emplace(state.stores->subscribe_store_changes(vault));
    (void)state.stores->watch_store(vault, timing.watch_limit, timing.quiet_walk);
  }
  if (rescan) (void)state.stores->rescan_store(vault);
}

// How many ticks the watcher goes on ticking after the last sign of
// change.
constexpr unsigned kGuardHotTicks = 3;

}  // namespace

// The status watcher of every open copy of the state, on one thread. An
// idle machine is not to be woken for copies doing nothing: the thread
// sleeps until the next thing due, the rescan pass of every copy (one pass
// each rescan_ticks ticks, all copies in it) or, only while something may be
// changing, the next status tick. It looks at once when poked (a cycle
// begins for a change, a sync command), a tick after a copy opens, and
// ticks while a copy's cycle or answer holds its engine, for a few ticks
// after a poke, an opening or a change, and while the window is open. The
// status a cycle ends with is published by whoever ran the cycle
// (publish_copy_status).
class CopyGuards {
 public:
  CopyGuards(AppState& state, const CopyTiming& timing) : state_(state), timing_(timing) {}
  ~CopyGuards() { platform::runtime::stop_and_join_thread(thread_); }

  // The copy's first look comes a tick after its opening.
  void add(RuntimeCopy& copy) {
    {
      std::lock_guard l(m_);
      entries_.push_back({&copy, next_entry_++, std::nullopt});
      next_tick_ = std::min(next_tick_, Clock::now() + timing_.tick);
      hot_until_ = std::max(hot_until_, Clock::now() + kGuardHotTicks * timing_.tick);
      ++wakes_;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
  }

  // Returns once the thread no longer looks at the copy (at once on the
  // thread itself).
  void remove(RuntimeCopy& copy) {
    std::unique_lock l(m_);
    std::erase_if(entries_, [&](const Entry& e) { return e.copy == &copy; });
    if (std::this_thread::get_id() == thread_id_) return;
    done_.wait(l, [&] { return current_ != &copy; });
  }

  // A look at once, then ticks for a while.
  void poke() {
    {
      std::lock_guard l(m_);
      look_now_ = true;
      hot_until_ = std::max(hot_until_, Clock::now() + kGuardHotTicks * timing_.tick);
      ++wakes_;
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    RuntimeCopy* copy;
    std::uint64_t id;  // told apart from a later copy at the same address
    std::optional<vaultstore::ChangeReceiver> store_changes;
  };

  // One look at every copy; under m_, released around each copy.
  void pass(std::unique_lock<std::mutex>& l, bool rescan, const CopyTiming& timing) {
    bool stirring = false;
    // Each copy is looked at without the lock: copies open and close
    // meanwhile; one that closes is waited for by its remover.
    std::vector<std::uint64_t> ids;
    for (const Entry& e : entries_) ids.push_back(e.id);
    for (const std::uint64_t id : ids) {
      auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (at == entries_.end()) continue;
      RuntimeCopy* copy = at->copy;
      if (copy->stop.get()) continue;
      std::optional<vaultstore::ChangeReceiver> changes = std::move(at->store_changes);
      current_ = copy;
      l.unlock();
      try {
        look_at_store(state_, *copy, changes, rescan, timing);
        if (publish_copy_status(state_, *copy)) stirring = true;
        if (!copy->engine->wait_until_idle(Clock::now())) stirring = true;
      } catch (const std::exception&) {
        // One copy's failed look does not stop the others'.
      }
      l.lock();
      current_ = nullptr;
      done_.notify_all();
      at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (at != entries_.end()) at->store_changes = std::move(changes);
    }
    if (stirring) hot_until_ = std::max(hot_until_, Clock::now() + kGuardHotTicks * timing.tick);
  }

  void run(std::stop_token st) {
    (void)::pthread_setname_np(::pthread_self(), "copy-guard");
    std::unique_lock l(m_);
    thread_id_ = std::this_thread::get_id();
    Clock::time_point last_rescan = Clock::now();
    while (!st.stop_requested()) {
      const CopyTiming timing = timing_;
      const auto now = Clock::now();
      const bool rescan = now >= last_rescan + timing.tick * timing.rescan_ticks;
      if (rescan || look_now_ || now >= next_tick_) {
        if (rescan) last_rescan = now;
        look_now_ = false;
        next_tick_ = Clock::time_point::max();
        pass(l, rescan, timing);
      }
      const bool window_open = !entries_.empty() && state_.shell->window_state() != WindowPresence::Away;
      const auto after = Clock::now();
      if (after < hot_until_ || window_open) next_tick_ = std::min(next_tick_, after + timing.tick);
      const Clock::time_point due = std::min(next_tick_, last_rescan + timing.tick * timing.rescan_ticks);
      const std::uint64_t seen = wakes_;
      auto woken = [&] { return wakes_ != seen; };
      if (entries_.empty())
        cv_.wait(l, st, woken);
      else
        cv_.wait_until(l, st, due, woken);
    }
    thread_id_ = {};
  }

  AppState& state_;
  const CopyTiming& timing_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::condition_variable_any done_;
  std::vector<Entry> entries_;
  std::uint64_t next_entry_ = 0;
  RuntimeCopy* current_ = nullptr;
  std::thread::id thread_id_;
  Clock::time_point hot_until_{};
  Clock::time_point next_tick_ = Clock::time_point::max();
  bool look_now_ = false;
  std::uint64_t wakes_ = 0;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// The cycles that copies with a loop run after quiet time, for every copy
// of the state on one schedule. A copy is due the loop's quiet time after
// its loop last passed its wait (the loop tells each one, as every pass
// starts its quiet time afresh). The schedule sleeps until the first copy is
// due and then hands every copy due within a quarter of the quiet time to
// one runner thread, which runs their cycles one after another: twenty
// quiet copies wake the machine once, not twenty times, and their cycles do
// not all start at once to contend for the same locks. A copy whose cycle
// is in progress on its loop is passed over (its quiet time begins afresh
// when that cycle ends); a paused or closing one too.
//
// One slow or hung cycle holds up no other copy: when the runner has not
// got through its batch a quarter of the quiet time after it was handed
// over, the schedule takes the copies still waiting in it away and rings
// each one's own loop, which runs the cycle on its own thread (and so does
// every batch that comes while the runner is still held).
class QuietCycles {
 public:
  QuietCycles(AppState& state, const CopyTiming& timing) : state_(state), timing_(timing) {}
  ~QuietCycles() {
    platform::runtime::stop_and_join_thread(thread_);
    runner_.request_stop();
    {
      // A cycle that hangs is not to hold the state's end.
      std::unique_lock l(m_);
      if (!done_.wait_for(l, copy_close_grace, [&] { return current_ == nullptr; })) current_->engine->cancel_requests();
    }
    platform::runtime::stop_and_join_thread(runner_);
  }

  void add(RuntimeCopy& copy) {
    {
      std::lock_guard l(m_);
      entries_.push_back({&copy, copy.quiet_bell, Clock::now() + timing_.loop.idle});
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token st) { schedule(st); });
        runner_ = std::jthread([this](std::stop_token st) { run(st); });
      }
    }
    // A schedule asleep until a later copy's turn looks again.
    cv_.notify_all();
  }

  // The copy's quiet time begins afresh. Wakes nobody: that only moves a
  // due time later. A copy still waiting in the runner's batch leaves it:
  // its loop has just passed its wait, so a quiet cycle now (by the runner
  // or, once the runner is held, by the hand-off to its loop) would come
  // right after that pass instead of a quiet time later.
  void restarted(RuntimeCopy& copy) {
    std::lock_guard l(m_);
    for (Entry& e : entries_)
      if (e.copy == &copy) e.due = Clock::now() + timing_.loop.idle;
    std::erase(batch_, &copy);
  }

  // Returns once the runner no longer runs a cycle of the copy; a cycle
  // still running at `deadline` has the engine's requests cancelled.
  void remove(RuntimeCopy& copy, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(m_);
    std::erase_if(entries_, [&](const Entry& e) { return e.copy == &copy; });
    std::erase(batch_, &copy);
    if (std::this_thread::get_id() == runner_id_) return;
    if (done_.wait_until(l, deadline, [&] { return current_ != &copy; })) return;
    copy.engine->cancel_requests();
    done_.wait(l, [&] { return current_ != &copy; });
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    RuntimeCopy* copy;  // reached only by the runner, which remove() waits for
    std::shared_ptr<QuietBell> bell;
    Clock::time_point due;
  };

  std::shared_ptr<QuietBell> bell_of(RuntimeCopy* copy) const {
    for (const Entry& e : entries_)
      if (e.copy == copy) return e.bell;
    return nullptr;
  }

  void schedule(std::stop_token st) {
    (void)::pthread_setname_np(::pthread_self(), "copy-quiet");
    std::unique_lock l(m_);
    while (!st.stop_requested()) {
      const LoopTiming timing = timing_.loop;
      const Clock::duration hold_limit = timing.idle / 4;
      const Clock::time_point now = Clock::now();
      std::vector<std::shared_ptr<QuietBell>> ring;
      // A runner held too long gives the copies still in its batch to their
      // own loops.
      if (!batch_.empty() && now >= handed_at_ + hold_limit) {
        for (RuntimeCopy* copy : batch_)
          if (auto bell = bell_of(copy)) ring.push_back(bell);
        batch_.clear();
      }
      Clock::time_point first = Clock::time_point::max();
      for (const Entry& e : entries_) first = std::min(first, e.due);
      if (now >= first) {
        const bool runner_free = !current_ && batch_.empty();
        for (Entry& e : entries_) {
          if (e.due > now + hold_limit) continue;
          if (runner_free)
            batch_.push_back(e.copy);
          else if (e.copy != current_ && std::find(batch_.begin(), batch_.end(), e.copy) == batch_.end())
            ring.push_back(e.bell);
          // Every copy of the batch is due again together, unless its loop
          // passes its wait before.
          e.due = now + timing.idle;
        }
        if (runner_free && !batch_.empty()) {
          handed_at_ = now;
          runner_cv_.notify_all();
        }
      }
      if (!ring.empty()) {
        // Rung without the lock: a loop that takes the ring tells restarted().
        l.unlock();
        for (const auto& bell : ring) bell->ring();
        l.lock();
        continue;
      }
      first = Clock::time_point::max();
      for (const Entry& e : entries_) first = std::min(first, e.due);
      // While copies wait in the runner's batch, look again when it may have
      // been held too long; otherwise only the next due time, the stop and
      // a copy that opened wake the schedule (a due time moved later needs
      // no look before the earlier one).
      if (!batch_.empty()) first = std::min(first, handed_at_ + hold_limit);
      const std::size_t count = entries_.size();
      auto opened = [&] { return entries_.size() != count; };
      if (first == Clock::time_point::max())
        cv_.wait(l, st, opened);
      else
        cv_.wait_until(l, st, first, opened);
    }
  }

  void run(std::stop_token st) {
    (void)::pthread_setname_np(::pthread_self(), "copy-quiet-run");
    std::unique_lock l(m_);
    runner_id_ = std::this_thread::get_id();
    while (!st.stop_requested()) {
      if (batch_.empty()) {
        runner_cv_.wait(l, st, [&] { return !batch_.empty(); });
        continue;
      }
      RuntimeCopy* copy = batch_.front();
      batch_.erase(batch_.begin());
      current_ = copy;
      l.unlock();
      bool ran = false;
      try {
        // A copy whose loop is in a cycle has its quiet time begin afresh
        // after it; a paused copy cycles when its pause ends. Whether the
        // copy is stopped or paused is asked once its cycle lock is held: a
        // quit, a close or a pause that came just before is then seen, and
        // the quit, which waits for the lock, waits for a cycle begun.
        auto wanted = [&] { return !copy->stop.get() && !copy_is_paused(state_, *copy); };
        if (wanted() && copy->engine->run_cycle_if_idle(wanted)) {
          (void)publish_copy_status(state_, *copy);
          ran = true;
        }
      } catch (const std::exception&) {
        // One copy's failed cycle does not stop the others'.
      }
      l.lock();
      if (ran)
        for (Entry& e : entries_)
          if (e.copy == copy) e.due = Clock::now() + timing_.loop.idle;
      current_ = nullptr;
      done_.notify_all();
    }
    runner_id_ = {};
  }

  AppState& state_;
  const CopyTiming& timing_;
  std::mutex m_;
  std::condition_variable_any cv_;         // the schedule's
  std::condition_variable_any runner_cv_;  // the runner's
  std::condition_variable_any done_;       // removers'
  std::vector<Entry> entries_;
  std::vector<RuntimeCopy*> batch_;  // handed to the runner, not begun
  RuntimeCopy* current_ = nullptr;   // the runner's cycle in progress
  Clock::time_point handed_at_{};    // when the runner was handed its batch
  std::thread::id runner_id_;
  std::jthread runner_;  // stopped and joined before the rest goes
  std::jthread thread_;
};

// Asks the copies' servers for the names of the devices behind held
// deletes, one question at a time on a thread of its own, and tells the UI
// the copy's status again when a name came. A device already asked for, or
// waiting to be, is not asked again.
class DeviceNameAsker {
 public:
  explicit DeviceNameAsker(AppState& state) : state_(state) {}
  ~DeviceNameAsker() { platform::runtime::stop_and_join_thread(thread_); }

  void ask(const RuntimeCopy& copy, const CopyStatus& status) {
    std::vector<Ulid> ids;
    {
      DeviceNames& cache = copy_runtime(state_).device_names;
      std::lock_guard l(cache.mutex);
      for (const HeldGroup& g : status.incoming_deletes_held->groups)
        if (g.origin.kind == contracts::OriginKind::Device && !cache.asked.contains(g.origin.id))
          ids.push_back(g.origin.id);
    }
    {
      std::lock_guard l(m_);
      std::erase_if(ids, [&](const Ulid& id) { return waiting_.contains({copy.server_url, id}); });
      if (ids.empty()) return;
      for (const Ulid& id : ids) waiting_.insert({copy.server_url, id});
      jobs_.push_back({copy.vault, copy.server_url, status, std::move(ids)});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
  }

 private:
  struct Job {
    Ulid vault;
    std::string server_url;
    CopyStatus status;
    std::vector<Ulid> ids;
  };

  void run(std::stop_token st) {
    (void)::pthread_setname_np(::pthread_self(), "device-names");
    std::unique_lock l(m_);
    while (true) {
      cv_.wait(l, st, [&] { return !jobs_.empty(); });
      if (st.stop_requested()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      try {
        if (learn_device_names(state_, job.server_url, job.status, st)) retell(state_, job.vault);
      } catch (const std::exception&) {
        // The names stay unknown; the status reads without them.
      }
      l.lock();
      for (const Ulid& id : job.ids) waiting_.erase({job.server_url, id});
    }
  }

  // The copy's status once more, its devices now named.
  static void retell(AppState& state, const Ulid& vault) {
    auto copy = runtime_copy(state, vault);
    if (!copy || copy->stop.get()) return;
    state.emit(contracts::app_event_json({contracts::AppEvent::Sync{vault.str(), copy_sync_status(state, *copy)}}));
    state.shell->refresh_tray();
  }

  AppState& state_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::set<std::pair<std::string, Ulid>> waiting_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

CopyRuntime::CopyRuntime(AppState& state, CopyEventCalls calls)
    : events(std::move(calls)),
      state_(state),
      guards_(std::make_unique<CopyGuards>(state, timing)),
      quiet_(std::make_unique<QuietCycles>(state, timing)),
      asker_(std::make_unique<DeviceNameAsker>(state)) {
  if (const char* s = std::getenv("TARNELO_QUIET_WALK_SECONDS")) {
    char* end = nullptr;
    const long n = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && n >= 1 && n <= 86400) timing.quiet_walk = std::chrono::seconds(n);
  }
}

CopyRuntime::~CopyRuntime() {
  // The state is ending (no handle on it is left): the copies' tasks find
  // it gone and use none of this any more. The threads that look at copies
  // end first, then the copies still open are joined, while the state's
  // other members are all still there.
  quiet_.reset();
  guards_.reset();
  asker_.reset();
  work.stop_and_join();
  std::vector<std::shared_ptr<OpenCopy>> open;
  (void)state_.copies.read([&](const auto& copies) {
    for (const auto& [id, copy] : copies) open.push_back(copy);
  });
  for (const auto& copy : open)
    if (auto* rc = dynamic_cast<RuntimeCopy*>(copy.get())) rc->join_tasks();
}

CopyRuntime& copy_runtime(const AppState& state) { return *state.copy_runtime; }

bool publish_copy_status(AppState& state, RuntimeCopy& copy) {
  bool moved = false;
  bool tell = false;
  CopyStatus snapshot;
  {
    // Held through the event: the loop and the watcher publish one copy's
    // status in the order they saw it.
    std::lock_guard l(copy.last_status_mutex);
    snapshot = copy.engine->status_snapshot();
    std::optional<CopyStatus> previous = std::move(copy.last_status);
    copy.last_status = snapshot;
    moved = !previous || !(*previous == snapshot);
    tell = worth_telling(previous, snapshot);
    if (moved && (snapshot.folder_missing || snapshot.deletes_held || snapshot.incoming_deletes_held))
      show_notices(state, copy, snapshot, previous);
    if (tell) {
      try {
        state.emit(contracts::app_event_json(
            {contracts::AppEvent::Sync{copy.vault.str(), guard_status(snapshot, copy_is_paused(state, copy),
                                                              copy_runtime(state).device_names)}}));
      } catch (const std::exception&) {
        // Dropped without a word.
      }
    }
  }
  // The server is asked for the names apart: its answer is waited for by
  // neither this copy's loop nor the watcher of every copy.
  if (snapshot.incoming_deletes_held) copy_runtime(state).asker().ask(copy, snapshot);
  // The tray's status line follows (it only posts when its text changed).
  if (tell) state.shell->refresh_tray();
  if (moved && snapshot.state == CopyState::Synced) {
    if (freebusy::publishes_after_sync(vault_access(*state.access, copy.vault))) freebusy::publish_free_busy(state);
  }
  return tell;
}

void watch_copy_status(AppState& state, RuntimeCopy& copy) { copy_runtime(state).guards().add(copy); }

void unwatch_copy_status(RuntimeCopy& copy) {
  if (auto runtime = copy.runtime.lock()) runtime->guards().remove(copy);
}

void copy_status_may_change(AppState& state) { copy_runtime(state).guards().poke(); }

void schedule_quiet_cycles(AppState& state, RuntimeCopy& copy) { copy_runtime(state).quiet().add(copy); }

void unschedule_quiet_cycles(RuntimeCopy& copy, std::chrono::steady_clock::time_point deadline) {
  if (auto runtime = copy.runtime.lock()) runtime->quiet().remove(copy, deadline);
}

void copy_quiet_restarts(AppState& state, RuntimeCopy& copy) { copy_runtime(state).quiet().restarted(copy); }

}  // namespace tarnelo::app
