#include "vaultstore/watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnelo::vaultstore {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

}  // namespace

FolderWatch::FolderWatch(fs::path root, std::optional<std::size_t> max_watches)
    : root_(std::move(root)), max_watches_(max_watches) {
  arm();
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::arm() {
  if (fd_ >= 0) ::close(fd_);
  folders_.clear();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    broken_ = true;
    return;
  }
  add_tree(root_);
}

bool FolderWatch::add_one(const fs::path& folder) {
  if (max_watches_ && folders_.size() >= *max_watches_) return false;
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone again: its parent's event says so
  folders_[wd] = folder;
  return true;
}

void FolderWatch::add_tree(const fs::path& folder) {
  if (broken_) return;
  if (!add_one(folder)) {
    broken_ = true;
    return;
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    if (!add_one(it->path())) {
      broken_ = true;
      return;
    }
  }
  // A folder that could not be walked may hold folders left unwatched.
  if (ec && ec != std::errc::no_such_file_or_directory) broken_ = true;
}

bool FolderWatch::changed() {
  bool seen = !looked_;
  looked_ = true;
  if (broken_) return true;
  alignas(inotify_event) char buffer[16384];
  bool rearm = false;  // events lost, or folders moved: paths known here may be stale
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      broken_ = true;
      return true;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      seen = true;
      if (event.mask & IN_Q_OVERFLOW) {
        rearm = true;
        continue;
      }
      if (event.mask & IN_IGNORED) {
        folders_.erase(event.wd);
        continue;
      }
      if ((event.mask & IN_MOVE_SELF) || ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM))) rearm = true;
      if (!rearm && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0) {
        auto parent = folders_.find(event.wd);
        if (parent != folders_.end()) add_tree(parent->second / std::string(name));
      }
    }
  }
  if (rearm && !broken_) arm();
  return seen || broken_;
}

}  // namespace tarnelo::vaultstore
