// The application's one shared state.
//
// Built once per process by load_state (desktop set-up or headless run) and
// held through a shared handle by the shell, the headless runner, every
// command body and every background task. The record is never replaced; each
// member that changes carries its own guard and no guard covers two members:
//
//   prefs           Guarded (read-write, failed mark "prefs lock")
//   vaults          Guarded (failed mark "registry lock")
//   copies, access, server_statuses, api_bases, …   Guarded
//   pending_intake  mutex;  intake_ready, quitting   atomics
//   pause.paused    watched boolean
//   login_gates, copy_reopen_locks, edit_locks, mirror_locks   a lock per key
//   messaging_engines, calendar_objects   what the layers above keep per state
//   copy_runtime    what the open copies share, with its threads
//   signin_tasks    the sign-in sessions' tasks, joined when the state ends
//
// Settings change only through update_registry, which saves prefs.json before
// it releases the lock; the vault list likewise through its writers. Both
// writers also take the file's own lock ("prefs.json.lock", "vaults.json.lock")
// and start from the file as stored, so a second process (a headless run
// beside the desktop) never has its change undone.
#pragma once

#include "app/keychain.hpp"
#include "app/localdb/local_db.hpp"
#include "app/state/keyed_locks.hpp"
#include "app/state/prefs.hpp"
#include "app/state/seams.hpp"
#include "app/state/shell.hpp"
#include "app/state/vaults_file.hpp"
#include "contracts/error.hpp"
#include "contracts/events.hpp"
#include "contracts/store.hpp"
#include "runtime/channels.hpp"
#include "runtime/guarded.hpp"
#include "runtime/pool.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnelo::platform::http {
class Client;
}
namespace tarnelo::search {
class SearchIndex;
}
namespace tarnelo::vaultstore {
class StoreRegistry;
}
namespace tarnelo::ical {
struct Component;
}

namespace tarnelo::agent {
class EndpointRegistry;
class KeptTasks;
}

