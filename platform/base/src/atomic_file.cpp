#include "base/atomic_file.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace tarnelo::base {

namespace {

// Every failure names the file it is about.
tl::unexpected<IoError> fail(int errnum, const std::filesystem::path& file) {
  return tl::unexpected(io_error_from_errno(errnum, file.string()));
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void fsync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Where a write of `path` lands: a symbolic link is followed to the file it
// names (through every further link), so the content stays where the user
// keeps it and the link stays a link. A path that is no link, or does not
// exist, is itself the target.
tl::expected<std::filesystem::path, IoError> write_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return fail(errno, current);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0) return fail(errno, current);
    if (static_cast<std::size_t>(n) == sizeof target) return fail(ENAMETOOLONG, current);
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fail(ELOOP, path);
}

}  // namespace

tl::expected<void, IoError> create_folders(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return fail(errno, current);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errno, path);
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, path);
  return {};
}

tl::expected<void, IoError> write_file_atomic_from(const std::filesystem::path& given, const AtomicSource& source,
                                                   std::size_t total, const AtomicWriteOptions& options) {
  const bool at = options.in_folder >= 0;
  if (std::filesystem::path parent = given.parent_path(); !at && !parent.empty()) {
    if (auto r = create_folders(parent, options.folder_mode); !r) return r;
  }
  auto target = options.follow_links && !at ? write_target(given) : tl::expected<std::filesystem::path, IoError>(given);
  TARNELO_TRY(target);
  // The temporary sits beside the file it replaces, so the rename stays on
  // one file system and the folder flushed is the one that changed.
  const std::filesystem::path& path = *target;
  const std::filesystem::path parent = path.parent_path();
  std::filesystem::path tmp = path;
  if (options.temp_name.empty()) tmp += ".tmp";
  else tmp.replace_filename(options.temp_name);
  const int dir = at ? options.in_folder : AT_FDCWD;
  // Whatever has the temporary's name (a crashed write's leftover, or, in a
  // folder others can write to, a link or another name of someone's file)
  // goes first: the write only ever fills a file it made itself.
  if (options.temp_is_ours && ::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return fail(errno, tmp);
  int fd;
  do {
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno, tmp);
  // The mode exactly, whatever the umask.
  ::fchmod(fd, options.mode);
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(e, tmp);
  };
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> buffer(kPiece);
  std::size_t written = 0;
  while (true) {
    auto n = source(std::span<char>(buffer));
    if (!n) {
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    if (!write_all(fd, std::string_view(buffer.data(), *n))) return give_up(errno);
    written += *n;
    if (options.progress) options.progress(written, total);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(e, tmp);
  }
  if (options.before_rename)
    if (auto ready = options.before_rename(); !ready) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return ready;
    }
  // Gone, it is the temporary that is missing; otherwise the target refuses.
  if (::renameat(dir, tmp.c_str(), dir, path.c_str()) != 0) {
    const int e = errno;
    // A full or read-only disk leaves nothing beside the file.
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(e, e == ENOENT ? tmp : path);
  }
  if (at) {
    // The folder's descriptor may be O_PATH, which cannot be flushed.
    Fd folder(::openat(options.in_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) ::fsync(folder.get());
  } else {
    fsync_folder(parent);
  }
  return {};
}

tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& given, std::string_view bytes,
                                              const AtomicWriteOptions& options) {
  std::size_t at = 0;
  return write_file_atomic_from(
      given,
      [&](std::span<char> out) -> tl::expected<std::size_t, IoError> {
        const std::size_t n = std::min(out.size(), bytes.size() - at);
        std::copy_n(bytes.data() + at, n, out.data());
        at += n;
        return n;
      },
      bytes.size(), options);
}

tl::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno, path);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(e, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno, path);
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno, path);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, path);
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG, path);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// move_file moves folders too. A folder onto another file system: copied beside the target under a
// temporary name, flushed to disk, renamed into place, and only then removed
// at its source. A copy that fails is taken away again and the source stays.
tl::expected<void, IoError> move_folder_across(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path part = to;
  part += ".part";
  fs::remove_all(part, ec);
  ec.clear();
  fs::copy(from, part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) {
    int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) ec = std::error_code(errno, std::generic_category());
    if (fd >= 0) ::close(fd);
  }
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(part, ignored);
    return tl::unexpected(IoError{to.string() + ": " + ec.message(), ec.value()});
  }
  fs::remove_all(from, ec);
  if (ec) return tl::unexpected(IoError{from.string() + ": " + ec.message(), ec.value()});
  return {};
}

}  // namespace

tl::expected<void, IoError> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    if (std::filesystem::is_directory(std::filesystem::symlink_status(from, ec))) return move_folder_across(from, to);
    ec.clear();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return tl::unexpected(IoError{to.string() + ": " + ec.message(), ec.value()});
    std::filesystem::remove(from, ec);
  }
  if (ec) return tl::unexpected(IoError{from.string() + ": " + ec.message(), ec.value()});
  return {};
}

namespace {

tl::expected<Fd, IoError> open_lock_file(const std::filesystem::path& lock_path) {
  std::filesystem::path parent = lock_path.parent_path();
  if (!parent.empty()) {
    TARNELO_TRY(create_folders(parent, 0700));
  }
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(io_error_from_errno(errno, lock_path.string()));
  return Fd(fd);
}

}  // namespace

tl::expected<std::optional<FileLock>, IoError> FileLock::on_descriptor(Fd fd, bool wait, Mode mode,
                                                                       std::string_view context) {
  const int op = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int r;
  do {
    r = ::flock(fd.get(), op);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return std::optional<FileLock>(FileLock(fd.release()));
  if (!wait && errno == EWOULDBLOCK) return std::optional<FileLock>();
  return tl::unexpected(io_error_from_errno(errno, context));
}

tl::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& lock_path, Mode mode) {
  auto fd = open_lock_file(lock_path);
  TARNELO_TRY(fd);
  auto lock = on_descriptor(std::move(*fd), true, mode, lock_path.string());
  TARNELO_TRY(lock);
  return std::move(**lock);
}

tl::expected<std::optional<FileLock>, IoError> FileLock::try_acquire(const std::filesystem::path& lock_path,
                                                                     Mode mode) {
  auto fd = open_lock_file(lock_path);
  TARNELO_TRY(fd);
  return on_descriptor(std::move(*fd), false, mode, lock_path.string());
}

bool FileLock::held_elsewhere(const std::filesystem::path& lock_path) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto lock = on_descriptor(std::move(fd), false);
  return lock && !*lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnelo::base
