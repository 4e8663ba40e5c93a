// Opening the engine of a copy, the cycle, the status and the tidy-up steps
// that end every cycle.
#include "client_internal.hpp"

#include "contracts/conversions.hpp"
#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_drift.hpp"
#include "syncclient/state_kept.hpp"
#include "syncclient/state_set_aside.hpp"
#include "syncclient/state_skipped.hpp"
#include "vaultstore/count.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace tarnelo::syncclient {

namespace {

// One engine per copy: an exclusive lock on a file beside sync.db, held for
// the engine's life. flock conflicts between processes and between two
// descriptors of one process alike.
SyncResult<base::FileLock> take_copy_lock(const std::filesystem::path& state_path, std::chrono::milliseconds wait) {
  // The folder's own failure is dropped here on purpose of order: if it could not be made, the
  // open below fails and its error names the lock file.
  std::error_code ec;
  std::filesystem::create_directories(state_path.parent_path(), ec);
  std::string lock_path = state_path.string() + ".lock";
  // The deadline is looked at only after a failed try, so a wait of 0 still gives one attempt.
  // With 100 ms and a 25 ms pause the tries fall at about 0, 25, 50, 75 and 100 ms, and the last
  // pause may run a little past the deadline.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Opened here rather than by FileLock::try_acquire, whose folder check
    // would answer a missing or blocked folder without naming the lock file.
    base::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return tl::unexpected(SyncError::io(base::io_error_from_errno(errno, lock_path)));
    // The descriptor moves into the lock, which is why each round opens a new one. The answer has
    // two layers: an error ends the wait at once, while an empty value means that another holder
    // has the lock and the loop goes on.
    auto lock = base::FileLock::on_descriptor(std::move(fd), false, base::FileLock::Mode::Exclusive, lock_path);
    if (!lock) return tl::unexpected(SyncError::io(lock.error()));
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline)
      return tl::unexpected(SyncError::refused("the copy is open in another sync engine"));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Whole milliseconds, rounded down: 1.9 ms is logged as 1. The steady clock keeps a change of the
// system time out of the figure.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The suffix must stay the one take_copy_lock uses, or this asks about a file that no engine
// locks. The answer holds only for the moment of the call, so opening a copy must still go through
// the lock itself.
bool copy_engine_running(const std::filesystem::path& state_path) {
  return base::FileLock::held_elsewhere(state_path.string() + ".lock");
}

SyncClient::~SyncClient() {
  copy_lock_.reset();
}

// Hands out a copy made under the mutex, so a caller can walk it while a cycle changes the
// original.
std::map<std::string, std::string> SyncClient::left_for_merge() const {
  std::lock_guard lock(merge_mutex_);
  return left_for_merge_;
}

// Opens in a fixed order: copy lock, state database, folder check, status, and the store last.
// Nothing of the state is read or dropped before the lock is held. Any step that fails returns its
// error, and the half-filled client goes away with the lock it owns.
SyncResult<std::shared_ptr<SyncClient>> open_sync_client(CopyConfig config, std::shared_ptr<SyncServer> server,
                                                         std::shared_ptr<vaultstore::StoreRegistry> stores,
                                                         ClientOptions options) {
  auto client = Fields::make();
  auto lock = take_copy_lock(config.state_path, options.open_wait);
  TARNELO_TRY(lock);
  Fields::copy_lock(*client) = std::move(*lock);

  const auto& vault = config.vault;
  auto state = open_sync_db(config.state_path);
  TARNELO_TRY(state);
  // An empty server id skips the whole check: nothing is compared and nothing is recorded. A
  // database without a recorded id is kept as it is and only gets the id below.
  if (!config.server_id.empty()) {
    auto named = meta_get(*state, kServerIdKey);
    TARNELO_TRY(named);
    if (*named && **named != config.server_id) {
      // Revisions, chunk lists and held deletes of another server mean
      // nothing here and would be sent to this one.
      log::warn(kClientTarget, "sync state of another server dropped; the copy starts afresh",
                {{"vault", vault.str()}, {"was", **named}, {"server", config.server_id}});
      // The database is closed and its connection let go before the files are removed, so that
      // nothing still writes to the old ones.
      TARNELO_TRY(close_sync_db(*state));
      state->conn.reset();
      // The suffixes are SQLite's side files; a write-ahead log left behind would belong to the
      // database just removed. The ".lock" file is not in the list and must not be: the lock sits
      // on that very file, and a second engine could lock a new one made under the same name.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::remove(config.state_path.string() + suffix, ec);
      }
      state = open_sync_db(config.state_path);
      TARNELO_TRY(state);
    }
    // After a drop, named still holds the old server's id, so the test is true and the fresh
    // database gets the new id. An id that already matches is not written again.
    if (!*named || **named != config.server_id)
      TARNELO_TRY(meta_set(*state, kServerIdKey, config.server_id));
  }
  ClientStatus status;
  // A folder that is gone (moved, a drive not mounted) is not made again:
  // the copy opens without its store, in the missing-folder state, and
  // every cycle says so until the folder is back or answered for.
  auto problem = detail::copy_folder_problem(*state, config);
  TARNELO_TRY(problem);
  if (*problem) {
    log::warn(kClientTarget, "copy paused: folder missing",
              {{"vault", vault.str()}, {"dir", config.root.string()}, {"why", **problem}});
    status.state = CopyState::Offline;
    status.folder_missing = true;
    status.last_error = sync_error_text(SyncError{SyncError::FolderMissing{**problem}});
    // With this set, the store is not opened below; cycle_work opens it in the first cycle that
    // finds the folder in order.
    Fields::store_pending(*client) = true;
  }
  auto applied = applied_rev(*state);
  TARNELO_TRY(applied);
  status.applied_rev = *applied;
  auto conflicts = conflict_list(*state);
  TARNELO_TRY(conflicts);
  status.conflicts = conflicts->size();
  if (status.conflicts > 0) status.state = CopyState::Conflict;
  status.read_only = config.view_only;
  auto pushed = local_rev(*state);
  auto drift = drift_paths(*state);
  TARNELO_TRY(drift);
  // Edits an earlier run left for the server's merge and did not get through.
  auto merge_left = merge_left_rows(*state);
  TARNELO_TRY(merge_left);
  Fields::merge(*client) = std::move(*merge_left);

