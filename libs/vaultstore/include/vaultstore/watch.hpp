// Whether anything changed under a copy's folder since the last look, so a
// periodic rescan can be skipped while nothing did.
//
// Every folder of the copy carries an inotify watch; a folder that appears
// gets one as its event is read. All the watches of the process share one
// inotify instance (the user's instances are few and shared by all their
// programs); the events are read by whichever watch looks next and kept for
// the watch they belong to. changed() answers true whenever the answer
// is not certain:
//   - the first call (nothing was looked at yet);
//   - an event of any kind since the previous call;
//   - the kernel's event queue overflowed (events were lost), or a folder
//     was moved (the paths known here may be stale): the watches are set
//     again from a new walk;
//   - the copy's folder itself has no watch (it was missing, or was
//     removed or moved away): every look, until the watches can be set on
//     it again;
//   - a watch could not be set on every folder (the user's inotify limit,
//     or `max_watches` reached), or the events could not be read: the watch
//     is broken and answers true from then on;
//   - its next quiet walk is due: inotify does not see everything (an edit
//     through a hard link whose other name lies outside the copy, changes
//     made by another machine on a network file system), so a copy is
//     walked once each `walk_period` whatever else made it walk. Each
//     watch's walks keep to its own point of the period (the watches of a
//     process spread evenly over it), so the copies of a device are not
//     all walked at once.
// Writes of the program itself to the copy's files count like any other:
// after them the next rescan runs. What the rescan never reads is neither
// watched nor counted: the store's database, staging and versions under
// .tarnelo (not the rest of .tarnelo, where the local ignore rules live) and
// the .trash folder at the top.
//
// Threads: one thread at a time for one watch; different watches may look
// from different threads. Errors: none; a failure makes it broken.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnelo::vaultstore {

// How often a quiet watch still has the copy walked: what inotify cannot see
// (an edit through a hard link kept outside the copy, another machine's
// change on a network file system) reaches the server within this. A walk
// of 20 copies of 5,000 files costs about half a CPU-second, so every five
// minutes it alone took most of an idle budget of 0.15 CPU-seconds a minute.
inline constexpr std::chrono::milliseconds kQuietWalkPeriod = std::chrono::minutes(15);

class FolderWatch {
 public:
  // `max_watches`: at most this many folders are watched, standing for a
  // smaller system limit; nullopt leaves only the system's.
  explicit FolderWatch(std::filesystem::path root, std::optional<std::size_t> max_watches = std::nullopt,
                       std::chrono::milliseconds walk_period = kQuietWalkPeriod);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool changed();
  // The last changed() answered true only because the quiet walk was due:
  // nothing was seen, and the walk is background work.
  bool walk_due_only() const { return walk_due_only_; }
  // The next changed() answers true: what the last one reported was not
  // acted on.
  void unsure() { looked_ = false; }
  bool broken() const { return broken_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  bool look();  // changed() without the walk period
  void arm();
  void add_tree(const std::filesystem::path& folder);
  bool add_one(const std::filesystem::path& folder);
  std::string relative(const std::filesystem::path& folder) const;

  struct Hub;
  struct Inbox;
  std::filesystem::path root_;
  std::optional<std::size_t> max_watches_;
  std::chrono::milliseconds walk_period_;
  // The next quiet walk, and how far into the period this watch's walks
  // are moved back.
  std::chrono::steady_clock::time_point next_walk_{};
  std::chrono::milliseconds phase_{0};
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Inbox> inbox_;
  std::map<int, std::string> folders_;  // watch descriptor → folder below the root, '/'-joined
  int root_wd_ = -1;                    // the root's own watch; -1 while it has none
  bool broken_ = false;
  bool looked_ = false;
  bool walk_due_only_ = false;
};

}  // namespace tarnelo::vaultstore
