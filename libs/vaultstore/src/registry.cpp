// The registry of open stores and the operations that only look: read, stat,
// list, the journal reads and the change subscription.
#include "store_internal.hpp"
#include "base/try.hpp"

#include <contracts/vault_path.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tarnelo::vaultstore {

namespace {

// Opening a copy runs its clean-ups and maybe a rebuild: never twice at once
// for one vault, while other vaults open beside it. Entries stay (one small
// mutex per vault ever opened).
std::mutex g_opening_map;
std::map<VaultId, std::shared_ptr<std::mutex>> g_opening;

std::shared_ptr<std::mutex> opening_lock(const VaultId& vault) {
  std::lock_guard lock(g_opening_map);
  auto& slot = g_opening[vault];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

int io_errnum(const StoreError& e) {
  if (auto io = std::get_if<StoreError::Io>(&e.kind)) return io->error.errnum;
  return 0;
}

// Rows come in byte order of their paths, so the rows under any one folder
// are consecutive: each folder entry is made once, when its first row comes
// by, and completed over the rows that follow. A row's path has passed the
// vault path rules, and so has each of its leading folders.
StoreResult<std::vector<Entry>> list_body(IndexDb& index, const std::string& folder, bool recursive) {
  if (!folder.empty()) {
    auto row = lookup_file_row(index, folder);
    TARNELO_TRY(row);
    if (*row) return tl::unexpected(StoreError::not_found());
  }
  auto rows = list_file_rows(index, folder);
  TARNELO_TRY(rows);
  if (rows->empty()) {
    if (!folder.empty()) return tl::unexpected(StoreError::not_found());
    return std::vector<Entry>();
  }
  const std::size_t skip = folder.empty() ? 0 : folder.size() + 1;
  std::vector<Entry> files;
  files.reserve(rows->size());
  std::vector<Entry> folders;
  std::vector<std::size_t> open;  // the folders of the current row, outermost first
  for (FileRow& row : *rows) {
    const std::string_view path = row.path;
    const std::size_t first_slash = path.find('/', skip);
    std::size_t depth = 0;
    for (std::size_t slash = first_slash; slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view above = path.substr(0, slash);
      if (depth < open.size() && folders[open[depth]].path != above) open.resize(depth);
      if (depth == open.size()) {
        open.push_back(folders.size());
        folders.push_back(Entry{std::string(above), contracts::empty_content_hash(), 0, Timestamp{}, true, 0});
      }
      Entry& f = folders[open[depth]];
      if (row.rev > f.rev) f.rev = row.rev;
      if (row.mod_time > f.mod_time) f.mod_time = row.mod_time;
      if (!recursive) break;
      ++depth;
    }
    if (recursive || first_slash == std::string_view::npos)
      files.push_back(Entry{std::move(row.path), std::move(row.hash), row.size, row.mod_time, false, row.rev});
  }
  // Folders are made in the order of their first rows, which byte order of
  // their own paths may differ from ("a/b c/x" comes before "a/b/x").
  std::sort(folders.begin(), folders.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::vector<Entry> out;
  out.reserve(files.size() + folders.size());
  auto f = files.begin();
  for (Entry& d : folders) {
    while (f != files.end() && f->path < d.path) out.push_back(std::move(*f++));
    if (f != files.end() && f->path == d.path) {
      // A file row at a folder's own path keeps its place as the file, with
      // the folder's latest time and highest rev.
      if (d.rev > f->rev) f->rev = d.rev;
      if (d.mod_time > f->mod_time) f->mod_time = d.mod_time;
      continue;
    }
    out.push_back(std::move(d));
  }
  while (f != files.end()) out.push_back(std::move(*f++));
  return out;
}

}  // namespace

StoreResult<Entry> find_entry(Store& store, std::string_view path) {
  auto indexed = run_db_task(store, [&](IndexDb& db) { return entry_for_path(db, path); });
  TARNELO_TRY(indexed);
  if (*indexed) return std::move(**indexed);
  bool from_disk = path == kLocalIgnoreFile;
  if (!from_disk) {
    SharedIgnoreRules rules = current_ignore_rules(store.ignore_cache, store.root);
    from_disk = matches_ignore_rules(*rules, path, false);
  }
  if (!from_disk) return tl::unexpected(StoreError::not_found());
  try {
    return disk_entry(store.root, path);
  } catch (const std::exception& e) {
    return tl::unexpected(disk::store_error(std::string("stat task: ") + e.what()));
  }
}

bool is_ignored_disk_item(Store& store, std::string_view path) {
  auto rootfd = disk::open_root(store.root, false);
  if (!rootfd) return false;
  struct stat st{};
  if (path.empty()) {
    if (::fstat(rootfd->get(), &st) != 0) return false;
  } else {
    auto parent = disk::open_parent(rootfd->get(), path, false, path);
    if (!parent) return false;
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  }
  if (path != kLocalIgnoreFile) {
    SharedIgnoreRules rules = current_ignore_rules(store.ignore_cache, store.root);
    if (!matches_ignore_rules(*rules, path, S_ISDIR(st.st_mode))) return false;
  }
  auto under = has_rows_under(*store.db, path);
  if (!under || *under) return false;
  auto row = lookup_file_row(*store.db, path);
  return row && !*row;
}

// --- Registry ----------------------------------------------------------------

std::shared_ptr<StoreRegistry> new_store_registry() { return std::make_shared<StoreRegistry>(); }

void StoreRegistry::set_device_name_source(std::function<std::string()> source) {
  std::lock_guard lock(device_name_mutex_);
  device_name_source_ = std::move(source);
}

std::string StoreRegistry::device_name() const {
  std::function<std::string()> source;
  {
    std::lock_guard lock(device_name_mutex_);
    source = device_name_source_;
  }
  if (source) return source();
  if (const char* host = std::getenv("HOSTNAME"); host && *host) return host;
  return "tarnelo";
}

StoreResult<std::vector<std::string>> StoreRegistry::conflict_copies_made(const VaultId& vault) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return run_db_task(**store, [](IndexDb& db) { return list_conflict_copies(db); });
}

StoreResult<void> StoreRegistry::forget_conflict_copies_made(const VaultId& vault,
                                                             const std::vector<std::string>& paths) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return run_db_task(**store, [&](IndexDb& db) { return forget_conflict_copies(db, paths); });
}