  // The clock and the view-only flag are read from config before it is moved away below.
  Fields::clock(*client) = config.clock ? *config.clock : LocalClock(system_local_now);
  Fields::view_only(*client).store(config.view_only);
  Fields::pushed_rev(*client).store(pushed ? *pushed : 0);
  // From here on config is moved from, and so is vault, which is a reference into it. Code added
  // below must take both from the client.
  Fields::config(*client) = std::move(config);
  Fields::options(*client) = std::move(options);
  Fields::stores(*client) = std::move(stores);
  Fields::state(*client) = std::move(*state);
  Fields::server(*client) = std::move(server);
  Fields::status(*client) = std::move(status);
  Fields::drift(*client) = std::move(*drift);
  // open_copy_store reads the config, the stores and the state through the client and writes to
  // its status, so it can run only once all of these are in place.
  if (!Fields::store_pending(*client))
    TARNELO_TRY(detail::open_copy_store(*client));
  detail::refresh_held_status(*client);
  detail::refresh_not_applied_status(*client);
  return client;
}

namespace detail {

// The conflict copies the store made of its own accord (a save caught by a
// replace, or found after a stop in the middle of one) are recorded as the
// engine's own, so that they are counted and listed like every other.
SyncResult<void> take_store_conflict_copies(SyncClient& c) {
  auto made = c.stores().conflict_copies_made(c.config().vault);
  if (!made) {
    if (made.error().is<contracts::StoreError::NotFound>()) return {};  // no store open: nothing made
    return tl::unexpected(store_failure(made.error()));
  }
  if (made->empty()) return {};
  // Recorded first, forgotten by the store after: a failure between the two leaves the store's
  // list as it was, and the same names are offered again at the next call.
  for (const auto& path : *made) {
    TARNELO_TRY(record_conflict(c.state(), path, c.config().device_name));
    log::info(kClientTarget, "conflict copy made", {{"vault", vault_text(c)}, {"copy", path}});
  }
  // Passes on just the names recorded above, not a request to clear the whole list.
  if (auto forgot = c.stores().forget_conflict_copies_made(c.config().vault, *made); !forgot)
    return tl::unexpected(store_failure(forgot.error()));
  return {};
}

// Opens the store and brings the conflict count up to date with what the opening itself produced.
// Called while the client is being opened, or by the first cycle after a missing folder is back.
SyncResult<void> open_copy_store(SyncClient& c) {
  const auto& vault = c.config().vault;
  vaultstore::OpenReport opening;
  auto store = vaultstore::open_and_register(c.stores(), vault, c.config().root, &opening);
  if (!store) return tl::unexpected(store_failure(store.error()));
  if (opening.opened) {
    // A count, not a listing: the number is all the log line needs.
    auto files = vaultstore::count_file_rows(*(*store)->db);
    if (!files) return tl::unexpected(store_failure(files.error()));
    log::info(kClientTarget, "local copy opened",
              {{"vault", vault.str()}, {"files", *files}, {"rebuilt", opening.rebuilt}});
  }
  // Cleared as soon as the store is open, before the steps that can still fail. An error in those
  // does not make the next cycle open the store again; conflict_bookkeeping takes over the store's
  // conflict copies in any case.
  Fields::store_pending(c) = false;
  TARNELO_TRY(take_store_conflict_copies(c));
  auto conflicts = conflict_list(c.state());
  TARNELO_TRY(conflicts);
  // The lock is taken only after the database reads, so a caller asking for the status does not
  // wait for them.
  std::lock_guard lock(Fields::status_mutex(c));
  auto& s = Fields::status(c);
  s.conflicts = conflicts->size();
  if (s.conflicts > 0 && s.state != CopyState::Offline) s.state = CopyState::Conflict;
  return {};
}

}  // namespace detail

