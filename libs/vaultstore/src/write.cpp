// Writing a file: stage the content beside the copy, then, under the write
// lock, check what the caller promised, rename the staged file into place and
// journal it.
#include "store_internal.hpp"

#include <contracts/log.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tarnelo::vaultstore {

namespace {

// The staged content; removes its temporary file unless it was installed.
struct StagedFile {
  disk::Fd tmp_dir;
  std::string name;  // <ULID>.part inside .tarnelo/tmp
  bool armed = false;
  HashText hash;
  std::vector<contracts::ChunkRef> chunks;
  std::uint64_t size = 0;

  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (armed && tmp_dir.valid()) (void)::unlinkat(tmp_dir.get(), name.c_str(), 0);
  }
};

StoreResult<void> write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(disk::os_error(errno, "write the staged file"));
    }
    if (n == 0) return tl::unexpected(disk::store_error("failed to write whole buffer"));
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

StoreResult<void> stage_content(int rootfd, ContentStream& content, StagedFile& staged) {
  auto tmp = disk::make_dirs(rootfd, ".tarnelo/tmp", "the staging folder");
  if (!tmp) return tl::unexpected(tmp.error());
  staged.tmp_dir = std::move(*tmp);
  staged.name = contracts::Ulid::generate().str() + ".part";
  // Read and write: a long file is chunked from here once it is written.
  int fd = ::openat(staged.tmp_dir.get(), staged.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
  if (fd < 0) return tl::unexpected(disk::os_error(errno, "create the staged file"));
  disk::Fd file(fd);
  staged.armed = true;
  // Short content is chunked as it comes. Past kChunkAfterwards the bytes
  // are only written, and the staged file is chunked once whole, its reads
  // spread over threads: feeding the chunker on the writing thread held a
  // download's writes back to the chunker's single scan. Only this process
  // writes the staged file, so what is chunked is what is installed.
  constexpr std::uint64_t kChunkAfterwards = 8u << 20;
  std::optional<contracts::Chunker> chunker(std::in_place);
  // Write-back of what is written starts every few MiB, so the closing fsync
  // of a large file finds little left to do while the content still comes.
  constexpr std::uint64_t kStartWriteBack = 8u << 20;
  std::uint64_t written = 0, handed = 0;
  while (auto piece = content.next()) {
    if (!*piece) return tl::unexpected(piece->error());
    const Bytes& bytes = **piece;
    if (bytes.empty()) continue;
    if (chunker && written + bytes.size() > kChunkAfterwards) chunker.reset();
    if (chunker) chunker->update(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    if (auto r = write_all(fd, bytes.data(), bytes.size()); !r) return r;
    written += bytes.size();
    if (written - handed >= kStartWriteBack) {
      (void)::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
  }
  contracts::ChunkedFile done;
  if (chunker) {
    done = chunker->finish();
  } else {
    // Chunked before the fsync, so the disk takes the write-back meanwhile.
    if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(disk::os_error(errno, "read the staged file"));
    auto chunked = chunk_fd(fd, "read the staged file");
    if (!chunked) return tl::unexpected(chunked.error());
    if (chunked->size != written) return tl::unexpected(disk::store_error("the staged file changed while it was read"));
    done = std::move(*chunked);
  }
  if (::fsync(fd) != 0) return tl::unexpected(disk::os_error(errno, "sync the staged file"));
  if (::close(file.release()) != 0) return tl::unexpected(disk::os_error(errno, "close the staged file"));
  staged.hash = std::move(done.hash);
  staged.chunks = std::move(done.chunks);
  staged.size = done.size;
  return {};
}

// Renames the staged file to `path`. With `no_replace` anything already there
// stops it with a Conflict carrying what is there.
StoreResult<struct stat> install_staged_file(StagedFile& staged, int rootfd, const std::string& path, bool no_replace) {
  auto parent = disk::open_parent(rootfd, path, true, path);
  if (!parent) return tl::unexpected(parent.error());
  int r = no_replace ? disk::rename_noreplace(staged.tmp_dir.get(), staged.name.c_str(), parent->dir.get(),
                                              parent->name.c_str())
                     : (::renameat(staged.tmp_dir.get(), staged.name.c_str(), parent->dir.get(),
                                   parent->name.c_str()) == 0
                            ? 0
                            : -errno);
  if (r == -EEXIST && no_replace) {
    auto there = entry_in_the_way(rootfd, path);
    if (!there) return tl::unexpected(there.error());
    return tl::unexpected(StoreError::conflict(std::move(*there)));
  }
  if (r < 0) return tl::unexpected(disk::os_error(-r, "put " + path + " in place"));
  staged.armed = false;
  disk::sync_dir(parent->dir.get());
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return tl::unexpected(disk::os_error(errno, path));
  return st;
}

// A caller that names the revision it saw decided on the bytes the index
// holds; a file changed on disk since the last rescan (another program's
// save) is not those bytes, and replacing it would lose the edit. A stamp
// that differs from the row's is a Conflict with what is on disk now.
StoreResult<void> check_disk_unchanged(int rootfd, const std::string& path, const FileRow& row) {
  if (!row.stamp) return {};
  auto parent = disk::open_parent(rootfd, path, false, path);
  if (!parent) return {};  // nothing there: nothing to lose
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISREG(st.st_mode) && stamp_of(st) == *row.stamp) return {};
  auto there = entry_in_the_way(rootfd, path);
  if (!there) return tl::unexpected(there.error());
  return tl::unexpected(StoreError::conflict(std::move(*there)));
}

// The file another program saved over a tracked one, journalled as a rescan
// would (its chunk list, a put with origin local, published), so that the
// Conflict a write answers names a revision the caller's next write can use.
// Nothing when a regular file is not what stands there.
StoreResult<std::optional<Entry>> take_in_disk_file(Store& store, int rootfd, const std::string& path) {
  auto parent = disk::open_parent(rootfd, path, false, path);
  if (!parent) return std::optional<Entry>();
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::optional<Entry>();
  int fd = disk::open_beneath(rootfd, path, O_RDONLY | O_NOFOLLOW, 0, disk::Follow::NoSymlinks);
  if (fd < 0) return tl::unexpected(disk::beneath_error(-fd, path));
  disk::Fd guard(fd);
  return take_in_open_file(store, fd, st, path, nullptr);
}

StoreError hash_mismatch(const HashText& expected, const HashText& got) {
  return StoreError{StoreError::HashMismatch{expected, got}};
}

}  // namespace

StoreResult<std::optional<Entry>> take_in_open_file(Store& store, int fd, const struct stat& st,
                                                    const std::string& path, const FileRow* row) {
  // The stamp comes from before the bytes are read: a save racing the read
  // leaves a stamp that the next rescan sees differ.
  auto chunked = chunk_fd(fd, path);
  if (!chunked) return tl::unexpected(chunked.error());
  if (row && row->hash == chunked->hash && row->size == chunked->size) {
    // Touched, not changed: only the stamp is new.
    auto stamped = run_db_task(store, [&](IndexDb& db) {
      return record_scan_extras(db, {}, {StampToRecord{path, stamp_of(st)}});
    });
    if (!stamped) return tl::unexpected(stamped.error());
    return std::optional<Entry>(entry_from_row(*row));
  }
  auto listed = run_db_task(store, [&](IndexDb& db) { return record_chunk_list(db, chunked->hash, chunked->chunks); });
  if (!listed)
    log::warn(kLogTarget, "could not record the chunk list",
              {{"path", path}, {"error", contracts::store_error_text(listed.error())}});
  const Timestamp mod_time = disk::stat_mtime(st, contracts::now_utc());
  NewChange change{ChangeOrigin::local(), ChangeOp::Put, path, std::nullopt, chunked->hash, chunked->size, mod_time,
                   stamp_of(st)};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  if (!changes) return tl::unexpected(changes.error());
  publish_changes(store, *changes);
  if (changes->empty()) return std::optional<Entry>();
  return std::optional<Entry>(Entry{path, chunked->hash, chunked->size, mod_time, false, changes->front().rev});
}

StoreResult<bool> take_in_replaced_file(Store& store, int rootfd, const std::string& path) {
  auto parent = disk::open_parent(rootfd, path, false, path);
  if (!parent) return false;
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
    return false;
  NewChange change{ChangeOrigin::local(), ChangeOp::Delete, path, std::nullopt, std::nullopt, 0, contracts::now_utc(),
                   std::nullopt};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  if (!changes) return tl::unexpected(changes.error());
  publish_changes(store, *changes);
  return true;
}

StoreResult<Entry> StoreRegistry::write_store_file(const VaultId& vault, std::string_view raw_path,
                                                   ContentStreamPtr content, WriteOptions options) {
  auto checked = checked_path(raw_path);
  if (!checked) return tl::unexpected(checked.error());
  const std::string& path = *checked;
  if (path.empty()) return tl::unexpected(root_is_folder());
  if (is_store_internal(path)) return tl::unexpected(belongs_to_store(path));
  auto handle = store_for_vault(vault);
  if (!handle) return tl::unexpected(handle.error());
  Store& store = **handle;
  if (!content) content = content_from_pieces({});

  // A copy whose folder went missing does not get it back: the new file
  // would stand alone in an empty folder that the copy's files never reach.
  auto rootfd = disk::open_root(store.root, false);
  if (!rootfd) return tl::unexpected(rootfd.error());
  StagedFile staged;
  if (auto r = stage_content(rootfd->get(), *content, staged); !r) return tl::unexpected(r.error());

  std::unique_lock lock(store.write_lock);
  // A create never replaces what is there, tracked or not.
  const bool create = options.parent_rev && *options.parent_rev == 0;
  bool ignored = path == kLocalIgnoreFile;
  if (!ignored) ignored = matches_ignore_rules(*current_ignore_rules(store.ignore_cache, store.root), path, false);

  if (ignored) {
    if (options.expected_hash && *options.expected_hash != staged.hash)
      return tl::unexpected(hash_mismatch(*options.expected_hash, staged.hash));
    auto st = install_staged_file(staged, rootfd->get(), path, create);
    if (!st) return tl::unexpected(st.error());
    auto row = run_db_task(store, [&](IndexDb& db) { return lookup_file_row(db, path); });
    if (!row) return tl::unexpected(row.error());
    return Entry{path, staged.hash, staged.size, disk::stat_mtime(*st, contracts::now_utc()), false,
                 *row ? (*row)->rev : 0};
  }

  auto row = run_db_task(store, [&](IndexDb& db) { return lookup_file_row(db, path); });
  if (!row) return tl::unexpected(row.error());
  if (options.parent_rev && *options.parent_rev != 0 && !*row) return tl::unexpected(StoreError::not_found());
  if (options.expected_hash && *options.expected_hash != staged.hash)
    return tl::unexpected(hash_mismatch(*options.expected_hash, staged.hash));
  if (*row) {
    auto replaced = take_in_replaced_file(store, rootfd->get(), path);
    if (!replaced) return tl::unexpected(replaced.error());
    if (*replaced) {
      // The revision the caller saw, or its create, meets what stands there
      // now and is no longer tracked; without a revision it is replaced
      // (a folder makes the rename fail).
      if (options.parent_rev) {
        auto there = entry_in_the_way(rootfd->get(), path);
        if (!there) return tl::unexpected(there.error());
        return tl::unexpected(StoreError::conflict(std::move(*there)));
      }
      row->reset();
    }
  }
  // Same bytes: nothing to do, whatever revision the caller saw.
  if (*row && (*row)->hash == staged.hash && (*row)->size == staged.size) return entry_from_row(**row);
  std::optional<Entry> current;
  if (*row) current = entry_from_row(**row);
  if (auto ok = check_parent_rev(current, options.parent_rev); !ok) return tl::unexpected(ok.error());
  if (options.parent_rev && *row)
    if (auto same = check_disk_unchanged(rootfd->get(), path, **row); !same) {
      auto taken = take_in_disk_file(store, rootfd->get(), path);
      if (!taken) return tl::unexpected(taken.error());
      if (!*taken) return tl::unexpected(same.error());
      // The disk already holds these bytes: nothing more to write.
      if ((*taken)->hash == staged.hash && (*taken)->size == staged.size) return **taken;
      return tl::unexpected(StoreError::conflict(std::move(**taken)));
    }

  auto st = install_staged_file(staged, rootfd->get(), path, create);
  if (!st) return tl::unexpected(st.error());
  const Timestamp mod_time = disk::stat_mtime(*st, contracts::now_utc());

  auto listed = run_db_task(store, [&](IndexDb& db) { return record_chunk_list(db, staged.hash, staged.chunks); });
  if (!listed)
    log::warn(kLogTarget, "could not record the chunk list",
              {{"path", path}, {"error", contracts::store_error_text(listed.error())}});

  NewChange change{options.origin, ChangeOp::Put, path, std::nullopt, staged.hash, staged.size, mod_time,
                   stamp_of(*st)};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  if (!changes) return tl::unexpected(changes.error());
  publish_changes(store, *changes);

  if (path == kSharedIgnoreFile) {
    auto rescanned = rescan_locked(store);
    if (!rescanned) return tl::unexpected(rescanned.error());
    publish_changes(store, *rescanned);
  }
  if (changes->empty()) return tl::unexpected(disk::store_error("no change recorded"));
  return Entry{path, staged.hash, staged.size, mod_time, false, changes->front().rev};
}

}  // namespace tarnelo::vaultstore
