// Whether anything changed under a copy's folder since the last look, so a
// periodic rescan can be skipped while nothing did.
//
// Every folder of the copy carries an inotify watch; a folder that appears
// gets one as its event is read. changed() answers true whenever the answer
// is not certain:
//   - the first call (nothing was looked at yet);
//   - an event of any kind since the previous call;
//   - the kernel's event queue overflowed (events were lost), or a folder
//     was moved (the paths known here may be stale): the watches are set
//     again from a new walk;
//   - a watch could not be set on every folder (the user's inotify limit,
//     or `max_watches` reached), or the events could not be read: the watch
//     is broken and answers true from then on.
// Writes of the program itself count like any other: after them the next
// rescan runs.
//
// Threads: one thread at a time. Errors: none; a failure makes it broken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarnelo::vaultstore {

class FolderWatch {
 public:
  // `max_watches`: at most this many folders are watched, standing for a
  // smaller system limit; nullopt leaves only the system's.
  explicit FolderWatch(std::filesystem::path root, std::optional<std::size_t> max_watches = std::nullopt);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool changed();
  // The next changed() answers true: what the last one reported was not
  // acted on.
  void unsure() { looked_ = false; }
  bool broken() const { return broken_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  void arm();
  void add_tree(const std::filesystem::path& folder);
  bool add_one(const std::filesystem::path& folder);

  std::filesystem::path root_;
  std::optional<std::size_t> max_watches_;
  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;  // watch descriptor → folder
  bool broken_ = false;
  bool looked_ = false;
};

}  // namespace tarnelo::vaultstore
