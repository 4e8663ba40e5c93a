// View-only drift and the wipe of a copy.
#include "client_internal.hpp"
#include "base/atomic_file.hpp"
#include "syncclient/state_drift.hpp"
#include "base/try.hpp"

#include <system_error>

namespace tarnelo::syncclient {

namespace fs = std::filesystem;

SyncResult<ViewOnlyDiff> diff_copy_against_server(SyncClient& c) {
  auto recorded = all_file_states(c.state());
  TARNELO_TRY(recorded);
  auto listed = c.stores().list_store_folder(c.config().vault, "", true);
  if (!listed) return tl::unexpected(detail::store_failure(listed.error()));
  std::map<std::string, HashText> copy;
  for (const auto& e : *listed) {
    if (e.is_dir || is_internal_path(e.path)) continue;
    auto ignored = c.stores().is_ignored(c.config().vault, e.path);
    if (!ignored) return tl::unexpected(detail::store_failure(ignored.error()));
    if (!*ignored) copy.emplace(e.path, e.hash);
  }
  ViewOnlyDiff diff;
  for (const auto& [path, hash] : copy) {
    auto it = recorded->find(path);
    if (it == recorded->end())
      diff.added.push_back(path);
    else if (it->second.hash != hash)
      diff.changed.push_back(path);
  }
  for (const auto& [path, _] : *recorded) {
    if (copy.count(path)) continue;
    auto ignored = c.stores().is_ignored(c.config().vault, path);
    if (!ignored) return tl::unexpected(detail::store_failure(ignored.error()));
    if (!*ignored) diff.missing.push_back(path);
  }
  return diff;
}

void count_view_only_drift(SyncClient& c) {
  auto diff = diff_copy_against_server(c);
  if (!diff) {
    log::warn(kClientTarget, "view-only drift not counted",
              {{"vault", detail::vault_text(c)}, {"error", sync_error_text(diff.error())}});
    return;
  }
  std::set<std::string> missing(diff->missing.begin(), diff->missing.end());
  bool changed = false;
  {
    std::lock_guard lock(Fields::drift_mutex(c));
    changed = Fields::drift(c) != missing;
    if (changed) Fields::drift(c) = missing;
  }
  // On disk too, for a next cycle in another run of the program; written
  // only when it changed, so a quiet cycle commits nothing.
  if (changed) {
    if (auto r = set_drift_paths(c.state(), missing); !r)
      log::warn(kClientTarget, "view-only drift not stored",
                {{"vault", detail::vault_text(c)}, {"error", sync_error_text(r.error())}});
  }
  std::lock_guard lock(Fields::status_mutex(c));
  Fields::status(c).drift_count = diff->changed.size() + diff->added.size() + diff->missing.size();
}

namespace {

SyncError io_failure(const std::error_code& ec, const fs::path& where) {
  return SyncError::io(base::IoError{where.string() + ": " + ec.message(), ec.value()});
}

// Moves one file under the rescue folder, keeping its place in the copy.
SyncResult<void> rescue_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return tl::unexpected(io_failure(ec, to.parent_path()));
  if (auto moved = base::move_file(from, to); !moved) return tl::unexpected(SyncError::io(moved.error()));
  return {};
}

// Everything of the copy that exists nowhere else: files whose content is
// not what the server last gave or took (edits, files never pushed, ignored
// and kept files), files the server deleted while the delete waits for the
// user's answer, the copy's trash and versions, and its local ignore rules.
// The store's index and temporary files are rebuilt from the rest and are
// left to the removal.
SyncResult<std::uint64_t> rescue_local_only(const fs::path& root, const SyncState* state, const fs::path& rescue_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  // Without sync.db nothing was ever recorded: every file is this copy's own.
  std::map<std::string, FileState> none;
  auto recorded = state ? all_file_states(*state) : SyncResult<std::map<std::string, FileState>>(none);
  TARNELO_TRY(recorded);
  auto deleted_there = state ? held_deletes(*state, HeldDir::Pull) : SyncResult<std::vector<HeldDelete>>();
  TARNELO_TRY(deleted_there);
  for (const auto& row : *deleted_there) recorded->erase(row.path);
  std::vector<std::pair<fs::path, std::string>> keep;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code sec;
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    std::string rel = fs::relative(entry.path(), root, sec).generic_string();
    if (sec) continue;
    bool always = rel.starts_with(".trash/") || rel.starts_with(".tarnelo/versions/") ||
                  rel == ".tarnelo/ignore.local";
    if (!always && (is_internal_path(rel))) continue;
    if (!always) {
      auto rec = recorded->find(rel);
      if (rec != recorded->end()) {
        auto on_disk = vaultstore::disk_entry(root, rel);
        if (on_disk && on_disk->hash == rec->second.hash) continue;
      }
    }
    keep.emplace_back(entry.path(), rel);
  }
  if (ec) return tl::unexpected(io_failure(ec, root));
  for (const auto& [from, rel] : keep)
    TARNELO_TRY(rescue_file(from, rescue_dir / rel));
  return keep.size();
}

