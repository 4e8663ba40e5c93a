// Writing a file: stage the content beside the copy, then, under the write
// lock, check what the caller promised, rename the staged file into place and
// journal it.
#include "store_internal.hpp"

#include <contracts/conflict_name.hpp>
#include "base/log.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  // The staged inode as it was once whole and synced: the install records
  // a stamp only for the file it finds in place that is still this one.
  struct stat written{};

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

// Whole pages of zeros only: a short piece is written as it is.
bool all_zero(const Bytes& bytes) {
  constexpr std::size_t kPage = 4096;
  if (bytes.size() < kPage) return false;
  const std::uint8_t* p = bytes.data();
  if (p[0] != 0 || std::memcmp(p, p + 1, bytes.size() - 1) != 0) return false;
  return true;
}

StoreResult<void> stage_content(int rootfd, ContentStream& content, StagedFile& staged) {
  auto tmp = own_folder(rootfd, ".tarnelo/tmp", MakeOwn::IfMissing);
  TARNELO_TRY(tmp);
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
  bool hole_at_end = false;
  while (auto piece = content.next()) {
    if (!*piece) return tl::unexpected(piece->error());
    const Bytes& bytes = **piece;
    if (bytes.empty()) continue;
    if (chunker && written + bytes.size() > kChunkAfterwards) chunker.reset();
    if (chunker) chunker->update(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    if (all_zero(bytes)) {
      // A run of zeros (a sparse file's hole comes as zero chunks) stays a
      // hole: the file is cut to its length at the end.
      if (::lseek(fd, static_cast<off_t>(bytes.size()), SEEK_CUR) < 0)
        return tl::unexpected(disk::os_error(errno, "write the staged file"));
      hole_at_end = true;
    } else {
      if (auto r = write_all(fd, bytes.data(), bytes.size()); !r) return r;
      hole_at_end = false;
    }
    written += bytes.size();
    if (written - handed >= kStartWriteBack) {
      (void)::sync_file_range(fd, static_cast<off_t>(handed), static_cast<off_t>(written - handed),
                              SYNC_FILE_RANGE_WRITE);
      handed = written;
    }
  }
  if (hole_at_end && ::ftruncate(fd, static_cast<off_t>(written)) != 0)
    return tl::unexpected(disk::os_error(errno, "write the staged file"));
  contracts::ChunkedFile done;
  if (chunker) {
    done = chunker->finish();
  } else {
    // Chunked before the fsync, so the disk takes the write-back meanwhile.
    if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(disk::os_error(errno, "read the staged file"));
    auto chunked = chunk_fd(fd, "read the staged file");
    TARNELO_TRY(chunked);
    if (chunked->size != written) return tl::unexpected(disk::store_error("the staged file changed while it was read"));
    done = std::move(*chunked);
  }
  // A modification time to the nanosecond, which the coarse clock the
  // kernel stamps writes with does not hit: a save into the installed file
  // right after its rename changes it even within the same tick.
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {{0, UTIME_OMIT}, now};
  (void)::futimens(fd, times);
  if (::fsync(fd) != 0) return tl::unexpected(disk::os_error(errno, "sync the staged file"));
  if (::fstat(fd, &staged.written) != 0) return tl::unexpected(disk::os_error(errno, "read the staged file"));
  if (::close(file.release()) != 0) return tl::unexpected(disk::os_error(errno, "close the staged file"));
  staged.hash = std::move(done.hash);
  staged.chunks = std::move(done.chunks);
  staged.size = done.size;
  return {};
}

// What stands at the path once the staged file was put there, and whether it
// is still the staged file: another program's save that came right after
// the rename (a new file renamed over, or bytes written into it) is not the
// staged content, and its stamp must not be recorded with the staged hash.
struct Installed {
  struct stat st{};
  bool ours = false;
};

// Looks at the target right after the staged file went there.
StoreResult<Installed> look_at_installed(const StagedFile& staged, int dir, const char* name,
                                         const std::string& path) {
  Installed out;
  if (::fstatat(dir, name, &out.st, AT_SYMLINK_NOFOLLOW) != 0) return tl::unexpected(disk::os_error(errno, path));
  const struct stat& w = staged.written;
  out.ours = S_ISREG(out.st.st_mode) && out.st.st_ino == w.st_ino && out.st.st_dev == w.st_dev &&
             out.st.st_size == w.st_size && disk::stat_mtime_ns(out.st) == disk::stat_mtime_ns(w);
  if (!out.ours)
    log::info(kLogTarget, "the file changed right after it was written; the next rescan reads it", {{"path", path}});
  return out;
}

// Renames the staged file to `path`. With `no_replace` anything already there
// stops it with a Conflict carrying what is there.
StoreResult<Installed> install_staged_file(StagedFile& staged, int rootfd, const std::string& path, bool no_replace) {
  auto parent = disk::open_parent(rootfd, path, true, path);
  TARNELO_TRY(parent);
  int r = no_replace ? disk::rename_noreplace(staged.tmp_dir.get(), staged.name.c_str(), parent->dir.get(),
                                              parent->name.c_str())
                     : (::renameat(staged.tmp_dir.get(), staged.name.c_str(), parent->dir.get(),
                                   parent->name.c_str()) == 0
                            ? 0
                            : -errno);
  if (r == -EEXIST && no_replace) {
    auto there = entry_in_the_way(rootfd, path);
    TARNELO_TRY(there);
    return tl::unexpected(StoreError::conflict(std::move(*there)));
  }
  if (r < 0) return tl::unexpected(disk::os_error(-r, "put " + path + " in place"));
  staged.armed = false;
  disk::sync_dir(parent->dir.get());
  return look_at_installed(staged, parent->dir.get(), parent->name.c_str(), path);
}

// A caller that names the revision it saw decided on the bytes the index
// holds; a file changed on disk since the last rescan (another program's
// save) is not those bytes, and replacing it would lose the edit. A stamp
// that differs from the row's is a Conflict with what is on disk now.
// Answers what was seen there (none: nothing, or no file), which the
// install then expects to find in its place.
StoreResult<std::optional<struct stat>> check_disk_unchanged(int rootfd, const std::string& path, const FileRow& row) {
  using Seen = std::optional<struct stat>;
  auto parent = disk::open_parent(rootfd, path, false, path);
  if (!parent) return Seen();  // nothing there: nothing to lose
  struct stat st{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Seen();
  if (S_ISREG(st.st_mode) && row.stamp && stamp_of(st) == *row.stamp) return Seen(st);
  if (S_ISREG(st.st_mode) && !row.stamp) {
    // No stamp to go by (a file that changed right after it was written):
    // its bytes tell whether it is still the version the revision names.
    const int fd = disk::open_file_beneath(rootfd, disk::real_rel(rootfd, path), disk::Follow::NoSymlinks);
    if (fd >= 0) {
      disk::Fd guard(fd);
      struct stat opened{};
      if (::fstat(fd, &opened) == 0) {
        auto chunked = chunk_fd(fd, path);
        if (chunked && chunked->hash == row.hash && chunked->size == row.size) return Seen(opened);
      }
    }
  }
  auto there = entry_in_the_way(rootfd, path);
  TARNELO_TRY(there);
  return tl::unexpected(StoreError::conflict(std::move(*there)));
}

// The same file as the one seen: a rename changes its ctime, a save its
// inode (a new file renamed over) or its size and modification time.
bool same_disk_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         disk::stat_mtime_ns(a) == disk::stat_mtime_ns(b);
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
  int fd = disk::open_file_beneath(rootfd, path, disk::Follow::NoSymlinks);
  if (fd < 0) return tl::unexpected(disk::beneath_error(-fd, path));
  disk::Fd guard(fd);
  return take_in_open_file(store, fd, st, path, nullptr);
}

// The file that came out of the target's place in an exchange, under the
// staged name, and is neither the one checked nor of bytes the copy holds
// anyway: another program's save. It goes beside the target under a conflict
// copy's name (journalled with origin local, so that it syncs, and noted for
// the sync side to count). False when no name could be had; the file is
// still under the staged name then.
StoreResult<bool> keep_saved_copy(Store& store, const StoreRegistry& registry, StagedFile& staged, int rootfd,
                                  const std::string& path) {
  std::optional<StoreError> failed;
  auto tracked = [&](const std::string& name) {
    auto row = run_db_task(store, [&](IndexDb& db) { return lookup_file_row(db, name); });
    if (!row) {
      if (!failed) failed = row.error();
      return true;
    }
    return row->has_value();
  };
  auto name = move_to_conflict_copy(rootfd, staged.tmp_dir.get(), staged.name, path, registry.device_name(), tracked);
  if (failed) return tl::unexpected(std::move(*failed));
  if (!name) return false;
  log::warn(kLogTarget, "a file saved while it was being replaced was kept as a conflict copy",
            {{"path", path}, {"copy", *name}});
  auto noted = run_db_task(store, [&](IndexDb& db) { return note_conflict_copies(db, {*name}); });
  TARNELO_TRY(noted);
  const int fd = disk::open_file_beneath(rootfd, *name, disk::Follow::NoSymlinks);
  if (fd < 0) return true;  // in place; the next rescan journals it
  disk::Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return true;
  auto taken = take_in_open_file(store, fd, st, *name, nullptr);
  TARNELO_TRY(taken);
  return true;
}

// A write that checked what it replaces puts the staged file in place by
// trading places with the target (RENAME_EXCHANGE): whatever stands there at
// that very moment comes out under the staged name instead of being
// unlinked. The file the check saw goes, as a rename would have taken it;
// bytes the index holds or the write brings go too; anything else is a save
// made after the check, and stays as a conflict copy. Where the file system
// cannot exchange, the target is looked at once more right before a plain
// rename. Answers the installed file's metadata; Conflict when what stands
// there cannot be kept aside (it is back in place then, the staged file is
// not installed).
StoreResult<Installed> install_over_checked(Store& store, const StoreRegistry& registry, StagedFile& staged,
                                              int rootfd, const std::string& path, const FileRow& row,
                                              const std::optional<struct stat>& seen) {
  auto parent = disk::open_parent(rootfd, path, true, path);
  TARNELO_TRY(parent);
  const int tmp = staged.tmp_dir.get();
  const int dir = parent->dir.get();
  // Places are traded from a name the next opening keeps in the trash: a
  // stop between the exchange and the keeping of what came out must not
  // sweep away the file the user saved.
  // The note beside it names the path and the two files the replace knows,
  // so that the next opening can tell a save caught by a stop from them.
  struct NoteGone {
    int dir;
    std::string name;
    ~NoteGone() {
      if (!name.empty()) (void)::unlinkat(dir, name.c_str(), 0);
    }
  } note_gone{tmp, {}};
  {
    const std::string swap = staged.name + std::string(kSwapSuffix);
    if (write_swap_note(tmp, swap, SwapNote{path, row.hash, staged.hash}))
      note_gone.name = swap + std::string(kSwapNoteSuffix);
    if (::renameat(tmp, staged.name.c_str(), tmp, swap.c_str()) != 0)
      return tl::unexpected(disk::os_error(errno, "stage " + path));
    staged.name = swap;
  }
  const char* from = staged.name.c_str();
  const char* to = parent->name.c_str();
  auto changed_there = [&]() -> StoreError {
    auto taken = take_in_disk_file(store, rootfd, path);
    if (taken && *taken) return StoreError::conflict(std::move(**taken));
    auto there = entry_in_the_way(rootfd, path);
    if (!there) return there.error();
    return StoreError::conflict(std::move(*there));
  };
  bool exchanged = false;
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(tmp, from, dir, to, RENAME_EXCHANGE) == 0) {
      exchanged = true;
      break;
    }
    const int err = errno;
    if (err == ENOENT && attempt < 3) {
      // Nothing there any more: put in place where nothing may come first.
      const int r = disk::rename_noreplace(tmp, from, dir, to);
      if (r == 0) break;
      if (r == -EEXIST) continue;  // a file came meanwhile: trade places with it
      return tl::unexpected(disk::os_error(-r, "put " + path + " in place"));
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      struct stat now{};
      if (::fstatat(dir, to, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        const int r = disk::rename_noreplace(tmp, from, dir, to);
        if (r == 0) break;
        if (r != -EEXIST) return tl::unexpected(disk::os_error(-r, "put " + path + " in place"));
        return tl::unexpected(changed_there());
      }
      if (!seen || !same_disk_file(now, *seen)) return tl::unexpected(changed_there());
      if (::renameat(tmp, from, dir, to) != 0) return tl::unexpected(disk::os_error(errno, "put " + path + " in place"));
      break;
    }
    return tl::unexpected(disk::os_error(err, "put " + path + " in place"));
  }
  staged.armed = false;
  if (exchanged) {
    // What came out is under the staged name now.
    struct stat out{};
    if (::fstatat(tmp, from, &out, AT_SYMLINK_NOFOLLOW) == 0) {
      bool drop = !S_ISREG(out.st_mode) && !S_ISDIR(out.st_mode);  // a link or a FIFO holds no bytes
      if (S_ISREG(out.st_mode)) {
        drop = seen && same_disk_file(out, *seen);
        if (!drop) {
          disk::Fd fd(disk::open_file_beneath(tmp, from, disk::Follow::NoSymlinks));
          if (fd.valid()) {
            auto chunked = chunk_fd(fd.get(), path);
            drop = chunked && ((chunked->hash == row.hash && chunked->size == row.size) ||
                               (chunked->hash == staged.hash && chunked->size == staged.size));
          }
        }
      }
      bool kept = drop;
      if (drop) {
        (void)::unlinkat(tmp, from, 0);
      } else if (S_ISREG(out.st_mode)) {
        auto copied = keep_saved_copy(store, registry, staged, rootfd, path);
        TARNELO_TRY(copied);
        kept = *copied;
      }
      if (!kept) {
        // A folder came to the target, or the save found no name to go
        // under: it goes back in place, and the staged file does not.
        if (::renameat2(tmp, from, dir, to, RENAME_EXCHANGE) == 0) {
          staged.armed = true;
          disk::sync_dir(dir);
          if (S_ISDIR(out.st_mode)) return tl::unexpected(disk::os_error(EISDIR, "put " + path + " in place"));
          return tl::unexpected(changed_there());
        }
        return tl::unexpected(disk::os_error(errno, "put " + path + " back in place"));
      }
    }
  }
  disk::sync_dir(dir);
  return look_at_installed(staged, dir, to, path);
}

