// The steps of the sync engine as its source files share them. Every step
// runs on the caller's thread while the caller holds the client's cycle lock
// (the status, drift and merge locks are taken only inside the helpers).
#pragma once

#include "base/log.hpp"
#include "syncclient/client.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_held.hpp"
#include "syncclient/state_meta.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnelo::syncclient {

inline constexpr std::string_view kClientTarget = "syncclient::client";

struct SyncClient::Internals {
  static std::shared_ptr<SyncClient> make() { return std::shared_ptr<SyncClient>(new SyncClient()); }
  static CopyConfig& config(SyncClient& c) { return c.config_; }
  static ClientOptions& options(SyncClient& c) { return c.options_; }
  static std::shared_ptr<vaultstore::StoreRegistry>& stores(SyncClient& c) { return c.stores_; }
  static SyncState& state(SyncClient& c) { return c.state_; }
  static std::shared_ptr<SyncServer>& server(SyncClient& c) { return c.server_; }
  static std::mutex& status_mutex(SyncClient& c) { return c.status_mutex_; }
  static ClientStatus& status(SyncClient& c) { return c.status_; }
  static LocalClock& clock(SyncClient& c) { return c.clock_; }
  static std::mutex& drift_mutex(SyncClient& c) { return c.drift_mutex_; }
  static std::set<std::string>& drift(SyncClient& c) { return c.drift_; }
  static std::mutex& merge_mutex(SyncClient& c) { return c.merge_mutex_; }
  static std::map<std::string, std::string>& merge(SyncClient& c) { return c.left_for_merge_; }
  static std::atomic<std::uint64_t>& downloads(SyncClient& c) { return c.downloads_; }
  static std::atomic<std::uint64_t>& pushed_rev(SyncClient& c) { return c.pushed_rev_; }
  static std::mutex& cycle_lock(SyncClient& c) { return c.cycle_lock_; }
  static std::atomic<bool>& wiped(SyncClient& c) { return c.wiped_; }
  static int& wipe_stage(SyncClient& c) { return c.wipe_stage_; }
  static std::atomic<bool>& view_only(SyncClient& c) { return c.view_only_; }
  static std::optional<base::FileLock>& copy_lock(SyncClient& c) { return c.copy_lock_; }
  static bool& store_pending(SyncClient& c) { return c.store_pending_; }
};
using Fields = SyncClient::Internals;

