#include "app/vaults/runtime.hpp"


#include "app/open_and_notify.hpp"
#include "app/servers/endpoints.hpp"
#include "app/servers/server_calls.hpp"
#include "app/sync/engine_adapter.hpp"
#include "app/vaults/pause.hpp"
#include "app/sync/status.hpp"
#include "app/vaults/copies.hpp"
#include "app/vaults/records.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "runtime/channels.hpp"
#include "runtime/cores.hpp"
#include "search/index.hpp"
#include "agent/kept_tasks.hpp"
#include "search/journal.hpp"
#include "syncclient/events_socket.hpp"
#include "vaultstore/store.hpp"
#include "http/http.hpp"
#include "base/try.hpp"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnelo::app {

namespace {

constexpr std::string_view kRuntimeLog = "tarnelo_lib::vaults";

}  // namespace

std::chrono::milliseconds copy_close_grace{2000};

RuntimeCopy::~RuntimeCopy() { join_tasks(); }

bool RuntimeCopy::wait_loop_done(std::chrono::steady_clock::time_point deadline) {
  std::uint64_t seen = loop_done.version();
  while (!loop_done.get()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    seen = loop_done.wait_changed(seen, {}, deadline - now);
  }
  return true;
}

void RuntimeCopy::add_task(std::jthread task) {
  std::lock_guard l(tasks_mutex_);
  tasks_.push_back(std::move(task));
}

void RuntimeCopy::set_loop_task(std::jthread task) {
  std::optional<std::jthread> previous;
  {
    std::lock_guard l(tasks_mutex_);
    previous = std::move(loop_task_);
    loop_task_ = std::move(task);
  }
  if (previous) platform::runtime::stop_and_join_thread(*previous);
}

void RuntimeCopy::join_tasks() {
  if (!stop.get()) stop.set(true);
  // One grace for the close, whether the cycle in progress is the runner's
  // quiet cycle, the loop's, or the loop's waiting on the runner's.
  const auto deadline = std::chrono::steady_clock::now() + copy_close_grace;
  unwatch_copy_status(*this);
  unschedule_quiet_cycles(*this, deadline);
  stop_signal.notify_waiters_and_store();
  shutdown->notify_waiters_and_store();
  std::vector<std::jthread> tasks;
  std::optional<std::jthread> loop;
  {
    std::lock_guard l(tasks_mutex_);
    tasks = std::move(tasks_);
    tasks_.clear();
    loop = std::move(loop_task_);
    loop_task_.reset();
  }
  for (auto& t : tasks) t.request_stop();
  // The cycle in progress gets a short while to end; then its server
  // requests are cancelled, so a stalled upload cannot hold the pause,
  // relocation or removal that closes the copy (the next cycle of the
  // reopened copy does that work again).
  if (loop && loop->joinable() && loop->get_id() != std::this_thread::get_id() &&
      !wait_loop_done(deadline) && engine)
    engine->cancel_requests();
  if (loop) platform::runtime::stop_and_join_thread(*loop);
  for (auto& t : tasks) platform::runtime::stop_and_join_thread(t);
}

// --- opening and closing ---

namespace {

void emit_vault_event(AppState& state, const Ulid& vault, contracts::VaultEventKind kind) {
  syncclient::WsEvent e;
  e.event = syncclient::WsEvent::Vault{contracts::VaultId{vault}, kind};
  syncclient::ws_event_to_json(state.event_sink, e);
}

// Names the task's thread for the process's thread list (top -H, ps -L):
// what an idle copy costs shows per task there.
void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

// The copy's events socket lost its server or found it again: a cycle soon
// tells whether the server answers, so the status (and the window's sync
// word) stops saying synced once the server is gone and comes back with it,
// instead of at the next quiet cycle up to 30 s later. A cycle after a
// reconnection also brings what was announced while the socket was down. A
// socket that keeps connecting and dropping wakes the loop at most once in
// 10 s each way; a change told sooner wakes it when those 10 s are up, so a
// server gone (or back) just after an earlier drop is still noticed then.
constexpr std::chrono::seconds kLinkWakeSpacing{10};

class LinkWaker {
 public:
  explicit LinkWaker(std::weak_ptr<CopyEngine> engine) : engine_(std::move(engine)) {}