ClientStatus sync_status_snapshot(const SyncClient& client) {
  // The cast is there only to reach the mutex and the status through Fields; nothing is changed,
  // and the caller gets a copy.
  auto& c = const_cast<SyncClient&>(client);
  std::lock_guard lock(Fields::status_mutex(c));
  return Fields::status(c);
}

std::set<std::string> view_only_drift(const SyncClient& client) {
  auto& c = const_cast<SyncClient&>(client);
  std::lock_guard lock(Fields::drift_mutex(c));
  return Fields::drift(c);
}

// Counts the recorded conflict copies that the copy still holds. With three rows of which one file
// has been deleted or renamed away, the result is 2, and the third row goes to
// sync_state_conflicts_op. A store error ends the count rather than passing for a missing file.
SyncResult<std::uint64_t> conflict_bookkeeping(SyncClient& c) {
  // Comes first, so that copies the store has just made are in the list read next and count in the
  // same run.
  TARNELO_TRY(detail::take_store_conflict_copies(c));
  auto rows = conflict_list(c.state());
  TARNELO_TRY(rows);
  std::uint64_t count = 0;
  for (const auto& row : *rows) {
    auto there = detail::await_store_op(c, row.path);
    TARNELO_TRY(there);
    if (*there) {
      ++count;
    } else {
      TARNELO_TRY(sync_state_conflicts_op(c.state(), row.path));
    }
  }
  return count;
}

