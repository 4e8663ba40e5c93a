// The folder rescan: walk the copy, hash what may have changed, journal the
// difference with the files table.
#include "store_internal.hpp"
#include "runtime/cores.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include <contracts/vault_path.hpp>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace tarnelo::vaultstore {

namespace {

// Where a folder comes in the order of a depth-first walk that takes the
// sub-folders of each folder last-read first: of two names that normalise
// to one vault path, the one met later in that order wins, whichever
// thread read it.
using FolderOrder = std::shared_ptr<const std::vector<std::uint32_t>>;

struct Found {
  std::string path;    // vault path (NFC)
  std::string os_rel;  // the real names on disk, '/'-joined
  std::uint64_t size = 0;
  Timestamp mod_time{};
  FileStamp stamp;
  FolderOrder folder;     // set by the walk
  std::uint32_t seq = 0;  // place in its folder's listing
};

// Lexicographic, a folder before those beneath it.
bool walked_before(const Found& a, const Found& b) {
  if (a.folder != b.folder) return *a.folder < *b.folder;
  return a.seq < b.seq;
}

struct Walk {
  std::vector<Found> files;
  std::vector<NameTwin> twins;  // files passed over for another of the same vault path
  std::vector<std::pair<std::string, std::string>> skipped;  // display path, reason
  std::vector<std::string> unreadable;                       // vault paths whose content is unknown
};

bool is_access_error(int err) { return err == EACCES || err == EPERM; }

int scan_io_errnum(const StoreError& e) {
  if (auto io = std::get_if<StoreError::Io>(&e.kind)) return io->error.errnum;
  return 0;
}

void note_unreadable(Walk& walk, const std::string& vault_path, const StoreError& error, std::string_view message) {
  log::warn(kLogTarget, message, {{"path", vault_path}, {"error", contracts::store_error_text(error)}});
  walk.unreadable.push_back(vault_path);
}

// Reads one folder into the walk; sub-folders go onto the stack.
StoreResult<void> read_folder(int rootfd, const std::string& os_rel, const std::string& prefix, Walk& walk,
                              std::vector<std::pair<std::string, std::string>>& stack) {
  const bool is_root = os_rel.empty();
  int fd = is_root ? ::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : disk::open_beneath(rootfd, os_rel, O_RDONLY | O_DIRECTORY, 0, disk::Follow::NoSymlinks);
  if (fd < 0) {
    const int err = is_root ? errno : -fd;
    StoreError e = disk::beneath_error(err, is_root ? std::string_view("the vault folder") : std::string_view(prefix));
    if (is_root) return tl::unexpected(e);
    note_unreadable(walk, prefix, e, "folder could not be read while scanning");
    return {};
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    StoreError e = disk::os_error(errno, prefix);
    ::close(fd);
    if (is_root) return tl::unexpected(e);
    note_unreadable(walk, prefix, e, "folder could not be read while scanning");
    return {};
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  const int dfd = ::dirfd(dir);
  auto fail_folder = [&](int err) -> StoreResult<void> {
    StoreError e = disk::os_error(err, is_root ? std::string_view("the vault folder") : std::string_view(prefix));
    if (is_root) return tl::unexpected(e);
    // What was read of it stands; the rest is unknown, so its rows stay.
    note_unreadable(walk, prefix, e, "folder could not be read while scanning");
    return {};
  };

  while (true) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) return fail_folder(errno);
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (!base::is_valid_utf8(name)) {
      std::string shown = base::utf8_lossy(name);
      walk.skipped.emplace_back(prefix.empty() ? shown : prefix + "/" + shown, "not valid UTF-8");
      continue;
    }
    if (is_root && name == ".trash") continue;
    auto child = contracts::child_vault_path(prefix, name);
    if (!child) {
      walk.skipped.emplace_back(prefix.empty() ? std::string(name) : prefix + "/" + std::string(name),
                                contracts::path_error_text(child.error()));
      continue;
    }
    if (is_store_internal(*child)) continue;

    unsigned char type = ent->d_type;
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_access_error(errno)) return fail_folder(errno);
        return tl::unexpected(disk::os_error(errno, *child));
      }
      have_stat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    std::string os_child = is_root ? std::string(name) : os_rel + "/" + std::string(name);
    if (type == DT_LNK) {
      walk.skipped.emplace_back(*child, "symlink");
    } else if (type == DT_DIR) {
      stack.emplace_back(std::move(os_child), std::move(*child));
    } else if (type == DT_REG && have_stat) {
      walk.files.push_back(Found{std::move(*child), std::move(os_child), static_cast<std::uint64_t>(st.st_size),
                                 disk::stat_mtime(st, base::now_utc()), stamp_of(st), {}, 0});
    } else {
      walk.skipped.emplace_back(*child, "not a regular file");
    }
  }
  return {};
}

