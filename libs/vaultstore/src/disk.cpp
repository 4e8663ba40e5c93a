/*
 * Resolves vault paths beneath a descriptor of the root and builds opens, folder creation and
 * lookups of stored names on that. At the centre open_beneath asks the kernel's openat2 and, where
 * that call does not exist, hands over to open_walk; g_openat2 remembers the answer for the whole
 * process. Low-level functions answer a descriptor or a negative errno, which beneath_error or
 * os_error put into words as a StoreError. The root is opened first with open_root, and its
 * descriptor must stay valid while paths are resolved from it.
 */
#include "disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/codec.hpp"
#include "base/try.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace tarnelo::vaultstore::disk {

namespace {

// -1 unknown, 0 missing, 1 present.
std::atomic<int> g_openat2{-1};

// Drops empty components, so "a//b/" gives a and b, and an empty path gives none. The views point
// into rel, which must outlive them.
std::vector<std::string_view> split_rel(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Callers negate this to report failure, and a 0 would read as success or as descriptor 0; an
// unset errno therefore becomes EIO.
int last_errno() { return errno == 0 ? EIO : errno; }

// The resolver without openat2: one component at a time, no link anywhere.
int open_walk(int rootfd, std::string_view rel, int flags, mode_t mode) {
  auto parts = split_rel(rel);
  for (auto p : parts)
    if (p == "..") return -EXDEV;
  if (parts.empty()) {
    int fd = ::openat(rootfd, ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -last_errno();
  }
  Fd cur(::openat(rootfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return -last_errno();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string comp(parts[i]);
    // Each folder opened is the base for the next lookup, so renaming a folder already passed does
    // not redirect the walk.
    int fd = ::openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = last_errno();
      struct stat st{};
      // With O_DIRECTORY a link fails as ENOTDIR, just as a plain file does. The stat tells them
      // apart, so that a link answers ELOOP and gets its own wording in beneath_error.
      if (err == ENOTDIR && ::fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return -ELOOP;
      return -err;
    }
    cur = Fd(fd);
  }
  std::string last(parts.back());
  int fd = ::openat(cur.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -last_errno();
  // O_PATH with O_NOFOLLOW succeeds on a link and opens the link itself, so the refusal has to be
  // made by hand here.
  if (flags & O_PATH) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -ELOOP;
    }
  }
  return fd;
}

}  // namespace

StoreError os_error(int errnum, std::string_view context) {
  return StoreError::io(base::io_error_from_errno(errnum, context));
}

StoreError store_error(std::string text) { return StoreError::io(std::move(text), 0); }

StoreError kind_error(int errnum, std::string text) { return StoreError::io(std::move(text), errnum); }

tl::expected<Fd, StoreError> open_root(const std::filesystem::path& root, bool create) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return tl::unexpected(os_error(ec.value(), "create the vault folder"));
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return tl::unexpected(os_error(last_errno(), "open the vault folder"));
  return Fd(fd);
}

// Tries openat2 unless it is known to be missing. Relaxed order is enough for g_openat2: it guards
// no other data, and a racing thread at worst probes once more.
int open_beneath(int rootfd, std::string_view rel, int flags, mode_t mode, Follow follow) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (g_openat2.load(std::memory_order_relaxed) != 0) {
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL to a mode given without O_CREAT, where openat ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    if (follow == Follow::NoSymlinks) how.resolve |= RESOLVE_NO_SYMLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long r = ::syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how);
      if (r >= 0) {
        g_openat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(r);
      }
      int err = last_errno();
      if (err == EAGAIN || err == EINTR) continue;  // a rename raced the lookup
      if (err == ENOSYS) {
        g_openat2.store(0, std::memory_order_relaxed);
        break;
      }
      return -err;
    }
    // Still not 0 here means that all eight attempts met EAGAIN or EINTR. After ENOSYS the flag is
    // 0 and control goes on to the walk.
    if (g_openat2.load(std::memory_order_relaxed) != 0) return -EAGAIN;
  }
  return open_walk(rootfd, rel, flags, mode);
}