namespace detail {

SyncResult<void> prune_held_and_kept(SyncClient& c) {
  // The callback tells sync_state_batch whether the copy holds a path now. A failed look-up is
  // returned as an error, since answering false would report a file as gone that may well be
  // there.
  return sync_state_batch(c.state(), [&c](const std::string& path) -> SyncResult<bool> {
    auto there = await_store_op(c, path);
    TARNELO_TRY(there);
    return there->has_value();
  });
}

// Reads all three lists before it touches the status. If one cannot be read, it returns and the
// earlier figures stay together, instead of a mix of new and old ones.
void refresh_held_status(SyncClient& c) {
  auto push = held_deletes(c.state(), HeldDir::Push);
  if (!push) return;
  auto pull = held_deletes(c.state(), HeldDir::Pull);
  if (!pull) return;
  auto kept = kept_paths(c.state());
  if (!kept) return;
  // Lists at most kHeldSummaryPaths paths; the full number travels beside them as the total, so a
  // short list does not mean few held deletes.
  auto summary_paths = [](const std::vector<HeldDelete>& rows) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < rows.size() && i < kHeldSummaryPaths; ++i) paths.push_back(rows[i].path);
    return paths;
  };
  std::optional<HeldSummary> outgoing, incoming;
  if (!push->empty()) outgoing = HeldSummary{summary_paths(*push), push->size(), {}};
  if (!pull->empty()) {
    // One group for each distinct origin, with its count and the span of its times. Rows from A at
    // 5, B at 7 and A at 3 give A with count 2, first 3, last 5, and B with count 1, first and
    // last 7. A row without an origin counts as local.
    std::vector<HeldOrigin> groups;
    for (const auto& row : *pull) {
      ChangeOrigin who = row.origin.value_or(ChangeOrigin::local());
      base::Timestamp at = row.at.value_or(base::Timestamp{});
      auto it = std::find_if(groups.begin(), groups.end(), [&](const HeldOrigin& g) { return g.origin == who; });
      if (it == groups.end()) {
        groups.push_back(HeldOrigin{who, 1, at, at});
      } else {
        it->count += 1;
        it->first = std::min(it->first, at);
        it->last = std::max(it->last, at);
      }
    }
    // Largest group first; the stable sort leaves groups of equal size in the order in which their
    // first rows came.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const HeldOrigin& a, const HeldOrigin& b) { return a.count > b.count; });
    incoming = HeldSummary{summary_paths(*pull), pull->size(), std::move(groups)};
  }
  // Only the finished values are put in place under the lock.
  std::lock_guard lock(Fields::status_mutex(c));
  auto& s = Fields::status(c);
  s.deletes_held = std::move(outgoing);
  s.incoming_deletes_held = std::move(incoming);
  s.kept_local = kept->size();
}

