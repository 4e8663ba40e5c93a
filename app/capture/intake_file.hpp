// A file item handed over by the shell: it must lie in the intake folder
// (the data directory's "intake"), and it is read whole.
//
// Threads: read_intake_file blocks its caller.
#pragma once

#include "contracts/error.hpp"

#include <filesystem>
#include <string>

namespace tarnelo::app::capture {

// Component by component: the intake folder's components first, then at
// least one more, none of them "..".
bool inside_intake(const std::filesystem::path& intake, const std::filesystem::path& path);

// The whole file, or internal "io: …" with the system's message.
contracts::ShellResult<std::string> read_intake_file(const std::filesystem::path& path);

}  // namespace tarnelo::app::capture