StoreResult<StoreHandle> StoreRegistry::store_for_vault(const VaultId& vault) const {
  std::shared_lock lock(mutex_);
  auto it = stores_.find(vault);
  if (it == stores_.end()) return tl::unexpected(StoreError::not_found());
  return it->second;
}

StoreResult<std::filesystem::path> StoreRegistry::store_root(const VaultId& vault) const {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return (*store)->root;
}

std::vector<VaultId> StoreRegistry::open_store_ids() const {
  std::shared_lock lock(mutex_);
  std::vector<VaultId> ids;
  ids.reserve(stores_.size());
  for (const auto& [id, _] : stores_) ids.push_back(id);
  return ids;
}

StoreResult<void> StoreRegistry::register_store(const VaultId& vault, StoreHandle store) {
  StoreHandle replaced;
  {
    std::unique_lock lock(mutex_);
    auto& slot = stores_[vault];
    replaced = std::move(slot);
    slot = std::move(store);
  }
  return {};  // `replaced` is released outside the lock
}

StoreResult<void> StoreRegistry::close_store(const VaultId& vault) {
  StoreHandle closed;
  {
    std::unique_lock lock(mutex_);
    auto it = stores_.find(vault);
    if (it == stores_.end()) return tl::unexpected(StoreError::not_found());
    closed = std::move(it->second);
    stores_.erase(it);
  }
  return {};
}

StoreResult<bool> StoreRegistry::is_ignored(const VaultId& vault, std::string_view path) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  if (path == kLocalIgnoreFile) return true;
  SharedIgnoreRules rules = current_ignore_rules((*store)->ignore_cache, (*store)->root);
  return matches_ignore_rules(*rules, path, false);
}