namespace tarnelo::app {

// What the open copies share, with its threads (app/vaults/copy_runtime.hpp).
class CopyRuntime;

// The running in-app tunnels (app/state/tunnel_registry.hpp), made with the
// state.
struct TunnelRegistry;
std::shared_ptr<TunnelRegistry> make_tunnel_registry();

using agent::EndpointRegistry;
using contracts::ShellError;
using contracts::ShellResult;
using platform::runtime::Guarded;

enum class ServerStatus : std::uint8_t { Ok, Expired, Unreachable };
std::string_view server_status_word(ServerStatus s);

enum class VaultRole : std::uint8_t { View, Edit, Owner };
enum class VaultVia : std::uint8_t { Owner, Member, Peer };

// What this device may do in one vault.
struct VaultAccess {
  Ulid home;
  std::vector<std::string> readable_prefixes;
  bool allow_my_server = false;
  bool allow_device = true;
  VaultRole role = VaultRole::View;
  VaultVia via = VaultVia::Member;
  bool can_edit() const { return role != VaultRole::View; }
};

// One open local copy. The vault runtime fills in the rest; the state only
// needs to tell its tasks to stop.
struct OpenCopy {
  Ulid vault;
  // What the task listings read, kept past the process (none when the
  // file could not be opened).
  std::shared_ptr<agent::KeptTasks> kept_tasks;
  // Watched: the copy's loop runs while false and ends when it reads true.
  platform::runtime::Watch<bool> stop{false};
  // Wakes the loop's wait at once (one wake-up is kept if nobody waits).
  platform::runtime::Notify stop_signal;
  virtual ~OpenCopy() = default;
};

// The app-wide sync pause and the quit flag.
struct PauseState {
  platform::runtime::Watch<bool> paused{false};
  std::atomic<std::uint64_t> generation{0};
  std::mutex until_mutex;
  std::optional<Timestamp> until;
  // Notified (after a pass through until_mutex) whenever paused or the
  // generation changes: the pause timer waits on it.
  std::condition_variable_any changed;
  std::atomic<bool> quitting{false};
  // How far the quit has come (vaults/background.hpp); shared with the
  // quit's task, which holds the state only weakly.
  struct QuitProgress {
    // A system's end came while a quit the user asked for was saving: that
    // quit cannot stop to ask any more.
    std::atomic<bool> end_asked{false};
    // The quit is waiting for the page's saves, and may still stop to ask.
    std::atomic<bool> saving_page{false};
    // The quit went on while a copy's loop still ran.
    std::atomic<bool> loops_left{false};
  };
  std::shared_ptr<QuitProgress> quit = std::make_shared<QuitProgress>();
};

// The one device link in progress on this device (the first device's side):
// started by device_link_start, given the new device's keys by a poll,
// emptied by the approval. The ephemeral secret is zeroed with every copy.
struct PendingLink {
  std::string server;  // normalised, equal to one account's url
  std::string code;
  // The new device's devicePub and ephemeralPub, as the server gave them.
  std::optional<std::pair<std::string, std::string>> scanned;
  std::array<std::uint8_t, 32> ephemeral_secret{};
  PendingLink() = default;
  PendingLink(const PendingLink&) = default;
  PendingLink& operator=(const PendingLink&) = default;
  ~PendingLink();
};

// Where a command reaches a vault's files: its open copy, or its server.
struct VaultTarget {
  Ulid id;
  std::variant<std::shared_ptr<OpenCopy>, std::string> place;
  // Set when the device keeps a copy of the vault that did not open, and
  // the server is the place in its stead: why the copy did not open.
  std::optional<std::string> copy_not_open;
};

// What the changes of a settings file whose saves failed did, to be made
// again on the file as the next change reads it: the file's content (as
// JSON) that those changes started from; none when every change is saved.
// Touched only under the write lock of the file's guard.
struct UnsavedChanges {
  std::optional<nlohmann::json> base;
};

// Shared from this so long-lived per-copy tasks can hold it weakly.
// Vaults whose copies are being opened, and a wait for one to be done.
class CopiesOpening {
 public:
  void begin(const std::vector<Ulid>& vaults) {
    std::lock_guard l(m_);
    opening_.insert(vaults.begin(), vaults.end());
  }
  void done(const Ulid& vault) {
    {
      std::lock_guard l(m_);
      opening_.erase(vault);
    }
    cv_.notify_all();
  }
  void all_done() {
    {
      std::lock_guard l(m_);
      opening_.clear();
    }
    cv_.notify_all();
  }
  // False when the vault was being opened and still is after `limit`.
  bool wait(const Ulid& vault, std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    ++waiting_;
    const bool done = cv_.wait_for(l, limit, [&] { return !opening_.contains(vault); });
    --waiting_;
    return done;
  }
  // How many calls wait now: a test lets an open end once its command waits.
  std::size_t waiting() const {
    std::lock_guard l(m_);
    return waiting_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::set<Ulid> opening_;
  mutable std::size_t waiting_ = 0;
};

struct MessagingHandle;  // app/mls/engines.hpp
namespace signin {
class SessionRegistry;  // app/signin/sessions.hpp
}

// Parsed calendar files by vault and path, each kept under the hash of the
// bytes it was parsed from (calendar/object_cache.hpp).
struct CalendarObjects {
  struct Kept {
    contracts::HashText hash;
    std::shared_ptr<const ical::Component> object;
  };
  std::mutex mutex;
  std::map<std::pair<Ulid, std::string>, Kept> entries;
};

struct AppState : std::enable_shared_from_this<AppState> {
  // `seams`: what a test puts in place, fixed for the state's life.
  explicit AppState(StateSeams given_seams = {}) : seams(std::move(given_seams)) {}