namespace detail {

inline std::string vault_text(SyncClient& c) { return c.config().vault.str(); }
inline void failpoint(SyncClient& c, std::string_view point) {
  auto& hook = Fields::options(c).failpoint;
  if (hook) hook(point);
}
inline SyncError store_failure(contracts::StoreError e) { return SyncError::local_store(std::move(e)); }
inline bool is_not_found(const contracts::StoreError& e) {
  return std::holds_alternative<contracts::StoreError::NotFound>(e.kind);
}
// A "not found" from the store that still stands: a store closed under the
// engine (the copy closing or paused, the program quitting) answers it for
// every path, and that is no news of the path. Else the store's error of the
// closed copy, for the caller to end on: taken for an absent file it would
// send deletes for files still here, or forget their sync state.
SyncResult<void> confirm_not_found(SyncClient& c);
inline bool is_conflict(const contracts::StoreError& e) {
  return std::holds_alternative<contracts::StoreError::Conflict>(e.kind);
}

// The copy's own file at a path: nothing for no file or a folder.
struct LocalFile {
  HashText hash;
  std::uint64_t size = 0;
  std::uint64_t store_rev = 0;  // the store's journal revision of the file
};
SyncResult<std::optional<LocalFile>> await_store_op(SyncClient& c, std::string_view path);
// The server's version of `path` over the local file as `local` saw it (none:
// the path must still be free); a save made since is kept, and the answer
// is then false, as download_file's.
SyncResult<bool> download_over(SyncClient& c, std::string_view path, const std::optional<LocalFile>& local,
                               StateBatch& batch, CycleReport& report);

// Writes and empties the batch once it holds 64 records or more.
SyncResult<void> save_sync_state(SyncClient& c, StateBatch& batch);
// Writes whatever the batch holds (also nothing) and empties it.
SyncResult<void> flush_batch(SyncClient& c, StateBatch& batch);

bool same_origin(const ChangeOrigin& a, const ChangeOrigin& b);
// "device <ULID>" for a device origin, "server" otherwise.
std::string change_source(const std::optional<ChangeOrigin>& origin);

SyncResult<void> leave_for_server_merge(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report,
                                        const std::optional<HashText>& server_hash, std::uint64_t rev,
                                        const std::optional<ChangeOrigin>& origin);
SyncResult<void> apply_server_delete(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report);
// A copy made earlier of the same local version (its replacement failed
// and is tried again) is answered instead of a new one.
SyncResult<std::string> make_conflict_copy(SyncClient& c, std::string_view path, CycleReport& report);
// The edit of `path` left for the server's merge is through (pushed, or the
// server's version is here): its entry goes, from sync.db as well.
SyncResult<void> settle_merge_left(SyncClient& c, std::string_view path);

// A server file the copy cannot take where the server has it (client_clash.cpp):
// true when the path was taken care of (kept beside a folder of its name, a
// file in the way moved aside, or set aside as not applied); false when
// nothing of the kind is in the way, and `failure` (the download's, when it
// failed) stands.
SyncResult<bool> download_around(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report,
                                 const SyncError* failure);
// A failure that is the disk's refusal of this one path, not of the copy.
bool refused_by_the_disk(const SyncError& e);
// Something at `path` in the folder that is neither a file nor a folder (a
// FIFO, a socket, a device, a symbolic link): the store passes it over, and
// the server's file cannot go there. Set aside, so that the status names it
// and every cycle tries it again; true when that was so.
SyncResult<bool> set_aside_if_no_file_there(SyncClient& c, std::string_view path);
// Records the path in not_applied, with the failure's text.
SyncResult<void> set_aside(SyncClient& c, std::string_view path, const SyncError& why);
// Tries every set-aside change again.
SyncResult<void> retry_not_applied(SyncClient& c, CycleReport& report);
void refresh_not_applied_status(SyncClient& c);

SyncResult<void> pull_changes(SyncClient& c, CycleReport& report, std::set<std::string>& dropped);
SyncResult<void> push_changes(SyncClient& c, CycleReport& report, std::set<std::string> candidates);
SyncResult<std::optional<std::string>> check_copy_folder(SyncClient& c);
// After the rescan: every file the store passed over because another file
// spells its path goes under a conflict-copy name beside it.
SyncResult<void> set_name_twins_aside(SyncClient& c, CycleReport& report);
// The same check before the engine exists: what is wrong with the folder, or
// nothing.
SyncResult<std::optional<std::string>> copy_folder_problem(const SyncState& state, const CopyConfig& config);
// Opens and registers the copy's store, logging "local copy opened".
SyncResult<void> open_copy_store(SyncClient& c);
SyncResult<void> take_store_conflict_copies(SyncClient& c);

SyncResult<std::optional<std::string>> push_file(SyncClient& c, std::string_view path, std::uint64_t parent_rev,
                                                 StateBatch& batch, CycleReport& report);
SyncResult<std::optional<std::string>> upload_as_new(SyncClient& c, std::string_view path, StateBatch& batch,
                                                     CycleReport& report);
void report_push_refused(SyncClient& c, std::string_view path, CycleReport& report);

struct RenameOp {
  std::string from;
  std::string to;
  HashText hash;
  std::uint64_t parent_rev = 0;
};
struct DeleteOp {
  std::string path;
  HashText hash;
  std::uint64_t parent_rev = 0;
};
struct NewFile {
  std::string path;
  HashText hash;
  std::uint64_t size = 0;
};
struct ChangedFile {
  std::string path;
  HashText hash;
  std::uint64_t size = 0;
  HashText base_hash;
  std::uint64_t parent_rev = 0;
};
SyncResult<void> send_changes(SyncClient& c, std::vector<RenameOp> renames, std::vector<DeleteOp> deletes,
                              std::vector<NewFile> added, std::vector<ChangedFile> changed, StateBatch& batch,
                              CycleReport& report);

// Held and kept rows that no longer apply go.
SyncResult<void> prune_held_and_kept(SyncClient& c);
void refresh_held_status(SyncClient& c);

}  // namespace detail
}  // namespace tarnelo::syncclient
