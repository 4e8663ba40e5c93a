// Files whose names spell a vault path another file holds: the list the last
// rescan made of them, and the move that sets one aside under a free name.
#include "store_internal.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tarnelo::vaultstore {

// Hands out the list of name twins and moves one of them to a new name. Both methods take the
// store's write lock, so the list is never copied or searched while a holder of that lock changes
// it. The move renames the file on disk first and leaves the index to a rescan run under the same
// lock; the entry answered is then looked up from what that rescan recorded.
StoreResult<std::vector<NameTwin>> StoreRegistry::name_twins(const VaultId& vault) {
  auto handle = store_for_vault(vault);
  TARNELO_TRY(handle);
  std::lock_guard lock((*handle)->write_lock);
  return (*handle)->name_twins;
}

StoreResult<Entry> StoreRegistry::set_twin_aside(const VaultId& vault, const NameTwin& twin, std::string_view raw_to) {
  auto checked = checked_path(raw_to);
  TARNELO_TRY(checked);
  const std::string& to = *checked;
  if (to.empty()) return tl::unexpected(root_is_folder());
  if (is_store_protected(to)) return tl::unexpected(belongs_to_store(to));
  // The new name may differ only in its last segment: a twin of "notes/a.md" can go to
  // "notes/b.md" but not to "b.md".
  if (contracts::path_parent(to) != contracts::path_parent(twin.path))
    return tl::unexpected(disk::kind_error(EINVAL, to + " is not in the folder of " + twin.path));
  auto handle = store_for_vault(vault);
  TARNELO_TRY(handle);
  Store& store = **handle;

  // Held to the end, because `rescan_locked` relies on its caller having the lock and no other
  // write may come between the rename and the rescan.
  std::unique_lock lock(store.write_lock);
  // Only what the last walk saw: the name is the walk's, not the caller's.
  if (std::find(store.name_twins.begin(), store.name_twins.end(), twin) == store.name_twins.end())
    return tl::unexpected(StoreError::not_found());
  auto rootfd = disk::open_root(store.root, false);
  TARNELO_TRY(rootfd);

  // The source is found by its on-disk spelling, not by `twin.path`, which would lead to the other
  // file. "notes/a.md" splits into "notes" and "a.md"; without a slash the folder is empty,
  // meaning the root.
  const std::size_t slash = twin.os_rel.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : twin.os_rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? twin.os_rel : twin.os_rel.substr(slash + 1);
  auto source = disk::open_beneath_or_error(rootfd->get(), folder, O_PATH | O_DIRECTORY, twin.path,
                                            disk::Follow::NoSymlinks);
  TARNELO_TRY(source);
  struct stat st{};
  if (::fstatat(source->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return tl::unexpected(StoreError::not_found());
    return tl::unexpected(disk::os_error(errno, twin.path));
  }
  // The walk's list may be out of date, so anything but a regular file under that name now counts
  // as gone.
  if (!S_ISREG(st.st_mode)) return tl::unexpected(StoreError::not_found());

  auto target = disk::open_parent(rootfd->get(), to, false, to);
  TARNELO_TRY(target);
  // The kernel refuses an existing target in the same step, so no file created meanwhile is
  // overwritten; the caller gets a conflict carrying what stands there.
  int r = disk::rename_noreplace(source->get(), name.c_str(), target->dir.get(), target->name.c_str());
  if (r == -EEXIST) {
    auto there = entry_in_the_way(rootfd->get(), to);
    TARNELO_TRY(there);
    return tl::unexpected(StoreError::conflict(std::move(*there)));
  }
  if (r < 0) return tl::unexpected(disk::os_error(-r, "rename " + twin.path + " to " + to));
  disk::sync_dir(target->dir.get());
  disk::sync_dir(source->get());

  // A failure from here on leaves the file under its new name, since the rename is not undone.
  auto rescanned = rescan_locked(store);
  TARNELO_TRY(rescanned);
  publish_changes(store, *rescanned);
  return find_entry(store, to);
}

}  // namespace tarnelo::vaultstore