int open_file_beneath(int rootfd, std::string_view rel, Follow follow) {
  // Looked at first without opening it for reading (O_PATH runs no driver's
  // open and never blocks; not through a link at the end): only a regular
  // file is then opened, and through that same descriptor, so nothing else
  // swapped in meanwhile is what gets read.
  int path_fd = open_beneath(rootfd, rel, O_PATH | O_NOFOLLOW, 0, follow);
  if (path_fd < 0) return path_fd;
  struct stat st{};
  if (::fstat(path_fd, &st) != 0) {
    const int err = last_errno();
    ::close(path_fd);
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(path_fd);
    return -ENOENT;  // a FIFO, a device, a socket, a link or a folder is no file
  }
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(path_fd);
  // ENOENT is the sign of a missing /proc and goes on to the second way; another error, such as
  // EACCES, is final.
  if (fd < 0 && errno != ENOENT) return -last_errno();
  if (fd < 0) {
    // No /proc: opened again by its path, and taken only when it is the
    // regular file looked at.
    fd = open_beneath(rootfd, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, follow);
    if (fd < 0) return fd == -ELOOP ? -ENOENT : fd;
  }
  struct stat now{};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    ::close(fd);
    return -ENOENT;
  }
  // Reads of a regular file never wait; the flag goes so that none of them
  // answers EAGAIN on a file system that takes it at its word.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Takes errno as a positive number, while open_beneath answers it negative; the callers here
// negate it first.
StoreError beneath_error(int err, std::string_view what) {
  if (err == EXDEV) return kind_error(EXDEV, std::string(what) + " leads out of the vault folder");
  if (err == ELOOP) return kind_error(ELOOP, std::string(what) + " passes through a symbolic link");
  return os_error(err, what);
}

tl::expected<Fd, StoreError> open_beneath_or_error(int rootfd, std::string_view rel, int flags, std::string_view what,
                                                   Follow follow) {
  int fd = open_beneath(rootfd, rel, flags, 0, follow);
  if (fd >= 0) return Fd(fd);
  return tl::unexpected(beneath_error(-fd, what));
}

// For a/b it opens a, then a/b, creating what is missing inside the folder opened just before. An
// empty rel opens the root. Folders made before a failure stay.
tl::expected<Fd, StoreError> make_dirs(int rootfd, std::string_view rel, std::string_view what, Follow follow) {
  auto cur = open_beneath_or_error(rootfd, "", O_PATH | O_DIRECTORY, what, follow);
  if (!cur) return cur;
  std::string prefix;
  for (auto comp : split_rel(rel)) {
    if (!prefix.empty()) prefix += '/';
    prefix.append(comp);
    int fd = open_beneath(rootfd, prefix, O_PATH | O_DIRECTORY, 0, follow);
    if (fd == -ENOENT) {
      std::string name(comp);
      // EEXIST is no failure, since another process may have made the folder after the look. The
      // reopening below decides, and fails when a file or a link leading nowhere has the name.
      if (::mkdirat(cur->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return tl::unexpected(os_error(last_errno(), what));
      // Opened by the whole prefix from the root, not from cur, so the limit for links is the
      // vault's root: a link a/b to ../c still resolves.
      fd = open_beneath(rootfd, prefix, O_PATH | O_DIRECTORY, 0, follow);
    }
    if (fd < 0) return tl::unexpected(beneath_error(-fd, what));
    *cur = Fd(fd);
  }
  return cur;
}

std::string real_rel(int rootfd, std::string_view rel) {
  auto ascii = [](std::string_view t) {
    for (unsigned char c : t)
      if (c >= 0x80) return false;
    return true;
  };
  if (ascii(rel)) return std::string(rel);
  auto parts = split_rel(rel);
  std::string out;
  Fd cur(open_beneath(rootfd, "", O_PATH | O_DIRECTORY));
  // An exact name wins; the folder is read only when a non-ASCII name is missing. Say é is asked
  // for as one code point but stored as e plus a combining accent: both normalise to the same
  // text, and the stored spelling goes into out.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    struct stat st{};
    if (cur.valid() && !ascii(name) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      const std::string wanted = base::nfc(name);
      // cur is an O_PATH descriptor, which cannot be read, so a second one is opened for readdir.
      // Once fdopendir succeeds, closedir closes it.
      int dfd = ::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr) {
        while (struct dirent* e = ::readdir(dir)) {
          std::string_view n(e->d_name);
          if (!ascii(n) && base::is_valid_utf8(n) && base::nfc(n) == wanted) {
            name = std::string(n);
            break;
          }
        }
        ::closedir(dir);
      } else if (dfd >= 0) {
        ::close(dfd);
      }
    }
    if (!out.empty()) out += '/';
    out += name;
    // The next folder is opened by the spelling found so far. If that fails, cur turns invalid and
    // the remaining components are copied as given, so a path yet to be created passes through.
    if (i + 1 < parts.size() && cur.valid()) {
      int fd = open_beneath(rootfd, out, O_PATH | O_DIRECTORY);
      cur = Fd(fd >= 0 ? fd : -1);
    }
  }
  return out;
}

