// The one way the program writes a whole file: into "<path>.tmp" beside it,
// flushed to disk, renamed over the target, and the folder flushed too. After
// a crash at any point the file holds either its old or its new content.
// A path that is a symbolic link is written through to the file the link
// names (the temporary then lies in that file's folder); the link itself
// is left as it is, so a settings or keys file kept elsewhere by a link
// stays where the user keeps it. Every error names the file it is about.
#pragma once

#include "base/fd.hpp"
#include "base/io_error.hpp"

#include <tl/expected.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarnelo::base {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Missing parent folders are created with this mode.
  mode_t folder_mode = 0700;
  // The temporary file's name in the same folder; empty: "<name>.tmp".
  std::string temp_name = {};
  // false: the temporary's name is one a file of someone else's may bear (a
  // folder the user keeps files in): whatever has it is left alone and the
  // write fails (EEXIST, naming it) instead of removing it first.
  bool temp_is_ours = true;
  // Called after each 64 KiB piece of the temporary file is written (bytes
  // so far, total), before the fsync: crash tests stop the process there.
  std::function<void(std::size_t written, std::size_t total)> progress = {};
  // false: a link in the path's place is replaced by the file. For files
  // inside a vault copy, where no link may lead a write out of the copy.
  bool follow_links = true;
  // A descriptor of the folder the file goes in (O_PATH is enough): the path
  // is then a name in it, no folder is made or looked up by path, and a link
  // in the name's place is replaced, never followed.
  int in_folder = -1;
  // Called once the temporary is whole and flushed, before the rename: an
  // error leaves the target as it was and the temporary is removed.
  std::function<tl::expected<void, IoError>()> before_rename = {};
};

tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              const AtomicWriteOptions& options = {});

// The same with the content read piece by piece, so a file of any size goes
// through one buffer: `source` fills its argument with the next bytes and
// answers how many (0 at the end), or an error, which ends the write and
// removes the temporary. `total` is what progress reports as the whole.
using AtomicSource = std::function<tl::expected<std::size_t, IoError>(std::span<char> out)>;
tl::expected<void, IoError> write_file_atomic_from(const std::filesystem::path& path, const AtomicSource& source,
                                                   std::size_t total, const AtomicWriteOptions& options = {});

// Creates the folder and its missing parents with the given mode.
tl::expected<void, IoError> create_folders(const std::filesystem::path& path, mode_t mode = 0700);

// Reads a whole file; IoError with errnum ENOENT when it does not exist.
tl::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// Reads a whole regular file of at most `max_bytes` without ever waiting on
// what stands in its place: a link (ELOOP), a FIFO, a device or a folder
// (EINVAL) is refused unopened or unread, and so is a longer file (EFBIG).
tl::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// An advisory lock (flock) on a lock file, held until the value is dropped.
// Processes that rewrite one file whole take it around each
// read-modify-write, so one process's change never undoes another's. The
// lock file is created (mode 0600) and never removed: removing it would let
// two processes lock two different files of the same name.
//
// The one flock of the program: a lock taken without waiting answers nullopt
// while another holder has one that conflicts, and a descriptor opened
// elsewhere (a folder, say) can be locked as well.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits until the lock is granted.
  static tl::expected<FileLock, IoError> acquire(const std::filesystem::path& lock_path, Mode mode = Mode::Exclusive);
  // Without waiting: nullopt while another holder has it.
  static tl::expected<std::optional<FileLock>, IoError> try_acquire(const std::filesystem::path& lock_path,
                                                                     Mode mode = Mode::Exclusive);
  // The lock on an open descriptor, which the lock then owns (it is closed
  // with the lock, or at once when the lock is not granted). `context` names
  // it in an error's text.
  static tl::expected<std::optional<FileLock>, IoError> on_descriptor(Fd fd, bool wait, Mode mode = Mode::Exclusive,
                                                                       std::string_view context = {});
  // Whether another holder has the lock now, shared or exclusive. A missing
  // lock file has no holder and is not made; the lock taken to look is let
  // go at once.
  static bool held_elsewhere(const std::filesystem::path& lock_path);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves a file; across file systems by a copy and then a delete of the
// source. The text of a failure names the path it failed on.
tl::expected<void, IoError> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnelo::base