StoreError hash_mismatch(const HashText& expected, const HashText& got) {
  return StoreError{StoreError::HashMismatch{expected, got}};
}

}  // namespace

std::optional<std::string> move_to_conflict_copy(int rootfd, int from, const std::string& name,
                                                 const std::string& path, const std::string& device,
                                                 const std::function<bool(const std::string&)>& tracked) {
  const base::Timestamp local = contracts::local_wall_now();
  constexpr std::uint32_t kCopyNameTries = 1000;
  for (std::uint32_t counter = 1; counter <= kCopyNameTries; ++counter) {
    auto copy = contracts::conflict_copy_name(path, device, local, counter);
    if (!copy) return std::nullopt;
    if (tracked(*copy)) continue;
    auto into = disk::open_parent(rootfd, *copy, true, *copy);
    if (!into) return std::nullopt;
    const int r = disk::rename_noreplace(from, name.c_str(), into->dir.get(), into->name.c_str());
    if (r == -EEXIST) continue;
    if (r < 0) return std::nullopt;
    disk::sync_dir(into->dir.get());
    return *copy;
  }
  return std::nullopt;
}

namespace {
constexpr std::string_view kSwapNoteHead = "tarnelo swap 1";
constexpr std::size_t kSwapNoteLimit = 8192;
}  // namespace

