#include "vaultstore/watch.hpp"

#include <atomic>
#include <cmath>

#include "vaultstore/store.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnelo::vaultstore {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// Events kept for a watch that has not looked for a while; beyond this many
// they count as lost (the watch then walks and sets its watches again).
constexpr std::size_t kPendingLimit = 16384;

// What the rescan never reads: the store's own database, staging and
// versions under .tarnelo, and the .trash folder at the top. The store
// writes there all the time (a search catch-up's or a cycle's database
// writes, a staged download, a version kept); counting those writes made
// the next rescan walk the whole copy for nothing.
bool ignored_child(const std::string& parent_rel, std::string_view name) {
  if (parent_rel.empty()) return name == ".trash";
  return is_store_internal(parent_rel + "/" + std::string(name));
}

}  // namespace

// One inotify instance for every watch of the process. The user's instances
// are few (128 by default, shared by all their programs) while watches are
// many: an instance per copy ran out on busy desktops, and a copy without
// one walks its whole folder at every rescan. Events are read by whichever
// watch looks next and handed to the watches that own their descriptor.
struct FolderWatch::Inbox {
  struct Event {
    int wd;
    std::uint32_t mask;
    std::string name;
  };
  std::vector<Event> events;
  bool lost = false;
};

struct FolderWatch::Hub {

  std::mutex m;
  int fd = -1;
  std::map<int, std::vector<Inbox*>> owners;  // descriptor → the inboxes of the watches that asked for it
  std::vector<Inbox*> inboxes;                // every live watch's

  Hub() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Hub() {
    if (fd >= 0) ::close(fd);
  }

  static std::shared_ptr<Hub> shared() {
    static std::mutex made_mutex;
    static std::weak_ptr<Hub> made;
    std::lock_guard l(made_mutex);
    auto hub = made.lock();
    if (!hub || hub->fd < 0) {
      hub = std::make_shared<Hub>();
      made = hub;
    }
    return hub;
  }

  // Reads every event waiting and hands it out (under m). False when the
  // instance cannot be read any more.
  bool pump() {
    alignas(inotify_event) char buffer[16384];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return true;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          for (Inbox* inbox : inboxes) inbox->lost = true;
          continue;
        }
        auto it = owners.find(event.wd);
        if (it == owners.end()) continue;  // a descriptor given back
        for (Inbox* inbox : it->second) {
          if (inbox->events.size() >= kPendingLimit) {
            inbox->lost = true;
            continue;
          }
          inbox->events.push_back({event.wd, event.mask, event.len > 0 ? std::string(name) : std::string()});
        }
        if (event.mask & IN_IGNORED) owners.erase(it);
      }
    }
  }

  // Gives back one watch's descriptor; the folder stays watched while
  // another watch holds it (under m).
  void release(int wd, Inbox* inbox) {
    auto it = owners.find(wd);
    if (it == owners.end()) return;
    std::erase(it->second, inbox);
    if (it->second.empty()) {
      owners.erase(it);
      (void)::inotify_rm_watch(fd, wd);
    }
  }
};

namespace {

// The k-th watch of the process moves its first quiet walk back by the
// fractional part of k times the golden ratio, scaled into 0 to 0.95 of the
// period: any number of watches made one after the other spread evenly.
std::chrono::milliseconds spread_phase(std::chrono::milliseconds period) {
  static std::atomic<unsigned> made{0};
  const unsigned k = made++;
  const double golden = 0.6180339887498949;
  const double fraction = static_cast<double>(k) * golden - std::floor(static_cast<double>(k) * golden);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(period.count()) * 0.95 * fraction));
}

}  // namespace

FolderWatch::FolderWatch(fs::path root, std::optional<std::size_t> max_watches, std::chrono::milliseconds walk_period)
    : root_(std::move(root)),
      max_watches_(max_watches),
      walk_period_(walk_period),
      phase_(spread_phase(walk_period)),
      hub_(Hub::shared()),
      inbox_(std::make_unique<Inbox>()) {
  {
    std::lock_guard l(hub_->m);
    hub_->inboxes.push_back(inbox_.get());
  }
  arm();
}

