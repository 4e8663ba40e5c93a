// Renaming and moving: one rename of the whole item on disk, one journal
// entry per tracked file that moved, and a rescan when ignore rules may have
// changed which files belong in the index.
#include "store_internal.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarnelo::vaultstore {

namespace {

// Moves `from` to `to` on disk, never over anything: what is in the way comes
// back as a Conflict carrying its entry.
StoreResult<void> move_item(int rootfd, const std::string& from, const std::string& to) {
  auto target = disk::open_parent(rootfd, to, true, to);
  TARNELO_TRY(target);
  auto source = disk::open_parent(rootfd, from, false, from);
  TARNELO_TRY(source);
  int r = disk::rename_noreplace(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str());
  if (r == -EEXIST) {
    auto there = entry_in_the_way(rootfd, to);
    TARNELO_TRY(there);
    return tl::unexpected(StoreError::conflict(std::move(*there)));
  }
  if (r < 0) return tl::unexpected(disk::os_error(-r, "rename " + from + " to " + to));
  disk::sync_dir(target->dir.get());
  return {};
}

// The stamp a moved file has now. A rename sets the file's ctime, so the
// stamp carried over would take the file for one saved behind the store's
// back and stop the next write on its revision. The new ctime is taken only
// when size, mtime and inode are still what the index saw; otherwise the
// old stamp stays and the file still counts as changed.
std::optional<FileStamp> stamp_after_move(int rootfd, const std::string& to, const FileRow& row) {
  if (!row.stamp) return std::nullopt;
  auto parent = disk::open_parent(rootfd, to, false, to);
  if (!parent) return std::nullopt;
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  FileStamp now = stamp_of(st);
  if (now.size != row.stamp->size || now.mtime_ns != row.stamp->mtime_ns || now.inode != row.stamp->inode)
    return std::nullopt;
  return now;
}

StoreResult<Entry> ignored_rename(Store& store, const std::string& from, const std::string& to) {
  auto rootfd = disk::open_root(store.root, false);
  TARNELO_TRY(rootfd);
  auto moved = move_item(rootfd->get(), from, to);
  if (!moved) {
    // Only a file in the way is a conflict; a folder there is no file.
    if (auto c = std::get_if<StoreError::Conflict>(&moved.error().kind); c && c->current.is_dir)
      return tl::unexpected(StoreError::not_found());
    return tl::unexpected(moved.error());
  }
  remove_emptied_folders(rootfd->get(), from);
  auto rescanned = rescan_locked(store);
  TARNELO_TRY(rescanned);
  publish_changes(store, *rescanned);
  return find_entry(store, to);
}

}  // namespace

StoreResult<Entry> StoreRegistry::rename_store_path(const VaultId& vault, std::string_view raw_from,
                                                    std::string_view raw_to, WriteOptions options) {
  auto from_checked = checked_path(raw_from);
  TARNELO_TRY(from_checked);
  auto to_checked = checked_path(raw_to);
  TARNELO_TRY(to_checked);
  const std::string& from = *from_checked;
  const std::string& to = *to_checked;
  if (from.empty()) return tl::unexpected(root_is_folder());
  if (is_store_protected(from)) return tl::unexpected(belongs_to_store(from));
  if (to.empty()) return tl::unexpected(root_is_folder());
  if (is_store_protected(to)) return tl::unexpected(belongs_to_store(to));
  if (contracts::path_within(to, from))
    return tl::unexpected(disk::kind_error(EINVAL, "rename target is the source or inside it"));
  auto handle = store_for_vault(vault);
  TARNELO_TRY(handle);
  Store& store = **handle;

  std::unique_lock lock(store.write_lock);
  if (is_ignored_disk_item(store, from)) return ignored_rename(store, from, to);

  struct Entries {
    std::optional<Entry> source, target;
  };
  auto entries = run_db_task(store, [&](IndexDb& db) -> StoreResult<Entries> {
    auto s = entry_for_path(db, from);
    TARNELO_TRY(s);
    auto t = entry_for_path(db, to);
    TARNELO_TRY(t);
    return Entries{std::move(*s), std::move(*t)};
  });
  TARNELO_TRY(entries);
  if (!entries->source) return tl::unexpected(StoreError::not_found());
  TARNELO_TRY(check_parent_rev(entries->source, options.parent_rev));
  if (entries->target) return tl::unexpected(StoreError::conflict(*entries->target));

  auto rows = run_db_task(store, [&](IndexDb& db) -> StoreResult<std::vector<FileRow>> {
    if (entries->source->is_dir) return list_file_rows(db, from);
    auto row = lookup_file_row(db, from);
    TARNELO_TRY(row);
    if (!*row) return tl::unexpected(StoreError::not_found());
    return std::vector<FileRow>{std::move(**row)};
  });
  TARNELO_TRY(rows);

  // Every new path must be a vault path before anything moves.
  std::vector<std::string> new_paths;
  new_paths.reserve(rows->size());
  for (const FileRow& row : *rows) {
    auto p = contracts::check_vault_path(to + row.path.substr(from.size()));
    if (!p) return tl::unexpected(StoreError::path(p.error()));
    new_paths.push_back(std::move(*p));
  }

  auto rootfd = disk::open_root(store.root, false);
  TARNELO_TRY(rootfd);
  TARNELO_TRY(move_item(rootfd->get(), from, to));
  remove_emptied_folders(rootfd->get(), from);
  // A folder move leaves its files' ctimes alone; a file's own rename does not.
  std::optional<FileStamp> moved_stamp;
  if (!entries->source->is_dir && rows->size() == 1) moved_stamp = stamp_after_move(rootfd->get(), to, rows->front());

  SharedIgnoreRules rules = current_ignore_rules(store.ignore_cache, store.root);
  const Timestamp now = base::truncate_millis(base::now_utc());
  std::vector<NewChange> batch;
  batch.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const FileRow& row = (*rows)[i];
    const std::string& dest = new_paths[i];
    if (dest == kLocalIgnoreFile || matches_ignore_rules(*rules, dest, false))
      batch.push_back(NewChange{options.origin, ChangeOp::Delete, row.path, std::nullopt, std::nullopt, 0, now,
                                std::nullopt});
    else
      batch.push_back(NewChange{options.origin, ChangeOp::Rename, dest, row.path,
                                row.hash.empty() ? std::nullopt : std::optional<HashText>(row.hash), row.size,
                                row.mod_time, moved_stamp});
  }
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, batch); });
  TARNELO_TRY(changes);
  publish_changes(store, *changes);

  SharedIgnoreRules after = current_ignore_rules(store.ignore_cache, store.root);
  if (!after->empty() || from == kSharedIgnoreFile || to == kSharedIgnoreFile) {
    auto rescanned = rescan_locked(store);
    TARNELO_TRY(rescanned);
    publish_changes(store, *rescanned);
  }
  return find_entry(store, to);
}

}  // namespace tarnelo::vaultstore
