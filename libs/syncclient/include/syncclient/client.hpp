// The sync engine of one local copy: SyncClient binds the copy's folder and
// vault store, its sync.db and its server, and keeps the copy and the server
// converging without losing anything either side wrote.
//
//   auto client = open_sync_client(config, server, stores);   // once per copy
//   run_sync_cycle(**client);          // folder check, rescan, pull, push …
//   sync_status_snapshot(**client);    // what the tray and commands show
//   answer_held_deletes(**client, true);
//   wipe_local_copy(**client, rescue_dir);
//
// One cycle, in order: folder check → rescan → pull (server journal since
// the applied revision; downloads, server merges, conflict copies, held
// deletes) → fetch of paths the ignore rules no longer keep out → push
// (local journal since the pushed revision; renames, deletes, uploads) or,
// for a view-only copy, the download of recorded files missing from it →
// conflict count, summary event and status → pruning of held and kept rows.
//
// Positions in sync.db advance only when the work behind them is complete:
//
//   pull:  journal_id + applied_rev   after each completed page (one
//                                     transaction), never past a change that
//                                     is not applied and recorded
//   push:  local_rev, local_journal_id after a push in which nothing failed
//
// so a crash or a failure at any point only makes the next cycle look at the
// same changes again; every step recognises work already done (hashes equal
// on both sides) and does nothing for it.
//
// Nothing is destroyed: a local edit that a server put or delete would
// overwrite is kept as a conflict copy "{stem} (conflict from {device}
// {yyyy-mm-dd HHMM}[ n]){ext}" first (or, for small .md/.txt files, left for
// the server's merge); server deletes go to the copy's trash; many deletes
// at once (≥ 20 and more than a quarter of the synced files) wait as held
// deletes for the user's answer; wiping moves every file the server does not
// hold into a rescue folder.
//
// Ownership and threads: a SyncClient is shared (shared_ptr) by its copy's
// record, the copy's tasks and every operation in progress. Every operation
// here blocks its caller (server requests, SQLite, file work) and belongs on
// a worker thread, never a UI or event thread. A cycle, an answer to held
// deletes and a wipe each hold the client's cycle lock for their whole run,
// so at most one of them runs per copy; the status, the drift set and the
// left-for-merge map have short locks of their own, never held across a
// wait. Only one SyncClient per copy exists at a time, across processes too:
// open_sync_client waits up to ClientOptions::open_wait for an earlier
// engine of the same sync.db to be dropped, then refuses.
//
// Errors: SyncError (state_error.hpp); to_shell_error turns one into the
// command error where a command ends.
#pragma once

#include "contracts/conflict_name.hpp"

#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "syncclient/client_status.hpp"
#include "syncclient/http.hpp"
#include "syncclient/state.hpp"
#include "syncclient/state_origin.hpp"
#include "vaultstore/store.hpp"
#include "base/atomic_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

// The current local date and time: the UTC instant and the offset of local
// time from UTC at that instant.
struct LocalNow {
  base::Timestamp utc{};
  std::chrono::seconds offset{0};
};
using LocalClock = std::function<LocalNow()>;

// The system's clock with the process's local time zone.
LocalNow system_local_now();

// What the application gives the engine for one copy; never changes after
// the open.
struct CopyConfig {
  ChangeOrigin origin = ChangeOrigin::local();  // written into the journal for this copy's own changes
  contracts::VaultId vault;
  std::optional<LocalClock> clock;       // unset: system_local_now
  std::filesystem::path root;            // the copy folder
  std::filesystem::path state_path;      // <data>/vaults/<vault id>/sync.db
  // The id of the server the copy syncs with, kept in sync.db ("server_id"
  // in `meta`): a state left by a copy of another server (removed, then the
  // vault attached again from a server listing the same id) is not
  // continued; the copy starts afresh. Empty: not checked.
  std::string server_id;
  std::string device_name;               // shown in conflict-copy names and merge lines
  bool view_only = false;                // the user's role in the vault is view
  // Why the folder, though there, holds no copy of this vault (its marker
  // names another vault), or nothing; the folder then counts as missing.
  // Unset: not asked.
  std::function<std::optional<std::string>(const std::filesystem::path& root)> other_copy;
};