// The folders still to read, shared by the walk's threads.
struct FolderQueue {
  struct Job {
    std::string os_rel, prefix;
    FolderOrder order;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Job> jobs;
  unsigned busy = 0;
  std::optional<StoreError> error;
};

// Reads folders until none is left and none is being read (which could
// add more), or another thread failed.
void walk_folders(int rootfd, FolderQueue& queue, Walk& walk) {
  std::vector<std::pair<std::string, std::string>> children;
  while (true) {
    FolderQueue::Job job;
    {
      std::unique_lock lock(queue.mutex);
      queue.cv.wait(lock, [&] { return queue.error || !queue.jobs.empty() || queue.busy == 0; });
      if (queue.error || queue.jobs.empty()) return;
      job = std::move(queue.jobs.back());
      queue.jobs.pop_back();
      ++queue.busy;
    }
    const std::size_t first = walk.files.size();
    children.clear();
    auto r = read_folder(rootfd, job.os_rel, job.prefix, walk, children);
    for (std::size_t i = first; i < walk.files.size(); ++i) {
      walk.files[i].folder = job.order;
      walk.files[i].seq = static_cast<std::uint32_t>(i - first);
    }
    std::lock_guard lock(queue.mutex);
    --queue.busy;
    if (!r && !queue.error) queue.error = r.error();
    for (std::size_t i = 0; r && i < children.size(); ++i) {
      auto order = std::make_shared<std::vector<std::uint32_t>>(*job.order);
      order->push_back(static_cast<std::uint32_t>(children.size() - 1 - i));  // the last read is walked first
      queue.jobs.push_back({std::move(children[i].first), std::move(children[i].second), std::move(order)});
    }
    queue.cv.notify_all();
  }
}

StoreResult<Walk> walk_copy(const std::filesystem::path& root, ScanPace pace) {
  Walk walk;
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) {
    if (scan_io_errnum(rootfd.error()) == ENOENT) return walk;  // a missing copy scans as empty
    return tl::unexpected(rootfd.error());
  }
  // Folders are read on a few threads at once, each folder whole by one.
  FolderQueue queue;
  queue.jobs.push_back({std::string(), std::string(), std::make_shared<const std::vector<std::uint32_t>>()});
  const unsigned threads =
      pace == ScanPace::Background ? 1u : std::max(1u, std::min(4u, platform::runtime::usable_cores()));
  std::vector<Walk> parts(threads);
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&, t] {
        // Named for what it does, not after the thread that asked for the scan.
        (void)::pthread_setname_np(::pthread_self(), "store-walk");
        walk_folders(rootfd->get(), queue, parts[t]);
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread still does the rest
    }
  }
  walk_folders(rootfd->get(), queue, parts[0]);
  for (auto& h : helpers) h.join();
  if (queue.error) return tl::unexpected(*queue.error);

  std::size_t total = 0;
  for (const Walk& p : parts) total += p.files.size();
  walk.files.reserve(total);
  for (Walk& p : parts) {
    std::move(p.files.begin(), p.files.end(), std::back_inserter(walk.files));
    std::move(p.skipped.begin(), p.skipped.end(), std::back_inserter(walk.skipped));
    std::move(p.unreadable.begin(), p.unreadable.end(), std::back_inserter(walk.unreadable));
  }
  std::sort(walk.files.begin(), walk.files.end(), [](const Found& a, const Found& b) {
    if (a.path != b.path) return a.path < b.path;
    return walked_before(a, b);
  });
  // Names that differ only in their Unicode normalisation spell one vault
  // path. The index holds the one the store's reads and writes reach (the
  // composed name when it is there), so what is pushed is what was hashed;
  // the others are listed for the caller to set aside.
  std::vector<Found> unique;
  unique.reserve(walk.files.size());
  for (std::size_t i = 0; i < walk.files.size();) {
    std::size_t end = i + 1;
    while (end < walk.files.size() && walk.files[end].path == walk.files[i].path) ++end;
    std::size_t keep = end - 1;  // the one met later, when none is reached
    if (end - i > 1) {
      const std::string reached = disk::real_rel(rootfd->get(), walk.files[i].path);
      for (std::size_t k = i; k < end; ++k)
        if (walk.files[k].os_rel == reached) keep = k;
      for (std::size_t k = i; k < end; ++k)
        if (k != keep) walk.twins.push_back(NameTwin{walk.files[k].path, walk.files[k].os_rel});
    }
    unique.push_back(std::move(walk.files[keep]));
    i = end;
  }
  walk.files = std::move(unique);
  return walk;
}

