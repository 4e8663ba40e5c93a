// Deleting: the item moves whole into .trash/<ULID>/<path>; every tracked
// file that went gets one delete entry.
#include "store_internal.hpp"
#include "base/try.hpp"

#include <cerrno>

namespace tarnelo::vaultstore {

// Goes in the order check, move, record, publish; a step that fails ends the call before the next.
// An item the ignore rules cover takes a shorter way that records no change and answers rev 0.
StoreResult<Entry> StoreRegistry::delete_store_path(const VaultId& vault, std::string_view raw_path,
                                                    WriteOptions options) {
  auto checked = checked_path(raw_path);
  TARNELO_TRY(checked);
  const std::string& path = *checked;
  if (path.empty()) return tl::unexpected(root_is_folder());
  if (is_store_protected(path)) return tl::unexpected(belongs_to_store(path));
  auto handle = store_for_vault(vault);
  TARNELO_TRY(handle);
  Store& store = **handle;

  // Held to the end, so that the check of parent_rev, the move and the recorded changes see one
  // state among the writers that take this lock.
  std::unique_lock lock(store.write_lock);

  if (is_ignored_disk_item(store, path)) {
    bool is_dir = true;
    try {
      is_dir = !disk_entry(store.root, path).has_value();
    } catch (const std::exception& e) {
      return tl::unexpected(disk::store_error(std::string("stat task: ") + e.what()));
    }
    auto rootfd = disk::open_root(store.root, false);
    TARNELO_TRY(rootfd);
    TARNELO_TRY(move_to_trash(rootfd->get(), path));
    remove_emptied_folders(rootfd->get(), path);
    return Entry{path, contracts::empty_content_hash(), 0, base::truncate_millis(base::now_utc()), is_dir, 0};
  }

  auto entry = run_db_task(store, [&](IndexDb& db) { return entry_for_path(db, path); });
  TARNELO_TRY(entry);
  if (!*entry) return tl::unexpected(StoreError::not_found());
  const Entry current = **entry;
  TARNELO_TRY(check_parent_rev(current, options.parent_rev));

  // Listed while the index rows still stand. A folder without tracked files leaves this empty, and
  // then no delete entry is made.
  std::vector<std::string> gone;
  if (current.is_dir) {
    auto rows = run_db_task(store, [&](IndexDb& db) { return list_file_rows(db, path); });
    TARNELO_TRY(rows);
    for (auto& r : *rows) gone.push_back(std::move(r.path));
  } else {
    gone.push_back(path);
  }

  // The move comes before the index is touched: when it fails, the call returns and the entries
  // still describe what is on disk.
  auto rootfd = disk::open_root(store.root, false);
  TARNELO_TRY(rootfd);
  TARNELO_TRY(move_to_trash(rootfd->get(), path));
  remove_emptied_folders(rootfd->get(), path);
  const Timestamp deleted_at = base::truncate_millis(base::now_utc());

  std::vector<NewChange> batch;
  batch.reserve(gone.size());
  for (auto& p : gone)
    batch.push_back(NewChange{options.origin, ChangeOp::Delete, std::move(p), std::nullopt, std::nullopt, 0,
                              deleted_at, std::nullopt});
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, batch); });
  TARNELO_TRY(changes);
  publish_changes(store, *changes);

  // With the shared ignore file gone its rules no longer hold, so files they covered may now
  // count. The rescan runs under the lock already held.
  if (path == kSharedIgnoreFile) {
    auto rescanned = rescan_locked(store);
    TARNELO_TRY(rescanned);
    publish_changes(store, *rescanned);
  }
  // The rev is that of the last delete change, not of the rescan; without changes the old one
  // stays.
  return Entry{path, contracts::empty_content_hash(), 0, deleted_at, current.is_dir,
               changes->empty() ? current.rev : changes->back().rev};
}

}  // namespace tarnelo::vaultstore