  // Called on the socket's thread.
  void told(bool connected) {
    std::lock_guard l(m_);
    Way& way = ways_[connected ? 1 : 0];
    if (way.pending || needless(connected)) return;
    const auto now = Clock::now();
    if (!way.last || now - *way.last >= kLinkWakeSpacing) {
      wake(way, now);
      return;
    }
    // The thread of an earlier deferred wake has ended (it cleared pending).
    if (way.deferred.joinable()) way.deferred.join();
    way.pending = true;
    way.deferred = std::jthread([this, connected, due = *way.last + kLinkWakeSpacing](std::stop_token st) {
      name_thread("copy-link-wake");
      if (!platform::runtime::sleep_for(st, due - Clock::now())) return;
      std::lock_guard held(m_);
      Way& due_way = ways_[connected ? 1 : 0];
      due_way.pending = false;
      if (!needless(connected)) wake(due_way, Clock::now());
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Way {
    std::optional<Clock::time_point> last;
    bool pending = false;
    std::jthread deferred;  // stopped and joined before the rest goes
  };

  // A lost server that the copy already reads as offline needs no cycle.
  bool needless(bool connected) const {
    auto engine = engine_.lock();
    return !engine || (!connected && engine->status_snapshot().state == CopyState::Offline);
  }
  void wake(Way& way, Clock::time_point now) {
    auto engine = engine_.lock();
    if (!engine) return;
    way.last = now;
    engine->wake_up().notify_one();
  }

  std::weak_ptr<CopyEngine> engine_;
  std::mutex m_;
  Way ways_[2];  // lost, back
};

std::function<void(bool)> link_waker(const std::shared_ptr<CopyEngine>& engine) {
  // Goes with the socket's run, on its thread: a deferred wake ends first.
  return [waker = std::make_shared<LinkWaker>(engine)](bool connected) { waker->told(connected); };
}

void start_copy_tasks(const SharedState& shared, const std::shared_ptr<RuntimeCopy>& copy) {
  AppState& state = *shared;
  std::weak_ptr<AppState> weak = shared;
  RuntimeCopy& c = *copy;
  const contracts::VaultId vault{c.vault};

  // 1. search catch-up
  if (c.index && state.stores) {
    std::shared_ptr<vaultstore::StoreOps> ops = state.stores;
    c.add_task(std::jthread([vault, ops, index = c.index, shutdown = c.shutdown](std::stop_token st) {
      name_thread("copy-catch-up");
      search::run_search_catch_up(st, vault, ops, index, shutdown);
    }));
  }

  // 2.-4. the events channel and socket
  auto events = std::make_shared<EventQueue>(64);
  const bool checks_off = platform::http::insecure_tls_from_env();
  std::shared_ptr<const syncclient::EventsClient> client;
  if (auto built = syncclient::build_events_client(checks_off)) client = *built;
  if (!client) {
    events->close();
  } else {
    syncclient::EventsRun run;
    run.vault = vault;
    run.base = c.server_url;
    run.resolve = [bases = state.api_bases](const std::string& url) { return api_base(*bases, url); };
    run.token = [weak, url = c.server_url]() -> std::string {
      auto s = weak.lock();
      if (!s) return {};
      auto token = server_token(*s, url);
      return token ? *token : std::string();
    };
    run.client = client;
    run.channel = events;
    run.on_link = link_waker(c.engine);
    c.add_task(std::jthread([run = std::move(run)](std::stop_token st) mutable {
      name_thread("copy-socket");
      auto channel = run.channel;
      syncclient::run_events_socket(std::move(run), st);
      channel->close();
    }));
  }

  // 5. the event consumer
  c.add_task(std::jthread([weak, events, slot = c.event_slot] {
    name_thread("copy-events");
    consume_copy_events(weak, events, slot);
  }));

  // 6. the sync loop
  if (!state.headless) {
    // The folder watch starts before the loop's first cycle walks the
    // folder: that walk is then the watch's first look, and the status
    // watcher's first rescan is skipped unless something changed since,
    // instead of walking the whole copy a second time.
    const CopyTiming& timing = copy_runtime(state).timing;
    if (state.stores) (void)state.stores->watch_store(vault, timing.watch_limit, timing.quiet_walk);
    LoopInputs in;
    in.vault_event_hook = [weak, id = c.vault](contracts::VaultEventKind kind) {
      if (auto s = weak.lock()) emit_vault_event(*s, id, kind);
    };
    in.pause = &state.pause.paused;
    in.stop = &c.stop;
    in.paused_self = c.paused_self;
    in.vault = c.vault;
    in.engine = c.engine;
    in.slot = c.event_slot;
    in.stores = state.stores;
    // A cycle for a change shows as syncing at once; the quiet one is seen
    // by the watcher's next pass should it take long. The status a cycle
    // ends with goes out from the loop, without waking the watcher.
    in.before_cycle = [weak](bool quiet) {
      if (quiet) return;
      if (auto s = weak.lock()) copy_status_may_change(*s);
    };
    in.after_cycle = [weak, &c] {
      auto s = weak.lock();
      if (!s) return;
      (void)publish_copy_status(*s, c);
    };
    // The cycle after quiet time is rung from the runtime's one schedule for
    // every copy, not from a timer of each loop; it still runs on the loop,
    // so a copy slow to sync holds up no other copy's.
    in.quiet_timer = false;
    in.quiet_bell = c.quiet_bell;
    in.quiet_restart = [weak, &c] {
      if (auto s = weak.lock()) copy_quiet_restarts(*s, c);
    };
    in.timing = timing.loop;
    in.on_wiped = [weak, id = c.vault] {
      // The removal joins this copy's tasks, the loop among them: it runs
      // on a thread of its own.
      if (auto s = weak.lock())
        s->background_tasks.spawn([weak, id](std::stop_token) {
          if (auto held = weak.lock()) remove_copy_files(*held, id);
        });
    };
    c.loop_done.set(false);
    c.set_loop_task(std::jthread([in = std::move(in), &c]() mutable {
      name_thread("copy-cycles");
      copy_sync_loop(std::move(in));
      c.loop_done.set(true);
    }));
  }

  // 7. the status watcher, and the quiet cycles of a copy with a loop
  watch_copy_status(state, c);
  if (!state.headless) schedule_quiet_cycles(state, c);
}

}  // namespace

ShellResult<std::shared_ptr<RuntimeCopy>> open_local_copy(AppState& state, const VaultRecord& record,
                                                          const std::function<void(RuntimeCopy&)>& before_tasks) {
  register_copy_entry(state, record);
  if (!record.local_path) return contracts::unexpected(contracts::bad_request_error("the vault has no local copy"));
  SharedState shared = state.shared_from_this();

  // A copy already open for the vault ends before the new one starts.
  if (open_copy(state, record.id)) close_copy_and_join(state, record.id);

  const contracts::VaultId vault{record.id};
  if (!state.stores) return contracts::unexpected(contracts::internal_error("no vault store registry"));

  // The engine first: it checks the vault's server before anything is made
  // on disk, and opens the store itself (and says so in the log).
  auto& factory = copy_runtime(state).engine_factory;
  ShellResult<std::shared_ptr<CopyEngine>> engine =
      factory ? factory(state, record)
              : ShellResult<std::shared_ptr<CopyEngine>>(
                    contracts::unexpected(contracts::unavailable_error("the sync engine is not available")));
  if (!engine) {
    (void)state.stores->close_store(vault);
    return contracts::unexpected(engine.error());
  }
  // An engine that found the folder gone left the store closed: the copy
  // opens in the missing-folder state, and no store would make the folder.
  if (!(*engine)->status_snapshot().folder_missing) {
    auto store = vaultstore::open_and_register(*state.stores, vault, std::filesystem::path(*record.local_path));
    if (!store) return contracts::unexpected(contracts::to_shell_error(store.error()));
  }

  auto copy = std::make_shared<RuntimeCopy>();
  copy->vault = record.id;
  copy->server_url = record.server;
  copy->paused_self = record.paused;
  copy->engine = *engine;
  copy->runtime = state.copy_runtime;

  if (auto index = search::open_search_index(vault_state_dir(state.data_dir, record.id))) {
    copy->index = *index;
    (void)state.search_indexes->write([&](auto& map) { map[record.id] = copy->index; });
  } else {
    log::warn(kRuntimeLog, "search index not opened",
              {{"vault", record.id.str()}, {"error", contracts::search_error_text(index.error())}});
  }

  copy->kept_tasks = agent::KeptTasks::open(vault_state_dir(state.data_dir, record.id) / "tasks.db", vault,
                                            std::filesystem::path(*record.local_path));

  (void)state.copies.write([&](auto& map) { map[record.id] = copy; });
  (void)state.unopened_copies.write([&](auto& map) { map.erase(record.id); });
  // A quit that took its list of copies before this one was in the map
  // never stops it: one opened after the quit began starts stopped, and its
  // tasks end at once instead of holding the process's end.
  if (state.pause.quitting.load()) {
    copy->stop.set(true);
    copy->stop_signal.notify_waiters_and_store();
    copy->shutdown->notify_waiters_and_store();
  }
  if (before_tasks) before_tasks(*copy);
  start_copy_tasks(shared, copy);
  return copy;
}

namespace {

// Kept for the commands that reach the vault's server in the copy's stead:
// which copy did not open, what the disk under it has, and the error (which
// names the database or file that failed). A copy another run of the app
// holds is open there, and that run syncs it: nothing to say.
void note_unopened_copy(AppState& state, const VaultRecord& record, const std::string& error) {
  if (!record.local_path || copy_held_elsewhere(state, record.id)) return;
  std::string text = "the local copy at \xE2\x80\x9C" + *record.local_path + "\xE2\x80\x9D did not open: ";
  if (auto cause = disk_cause({std::filesystem::path(*record.local_path), vault_state_dir(state.data_dir, record.id)}))
    text += *cause + ": ";
  text += error;
  // The copy's open failed where a cycle would have run: a later run must
  // not read the copy as synced before a cycle has gone through.
  const std::filesystem::path state_dir = vault_state_dir(state.data_dir, record.id);
  std::error_code ec;
  if (std::filesystem::is_directory(state_dir, ec)) keep_sync_failure(state_dir, record.id, text);
  (void)state.unopened_copies.write([&](auto& map) { map[record.id] = std::move(text); });
  // A tray shown a moment before says so now, not at its next refresh.
  state.shell->refresh_tray();
}

}  // namespace

std::vector<Ulid> open_all_copies(AppState& state, const CopyChoice& chosen) {
  std::vector<VaultRecord> records = vault_records(state);
  std::mutex failed_mutex;
  std::vector<Ulid> failed;
  if (chosen) {
    // The others are still registered: a command sees every vault's access.
    std::erase_if(records, [&](const VaultRecord& record) {
      if (chosen(record)) return false;
      register_copy_entry(state, record);
      return true;
    });
  }
  auto open_one = [&](const VaultRecord& record) {
    // Commands waiting for this copy go on however its open ends.
    struct Settled {
      AppState& state;
      const Ulid& vault;
      ~Settled() { state.copies_opening.done(vault); }
    } settled{state, record.id};
    register_copy_entry(state, record);
    if (!record.local_path) return;
    auto opened = open_local_copy(state, record);
    if (opened) {
      log::info(kRuntimeLog, "copy opened", {{"vault", record.id.str()}});
    } else {
      log::warn(kRuntimeLog, "copy not opened", {{"vault", record.id.str()}, {"error", opened.error().message}});
      note_unopened_copy(state, record, opened.error().message);
      std::lock_guard l(failed_mutex);
      failed.push_back(record.id);
    }
  };
  // Copies open side by side: each spends its time on its own folder walk,
  // databases and server, and opens of different vaults never wait for each
  // other. Every copy is open when this returns.
  const std::size_t threads =
      std::min<std::size_t>(records.size(), std::max(2u, std::min(8u, platform::runtime::usable_cores())));
  if (threads <= 1) {
    for (const VaultRecord& record : records) open_one(record);
    return failed;
  }
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> openers;
    for (std::size_t t = 0; t < threads; ++t)
      openers.emplace_back([&] {
        name_thread("copy-open");
        for (std::size_t i = next++; i < records.size(); i = next++) open_one(records[i]);
      });
  }
  return failed;
}

namespace {

// One more try at each copy the start could not open; answers those still
// to open. Under the copy's reopen lock, so a command that closes and opens
// the copy meanwhile is never raced.
std::vector<Ulid> open_unopened_copies(AppState& state, std::vector<Ulid> vaults) {
  std::erase_if(vaults, [&](const Ulid& vault) {
    const std::shared_ptr<std::mutex> lock = copy_reopen_lock(state, vault);
    std::lock_guard one_at_a_time(*lock);
    if (open_copy(state, vault)) return true;
    const std::vector<VaultRecord> records = vault_records(state);
    auto record = std::find_if(records.begin(), records.end(), [&](const VaultRecord& r) { return r.id == vault; });
    if (record == records.end() || !record->local_path) return true;
    auto opened = open_local_copy(state, *record);
    if (!opened) {
      note_unopened_copy(state, *record, opened.error().message);
      return false;
    }
    log::info(kRuntimeLog, "copy opened", {{"vault", vault.str()}});
    return true;
  });
  return vaults;
}

}  // namespace

ShellResult<void> open_attached_copy(AppState& state, const VaultRecord& record) {
  if (state.seams.open_attached_copy) return state.seams.open_attached_copy(state, record);
  if (!copy_runtime(state).engine_factory) {
    log::info("tarnelo_lib::vaults", "copy not opened: the runtime is not part of this build",
              {{"vault", record.id.str()}});
    return {};
  }
  auto opened = open_local_copy(state, record);
  TARNELO_TRY(opened);
  return {};
}

void use_program_copy_engines(AppState& state) {
  CopyRuntime& runtime = copy_runtime(state);
  if (!runtime.engine_factory) runtime.engine_factory = &make_copy_engine;
}

void mark_copies_opening(AppState& state) {
  std::vector<Ulid> kept;
  for (const VaultRecord& record : vault_records(state))
    if (record.local_path) kept.push_back(record.id);
  state.copies_opening.begin(kept);
}

void open_copies_at_start(AppState& state, const CopyChoice& chosen) {
  use_program_copy_engines(state);
  std::vector<Ulid> failed;
  {
    struct Settled {
      AppState& state;
      ~Settled() { state.copies_opening.all_done(); }
    } settled{state};
    failed = open_all_copies(state, chosen);
  }
  if (state.headless || failed.empty()) return;
  const auto period = copy_runtime(state).timing.reopen;
  state.background_tasks.spawn([weak = std::weak_ptr<AppState>(state.shared_from_this()), failed = std::move(failed),
                                period](std::stop_token st) mutable {
    name_thread("copy-reopen");
    while (!failed.empty() && platform::runtime::sleep_for(st, period)) {
      auto held = weak.lock();
      if (!held) return;
      failed = open_unopened_copies(*held, std::move(failed));
    }
  });
}

void retry_unopened_at_start(AppState& state, const std::filesystem::path& data_dir, std::function<bool()> more,
                             bool more_up) {
  bool log_up = log::log_file_installed();
  bool db_up = static_cast<bool>(state.local_db.connection) || !state.local_db.retry;
  if (!more) more_up = true;
  if (log_up && db_up && more_up) return;
  const auto period = copy_runtime(state).timing.reopen;
  state.background_tasks.spawn([weak = std::weak_ptr<AppState>(state.shared_from_this()), data_dir, more = std::move(more),
                                period, log_up, db_up, more_up](std::stop_token st) mutable {
    name_thread("start-retry");
    while (!(log_up && db_up && more_up) && platform::runtime::sleep_for(st, period)) {
      auto held = weak.lock();
      if (!held) return;
      if (!log_up && (log_up = log::install_log_file(data_dir, true)))
        log::info(kRuntimeLog, "log file opened", {{"path", (data_dir / "logs").string()}});
      if (!db_up && (db_up = local_db_open(held->local_db)))
        log::info(kRuntimeLog, "local database opened", {{"path", (data_dir / "local.db").string()}});
      if (!more_up) more_up = more();
    }
  });
}

std::shared_ptr<std::mutex> copy_reopen_lock(AppState& state, const Ulid& vault) {
  return state.copy_reopen_locks.acquire(vault.str());
}

void close_copy_and_join(AppState& state, const Ulid& vault) {
  std::shared_ptr<OpenCopy> held = open_copy(state, vault);
  close_copy(state, vault);
  if (auto* rc = dynamic_cast<RuntimeCopy*>(held.get())) rc->join_tasks();
  // A cycle that ran on while the copy closed may have opened the store of a
  // folder that came back; it goes with the copy.
  if (held && state.stores && !open_copy(state, vault)) (void)state.stores->close_store(contracts::VaultId{vault});
}

void close_all_copies_and_join(AppState& state) {
  std::vector<Ulid> open;
  (void)state.copies.read([&](const auto& copies) {
    for (const auto& [id, copy] : copies) open.push_back(id);
  });
  for (const Ulid& id : open) close_copy_and_join(state, id);
}


std::shared_ptr<RuntimeCopy> runtime_copy(const AppState& state, const Ulid& vault) {
  return std::dynamic_pointer_cast<RuntimeCopy>(open_copy(state, vault));
}

bool copy_is_paused(const AppState& state, const RuntimeCopy& copy) {
  return copy.paused_self || state.pause.paused.get();
}

nlohmann::json copy_sync_status(const AppState& state, const RuntimeCopy& copy) {
  return guard_status(copy.engine->status_snapshot(), copy_is_paused(state, copy), copy_runtime(state).device_names);
}

// --- what the commands and the copies call of a copy they did not open ---

void start_first_sync(AppState& state, const Ulid& vault) {
  if (state.seams.first_sync) return state.seams.first_sync(state, vault);
  auto copy = runtime_copy(state, vault);
  if (!copy) return;
  if (state.headless)
    (void)copy->engine->run_cycle();
  else
    copy->engine->wake_up().notify_one();
}

std::optional<nlohmann::json> last_copy_status(const AppState& state, const OpenCopy& copy) {
  const auto* rc = dynamic_cast<const RuntimeCopy*>(&copy);
  if (!rc) return std::nullopt;
  return guard_status(rc->engine->status_snapshot(), false, copy_runtime(state).device_names);
}

bool wipe_runtime_copy(const std::shared_ptr<OpenCopy>& copy) {
  auto* rc = dynamic_cast<RuntimeCopy*>(copy.get());
  if (!rc) return false;
  // The removal goes on whatever the engine answers.
  (void)rc->engine->wipe();
  return true;
}

}  // namespace tarnelo::app