StoreResult<ReadAnswer> StoreRegistry::read_store_file(const VaultId& vault, std::string_view raw_path) {
  auto path = checked_path(raw_path);
  TARNELO_TRY(path);
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  Store& s = **store;
  std::unique_lock lock(s.write_lock);
  auto entry = find_entry(s, *path);
  TARNELO_TRY(entry);
  if (entry->is_dir) return tl::unexpected(disk::kind_error(EISDIR, *path + " is a folder"));
  auto rootfd = disk::open_root(s.root, false);
  if (!rootfd) {
    if (io_errnum(rootfd.error()) == ENOENT) return tl::unexpected(StoreError::not_found());
    return tl::unexpected(rootfd.error());
  }
  const bool tracked = entry->rev > 0 && *path != kLocalIgnoreFile &&
                       !matches_ignore_rules(*current_ignore_rules(s.ignore_cache, s.root), *path, false);
  // A link or a folder in a tracked file's place: the file is gone, as the
  // rescan sees it, and a link is not followed to some other file's bytes.
  if (tracked) {
    auto replaced = take_in_replaced_file(s, rootfd->get(), *path);
    TARNELO_TRY(replaced);
    if (*replaced) return tl::unexpected(StoreError::not_found());
  }
  int fd = disk::open_file_beneath(rootfd->get(), disk::real_rel(rootfd->get(), *path));
  if (fd == -ENOENT || fd == -ENOTDIR) return tl::unexpected(StoreError::not_found());
  if (fd < 0) return tl::unexpected(disk::beneath_error(-fd, *path));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(StoreError::not_found());
  }
  // Another program saved over a tracked file since the index looked: the
  // file is taken in first, so the answer's entry is that of the bytes it
  // streams (and names a revision the next write can use), not the old one.
  if (S_ISREG(st.st_mode) && tracked) {
    auto row = run_db_task(s, [&](IndexDb& db) { return lookup_file_row(db, *path); });
    // A row with no stamp (an install that could not tell whose bytes it
    // saw) is taken in too: what the file holds is not known to be its hash.
    if (row && *row && (!(*row)->stamp || stamp_of(st) != *(*row)->stamp)) {
      auto taken = take_in_open_file(s, fd, st, *path, &**row);
      if (!taken || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        TARNELO_TRY(taken);
        return tl::unexpected(disk::os_error(errno, "read " + *path));
      }
      if (*taken) entry = std::move(**taken);
    }
  }
  return ReadAnswer{std::move(*entry), file_content_stream(fd)};
}

StoreResult<Entry> StoreRegistry::stat_store_path(const VaultId& vault, std::string_view raw_path) {
  auto path = checked_path(raw_path);
  TARNELO_TRY(path);
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return find_entry(**store, *path);
}

StoreResult<std::vector<Entry>> StoreRegistry::list_store_folder(const VaultId& vault, std::string_view raw_folder,
                                                                 bool recursive) {
  auto folder = checked_path(raw_folder);
  TARNELO_TRY(folder);
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return run_db_task(**store, [&](IndexDb& db) { return list_body(db, *folder, recursive); });
}

StoreResult<std::string> StoreRegistry::read_journal_id(const VaultId& vault) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  auto id = read_meta(*(*store)->db, "journal_id");
  TARNELO_TRY(id);
  if (!*id) return tl::unexpected(StoreError::not_found());
  return std::move(**id);
}

StoreResult<JournalPage> StoreRegistry::read_journal_since(const VaultId& vault, std::uint64_t since,
                                                           std::uint64_t limit) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  return run_db_task(**store, [&](IndexDb& db) { return read_journal_page(db, since, limit); });
}

ChangeReceiver StoreRegistry::subscribe_store_changes(const VaultId& vault) {
  auto store = store_for_vault(vault);
  if (store) return (*store)->changes.subscribe();
  // No store: a receiver whose first receive reports the end.
  auto [sender, receiver] = ChangeBroadcast::channel(1);
  (void)sender;
  return std::move(receiver);
}

StoreResult<std::vector<Change>> StoreRegistry::rescan_store(const VaultId& vault) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  Store& s = **store;
  std::unique_lock lock(s.write_lock);
  // The events are taken before the walk: whatever happens during it is
  // still there for the next look.
  std::unique_lock watching(s.watch_mutex);
  if (s.watch && !s.watch->changed()) return std::vector<Change>();
  // A walk only because its time came is idle work: no thread for it.
  const ScanPace pace = s.watch && s.watch->walk_due_only() ? ScanPace::Background : ScanPace::Full;
  auto changes = rescan_locked(s, pace);
  if (!changes) {
    if (s.watch) s.watch->unsure();
    return changes;
  }
  watching.unlock();
  publish_changes(s, *changes);
  return changes;
}

StoreResult<void> StoreRegistry::watch_store(const VaultId& vault, std::optional<std::size_t> max_watches,
                                             std::chrono::milliseconds walk_period) {
  auto store = store_for_vault(vault);
  TARNELO_TRY(store);
  Store& s = **store;
  std::lock_guard watching(s.watch_mutex);
  if (!s.watch) s.watch.emplace(s.root, max_watches, walk_period);
  return {};
}

StoreResult<StoreHandle> open_and_register(StoreRegistry& registry, const VaultId& vault,
                                           const std::filesystem::path& root, OpenReport* report) {
  const auto opening = opening_lock(vault);
  std::lock_guard lock(*opening);
  if (auto existing = registry.store_for_vault(vault)) return existing;
  auto opened = open_store(vault, root, registry.device_name());
  TARNELO_TRY(opened);
  const bool rebuilt = opened->rebuilt;
  StoreHandle store = assemble_store(root, std::move(*opened));
  TARNELO_TRY(registry.register_store(vault, store));
  if (report) *report = OpenReport{true, rebuilt};
  return store;
}

}  // namespace tarnelo::vaultstore
