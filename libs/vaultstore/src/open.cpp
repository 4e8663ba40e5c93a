// Opening a copy: clean-ups by age, then the existing index when it is this
// vault's, else a new one filled from the disk.
#include "store_internal.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnelo::vaultstore {

namespace {

using namespace std::chrono;

constexpr seconds kTrashAge{2'592'000};
constexpr seconds kStagedChunkAge{86'400};

struct Listing {
  disk::Fd dir;  // O_RDONLY, for the *at calls
  std::vector<std::string> names;
};

// Lists a clean-up folder of the copy. nullopt when it is missing or cannot be
// read (logged): clean-ups never stop the opening.
std::optional<Listing> list_cleanup_folder(int rootfd, std::string_view rel, const std::string& vault) {
  int fd = disk::open_beneath(rootfd, rel, O_RDONLY | O_DIRECTORY, 0, disk::Follow::NoSymlinks);
  if (fd == -ENOENT) return std::nullopt;
  if (fd < 0) {
    log::warn(kLogTarget, "could not clean up a folder",
              {{"vault", vault}, {"path", std::string(rel)},
               {"error", contracts::store_error_text(disk::beneath_error(-fd, rel))}});
    return std::nullopt;
  }
  Listing out{disk::Fd(fd), {}};
  int dup_fd = ::dup(fd);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) ::close(dup_fd);
    return std::nullopt;
  }
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") out.names.emplace_back(n);
  }
  ::closedir(dir);
  return out;
}

void remove_logged(int dirfd, const std::string& name, std::string_view rel, const std::string& vault, bool& removed) {
  removed = false;
  const int r = disk::remove_tree_at(dirfd, name.c_str());
  if (r == 0) {
    removed = true;
    return;
  }
  const std::string shown = std::string(rel) + "/" + name;
  log::warn(kLogTarget, "could not remove an old entry",
            {{"vault", vault}, {"path", shown}, {"error", contracts::store_error_text(disk::os_error(-r, shown))}});
}

bool older_than(Timestamp t, Timestamp now, seconds limit) {
  const auto age = t > now ? nanoseconds(0) : now - t;
  return age > limit;
}

// What a stop left under a swap name: the staged file (no exchange yet, or
// traded back), the file the replace checked, or a save caught between the
// check and the keeping of what came out. Only the save is the user's, and
// it goes beside its file as a conflict copy; the others are known bytes.
// True when the swap was dealt with.
bool settle_swap(int rootfd, int tmpdir, const std::string& name, const std::string& vault,
                 const std::string& device, std::vector<std::string>& copies) {
  auto note = read_swap_note(tmpdir, name);
  if (!note) return false;
  // A device traded out of the target's place is looked at, never opened.
  disk::Fd fd(disk::open_file_beneath(tmpdir, name, disk::Follow::NoSymlinks));
  if (!fd.valid()) return false;
  auto chunked = chunk_fd(fd.get(), name);
  if (!chunked) return false;
  if (chunked->hash == note->checked || chunked->hash == note->staged) {
    bool removed = false;
    remove_logged(tmpdir, name, ".tarnelo/tmp", vault, removed);
    return removed;
  }
  auto copy = move_to_conflict_copy(rootfd, tmpdir, name, note->path, device,
                                    [](const std::string&) { return false; });
  if (!copy) return false;
  log::warn(kLogTarget, "a file saved while it was being replaced was kept as a conflict copy",
            {{"vault", vault}, {"path", note->path}, {"copy", *copy}});
  copies.push_back(std::move(*copy));
  return true;
}