bool write_swap_note(int tmpdir, const std::string& swap_name, const SwapNote& note) {
  const std::string name = swap_name + std::string(kSwapNoteSuffix);
  const std::string text = std::string(kSwapNoteHead) + "\n" + note.path + "\n" + note.checked.str() + "\n" + note.staged.str() + "\n";
  disk::Fd fd(::openat(tmpdir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  return write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()).has_value();
}

std::optional<SwapNote> read_swap_note(int tmpdir, const std::string& swap_name) {
  const std::string name = swap_name + std::string(kSwapNoteSuffix);
  disk::Fd fd(::openat(tmpdir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSwapNoteLimit))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;  // cut short
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() != 4 || lines[0] != kSwapNoteHead) return std::nullopt;
  auto path = checked_path(lines[1]);
  auto checked = contracts::parse_hash_hex(lines[2]);
  auto staged_hash = contracts::parse_hash_hex(lines[3]);
  if (!path || path->empty() || is_store_internal(*path) || !checked || !staged_hash) return std::nullopt;
  return SwapNote{std::move(*path), std::move(*checked), std::move(*staged_hash)};
}

StoreResult<std::optional<Entry>> take_in_open_file(Store& store, int fd, const struct stat& st,
                                                    const std::string& path, const FileRow* row) {
  // The stamp comes from before the bytes are read: a save racing the read
  // leaves a stamp that the next rescan sees differ.
  auto chunked = chunk_fd(fd, path);
  TARNELO_TRY(chunked);
  if (row && row->hash == chunked->hash && row->size == chunked->size) {
    // Touched, not changed: only the stamp is new.
    auto stamped = run_db_task(store, [&](IndexDb& db) {
      return record_scan_extras(db, {}, {StampToRecord{path, stamp_of(st)}});
    });
    TARNELO_TRY(stamped);
    return std::optional<Entry>(entry_from_row(*row));
  }
  auto listed = run_db_task(store, [&](IndexDb& db) { return record_chunk_list(db, chunked->hash, chunked->chunks); });
  if (!listed)
    log::warn(kLogTarget, "could not record the chunk list",
              {{"path", path}, {"error", contracts::store_error_text(listed.error())}});
  const Timestamp mod_time = disk::stat_mtime(st, base::now_utc());
  NewChange change{ChangeOrigin::local(), ChangeOp::Put, path, std::nullopt, chunked->hash, chunked->size, mod_time,
                   stamp_of(st)};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  TARNELO_TRY(changes);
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
  NewChange change{ChangeOrigin::local(), ChangeOp::Delete, path, std::nullopt, std::nullopt, 0, base::now_utc(),
                   std::nullopt};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  TARNELO_TRY(changes);
  publish_changes(store, *changes);
  return true;
}

