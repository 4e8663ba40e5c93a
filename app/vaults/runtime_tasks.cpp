// The event consumer and the status watcher of an open copy.
#include "app/desktop.hpp"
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

MessageMarks& message_marks() {
  static MessageMarks marks;
  return marks;
}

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
  MessageMarks& marks = message_marks();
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
  int window = static_cast<int>(state.services->window_state());
  bool same_conversation = false;
  {
    std::lock_guard l(marks.focused_mutex);
    same_conversation = marks.focused && marks.focused->first == vault && marks.focused->second == conversation;
  }
  bool show = window == kAway ? tray : window == kOpen ? true : !same_conversation;
  if (!show) return;
  auto server = copy_server(state, n.vault.value);
  NewMessage shown{server, n.ciphertext, conversation, message, vault, n.sender, n.at, n.sender_name, first_line};
  (void)message_work().post(server.value_or(""), "notify:" + message, MessageWork::Clock::now(),
                            [w = state.weak_from_this(), shown = std::move(shown)] {
                              if (auto s = w.lock()) s->services->notify_new_message(*s, shown);
                            });
}

void on_mls(AppState& state, const WsEvent::Mls& m) {
  auto server = copy_server(state, m.vault.value);
  if (!server) return;
  const std::string conversation = m.conversation.str();
  MessageMarks& marks = message_marks();
  {
    std::lock_guard l(marks.pending_mutex);
    if (!marks.pending_group_changes.insert({*server, conversation}).second) return;
  }
  // The run waits its delay in the account's queue, not on a thread of its own.
  bool queued = false;
  try {
    queued = message_work().post(
        *server, "mls:" + conversation, MessageWork::Clock::now() + group_change_delay(),
        [w = state.weak_from_this(), server = *server, conversation, vault = m.vault.str()] {
          auto s = w.lock();
          if (s && s->services->background_group_change(*s, server, conversation, vault)) return;
          MessageMarks& marks = message_marks();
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

GuardTiming& guard_timing();

bool learn_device_names(AppState& state, const std::string& server_url, const CopyStatus& status,
                        std::stop_token stop) {
  if (!status.incoming_deletes_held) return false;
  DeviceNames& cache = device_names();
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
      suffix = " by " + escape_notification_markup(delete_actor_text(now.incoming_deletes_held->groups.front().origin).who);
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
                   bool rescan, const GuardTiming& timing) {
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

// The status watcher of every open copy of the process, on one thread. An
// idle machine is not to be woken for copies doing nothing: the thread
// sleeps until the next thing due, the rescan pass of every copy (one pass
// each rescan_ticks ticks, all copies in it) or, only while something may be
// changing, the next status tick. It looks at once when poked (a cycle
// begins for a change, a sync command), a tick after a copy opens, and
// ticks while a copy's cycle or answer holds its engine, for a few ticks
// after a poke, an opening or a change, and while the window is open. The status a cycle ends with is
// published by the copy's loop itself (publish_copy_status).
class CopyGuards {
 public:
  static CopyGuards& get() {
    static CopyGuards guards;
    return guards;
  }

  // The copy's first look comes a tick after its opening.
  void add(std::weak_ptr<AppState> state, RuntimeCopy& copy) {
    {
      std::lock_guard l(m_);
      const GuardTiming timing = guard_timing();
      entries_.push_back({std::move(state), &copy, next_entry_++, std::nullopt});
      next_tick_ = std::min(next_tick_, Clock::now() + timing.tick);
      hot_until_ = std::max(hot_until_, Clock::now() + kGuardHotTicks * timing.tick);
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
      hot_until_ = std::max(hot_until_, Clock::now() + kGuardHotTicks * guard_timing().tick);
      ++wakes_;
    }
    cv_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<AppState> state;
    RuntimeCopy* copy;
    std::uint64_t id;  // told apart from a later copy at the same address
    std::optional<vaultstore::ChangeReceiver> store_changes;
  };

  CopyGuards() { (void)guard_timing(); }  // its static outlives the thread

  // One look at every copy; under m_, released around each copy.
  void pass(std::unique_lock<std::mutex>& l, bool rescan, const GuardTiming& timing) {
    bool stirring = false;
    // Each copy is looked at without the lock: copies open and close
    // meanwhile; one that closes is waited for by its remover.
    std::vector<std::uint64_t> ids;
    for (const Entry& e : entries_) ids.push_back(e.id);
    for (const std::uint64_t id : ids) {
      auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
      if (at == entries_.end()) continue;
      auto state = at->state.lock();
      RuntimeCopy* copy = at->copy;
      if (!state || copy->stop.get()) continue;
      std::optional<vaultstore::ChangeReceiver> changes = std::move(at->store_changes);
      current_ = copy;
      l.unlock();
      try {
        look_at_store(*state, *copy, changes, rescan, timing);
        if (publish_copy_status(*state, *copy)) stirring = true;
        if (!copy->engine->wait_until_idle(Clock::now())) stirring = true;
      } catch (const std::exception&) {
        // One copy's failed look does not stop the others'.
      }
      state.reset();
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
      const GuardTiming timing = guard_timing();
      const auto now = Clock::now();
      const bool rescan = now >= last_rescan + timing.tick * timing.rescan_ticks;
      if (rescan || look_now_ || now >= next_tick_) {
        if (rescan) last_rescan = now;
        look_now_ = false;
        next_tick_ = Clock::time_point::max();
        pass(l, rescan, timing);
      }
      bool window_open = false;
      for (const Entry& e : entries_)
        if (auto st_ = e.state.lock(); st_ && st_->services->window_state() != WindowPresence::Away) {
          window_open = true;
          break;
        }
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
  std::jthread thread_;
};

// Asks the copies' servers for the names of the devices behind held
// deletes, one question at a time on a thread of its own, and tells the UI
// the copy's status again when a name came. A device already asked for, or
// waiting to be, is not asked again.
class DeviceNameAsker {
 public:
  static DeviceNameAsker& get() {
    static DeviceNameAsker asker;
    return asker;
  }

  void ask(AppState& state, const RuntimeCopy& copy, const CopyStatus& status) {
    std::vector<Ulid> ids;
    {
      DeviceNames& cache = device_names();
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
      jobs_.push_back({state.weak_from_this(), copy.vault, copy.server_url, status, std::move(ids)});
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }
    cv_.notify_all();
  }

 private:
  struct Job {
    std::weak_ptr<AppState> state;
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
        if (auto state = job.state.lock()) {
          if (learn_device_names(*state, job.server_url, job.status, st)) retell(*state, job.vault);
        }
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
    state.services->refresh_tray();
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::set<std::pair<std::string, Ulid>> waiting_;
  std::jthread thread_;
};

}  // namespace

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
            {contracts::AppEvent::Sync{copy.vault.str(), guard_status(snapshot, copy_is_paused(state, copy))}}));
      } catch (const std::exception&) {
        // Dropped without a word.
      }
    }
  }
  // The server is asked for the names apart: its answer is waited for by
  // neither this copy's loop nor the watcher of every copy.
  if (snapshot.incoming_deletes_held) DeviceNameAsker::get().ask(state, copy, snapshot);
  // The tray's status line follows (it only posts when its text changed).
  if (tell) state.services->refresh_tray();
  if (moved && snapshot.state == CopyState::Synced) {
    if (freebusy::publishes_after_sync(vault_access(*state.access, copy.vault))) state.services->publish_free_busy(state);
  }
  return tell;
}

void watch_copy_status(std::weak_ptr<AppState> state, RuntimeCopy& copy) { CopyGuards::get().add(std::move(state), copy); }

void unwatch_copy_status(RuntimeCopy& copy) { CopyGuards::get().remove(copy); }

void copy_status_may_change() { CopyGuards::get().poke(); }

}  // namespace tarnelo::app
