// .tarnelo/versions: nothing writes kept versions; the opening only purges
// old ones.
#include "store_internal.hpp"

#include "base/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnelo::vaultstore {

// Deletes files directly inside the versions folder that were last modified more than 30 days
// before `now`, and answers how many went. It collects the names first, then checks and unlinks
// them one by one relative to the open directory. Trouble with a single entry is logged and
// skipped, so it does not stop the rest. A missing root or versions folder simply counts as
// nothing removed.
StoreResult<std::size_t> purge_old_versions(const std::filesystem::path& root, Timestamp now) {
  using namespace std::chrono;
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) {
    if (auto io = std::get_if<StoreError::Io>(&rootfd.error().kind); io && io->error.errnum == ENOENT) return 0;
    return tl::unexpected(rootfd.error());
  }
  int fd = disk::open_beneath(rootfd->get(), ".tarnelo/versions", O_RDONLY | O_DIRECTORY, 0, disk::Follow::NoSymlinks);
  if (fd == -ENOENT) return 0;
  if (fd < 0) return tl::unexpected(disk::beneath_error(-fd, ".tarnelo/versions"));
  // On success the stream owns `fd` and `closedir` closes it; on failure it is still ours to
  // close, after errno has been saved.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    StoreError e = disk::os_error(errno, ".tarnelo/versions");
    ::close(fd);
    return tl::unexpected(e);
  }
  // Gathering the names before any unlink keeps the deletions from disturbing the directory read.
  std::vector<std::string> names;
  // `readdir` answers null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_error = errno;
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat st{};
    const std::string shown = ".tarnelo/versions/" + name;
    // A symbolic link is judged by its own time, and the unlink below removes the link, not its
    // target.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log::warn(kLogTarget, "could not look at a kept version",
                {{"path", shown}, {"error", contracts::store_error_text(disk::os_error(errno, shown))}});
      continue;
    }
    const Timestamp modified = disk::stat_mtime_exact(st, Timestamp{});
    // A time in the future counts as age zero, so such a file is kept.
    const auto age = modified > now ? nanoseconds(0) : now - modified;
    // 2,592,000 seconds are 30 days; a file of exactly that age stays.
    if (age <= seconds(2'592'000)) continue;
    if (S_ISDIR(st.st_mode)) {
      // Versions are files; a folder here is not ours to remove.
      log::warn(kLogTarget, "stray folder among kept versions left alone", {{"path", shown}});
      continue;
    }
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) != 0) {
      log::warn(kLogTarget, "could not remove an old version",
                {{"path", shown}, {"error", contracts::store_error_text(disk::os_error(errno, shown))}});
      continue;
    }
    ++removed;
  }
  ::closedir(dir);
  // A broken-off listing is an error only when nothing was removed; if two files went before it is
  // reported, the answer is 2.
  if (read_error != 0 && removed == 0) return tl::unexpected(disk::os_error(read_error, ".tarnelo/versions"));
  return removed;
}

}  // namespace tarnelo::vaultstore