// Engine settings the Parts leave to us; the defaults suit the application.
struct ClientOptions {
  // How long an open waits for an earlier engine of the same copy to go.
  std::chrono::milliseconds open_wait{5000};
  // Limits of one pull; a feed longer than this is applied in several cycles.
  std::size_t max_pull_pages = 2000;
  std::uint64_t max_pull_bytes = 256ull << 20;  // estimated size of the held changes
  // Crash simulation for tests: called at named points of the engine's work
  // ("download-written", "commit-before-record", "conflict-copy-made",
  // "held-written", "keep-ignore-written", "local-rev-written"); a test
  // makes it throw to stop the engine there. Empty in the application.
  std::function<void(std::string_view point)> failpoint;
};

class SyncClient;

// Opens the engine of one copy whose folder exists: the vault store (opened
// and registered when not yet open; logs "local copy opened"), sync.db, the
// status from sync.db (applied revision, conflict count, held summaries).
// Errors: Refused "the copy is open in another sync engine" when an earlier
// engine of the same sync.db does not go within open_wait; LocalStore;
// LocalState.
SyncResult<std::shared_ptr<SyncClient>> open_sync_client(CopyConfig config, std::shared_ptr<SyncServer> server,
                                                         std::shared_ptr<vaultstore::StoreRegistry> stores,
                                                         ClientOptions options = {});

// Whether an engine (of this process or another) holds the copy whose
// sync.db is `state_path` now; false when nobody does or it cannot be told.
bool copy_engine_running(const std::filesystem::path& state_path);

// One sync cycle (see the top of this file). Returns at once with Wiped for
// a wiped client; otherwise waits for the cycle lock. A failure is logged
// and written into the status as well as returned.
SyncResult<CycleReport> run_sync_cycle(SyncClient& client);

// The user's answer to held local deletes: delete them on the server too
// (true) or bring the files back from it (false). Answers the number of
// files. Refused "no deletes are held"; Refused "this copy has view access;
// its deletes cannot sync".
SyncResult<std::uint64_t> answer_held_deletes(SyncClient& client, bool delete_everywhere);

enum class IncomingDeleteChoice : std::uint8_t { DeleteHere, KeepHere, PutBack };
// "DeleteHere", "KeepHere", "PutBack"
std::string_view incoming_delete_choice_word(IncomingDeleteChoice choice);

// The user's answer to held server deletes. Refused "no incoming deletes
// are held"; Refused "putting files back on the server needs edit access";
// Refused "the server refused to take the files back" when PutBack found
// the copy has view access after all (the rows stay held).
SyncResult<std::uint64_t> answer_held_incoming_deletes(SyncClient& client, IncomingDeleteChoice choice);

// Removes the copy from this device. Files whose content the server does
// not hold (unsynced edits, files never pushed, ignored and kept files,
// files whose server delete waits for the user's answer) and the copy's
// trash and versions are moved under `rescue_dir` (for example
// <data>/trash/<vault>-<time>/) first; then the store is closed, sync.db is
// closed and removed, and the folder is deleted. A wipe that fails is tried
// again by the next call; once done, every cycle answers Wiped.
SyncResult<void> wipe_local_copy(SyncClient& client, const std::filesystem::path& rescue_dir);
// The wipe's rescue for a copy that is not open: what only the copy at
// `root` holds (judged by its sync.db at `state_path`; without a readable
// one, every file) moves under `rescue_dir`. Answers how many files moved; removes
// nothing else.
SyncResult<std::uint64_t> rescue_closed_copy(const std::filesystem::path& root, const std::filesystem::path& state_path,
                                             const std::filesystem::path& rescue_dir);

// A deep copy of the status; never fails.
ClientStatus sync_status_snapshot(const SyncClient& client);

// The view-only comparison: files of the copy against sync.db's records.
struct ViewOnlyDiff {
  std::vector<std::string> changed;  // in the copy and recorded, other content
  std::vector<std::string> added;    // in the copy, not recorded
  std::vector<std::string> missing;  // recorded, not in the copy, not ignored
  friend bool operator==(const ViewOnlyDiff&, const ViewOnlyDiff&) = default;
};
SyncResult<ViewOnlyDiff> diff_copy_against_server(SyncClient& client);
// Refreshes the drift set (missing paths) and the status's drift_count;
// logs and keeps the old values when the comparison fails.
void count_view_only_drift(SyncClient& client);
// The paths the last drift count found missing.
std::set<std::string> view_only_drift(const SyncClient& client);