struct Hashed {
  std::optional<contracts::ChunkedFile> file;
  std::optional<StoreError> error;
};

Hashed hash_one(int rootfd, const Found& f, ScanPace pace) {
  int fd = disk::open_file_beneath(rootfd, f.os_rel, disk::Follow::NoSymlinks);
  if (fd < 0) return {std::nullopt, disk::beneath_error(-fd, f.path)};
  disk::Fd guard(fd);
  const auto on = pace == ScanPace::Background ? contracts::ChunkOn::ThisThread : contracts::ChunkOn::Workers;
  auto r = chunk_fd(fd, f.path, on);
  if (!r) return {std::nullopt, r.error()};
  return {std::move(*r), std::nullopt};
}

// Hashes the files on a few threads; small jobs stay on this one.
std::vector<Hashed> hash_all(int rootfd, const std::vector<const Found*>& files, ScanPace pace) {
  std::vector<Hashed> out(files.size());
  std::uint64_t bytes = 0;
  for (const Found* f : files) bytes += f->size;
  unsigned threads = std::max(1u, std::min(8u, platform::runtime::usable_cores()));
  if (files.size() < 4 || bytes < (4u << 20) || pace == ScanPace::Background) threads = 1;
  threads = std::min<unsigned>(threads, static_cast<unsigned>(files.size()));
  if (threads <= 1) {
    for (std::size_t i = 0; i < files.size(); ++i) out[i] = hash_one(rootfd, *files[i], pace);
    return out;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) out[i] = hash_one(rootfd, *files[i], pace);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back([&] {
        // Named for what it does, not after the thread that asked for the hashes.
        (void)::pthread_setname_np(::pthread_self(), "store-hash");
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread still does the rest
    }
  }
  work();
  for (auto& t : pool) t.join();
  return out;
}

bool under_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (contracts::path_within(path, f)) return true;
  return false;
}

}  // namespace