SyncResult<void> remove_copy_files(const fs::path& root, const fs::path& state_path) {
  std::error_code ec;
  auto status = fs::symlink_status(root, ec);
  if (!ec && fs::exists(status)) {
    // A folder that is a symbolic link: the link goes, what it points to stays.
    if (fs::is_symlink(status))
      fs::remove(root, ec);
    else
      fs::remove_all(root, ec);
    if (ec) return tl::unexpected(io_failure(ec, root));
  }
  // The engine's lock too: this engine holds it and goes with the copy.
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
    fs::path p = state_path.string() + suffix;
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return tl::unexpected(io_failure(ec, p));
  }
  return {};
}

}  // namespace

SyncResult<void> wipe_local_copy(SyncClient& c, const fs::path& rescue_dir) {
  Fields::wiped(c).store(true);
  std::lock_guard cycle(Fields::cycle_lock(c));
  int& stage = Fields::wipe_stage(c);
  if (stage == 2) return {};
  if (stage == 0) {
    // Before anything goes, the files that only this device holds move out.
    auto rescued = rescue_local_only(c.config().root, &c.state(), rescue_dir);
    TARNELO_TRY(rescued);
    if (*rescued > 0)
      log::warn(kClientTarget, "files only this copy held were kept",
                {{"vault", detail::vault_text(c)}, {"files", *rescued}, {"dir", rescue_dir.string()}});
    (void)c.stores().close_store(c.config().vault);
    TARNELO_TRY(close_sync_db(c.state()));
    stage = 1;
  }
  TARNELO_TRY(remove_copy_files(c.config().root, c.config().state_path));
  stage = 2;
  log::warn(kClientTarget, "local copy wiped", {{"vault", detail::vault_text(c)}, {"dir", c.config().root.string()}});
  std::lock_guard lock(Fields::status_mutex(c));
  auto& s = Fields::status(c);
  s.wiped = true;
  s.state = CopyState::Offline;
  s.last_error = "wiped";
  return {};
}

SyncResult<std::uint64_t> rescue_closed_copy(const fs::path& root, const fs::path& state_path,
                                             const fs::path& rescue_dir) {
  std::error_code ec;
  std::optional<SyncState> state;
  if (fs::exists(state_path, ec))
    if (auto opened = open_sync_db(state_path)) state = std::move(*opened);
  auto rescued = rescue_local_only(root, state ? &*state : nullptr, rescue_dir);
  if (state) (void)close_sync_db(*state);
  // A sync.db that cannot be read tells nothing about what the server holds:
  // then every file is kept.
  if (!rescued && state && !rescued.error().is<SyncError::Io>()) rescued = rescue_local_only(root, nullptr, rescue_dir);
  if (rescued && *rescued > 0)
    log::warn(kClientTarget, "files only this copy held were kept",
              {{"dir", rescue_dir.string()}, {"files", *rescued}});
  return rescued;
}

}  // namespace tarnelo::syncclient