// Forgets conflict copies that are gone and counts the others.
SyncResult<std::uint64_t> conflict_bookkeeping(SyncClient& client);

// Downloads the server's current version of `path` into the copy, queueing
// its records in `batch`. False when the server no longer has the file, or
// when the local file changed since `expected_store_rev` was looked up (the
// local save wins; the next cycle decides again). The caller writes the
// batch (record_file_state).
SyncResult<bool> download_file(SyncClient& client, std::string_view path, StateBatch& batch, CycleReport& report,
                               std::optional<std::uint64_t> expected_store_rev = std::nullopt);

// What fetching a file the copy misses came to.
enum class MissingFileDownload : std::uint8_t {
  Fetched,   // the server's version is in place; its two records are in the batch
  Gone,      // the server no longer has the file; nothing written
  KeptHere,  // a file came to the path meanwhile (a save): it stays, nothing written
  // What holds the name is no file (a folder, a FIFO, a link): done as the
  // pull does, the server's file kept beside a folder (its records in the
  // batch) or the path set aside until the name is free.
  NoFileThere,
};
// The server's current version of `path`, written as a new file: only where
// nothing stands when it is put in place. The answer "download" and the
// view-only restore fetch with it what the folder misses, while the user
// may already work there. The caller writes the batch.
SyncResult<MissingFileDownload> download_missing_file(SyncClient& client, std::string_view path, StateBatch& batch,
                                                      CycleReport& report);

// The copy's own data that never syncs: .tarnelo/tmp…, .tarnelo/versions…,
// .tarnelo/ignore.local, .tarnelo/index.db…, .tarnelo/local.db…
//   internal:     .tarnelo/tmp/x  .tarnelo/index.db-wal  .tarnelo/ignore.local
//   not internal: .tarnelo  .tarnelo/vault.yaml  .tarnelo/layout.yaml
bool is_internal_path(std::string_view path);

// The conflict-copy name for `path` as made on `device` at local time
// `local` (counter 1 has no suffix); see contracts/conflict_name.hpp.
using contracts::conflict_copy_name;

// The command error of a sync failure.
contracts::ShellError to_shell_error(const SyncError& error);

// The per-copy engine. Its fields belong to the operations above; the
// accessors are for the application's copy record and for tests.
class SyncClient {
 public:
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;
  ~SyncClient();

  const CopyConfig& config() const { return config_; }
  const SyncState& state() const { return state_; }
  const std::shared_ptr<SyncServer>& server() const { return server_; }
  vaultstore::StoreRegistry& stores() const { return *stores_; }
  bool view_only() const { return view_only_.load(); }
  bool wiped() const { return wiped_.load(); }
  std::uint64_t downloads() const { return downloads_.load(); }
  std::uint64_t pushed_rev() const { return pushed_rev_.load(); }
  // Paths left for the server's merge, with the other edit's source.
  std::map<std::string, std::string> left_for_merge() const;

  struct Internals;  // the operations' access (src/client_internal.hpp)

 private:
  friend struct Internals;
  SyncClient() = default;

  CopyConfig config_;
  ClientOptions options_;
  std::shared_ptr<vaultstore::StoreRegistry> stores_;
  SyncState state_;
  std::shared_ptr<SyncServer> server_;
  mutable std::mutex status_mutex_;
  ClientStatus status_;
  LocalClock clock_;
  mutable std::mutex drift_mutex_;
  std::set<std::string> drift_;
  mutable std::mutex merge_mutex_;
  std::map<std::string, std::string> left_for_merge_;
  std::atomic<std::uint64_t> downloads_{0};
  std::atomic<std::uint64_t> pushed_rev_{0};
  std::mutex cycle_lock_;
  std::atomic<bool> wiped_{false};
  int wipe_stage_ = 0;  // under cycle_lock_: 0 not begun, 1 rescued and closed, 2 done
  std::atomic<bool> view_only_{false};
  std::optional<base::FileLock> copy_lock_;  // on <sync.db>.lock while this engine lives
  // Under cycle_lock_: the folder was missing at the opening, so the store
  // is opened by the first cycle that finds the folder back.
  bool store_pending_ = false;
};

}  // namespace tarnelo::syncclient