StoreResult<Entry> StoreRegistry::write_store_file(const VaultId& vault, std::string_view raw_path,
                                                   ContentStreamPtr content, WriteOptions options) {
  auto checked = checked_path(raw_path);
  TARNELO_TRY(checked);
  const std::string& path = *checked;
  if (path.empty()) return tl::unexpected(root_is_folder());
  if (is_store_internal(path)) return tl::unexpected(belongs_to_store(path));
  auto handle = store_for_vault(vault);
  TARNELO_TRY(handle);
  Store& store = **handle;
  if (!content) content = content_from_pieces({});

  // A copy whose folder went missing does not get it back: the new file
  // would stand alone in an empty folder that the copy's files never reach.
  auto rootfd = disk::open_root(store.root, false);
  TARNELO_TRY(rootfd);
  StagedFile staged;
  TARNELO_TRY(stage_content(rootfd->get(), *content, staged));

  std::unique_lock lock(store.write_lock);
  // A create never replaces what is there, tracked or not.
  const bool create = options.parent_rev && *options.parent_rev == 0;
  bool ignored = path == kLocalIgnoreFile;
  if (!ignored) ignored = matches_ignore_rules(*current_ignore_rules(store.ignore_cache, store.root), path, false);

  if (ignored) {
    if (options.expected_hash && *options.expected_hash != staged.hash)
      return tl::unexpected(hash_mismatch(*options.expected_hash, staged.hash));
    auto st = install_staged_file(staged, rootfd->get(), path, create);
    TARNELO_TRY(st);
    auto row = run_db_task(store, [&](IndexDb& db) { return lookup_file_row(db, path); });
    TARNELO_TRY(row);
    return Entry{path, staged.hash, staged.size, disk::stat_mtime(st->st, base::now_utc()), false,
                 *row ? (*row)->rev : 0};
  }

  auto row = run_db_task(store, [&](IndexDb& db) { return lookup_file_row(db, path); });
  TARNELO_TRY(row);
  if (options.parent_rev && *options.parent_rev != 0 && !*row) return tl::unexpected(StoreError::not_found());
  if (options.expected_hash && *options.expected_hash != staged.hash)
    return tl::unexpected(hash_mismatch(*options.expected_hash, staged.hash));
  if (*row) {
    auto replaced = take_in_replaced_file(store, rootfd->get(), path);
    TARNELO_TRY(replaced);
    if (*replaced) {
      // The revision the caller saw, or its create, meets what stands there
      // now and is no longer tracked; without a revision it is replaced
      // (a folder makes the rename fail).
      if (options.parent_rev) {
        auto there = entry_in_the_way(rootfd->get(), path);
        TARNELO_TRY(there);
        return tl::unexpected(StoreError::conflict(std::move(*there)));
      }
      row->reset();
    }
  }
  // Same bytes: nothing to do, whatever revision the caller saw.
  if (*row && (*row)->hash == staged.hash && (*row)->size == staged.size) return entry_from_row(**row);
  std::optional<Entry> current;
  if (*row) current = entry_from_row(**row);
  TARNELO_TRY(check_parent_rev(current, options.parent_rev));
  // Checked: what the disk held when the revision was; the install must find
  // the same there.
  const bool guarded = options.parent_rev && *row;
  std::optional<struct stat> seen;
  if (guarded) {
    auto same = check_disk_unchanged(rootfd->get(), path, **row);
    if (!same) {
      auto taken = take_in_disk_file(store, rootfd->get(), path);
      TARNELO_TRY(taken);
      if (!*taken) return tl::unexpected(same.error());
      // The disk already holds these bytes: nothing more to write.
      if ((*taken)->hash == staged.hash && (*taken)->size == staged.size) return **taken;
      return tl::unexpected(StoreError::conflict(std::move(**taken)));
    }
    seen = *same;
  }

  auto st = guarded ? install_over_checked(store, *this, staged, rootfd->get(), path, **row, seen)
                    : install_staged_file(staged, rootfd->get(), path, create);
  TARNELO_TRY(st);
  const Timestamp mod_time = disk::stat_mtime(st->ours ? st->st : staged.written, base::now_utc());

  auto listed = run_db_task(store, [&](IndexDb& db) { return record_chunk_list(db, staged.hash, staged.chunks); });
  if (!listed)
    log::warn(kLogTarget, "could not record the chunk list",
              {{"path", path}, {"error", contracts::store_error_text(listed.error())}});

  // Without the stamp of the staged file the next rescan hashes what is there.
  NewChange change{options.origin, ChangeOp::Put, path, std::nullopt, staged.hash, staged.size, mod_time,
                   st->ours ? std::optional<FileStamp>(stamp_of(st->st)) : std::nullopt};
  auto changes = run_db_task(store, [&](IndexDb& db) { return record_changes(db, {change}); });
  if (!changes && options.not_recorded) {
    log::warn(kLogTarget, "a file written is not recorded yet",
              {{"path", path}, {"error", contracts::store_error_text(changes.error())}});
    *options.not_recorded = changes.error();
    return Entry{path, staged.hash, staged.size, mod_time, false, current ? current->rev : 0};
  }
  TARNELO_TRY(changes);
  publish_changes(store, *changes);

  if (path == kSharedIgnoreFile) {
    auto rescanned = rescan_locked(store);
    TARNELO_TRY(rescanned);
    publish_changes(store, *rescanned);
  }
  if (changes->empty()) return tl::unexpected(disk::store_error("no change recorded"));
  return Entry{path, staged.hash, staged.size, mod_time, false, changes->front().rev};
}

}  // namespace tarnelo::vaultstore