FolderWatch::~FolderWatch() {
  std::lock_guard l(hub_->m);
  for (const auto& [wd, _] : folders_) hub_->release(wd, inbox_.get());
  std::erase(hub_->inboxes, inbox_.get());
}

void FolderWatch::arm() {
  {
    std::lock_guard l(hub_->m);
    for (const auto& [wd, _] : folders_) hub_->release(wd, inbox_.get());
    inbox_->events.clear();
    inbox_->lost = false;
  }
  folders_.clear();
  root_wd_ = -1;
  if (hub_->fd < 0) {
    broken_ = true;
    return;
  }
  add_tree(root_);
}

std::string FolderWatch::relative(const fs::path& folder) const {
  fs::path base = root_;
  if (!base.has_filename()) base = base.parent_path();  // a root given with a trailing '/'
  std::string rel = folder.lexically_relative(base).generic_string();
  return rel == "." ? std::string() : rel;
}

bool FolderWatch::add_one(const fs::path& folder) {
  if (max_watches_ && folders_.size() >= *max_watches_) return false;
  std::lock_guard l(hub_->m);
  const int wd = ::inotify_add_watch(hub_->fd, folder.c_str(), kMask);
  if (wd < 0) return errno == ENOENT || errno == ENOTDIR;  // gone again: its parent's event says so
  auto& owners = hub_->owners[wd];
  if (std::find(owners.begin(), owners.end(), inbox_.get()) == owners.end()) owners.push_back(inbox_.get());
  std::string rel = relative(folder);
  if (rel.empty()) root_wd_ = wd;
  folders_[wd] = std::move(rel);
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
    if (ignored_child(relative(it->path().parent_path()), it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!add_one(it->path())) {
      broken_ = true;
      return;
    }
  }
  // A folder that could not be walked may hold folders left unwatched.
  if (ec && ec != std::errc::no_such_file_or_directory) broken_ = true;
}

bool FolderWatch::changed() {
  const auto now = std::chrono::steady_clock::now();
  // The quiet walks keep to this watch's own points of the period: the
  // first comes between a twentieth of the period and the whole of it after
  // the first look, then one each period, whatever walks came between.
  const bool first = !looked_;
  if (first) next_walk_ = now + walk_period_ - phase_;
  const bool due = !first && now >= next_walk_;
  const bool seen = look();
  if (due)
    while (next_walk_ <= now) next_walk_ += walk_period_;
  walk_due_only_ = due && !seen;
  return seen || due;
}

bool FolderWatch::look() {
  bool seen = !looked_;
  looked_ = true;
  if (broken_) return true;
  if (root_wd_ < 0) {
    // The copy's folder itself is not watched (it was gone when the watches
    // were set, or went since): nothing would tell when it comes back, so
    // every look walks, and tries to set the watches again.
    arm();
    return true;
  }
  std::vector<Inbox::Event> events;
  bool rearm = false;  // events lost, or folders moved: paths known here may be stale
  {
    std::lock_guard l(hub_->m);
    if (!hub_->pump()) {
      broken_ = true;
      return true;
    }
    events.swap(inbox_->events);
    rearm = inbox_->lost;
    inbox_->lost = false;
  }
  if (rearm) seen = true;
  for (const Inbox::Event& event : events) {
    if (event.mask & IN_IGNORED) {
      seen = true;
      folders_.erase(event.wd);
      if (event.wd == root_wd_) root_wd_ = -1;
      continue;
    }
    auto parent = folders_.find(event.wd);
    if (parent == folders_.end()) continue;  // from before the watches were set again
    if (!event.name.empty() && ignored_child(parent->second, event.name)) continue;
    seen = true;
    if ((event.mask & IN_MOVE_SELF) || ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM))) rearm = true;
    if (!rearm && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !event.name.empty())
      add_tree(root_ / parent->second / event.name);
  }
  if (rearm && !broken_) arm();
  return seen || broken_;
}

}  // namespace tarnelo::vaultstore
