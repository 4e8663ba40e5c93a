// The state of the disk under a folder, in the words the sync status and
// a failed write show.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

// What the disk under the first of `folders` that is in trouble has: full
// (under 1 MiB left to this user), read-only, or failing (it cannot even be
// asked). "The disk holding “<folder>” is full"; none when every disk looks
// well. Two system calls a folder.
std::optional<std::string> disk_cause(const std::vector<std::filesystem::path>& folders);

}  // namespace tarnelo::app