  std::filesystem::path data_dir;
  std::shared_ptr<Keychain> keychain;
  Guarded<Prefs> prefs{"prefs lock"};
  Guarded<std::vector<VaultRecord>> vaults{"registry lock"};
  UnsavedChanges prefs_unsaved;   // under the prefs write lock
  UnsavedChanges vaults_unsaved;  // under the vaults write lock
  Guarded<std::map<std::string, ServerStatus>> server_statuses{"server status lock"};
  Guarded<std::map<std::string, bool>> providers_allowed{"providers lock"};
  // The servers whose providers rule could not be learnt (marked "unknown"
  // rather than asked again), beside the rule of those that answered.
  Guarded<std::set<std::string>> providers_unknown{"providers unknown lock"};
  Guarded<std::unordered_map<Ulid, std::shared_ptr<OpenCopy>>> copies{"copies lock"};
  // The copies a desktop start is still opening in the background: a
  // command on one of them waits for its open instead of answering from the
  // server, whose revisions and files are not the copy's.
  CopiesOpening copies_opening;
  // Why each copy this run's start could not open did not, until it opens:
  // "the local copy at “<folder>” did not open: <disk>: <error>".
  Guarded<std::map<Ulid, std::string>> unopened_copies{"unopened copies lock"};
  // The open vault stores of local copies, by vault id: what file commands,
  // search and sync reach a copy's files through.
  std::shared_ptr<vaultstore::StoreRegistry> stores;
  std::shared_ptr<Guarded<std::unordered_map<Ulid, VaultAccess>>> access =
      std::make_shared<Guarded<std::unordered_map<Ulid, VaultAccess>>>("access lock");
  std::shared_ptr<platform::http::Client> http_client;
  // The assistant's model endpoints.
  std::shared_ptr<EndpointRegistry> agent_endpoints;
  // The chat connection of <data>/local.db, opened at every start.
  LocalDb local_db;
  contracts::EventSink event_sink;
  std::mutex pending_intake_mutex;
  std::vector<nlohmann::json> pending_intake;
  std::shared_ptr<Guarded<std::map<std::string, std::string>>> api_bases =
      std::make_shared<Guarded<std::map<std::string, std::string>>>("api bases lock");
  Guarded<std::map<std::string, std::string>> tunnel_statuses{"tunnel status lock"};
  std::shared_ptr<TunnelRegistry> tunnels = make_tunnel_registry();
  // TARNELO_RENDEZVOUS: absent, or the endpoints to use (empty: none at all).
  std::optional<std::vector<std::string>> rendezvous;
  PauseState pause;
  // Each open copy's search index by vault id: a copy's open registers it,
  // close_copy drops it, searches take
  // their handles from here.
  std::shared_ptr<Guarded<std::map<Ulid, std::shared_ptr<search::SearchIndex>>>> search_indexes =
      std::make_shared<Guarded<std::map<Ulid, std::shared_ptr<search::SearchIndex>>>>("search index lock");
  // Held only while a link is copied in or out, never across a request.
  Guarded<std::optional<PendingLink>> pending_link{"link lock"};
  // Held by the account-list sync for its whole run.
  std::mutex account_list_sync;
  // One lock per server URL for its logins and enrolments
  // (servers/login_gate.hpp).
  KeyedLocks login_gates;
  // One lock per vault id for closing and reopening its copy
  // (vaults/runtime.hpp).
  KeyedLocks copy_reopen_locks;
  // One lock per "vault id/path" being edited by this program's writers.
  KeyedLocks edit_locks;
  // One mirror writer per chat conversation (chat/mirror.hpp).
  StoppableKeyedLocks mirror_locks;
  // Held while the device seed or the messaging state key is first made:
  // two first uses at once must not each store a secret of their own.
  std::mutex device_seed_creating;
  std::mutex mls_state_key_creating;
  // This state's messaging engines, one per account (app/mls/engines.hpp);
  // never dropped while the state lives.
  Guarded<std::map<std::string, std::shared_ptr<MessagingHandle>>> messaging_engines{"engines lock"};
  CalendarObjects calendar_objects;
  // Held by an update's download for its whole run: one at a time.
  std::mutex update_download;
  // The last id given to a file handed over to intake (intake.cpp).
  std::mutex intake_ids_mutex;
  Ulid last_intake_id;
  bool headless = false;
  // The moments a test steps into and the calls it puts in place (none
  // outside the tests), given when the state is made: a state that runs
  // keeps the program it was made as.
  const StateSeams seams;
  // The desktop shell's window, tray and folder picker; set when the state
  // is built, before any task reads it (never null; no window by default).
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  std::atomic<bool> intake_ready{false};
  // Counts the main window's destructions, under pending_intake_mutex: a
  // call that a page sent before its window went is told from the next
  // page's by it.
  std::uint64_t page_generation = 0;

