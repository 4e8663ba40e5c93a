#include "app/sync/engine_adapter.hpp"

#include "app/profiles/keys.hpp"
#include "app/profiles/session.hpp"
#include "app/profiles/sync_session.hpp"
#include "app/servers/server_calls.hpp"
#include "app/state/marker.hpp"
#include "app/sync/status.hpp"
#include "app/servers/endpoints.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "syncclient/client.hpp"
#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_meta.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace tarnelo::app {

namespace fs = std::filesystem;
namespace sc = syncclient;
using contracts::unexpected;

namespace {

HeldSummary held_summary(const sc::HeldSummary& s) {
  HeldSummary out;
  out.paths = s.paths;
  out.count = s.total;
  for (const sc::HeldOrigin& o : s.origins) out.groups.push_back(HeldGroup{o.origin, o.count, o.first, o.last});
  return out;
}

CopyState copy_state(sc::CopyState s) {
  switch (s) {
    case sc::CopyState::Synced:
      return CopyState::Synced;
    case sc::CopyState::Syncing:
      return CopyState::Syncing;
    case sc::CopyState::Offline:
      return CopyState::Offline;
    case sc::CopyState::Conflict:
      return CopyState::Conflict;
  }
  return CopyState::Synced;
}

ShellResult<void> io_failure(const std::error_code& ec) {
  return unexpected(contracts::internal_error("io: " + ec.message()));
}


// The first free place for `path` under `root`: "a.md", "a.md (2)", "a.md (3)" …
fs::path free_target(const fs::path& root, std::string_view path) {
  fs::path target = vaultstore::join_vault_path(root, path);
  std::string name;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) name = std::string(path.substr(start, end - start));
    start = end + 1;
  }
  if (name.empty()) name = "file";
  std::error_code ec;
  for (unsigned n = 2; fs::exists(target, ec); ++n) target = target.parent_path() / (name + " (" + std::to_string(n) + ")");
  return target;
}

// sync.db's meta keys naming the folder of a download pass under way, and
// the files (a JSON list of paths) that its last whole run could not fetch.
constexpr std::string_view kDownloadPass = "download_pass";
constexpr std::string_view kDownloadPassLeft = "download_pass_left";

constexpr std::string_view kFailedUntold = "the last sync did not go through";

std::optional<std::string> read_last_failure(const fs::path& marker) {
  auto text = base::read_regular_file(marker, 64 * 1024);
  if (!text) {
    if (text.error().errnum == ENOENT) return std::nullopt;
    return std::string(kFailedUntold);
  }
  if (text->empty()) return std::string(kFailedUntold);
  return std::move(*text);
}