namespace {

// Files the ignore rules kept out, fetched once the rules let them in.
SyncResult<void> fetch_unskipped(SyncClient& c, CycleReport& report) {
  auto skipped = skipped_paths(c.state());
  TARNELO_TRY(skipped);
  for (const auto& path : *skipped) {
    auto ignored = c.stores().is_ignored(c.config().vault, path);
    if (!ignored) return tl::unexpected(store_failure(ignored.error()));
    // Still ignored: the path stays in the list and is looked at again in the next cycle.
    if (*ignored) continue;
    StateBatch batch;
    if (auto r = leave_for_server_merge(c, path, batch, report, std::nullopt, 0, std::nullopt); !r) return r;
    // The batch is written before the path leaves the skipped list. The other way round, a failure
    // here would lose the path: no longer listed as skipped, and not recorded as fetched.
    if (auto r = flush_batch(c, batch); !r) return r;
    if (auto r = unskip_path(c.state(), path); !r) return r;
  }
  return {};
}

// The view-only counterpart of the push: files found missing from the copy are downloaded again
// instead of being sent to the server as deletes.
SyncResult<void> restore_missing_view_only(SyncClient& c, CycleReport& report) {
  std::set<std::string> paths;
  {
    std::lock_guard lock(Fields::drift_mutex(c));
    // Swapping empties the shared set in one step, so the mutex is not held during the downloads.
    paths.swap(Fields::drift(c));
  }
  // Taken whole, as the set in memory: what this cycle cannot fetch the
  // next count finds missing again.
  if (!paths.empty()) {
    if (auto r = set_drift_paths(c.state(), {}); !r) return r;
  }
  StateBatch batch;
  for (const auto& path : paths) {
    auto there = await_store_op(c, path);
    TARNELO_TRY(there);
    // The file has come back since it was counted as missing, so there is nothing to fetch.
    if (*there) continue;
    auto recorded = file_state(c.state(), path);
    TARNELO_TRY(recorded);
    // Without a recorded state the path is not known as a synced file, so it is not fetched.
    if (!*recorded) continue;
    auto got = download_file(c, path, batch, report, 0);
    if (!got && refused_by_the_disk(got.error())) {
      // One path the disk refuses (a folder linked out of the copy) is set
      // aside and named; the rest of the copy still comes back.
      TARNELO_TRY(set_aside(c, path, got.error()));
      continue;
    }
    TARNELO_TRY(got);
    if (*got) report.applied += 1;
  }
  return flush_batch(c, batch);
}

// The order matters. The folder is checked before anything looks for changes in it, local changes
// are taken in before the server's, and the push comes last with the paths the earlier steps
// gathered. The first error ends the cycle, and later steps do not run.
SyncResult<CycleReport> cycle_work(SyncClient& c) {
  auto reason = check_copy_folder(c);
  TARNELO_TRY(reason);
  if (*reason) {
    log::warn(kClientTarget, "copy paused: folder missing",
              {{"vault", vault_text(c)}, {"dir", c.config().root.string()}, {"why", **reason}});
    return tl::unexpected(SyncError{SyncError::FolderMissing{**reason}});
  }
  // The folder is in order again after the client was opened without it, and everything below
  // needs the store.
  if (Fields::store_pending(c))
    TARNELO_TRY(open_copy_store(c));
  auto rescanned = c.stores().rescan_store(c.config().vault);
  if (!rescanned) return tl::unexpected(store_failure(rescanned.error()));
  if (!rescanned->empty()) log::debug(kClientTarget, "rescan found changes", {{"changes", rescanned->size()}});

  CycleReport report;
  TARNELO_TRY(set_name_twins_aside(c, report));
  // Filled by pull_changes, joined below by the paths left for the server's merge, and then handed
  // to push_changes.
  std::set<std::string> dropped;
  TARNELO_TRY(pull_changes(c, report, dropped));
  TARNELO_TRY(fetch_unskipped(c, report));
  TARNELO_TRY(retry_not_applied(c, report));
  {
    // Held just for the walk over the map; the push runs without it.
    std::lock_guard lock(Fields::merge_mutex(c));
    for (const auto& [path, _] : Fields::merge(c)) dropped.insert(path);
  }
  if (!c.view_only()) {
    TARNELO_TRY(push_changes(c, report, std::move(dropped)));
  } else {
    TARNELO_TRY(restore_missing_view_only(c, report));
  }
  return report;
}

}  // namespace
}  // namespace detail