// Empties the staging folder; answers the conflict copies it made.
std::vector<std::string> clean_staging(int rootfd, const std::string& vault, const std::string& device) {
  std::vector<std::string> copies;
  auto listing = list_cleanup_folder(rootfd, ".tarnelo/tmp", vault);
  if (!listing) return copies;
  for (const auto& name : listing->names) {
    struct stat st{};
    if (::fstatat(listing->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!name.ends_with(kSwapSuffix)) continue;
    if (settle_swap(rootfd, listing->dir.get(), name, vault, device, copies)) continue;
    // A stop in the middle of a checked install without a readable note:
    // this may be the file the user saved, so it goes to the trash, not away.
    auto to = trash_place(rootfd, name, vault);
    if (to && disk::rename_noreplace(listing->dir.get(), name.c_str(), to->place.dir.get(), to->place.name.c_str()) == 0) {
      disk::sync_dir(to->place.dir.get());
      log::warn(kLogTarget, "a file left in the middle of a replace was kept in the trash",
                {{"vault", vault}, {"name", to->shown}});
    } else {
      log::warn(kLogTarget, "a file left in the middle of a replace could not be moved to the trash",
                {{"vault", vault}, {"name", name}});
    }
  }
  for (const auto& name : listing->names) {
    struct stat st{};
    if (::fstatat(listing->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) && name == "chunks") continue;
    if (name.ends_with(kSwapSuffix)) continue;
    bool removed = false;
    remove_logged(listing->dir.get(), name, ".tarnelo/tmp", vault, removed);
  }
  return copies;
}

void purge_trash(int rootfd, const std::string& vault) {
  auto listing = list_cleanup_folder(rootfd, ".trash", vault);
  if (!listing) return;
  const Timestamp now = base::now_utc();
  for (const auto& name : listing->names) {
    Timestamp when{};
    std::optional<contracts::Ulid> id;
    if (base::is_valid_utf8(name))
      if (auto u = contracts::Ulid::parse(name)) id = *u;
    if (id) {
      when = Timestamp(milliseconds(static_cast<std::int64_t>(id->timestamp_ms())));
    } else {
      struct stat st{};
      if (::fstatat(listing->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      when = disk::stat_mtime_exact(st, Timestamp{});
    }
    if (!older_than(when, now, kTrashAge)) continue;
    bool removed = false;
    remove_logged(listing->dir.get(), name, ".trash", vault, removed);
  }
}

void purge_staged_chunks(int rootfd, const std::string& vault) {
  auto listing = list_cleanup_folder(rootfd, ".tarnelo/tmp/chunks", vault);
  if (!listing) return;
  const Timestamp now = base::now_utc();
  std::size_t count = 0;
  for (const auto& name : listing->names) {
    struct stat st{};
    if (::fstatat(listing->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool part = base::utf8_lossy(name).ends_with(".part");
    if (!part && !older_than(disk::stat_mtime_exact(st, Timestamp{}), now, kStagedChunkAge)) continue;
    bool removed = false;
    remove_logged(listing->dir.get(), name, ".tarnelo/tmp/chunks", vault, removed);
    if (removed) ++count;
  }
  if (count > 0) log::info(kLogTarget, "old staged chunks removed", {{"vault", vault}, {"chunks", count}});
}

constexpr const char* kIndexFiles[] = {"index.db", "index.db-wal", "index.db-shm", "index.db-journal"};

// index.db and its companions are files of the store's own: a link (which
// SQLite would follow to wherever it leads, or refuse for ever), a folder, a
// FIFO or a device in the place of one goes aside before the database opens.
StoreResult<void> clear_index_places(int rootfd, int own, const std::string& vault) {
  for (const char* name : kIndexFiles) {
    struct stat st{};
    if (::fstatat(own, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return tl::unexpected(disk::os_error(errno, std::string(".tarnelo/") + name));
    }
    if (S_ISREG(st.st_mode)) continue;
    if (!move_aside(rootfd, own, name, std::string(".tarnelo/") + name, vault))
      return tl::unexpected(disk::os_error(EEXIST, std::string(".tarnelo/") + name + " is not a file"));
  }
  return {};
}

StoreResult<void> remove_index_files(int own) {
  for (const char* name : kIndexFiles) {
    if (::unlinkat(own, name, 0) != 0 && errno != ENOENT)
      return tl::unexpected(disk::os_error(errno, std::string(".tarnelo/") + name));
  }
  return {};
}

}  // namespace

StoreResult<std::optional<VaultId>> stored_vault_id(IndexDb& index) {
  auto text = read_meta(index, "vault_id");
  TARNELO_TRY(text);
  if (!*text) return std::optional<VaultId>();
  auto id = VaultId::parse(**text);
  if (!id) return std::optional<VaultId>();
  return std::optional<VaultId>(*id);
}

StoreResult<void> prune_chunk_lists(IndexDb& index) {
  std::lock_guard lock(index.mutex);
  if (auto r = index.db.exec("DELETE FROM chunks WHERE file_hash NOT IN (SELECT hash FROM files)"); !r)
    return tl::unexpected(index_db_error(r.error()));
  return {};
}

StoreResult<OpenedIndex> open_store(const VaultId& vault, const std::filesystem::path& root,
                                    std::string_view device_name) {
  const std::string vault_text = vault.str();
  // The copy's folder itself is never made here: one that went (moved, a
  // drive not mounted) would come back empty, and the copy's files would
  // then land where nobody looks for them.
  struct stat root_st{};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
    return tl::unexpected(disk::kind_error(ENOENT, root.string() + " is missing"));
  auto rootfd = disk::open_root(root, false);
  TARNELO_TRY(rootfd);
  // The trash first: what stands in the place of any other folder of the
  // store's goes there.
  settle_trash(rootfd->get(), vault_text);
  auto own = own_folder(rootfd->get(), ".tarnelo", MakeOwn::IfMissing, vault_text);
  TARNELO_TRY(own);
  for (const char* rel : {".tarnelo/tmp", ".tarnelo/tmp/chunks", ".tarnelo/versions"})
    if (auto there = own_folder(rootfd->get(), rel, MakeOwn::No, vault_text); !there)
      log::warn(kLogTarget, "could not clean up a folder",
                {{"vault", vault_text}, {"path", rel}, {"error", contracts::store_error_text(there.error())}});

  const std::vector<std::string> copies = clean_staging(rootfd->get(), vault_text, std::string(device_name));
  auto note_copies = [&](IndexDb& index) {
    if (auto noted = note_conflict_copies(index, copies); !noted)
      log::warn(kLogTarget, "could not note the conflict copies made",
                {{"vault", vault_text}, {"error", contracts::store_error_text(noted.error())}});
  };
  purge_trash(rootfd->get(), vault_text);
  purge_staged_chunks(rootfd->get(), vault_text);
  auto versions = purge_old_versions(root, base::now_utc());
  if (!versions)
    log::warn(kLogTarget, "could not purge old versions",
              {{"vault", vault_text}, {"error", contracts::store_error_text(versions.error())}});
  else if (*versions > 0)
    log::info(kLogTarget, "old versions purged", {{"vault", vault_text}, {"versions", *versions}});

  TARNELO_TRY(clear_index_places(rootfd->get(), own->get(), vault_text));
  // SQLite opens by path: the copy's real one, which passes through no link,
  // so a link put in the place of .tarnelo meanwhile is refused, not followed.
  std::error_code ec;
  const std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return tl::unexpected(disk::os_error(ec.value(), root.string()));
  const std::filesystem::path db_path = real_root / ".tarnelo" / "index.db";
  struct stat st{};
  if (::fstatat(own->get(), "index.db", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    IndexDb existing;
    auto db = open_index_db(db_path);
    TARNELO_TRY(db);
    existing.db = std::move(*db);
    auto stored = stored_vault_id(existing);
    TARNELO_TRY(stored);
    if (*stored && **stored == vault) {
      if (auto pruned = prune_chunk_lists(existing); !pruned)
        log::warn(kLogTarget, "could not prune old chunk lists",
                  {{"vault", vault_text}, {"error", contracts::store_error_text(pruned.error())}});
      note_copies(existing);
      return OpenedIndex{std::move(existing.db), false};
    }
    if (!*stored)
      log::warn(kLogTarget, "index.db has no vault id; rebuilding", {{"vault", vault_text}});
    else
      log::warn(kLogTarget, "index.db belongs to another vault; rebuilding",
                {{"vault", vault_text}, {"found", (*stored)->str()}});
    existing.db.close();
    TARNELO_TRY(remove_index_files(own->get()));
  }

  IndexDb fresh;
  auto db = open_index_db(db_path);
  TARNELO_TRY(db);
  fresh.db = std::move(*db);
  TARNELO_TRY(write_meta(fresh, "vault_id", vault_text));
  TARNELO_TRY(write_meta(fresh, "journal_id", contracts::Ulid::generate().str()));
  LoadedIgnoreRules rules = load_ignore_rules(root);
  auto scanned = scan_store(root, fresh, *rules.rules);
  TARNELO_TRY(scanned);
  log::info(kLogTarget, "journal rebuilt from disk", {{"vault", vault_text}, {"files", scanned->size()}});
  note_copies(fresh);
  return OpenedIndex{std::move(fresh.db), true};
}

StoreHandle assemble_store(const std::filesystem::path& root, OpenedIndex opened) {
  auto store = std::make_shared<Store>();
  store->root = root;
  store->db = std::make_shared<IndexDb>();
  store->db->db = std::move(opened.db);
  auto [sender, first_receiver] = ChangeBroadcast::channel(kChangeBroadcastCapacity);
  store->changes = std::move(sender);
  LoadedIgnoreRules rules = load_ignore_rules(root);
  store->ignore_cache.shared_stamp = rules.shared_stamp;
  store->ignore_cache.local_stamp = rules.local_stamp;
  store->ignore_cache.rules = rules.rules;
  return store;
}

}  // namespace tarnelo::vaultstore