tl::expected<Parent, StoreError> open_parent(int rootfd, std::string_view vault_rel, bool create,
                                             std::string_view what) {
  const std::string resolved = real_rel(rootfd, vault_rel);
  const std::string_view rel = resolved;
  const std::size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty()) return tl::unexpected(store_error("target has no parent"));
  if (create) {
    auto dir = make_dirs(rootfd, parent, what);
    TARNELO_TRY(dir);
    return Parent{std::move(*dir), std::move(name)};
  }
  auto dir = open_beneath_or_error(rootfd, parent, O_PATH | O_DIRECTORY, what);
  TARNELO_TRY(dir);
  return Parent{std::move(*dir), std::move(name)};
}

int rename_noreplace(int olddir, const char* oldname, int newdir, const char* newname) {
  if (::renameat2(olddir, oldname, newdir, newname, RENAME_NOREPLACE) == 0) return 0;
  const int err = last_errno();
  // Other errors, EEXIST among them, are final. EINVAL also comes from moving a folder into
  // itself, and then renameat below reports it again.
  if (err != EINVAL && err != ENOSYS) return -err;
  // The file system does not know the flag: look, then rename.
  struct stat st{};
  if (::fstatat(newdir, newname, &st, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
  if (::renameat(olddir, oldname, newdir, newname) == 0) return 0;
  return -last_errno();
}

void sync_dir(int dirfd) {
  // fsync does not work on an O_PATH descriptor, so the folder is opened anew for reading.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

int remove_tree_at(int dirfd, const char* name) {
  struct stat st{};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -last_errno();
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : -last_errno();
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -last_errno();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = last_errno();
    ::close(fd);
    return -err;
  }
  int first_error = 0;
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // readdir answers null both at the end and on failure; errno, cleared before the loop, tells
  // which.
  if (errno != 0) first_error = -errno;
  // One failure does not keep the siblings from being removed, but the folder itself then stays
  // and the first error is the answer.
  for (const auto& n : names) {
    int r = remove_tree_at(::dirfd(dir), n.c_str());
    if (r != 0 && first_error == 0) first_error = r;
  }
  ::closedir(dir);
  if (first_error != 0) return first_error;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : -last_errno();
}

base::Timestamp stat_mtime_exact(const struct stat& st, base::Timestamp fallback) {
  using namespace std::chrono;
  const auto sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const auto nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  // Beyond about ±292 years the nanosecond clock cannot hold the time.
  if (nsec < 0 || nsec >= 1'000'000'000 || sec > 9'000'000'000LL || sec < -9'000'000'000LL) return fallback;
  // The bound checked above makes this fit: 9'000'000'000 s is 9.0e18 ns, under the int64 limit of
  // about 9.22e18.
  return base::Timestamp(nanoseconds(sec * 1'000'000'000LL + nsec));
}

base::Timestamp stat_mtime(const struct stat& st, base::Timestamp fallback) {
  return base::truncate_millis(stat_mtime_exact(st, fallback));
}

std::int64_t stat_ctime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

std::int64_t stat_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

std::optional<std::string> read_small_file(int rootfd, std::string_view rel, std::size_t limit) {
  int fd = open_file_beneath(rootfd, rel);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  std::string out;
  char buf[65536];
  // Reads in chunks and cuts afterwards: with a limit of 100 and a file of 70000 bytes, one read
  // may bring 65536, of which 100 remain. The caller is not told that a file was cut.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Enabling goes back to unknown, not to present, so the next open asks the kernel afresh.
void set_openat2_enabled_for_tests(bool enabled) { g_openat2.store(enabled ? -1 : 0); }

}  // namespace tarnelo::vaultstore::disk