  void emit(const nlohmann::json& event) const {
    if (event_sink) event_sink(event);
  }

  // The copies' shared parts and threads, made by load_state. Declared
  // before the tasks below, so it goes after them (they may use it) and
  // before every member its threads use.
  std::shared_ptr<CopyRuntime> copy_runtime;

  // The state's own background work (the pause timer, the update checker, a
  // start's profile move, account-list runs, the quit): long-lived tasks hold
  // the state weakly and watch their stop token; a one-shot run may hold it
  // to its end, and the state then ends on that run's thread, which the group
  // lets go as it finishes. The state's end stops and joins the others.
  platform::runtime::TaskGroup background_tasks;

  // The sign-in sessions' channels by id, made with the first session
  // (signin/sessions.hpp); the relays hold it too.
  std::once_flag signin_sessions_made;
  std::shared_ptr<signin::SessionRegistry> signin_sessions;

  // The relays and callback listeners of provider sign-ins. They hold a copy
  // of the event sink, never the state, so the state's end is theirs: it is
  // declared last, and so stopped and joined (each live session through its
  // end steps, out of the registry) while the rest is still whole.
  platform::runtime::TaskGroup signin_tasks;
};

using SharedState = std::shared_ptr<AppState>;

// Builds the state: data directory, keychain entry rename, prefs.json,
// vaults.json, local.db, HTTP client, members, pause; then shares it and
// restores a stored pause. A local.db that cannot be opened is logged and
// fails only the operations on it. What a start does with servers and
// tunnels on top of it is load_state's (app/start.hpp). `seams`: what a test
// puts in place (none outside the tests).
ShellResult<SharedState> build_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                     contracts::EventSink sink, bool headless,
                                     std::shared_ptr<Shell> shell = nullptr, StateSeams seams = {});

// --- settings (prefs.json) ---

// A private copy of the settings; the defaults when the lock has failed.
Prefs registry_snapshot(const AppState& state);
// The same, but a failed lock is reported instead of answering defaults.
ShellResult<Prefs> registry_snapshot_checked(const AppState& state);
// The settings as prefs.json holds them now, read again under its lock as a
// change reads them (the state's copy follows), without a save: for
// decisions another process's writes bear on.
ShellResult<Prefs> registry_from_file(AppState& state);
// Applies the change under the write lock and saves prefs.json before the
// lock is released. A failed save keeps the change in memory, and the next
// change that saves writes it too, on the file as that change reads it.
ShellResult<Prefs> update_registry(AppState& state, const std::function<void(Prefs&)>& change);
// As update_registry, but a failed save puts the settings back as they were.
ShellResult<Prefs> update_registry_or_roll_back(AppState& state, const std::function<void(Prefs&)>& change);
// As update_registry, for a change no caller waits on (a tidy-up, a mark
// for the next start): a failed save is logged as a warning naming `what`;
// the change stays in memory and goes out with the next save that works.
void update_registry_or_log(AppState& state, std::string_view what, const std::function<void(Prefs&)>& change);
ShellResult<void> save_registry(const std::filesystem::path& path, const Prefs& prefs);
ShellResult<Prefs> set_device_name(AppState& state, std::string name);
ShellResult<Prefs> record_account_list(AppState& state, const std::string& key, std::uint64_t version,
                                       const nlohmann::json& list);
void forget_in_account_lists(AppState& state, const std::optional<std::string>& server,
                             const std::optional<std::string>& vault);

// --- the pause ---

// The pause end time in force (absent when not paused or paused until resumed).
std::optional<Timestamp> read_pause(AppState& state);
// The name this device gives itself: deviceName, else $HOSTNAME, else "tarnelo".
std::string default_device_name(const AppState& state);


// --- vaults ---

std::vector<VaultRecord> vault_records(const AppState& state);
ShellResult<VaultRecord> find_vault_record(const AppState& state, const Ulid& id);
ShellResult<std::vector<VaultRecord>> set_vault_local_path(AppState& state, const Ulid& id, const std::string& folder);
// Changes the vault list under its write lock and writes vaults.json.
ShellResult<std::vector<VaultRecord>> update_vault_records(AppState& state,
                                                           const std::function<void(std::vector<VaultRecord>&)>& change);
// The same, logging a failed save as update_registry_or_log does.
void update_vault_records_or_log(AppState& state, std::string_view what,
                                 const std::function<void(std::vector<VaultRecord>&)>& change);

struct ChangeOriginDevice {
  Ulid device;
};
struct ChangeOriginLocal {};
using WriteOrigin = std::variant<ChangeOriginDevice, ChangeOriginLocal>;
WriteOrigin write_origin(const AppState& state, const Ulid& vault);

std::optional<VaultAccess> vault_access(const Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault);
void forget_vault_entry(Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault);
std::filesystem::path vault_state_dir(const std::filesystem::path& data_dir, const Ulid& vault);
std::shared_ptr<OpenCopy> open_copy(const AppState& state, const Ulid& vault);
// The open copy of `vault`, or none; a copy the start is still opening is
// waited for (a minute at most), so that a command reads the copy rather
// than its server while a large copy opens.
std::shared_ptr<OpenCopy> open_copy_once_opened(const AppState& state, const Ulid& vault);
// True when this process has no copy of `vault` open and another process's
// sync engine (a desktop app, a headless sync) holds it: a command that
// would close, move or delete the copy must then touch nothing, since the
// other process keeps its sync.db and index.db in use.
bool copy_held_elsewhere(const AppState& state, const Ulid& vault);
// unavailable "the copy is open in another Tarnelo process".
ShellError copy_held_elsewhere_error();
ShellResult<VaultTarget> copy_by_id(const AppState& state, std::string_view id_text);
// Why the device's copy of `vault` did not open; none when it opened, was
// never tried, or the device keeps none.
std::optional<std::string> unopened_copy_reason(const AppState& state, const Ulid& vault);
// An answer the server gave in place of a copy that did not open says so in
// its member "copyNotOpened" (the reason, and that the server answered); an
// error says it before its own message, and the server's "no such file"
// becomes unavailable, since the copy may well hold the file.
void say_server_answered(const VaultTarget& target, nlohmann::json& answer);
// The same member's text for an answer written as a record; none when the copy opened.
std::optional<std::string> server_answered_note(const VaultTarget& target);
ShellError say_server_answered(const VaultTarget& target, ShellError error);
// Takes the copy out of the map and raises its stop flag; its store and its
// search index are closed with it.
void close_copy(AppState& state, const Ulid& vault);
// close_copy answering the copy it took out of the map (null when none was
// there): of several callers at once exactly one gets it.
std::shared_ptr<OpenCopy> take_copy(AppState& state, const Ulid& vault);

// --- server statuses ---

ServerStatus server_status(const AppState& state, const std::string& url);

// The URL without its trailing '/' characters.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace tarnelo::app