StoreResult<std::vector<Change>> scan_store(const std::filesystem::path& root, IndexDb& index,
                                            const IgnoreRules& rules, std::vector<NameTwin>* twins, ScanPace pace) {
  auto walk = walk_copy(root, pace);
  TARNELO_TRY(walk);
  for (const NameTwin& t : walk->twins)
    log::warn(kLogTarget, "two names spell one path; the index holds one of them",
              {{"path", t.path}, {"passed_over", base::utf8_lossy(t.os_rel)}});
  if (twins) *twins = walk->twins;
  if (log::enabled(log::Level::Debug, kLogTarget))
    for (const auto& [path, reason] : walk->skipped)
      log::debug(kLogTarget, "skipped while scanning", {{"path", path}, {"reason", reason}});

  auto rows = list_file_rows(index, "", true);
  TARNELO_TRY(rows);

  // Both lists are in byte order of the path: walk them side by side.
  std::vector<const Found*> to_hash;
  std::vector<const FileRow*> row_of;  // the row of each file to hash, or null
  std::vector<char> row_seen(rows->size(), 0);
  std::size_t r = 0;
  for (const Found& f : walk->files) {
    while (r < rows->size() && (*rows)[r].path < f.path) ++r;
    const FileRow* row = (r < rows->size() && (*rows)[r].path == f.path) ? &(*rows)[r] : nullptr;
    if (row) row_seen[r] = 1;
    if (f.path == kLocalIgnoreFile) continue;
    if (!rules.empty() && matches_ignore_rules(rules, f.path, false)) continue;
    if (row && row->stamp && *row->stamp == f.stamp && row->size == f.size) continue;
    to_hash.push_back(&f);
    row_of.push_back(row);
  }

  std::vector<std::string> keep = walk->unreadable;
  auto rootfd = disk::open_root(root, false);
  if (!rootfd && !to_hash.empty()) return tl::unexpected(rootfd.error());
  std::vector<Hashed> hashed = to_hash.empty() ? std::vector<Hashed>() : hash_all(rootfd->get(), to_hash, pace);

  std::vector<ChunkListToRecord> lists;
  std::vector<StampToRecord> stamps;
  std::vector<NewChange> batch;
  batch.reserve(to_hash.size());
  std::unordered_set<std::string> listed;
  for (std::size_t i = 0; i < to_hash.size(); ++i) {
    const Found& f = *to_hash[i];
    Hashed& h = hashed[i];
    if (h.error) {
      const int err = scan_io_errnum(*h.error);
      if (is_access_error(err) || err == ELOOP) {
        log::warn(kLogTarget, "file could not be read while scanning",
                  {{"path", f.path}, {"error", contracts::store_error_text(*h.error)}});
        continue;
      }
      return tl::unexpected(*h.error);
    }
    contracts::ChunkedFile& c = *h.file;
    if (listed.insert(c.hash.str()).second) lists.push_back(ChunkListToRecord{c.hash, c.chunks});
    const FileRow* row = row_of[i];
    if (row && row->hash == c.hash) {
      // Touched but unchanged: no entry, the row keeps its time.
      stamps.push_back(StampToRecord{f.path, f.stamp});
      continue;
    }
    batch.push_back(NewChange{ChangeOrigin::local(), ChangeOp::Put, f.path, std::nullopt, c.hash, c.size, f.mod_time,
                              f.stamp});
  }
  TARNELO_TRY(record_scan_extras(index, lists, stamps));

  const Timestamp now = base::truncate_millis(base::now_utc());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (row_seen[i]) continue;
    const FileRow& row = (*rows)[i];
    if (under_any(row.path, keep)) continue;
    batch.push_back(NewChange{ChangeOrigin::local(), ChangeOp::Delete, row.path, std::nullopt, std::nullopt, 0, now,
                              std::nullopt});
  }
  return record_changes(index, batch);
}

StoreResult<std::vector<Change>> rescan_locked(Store& store, ScanPace pace) {
  try {
    SharedIgnoreRules rules = reload_ignore_rules(store.ignore_cache, store.root);
    return scan_store(store.root, *store.db, *rules, &store.name_twins, pace);
  } catch (const std::exception& e) {
    return tl::unexpected(disk::store_error(std::string("rescan task: ") + e.what()));
  }
}

void publish_changes(Store& store, const std::vector<Change>& changes) {
  for (const auto& c : changes) store.changes.send(c);
}

}  // namespace tarnelo::vaultstore