SyncResult<CycleReport> run_sync_cycle(SyncClient& c) {
  if (c.wiped()) return tl::unexpected(SyncError{SyncError::Wiped{}});
  // Held to the end of the function, so two callers get their cycles one after the other,
  // including the status updates that follow the work.
  std::lock_guard cycle(Fields::cycle_lock(c));
  {
    // Released at once: a snapshot taken during the cycle can show Syncing instead of waiting for
    // the cycle to end.
    std::lock_guard lock(Fields::status_mutex(c));
    Fields::status(c).state = CopyState::Syncing;
  }
  auto start = std::chrono::steady_clock::now();
  auto outcome = detail::cycle_work(c);
  // Runs after a failed cycle too, because conflict copies may have been made before the error
  // came.
  auto conflicts = conflict_bookkeeping(c);
  std::uint64_t conflict_count = conflicts ? *conflicts : 0;
  auto applied = applied_rev(c.state());
  std::uint64_t applied_value = applied ? *applied : 0;
  bool view_only = c.view_only();
  if (!outcome) {
    const SyncError& e = outcome.error();
    log::warn(kClientTarget, "sync cycle failed", {{"vault", detail::vault_text(c)}, {"error", sync_error_text(e)}});
    std::lock_guard lock(Fields::status_mutex(c));
    auto& s = Fields::status(c);
    // Every failed cycle shows as Offline, whatever its cause; last_error and the flags below tell
    // the causes apart. The time of the last good cycle is left as it was.
    s.state = CopyState::Offline;
    s.conflicts = conflict_count;
    s.applied_rev = applied_value;
    s.last_error = sync_error_text(e);
    s.read_only = view_only;
    s.wiped = e.is<SyncError::Wiped>();
    // Set from this error alone, so a different failure after the folder is back clears the flag.
    s.folder_missing = e.is<SyncError::FolderMissing>();
  } else {
    const CycleReport& r = *outcome;
    log::info(kClientTarget, "sync cycle",
              {{"vault", detail::vault_text(c)},
               {"applied", r.applied},
               {"downloads", r.downloads},
               {"pushed", r.pushed},
               {"conflicts", r.conflicts},
               {"failed", r.failed},
               {"resynced", r.resynced},
               {"ms", elapsed_ms(start)}});
    {
      // The inner block ends the lock before count_view_only_drift is called below.
      std::lock_guard lock(Fields::status_mutex(c));
      auto& s = Fields::status(c);
      s.state = conflict_count > 0 ? CopyState::Conflict : CopyState::Synced;
      s.conflicts = conflict_count;
      // Paths that failed within a cycle that otherwise went through show as pending; they do not
      // turn it into an error.
      s.pending = r.failed;
      s.applied_rev = applied_value;
      s.last_ok = base::now_utc();
      s.last_error.reset();
      s.read_only = view_only;
      s.folder_missing = false;
    }
    if (view_only) count_view_only_drift(c);
  }
  if (!outcome || !outcome.error().is<SyncError::Wiped>()) {
    (void)detail::prune_held_and_kept(c);
    detail::refresh_held_status(c);
    detail::refresh_not_applied_status(c);
  }
  return outcome;
}

contracts::ShellError to_shell_error(const SyncError& error) {
  using contracts::ErrorCode;
  using contracts::ShellError;
  // One overload for each kind of SyncError and no catch-all, so a new kind without an answer here
  // fails to compile instead of reaching the shell as something vague.
  struct Convert {
    ShellError operator()(const SyncError::LocalStore& e) const { return contracts::to_shell_error(e.error); }
    ShellError operator()(const SyncError::LocalState& e) const {
      return ShellError(ErrorCode::Internal, "sync state: " + e.text);
    }
    ShellError operator()(const SyncError::Offline& e) const {
      return ShellError(ErrorCode::Unavailable, "the server cannot be reached: " + e.text);
    }
    ShellError operator()(const SyncError::Server& e) const {
      // The server's own code wins when it sent one. A 502 without a code becomes Unavailable,
      // with {"status": 502} in the details.
      return ShellError(e.code.value_or(ErrorCode::Unavailable), e.message, nlohmann::json{{"status", e.status}});
    }
    ShellError operator()(const SyncError::Unauthorized& e) const { return ShellError(ErrorCode::Unauthorized, e.text); }
    ShellError operator()(const SyncError::InvalidPath& e) const { return contracts::to_shell_error(e.error); }
    ShellError operator()(const SyncError::Io& e) const { return ShellError(ErrorCode::Internal, "io: " + e.error.text); }
    ShellError operator()(const SyncError::Wiped&) const {
      return ShellError(ErrorCode::NotFound, "the local copy was wiped on the server's order");
    }
    ShellError operator()(const SyncError::FolderMissing& e) const {
      // The same code as for an unreachable server, so the text is what tells a paused copy from a
      // lost connection.
      return ShellError(ErrorCode::Unavailable, "the copy is paused: folder missing: " + e.reason);
    }
    ShellError operator()(const SyncError::Refused& e) const { return ShellError(ErrorCode::BadRequest, e.text); }
  };
  return std::visit(Convert{}, error.kind);
}

}  // namespace tarnelo::syncclient
