// Moments of the work a test may step into, and the time limits it may
// shorten, held by the state so every layer under the program reaches them;
// empty members do nothing. A test sets them
// on a state it built before it runs the commands that reach them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tarnelo::app {

struct StateSeams {
  // After each piece of a new AppImage is written (bytes so far, total),
  // before the fsync and the rename: the install's and going back's.
  std::function<void(std::size_t written, std::size_t total)> appimage_write;
  // A rename's relink: between the planning and the move (another writer's
  // edit at that moment), and before each rewritten page's write (its new
  // path; a writer that keeps changing it).
  std::function<void()> relink_after_planning;
  std::function<void(const std::string& new_path)> relink_before_page_write;
  // A folder import: between the scan and the first file read.
  std::function<void()> import_after_folder_scan;
  // A calendar or contacts item: between its look-up and its write or delete.
  std::function<void(const std::string& path)> before_item_write;
  // The whole-request limit of a logout (servers/logout.hpp).
  std::chrono::milliseconds logout_limit{10'000};
};

}  // namespace tarnelo::app