bool keep_marker(const fs::path& marker, const std::string& text) {
  if (base::write_file_atomic(marker, text)) return true;
  // No room for the text: an empty file takes no block.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The files a download pass that went through could not fetch; none when
// it has not been through yet (or went through whole).
std::vector<std::string> download_pass_left(const sc::SyncState& state) {
  std::vector<std::string> out;
  auto text = sc::meta_get(state, kDownloadPassLeft);
  if (!text || !*text || (*text)->empty()) return out;
  auto list = nlohmann::json::parse(**text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// A failure of the whole copy (its sync.db, the server out of reach or
// refusing the device) ends a download pass; any other is one file's, and
// the pass goes on with the rest.
bool ends_download_pass(const sc::SyncError& e) {
  return e.is<sc::SyncError::LocalState>() || e.is<sc::SyncError::Offline>() ||
         e.is<sc::SyncError::Unauthorized>() || e.is<sc::SyncError::Wiped>() ||
         e.is<sc::SyncError::FolderMissing>();
}

// A request that has waited this long when Sync now is asked is ended so
// the cycle can start again; one younger is likely on its way back.
constexpr std::chrono::milliseconds kWaitedAWhile{2'000};
// A request that has gone this long without a byte moving is shown as a
// wait on the server, well before its answer bound names it out of reach.
constexpr std::chrono::milliseconds kSlowAnswer{4'000};

class SyncClientEngine final : public CopyEngine {
 public:
  SyncClientEngine(std::shared_ptr<sc::SyncClient> client, std::shared_ptr<sc::HttpSyncServer> http,
                   fs::path trash_root, std::string server_name)
      : client_(std::move(client)),
        http_(std::move(http)),
        trash_root_(std::move(trash_root)),
        server_name_(std::move(server_name)) {
    // A pass that left files unfetched in an earlier run still counts them.
    auto cut = sc::meta_get(client_->state(), kDownloadPass);
    if (cut && *cut && **cut == client_->config().root.string()) pass_left_ = download_pass_left(client_->state());
    earlier_failure_ = last_sync_failure(client_->config().state_path.parent_path(), client_->config().vault.value);
  }

  ShellResult<void> run_cycle() override {
    std::lock_guard lock(cycle_);
    return cycle_locked();
  }

  std::optional<ShellResult<void>> run_cycle_if_idle(const std::function<bool()>& wanted) override {
    std::unique_lock lock(cycle_, std::try_to_lock);
    if (!lock.owns_lock() || !wanted()) return std::nullopt;
    return cycle_locked();
  }

  CopyStatus status_snapshot() const override {
    sc::ClientStatus s = sc::sync_status_snapshot(*client_);
    CopyStatus out;
    out.state = copy_state(s.state);
    out.conflicts = s.conflicts;
    out.pending = s.pending;
    out.applied_rev = s.applied_rev;
    out.read_only = s.read_only;
    out.wiped = s.wiped;
    out.last_ok = s.last_ok;
    out.folder_missing = s.folder_missing;
    out.kept_local = s.kept_local;
    if (s.deletes_held) out.deletes_held = held_summary(*s.deletes_held);
    if (s.incoming_deletes_held) out.incoming_deletes_held = held_summary(*s.incoming_deletes_held);
    if (s.not_applied) out.not_applied = held_summary(*s.not_applied);
    out.drift = s.drift_count;
    out.last_error = s.last_error;
    std::lock_guard l(overlay_mutex_);
    // No cycle has run in this process yet, and the last one failed.
    if (earlier_failure_ && out.state == CopyState::Synced) {
      out.state = CopyState::Offline;
      out.last_error = *earlier_failure_;
    }
    // A failed cycle on a disk that is full, read-only or failing says so,
    // rather than reading like a server out of reach.
    if (out.state == CopyState::Offline && out.last_error)
      out.cause = disk_cause({client_->config().root, client_->config().state_path.parent_path()});
    // A server that refused, dropped or never answered is named, once the
    // disk is not the reason.
    if (out.state == CopyState::Offline && !out.cause && unreachable_) {
      out.cause = "Can't reach " + server_name_;
      out.unreachable = true;
    }
    if (out.state == CopyState::Syncing && http_ && http_->longest_wait() >= kSlowAnswer)
      out.waiting = "Waiting for " + server_name_;
    if (folder_found_) out.folder_missing = false;
    // Files the answer "download" has still to fetch: the copy is not whole.
    out.pending += pass_left_.size();
    // Named with the server changes the copy could not take: the status
    // says which files the copy still lacks, not only how many.
    if (!pass_left_.empty()) {
      HeldSummary& left = out.not_applied ? *out.not_applied : out.not_applied.emplace();
      for (const std::string& path : pass_left_)
        if (left.paths.size() < sc::kHeldSummaryPaths && std::find(left.paths.begin(), left.paths.end(), path) == left.paths.end())
          left.paths.push_back(path);
      left.count += pass_left_.size();
    }
    if (conflicts_left_) {
      out.conflicts = *conflicts_left_;
      if (*conflicts_left_ == 0 && out.state == CopyState::Conflict) out.state = CopyState::Synced;
    }
    return out;
  }

  platform::runtime::Notify& wake_up() override { return wake_; }
  ChangeOrigin own_origin() const override { return client_->config().origin; }
  bool wiped() const override { return client_->wiped(); }

  ShellResult<void> wipe() override {
    std::lock_guard lock(cycle_);
    const fs::path rescue = trash_root_ / (client_->config().vault.str() + "-" + Ulid::generate().str());
    auto done = sc::wipe_local_copy(*client_, rescue);
    if (!done) return unexpected(sc::to_shell_error(done.error()));
    return {};
  }

  ShellResult<std::uint64_t> answer_held_deletes(bool delete_everywhere) override {
    std::lock_guard lock(cycle_);
    auto n = sc::answer_held_deletes(*client_, delete_everywhere);
    if (!n) return unexpected(sc::to_shell_error(n.error()));
    return *n;
  }

  ShellResult<std::uint64_t> answer_held_incoming_deletes(IncomingDeleteChoice choice) override {
    std::lock_guard lock(cycle_);
    auto n = sc::answer_held_incoming_deletes(*client_, static_cast<sc::IncomingDeleteChoice>(choice));
    if (!n) return unexpected(sc::to_shell_error(n.error()));
    return *n;
  }

  ShellResult<std::uint64_t> download_missing() override {
    std::lock_guard lock(cycle_);
    return download_pass(false);
  }

  ShellResult<RestoreOutcome> restore_view_only(const fs::path& trash) override {
    std::lock_guard lock(cycle_);
    const sc::CopyConfig& config = client_->config();
    if (auto scanned = client_->stores().rescan_store(config.vault); !scanned)
      return unexpected(contracts::to_shell_error(scanned.error()));
    auto diff = sc::diff_copy_against_server(*client_);
    if (!diff) return unexpected(sc::to_shell_error(diff.error()));
    RestoreOutcome outcome;
    // One path that cannot be moved or fetched (a folder linked out of the
    // copy, a file the disk refuses) is named and passed over: the others
    // are still restored, and what was fetched is recorded.
    std::set<std::string> not_moved;
    auto rootfd = vaultstore::open_copy_root(config.root);
    if (!rootfd) return unexpected(contracts::to_shell_error(rootfd.error()));
    for (const auto* list : {&diff->changed, &diff->added})
      for (const std::string& path : *list) {
        fs::path target = vaultstore::join_vault_path(trash, path);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return unexpected(io_failure(ec).error());
        target = free_target(trash, path);
        // By the names on disk: a file stored under a decomposed name is
        // not found by its composed vault path.
        const fs::path source =
            vaultstore::join_vault_path(config.root, vaultstore::name_on_disk(rootfd->get(), path));
        if (auto moved = base::move_file(source, target); !moved) {
          outcome.failed.emplace_back(path, contracts::to_shell_error(moved.error()).message);
          not_moved.insert(path);
          continue;
        }
        ++outcome.moved;
      }
    if (auto scanned = client_->stores().rescan_store(config.vault); !scanned)
      return unexpected(contracts::to_shell_error(scanned.error()));
    sc::StateBatch batch;
    sc::CycleReport report;
    for (const auto* list : {&diff->changed, &diff->missing})
      for (const std::string& path : *list) {
        if (not_moved.count(path)) continue;
        // A file saved at the path since the diff stays; the next count
        // finds it as drift.
        auto fetched = sc::download_missing_file(*client_, path, batch, report);
        if (!fetched) {
          if (ends_download_pass(fetched.error())) {
            (void)sc::record_file_state(client_->state(), std::move(batch));
            return unexpected(sc::to_shell_error(fetched.error()));
          }
          outcome.failed.emplace_back(path, sc::sync_error_text(fetched.error()));
          continue;
        }
        if (*fetched == sc::MissingFileDownload::Fetched) ++outcome.downloaded;
      }
    if (auto w = sc::record_file_state(client_->state(), std::move(batch)); !w)
      return unexpected(sc::to_shell_error(w.error()));
    sc::count_view_only_drift(*client_);
    return outcome;
  }

  ShellResult<void> dismiss_conflicts() override {
    auto rows = sc::conflict_list(client_->state());
    if (!rows) return unexpected(sc::to_shell_error(rows.error()));
    for (const auto& row : *rows)
      if (auto gone = sc::sync_state_conflicts_op(client_->state(), row.path); !gone)
        return unexpected(sc::to_shell_error(gone.error()));
    // Once, after the rows went (also when there were none).
    auto left = sc::conflict_bookkeeping(*client_);
    if (!left) return unexpected(sc::to_shell_error(left.error()));
    std::lock_guard l(overlay_mutex_);
    conflicts_left_ = *left;
    return {};
  }

  bool wait_until_idle(std::chrono::steady_clock::time_point deadline) override {
    if (!cycle_.try_lock_until(deadline)) return false;
    cycle_.unlock();
    return true;
  }

  void cancel_requests() override {
    if (http_) http_->cancel_requests();
  }

  void cancel_waiting_requests() override {
    if (!http_) return;
    if (const std::size_t ended = http_->cancel_waiting(kWaitedAWhile); ended > 0)
      log::info("tarnelo_lib::sync", "sync now ends the requests that wait on the server",
                {{"vault", client_->config().vault.value.str()}, {"requests", ended}});
  }

 private:
  // One cycle, under the cycle lock.
  ShellResult<void> cycle_locked() {
    finish_cut_download();
    auto ran = sc::run_sync_cycle(*client_);
    // The cycle wrote the status afresh; the command overrides are spent.
    {
      std::lock_guard l(overlay_mutex_);
      folder_found_ = false;
      conflicts_left_.reset();
      unreachable_ = !ran && ran.error().is<sc::SyncError::Offline>();
      earlier_failure_.reset();
    }
    if (!ran) {
      // A store gone from under the cycle is the copy closing (a pause, a
      // reopen), not a sync that failed: the copy opened next must not read
      // as failed for it.
      const auto* store = ran.error().as<sc::SyncError::LocalStore>();
      if (!store || !std::holds_alternative<contracts::StoreError::NotFound>(store->error.kind))
        keep_sync_failure(client_->config().state_path.parent_path(), client_->config().vault.value,
                          sc::sync_error_text(ran.error()));
      return unexpected(sc::to_shell_error(ran.error()));
    }
    clear_sync_failure(client_->config().state_path.parent_path(), client_->config().vault.value);
    return {};
  }

  // The pass of the answer "download", under the cycle lock. sync.db names
  // the folder it fills until it ends: a run that ended before left files
  // recorded in sync.db but not in the store, which no cycle fetches or
  // pushes, while the marker it had fetched made the folder look whole.
  // `only_left`: a pass that went through once tries only the files it could
  // not fetch then; any other missing file is the user's delete or rename
  // since, which the next push sends.
  ShellResult<std::uint64_t> download_pass(bool only_left) {
    const sc::CopyConfig& config = client_->config();
    if (auto made = base::create_folders(config.root, 0777); !made)
      return unexpected(contracts::to_shell_error(made.error()));
    // The copy opened without its store while the folder was missing; the
    // answer "download" is what makes the folder a copy again.
    if (!client_->stores().store_for_vault(config.vault))
      if (auto opened = vaultstore::open_and_register(client_->stores(), config.vault, config.root); !opened)
        return unexpected(contracts::to_shell_error(opened.error()));
    if (auto scanned = client_->stores().rescan_store(config.vault); !scanned)
      return unexpected(contracts::to_shell_error(scanned.error()));
    if (auto w = sc::meta_set(client_->state(), kDownloadPass, config.root.string()); !w)
      return unexpected(sc::to_shell_error(w.error()));
    auto states = sc::all_file_states(client_->state());
    if (!states) return unexpected(sc::to_shell_error(states.error()));
    const std::vector<std::string> left_before =
        only_left ? download_pass_left(client_->state()) : std::vector<std::string>();
    const bool retry = !left_before.empty();
    // A whole run cut short is run whole again, whatever an earlier one left.
    if (!retry)
      if (auto w = sc::meta_set(client_->state(), kDownloadPassLeft, ""); !w)
        return unexpected(sc::to_shell_error(w.error()));
    std::vector<std::string> paths;
    if (retry) {
      for (const std::string& path : left_before)
        if (states->count(path)) paths.push_back(path);
    } else {
      for (const auto& [path, _] : *states) paths.push_back(path);
    }
    std::uint64_t files = 0;
    std::vector<std::string> left;
    sc::StateBatch batch;
    sc::CycleReport report;
    auto write_batch = [&]() -> ShellResult<void> {
      if (batch.empty()) return {};
      sc::StateBatch out;
      out.swap(batch);
      if (auto w = sc::record_file_state(client_->state(), std::move(out)); !w)
        return unexpected(sc::to_shell_error(w.error()));
      return {};
    };
    for (const std::string& path : paths) {
      std::error_code ec;
      if (sc::is_internal_path(path)) continue;
      // A link is no file: it is not what the store tracks, and the
      // download sets it aside and names it.
      if (fs::is_regular_file(fs::symlink_status(vaultstore::join_vault_path(config.root, path), ec))) {
        // A file the last run could not fetch stands there now: a save, as
        // below, and not the server's version.
        if (retry) batch.push_back(sc::Forget{path});
        continue;
      }
      auto fetched = sc::download_missing_file(*client_, path, batch, report);
      if (!fetched) {
        if (ends_download_pass(fetched.error())) {
          // What came in so far is recorded: the next run skips it.
          (void)write_batch();
          return unexpected(sc::to_shell_error(fetched.error()));
        }
        // One file the pass could not fetch keeps the pass open: the next
        // cycle runs it again first, and the status counts what is left.
        left.push_back(path);
        log::warn("syncclient::client", "file not downloaded; the download pass tries it again",
                  {{"vault", config.vault.str()}, {"path", path}, {"error", sc::sync_error_text(fetched.error())}});
        continue;
      }
      if (*fetched == sc::MissingFileDownload::Fetched)
        ++files;
      else if (*fetched == sc::MissingFileDownload::Gone)
        batch.push_back(sc::Forget{path});
      else if (*fetched == sc::MissingFileDownload::KeptHere)
        // A file saved there meanwhile, made without the server's version:
        // the next push sends it as a new file, which meets the server's
        // as a conflict (both kept) instead of replacing it unseen.
        batch.push_back(sc::Forget{path});
      // NoFileThere: set aside (or kept beside a folder) as the pull does.
      if (batch.size() >= sc::kStateBatchRecords)
        TARNELO_TRY(write_batch());
    }
    TARNELO_TRY(write_batch());
    // The next push reads the copy's journal from its start (a retry comes
    // after a push that did).
    if (!retry)
      if (auto w = sc::set_local_rev(client_->state(), 0); !w) return unexpected(sc::to_shell_error(w.error()));
    if (auto w = sc::meta_set(client_->state(), kDownloadPassLeft,
                              left.empty() ? std::string() : nlohmann::json(left).dump());
        !w)
      return unexpected(sc::to_shell_error(w.error()));
    if (left.empty())
      if (auto w = sc::meta_set(client_->state(), kDownloadPass, ""); !w)
        return unexpected(sc::to_shell_error(w.error()));
    {
      std::lock_guard l(overlay_mutex_);
      folder_found_ = true;
      pass_left_ = left;
    }
    log::info("syncclient::client", "copy downloaded again",
              {{"vault", config.vault.str()}, {"files", files}, {"left", left.size()}});
    return files;
  }

  // A pass cut short (the program killed, the machine down, a failure) is
  // finished before the next cycle, in the same folder only and once that
  // folder holds this vault's marker again; a pass that fails again is
  // tried at the next cycle.
  void finish_cut_download() {
    const sc::CopyConfig& config = client_->config();
    auto cut = sc::meta_get(client_->state(), kDownloadPass);
    if (!cut || !*cut || **cut != config.root.string()) return;
    auto marker = read_vault_yaml(config.root);
    if (!marker || !*marker || (*marker)->id != config.vault.value) return;
    if (auto done = download_pass(true); !done)
      log::warn("syncclient::client", "download pass not finished",
                {{"vault", config.vault.str()}, {"error", done.error().message}});
  }

  std::shared_ptr<sc::SyncClient> client_;
  std::shared_ptr<sc::HttpSyncServer> http_;
  fs::path trash_root_;
  std::string server_name_;
  std::timed_mutex cycle_;
  platform::runtime::Notify wake_;
  // What the commands changed of the status until the next cycle writes it
  // anew: the folder is back (download pass), the conflicts left (dismissal).
  mutable std::mutex overlay_mutex_;
  bool folder_found_ = false;
  // The failure an earlier run's last cycle left, until a cycle here ends.
  std::optional<std::string> earlier_failure_;
  std::optional<std::uint64_t> conflicts_left_;
  // The last cycle ended because the server could not be reached.
  bool unreachable_ = false;
  // Files the download pass could not fetch yet (none once it is through).
  std::vector<std::string> pass_left_;
};

const ServerRecord* find_server(const Prefs& prefs, const std::string& url) {
  const std::string cut = trim_trailing_slashes(url);
  for (const ServerRecord& s : prefs.servers)
    if (s.url == cut) return &s;
  return nullptr;
}

}  // namespace

namespace {

// Beside sync.db while the copy's last sync has not gone through: a later
// run (each headless command is one) opens the copy still saying so, with
// the failure's text. It holds no data; a disk too full for its text leaves
// it empty, which still says the sync failed. Where the folder takes no
// file at all (a read-only disk), the marker goes in the runtime folder,
// which outlives the run though not the session.
constexpr const char* kLastFailedFile = "last-sync-failed";

// Named by the copy's own folder as well as its vault: two data directories
// of one session may each hold a copy of the same vault.
std::optional<fs::path> runtime_marker(const fs::path& state_dir, const Ulid& vault) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return std::nullopt;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: stable from run to run
  for (unsigned char c : fs::absolute(state_dir).lexically_normal().string()) h = (h ^ c) * 1099511628211ull;
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(h));
  return fs::path(runtime) / "tarnelo" / (std::string(kLastFailedFile) + "-" + vault.str() + "-" + tag);
}

}  // namespace

void keep_sync_failure(const fs::path& state_dir, const Ulid& vault, const std::string& text) {
  if (keep_marker(state_dir / kLastFailedFile, text)) return;
  auto elsewhere = runtime_marker(state_dir, vault);
  if (!elsewhere) return;
  std::error_code ec;
  fs::create_directories(elsewhere->parent_path(), ec);
  if (!ec) fs::permissions(elsewhere->parent_path(), fs::perms::owner_all, ec);
  if (!keep_marker(*elsewhere, text))
    log::warn("tarnelo_lib::sync", "the failed sync could not be noted", {{"vault", vault.str()}});
}

std::optional<std::string> last_sync_failure(const fs::path& state_dir, const Ulid& vault) {
  if (auto here = read_last_failure(state_dir / kLastFailedFile)) return here;
  if (auto elsewhere = runtime_marker(state_dir, vault)) return read_last_failure(*elsewhere);
  return std::nullopt;
}

void clear_sync_failure(const fs::path& state_dir, const Ulid& vault) {
  std::error_code ec;
  fs::remove(state_dir / kLastFailedFile, ec);
  if (auto elsewhere = runtime_marker(state_dir, vault)) fs::remove(*elsewhere, ec);
}

ShellResult<std::shared_ptr<CopyEngine>> make_copy_engine(AppState& state, const VaultRecord& record) {
  if (!record.local_path) return unexpected(contracts::bad_request_error("the vault has no local copy"));
  if (!state.http_client) return unexpected(contracts::unavailable_error("no network client"));
  const Prefs prefs = registry_snapshot(state);
  const ServerRecord* server = find_server(prefs, record.server);
  // Without the server's record the copy could never sync: refused before
  // anything is made on disk.
  if (!server) return unexpected(ShellError{contracts::ErrorCode::NotFound, "no session on " + record.server});
  const std::string device_name = prefs.device_name ? *prefs.device_name : default_device_name(state);

  // A failing secret store ends the open; only an absent token lets it go on
  // (the first 401 renews it).
  auto stored = keychain_get(state.keychain, "token:" + server->url);
  TARNELO_TRY(stored);
  std::string token = *stored ? std::move(**stored) : std::string();
  ServerSession::Options options;
  options.url = trim_trailing_slashes(record.server);
  options.server_id = server->server_id;
  options.device_name = device_name;
  options.keychain = state.keychain;
  options.client = state.http_client;
  options.base_for = [bases = state.api_bases](const std::string& url) { return api_base(*bases, url); };
  options.profile_of = [weak = state.weak_from_this(), url = options.url]() -> ProfileRef {
    auto s = weak.lock();
    if (!s) return ProfileNone{};
    return profile_for_server(registry_snapshot(*s), url);
  };
  // A renewed token also serves the server's agent endpoint.
  options.on_renewed = make_token_callback(state);
  auto session = std::make_shared<ServerSession>(std::move(options), std::move(token));

  const contracts::VaultId vault{record.id};
  auto http = std::make_shared<sc::HttpSyncServer>(state.http_client, record.server, vault, sync_token_source(session));
  http->set_route([bases = state.api_bases](const std::string& base) { return api_base(*bases, base); });

  sc::CopyConfig config;
  // Without a known device id no server change may pass for our own (the
  // server's "local" origin is the server itself): a zero id matches none.
  config.origin = ChangeOrigin::device(server->device_id ? *server->device_id : Ulid{});
  config.vault = vault;
  config.root = fs::path(*record.local_path);
  config.state_path = vault_state_dir(state.data_dir, record.id) / "sync.db";
  config.server_id = server->server_id.str();
  config.device_name = device_name;
  auto access = vault_access(*state.access, record.id);
  config.view_only = access && !access->can_edit();
  config.other_copy = [id = record.id](const fs::path& root) -> std::optional<std::string> {
    if (auto other = other_vault_marker(root, id)) return root.string() + " holds another vault (" + *other + ")";
    return std::nullopt;
  };

  auto client = sc::open_sync_client(std::move(config), http, state.stores);
  if (!client) return unexpected(sc::to_shell_error(client.error()));
  return std::shared_ptr<CopyEngine>(std::make_shared<SyncClientEngine>(
      *client, http, state.data_dir / "trash", server->name.empty() ? record.server : server->name));
}

}  // namespace tarnelo::app
