// The tarnelo:// link scheme on the desktop: the handler's desktop entry
// ("tarnelo-handler.desktop" under <data home>/applications) and the user's
// mimeapps.list, which register_url_scheme makes name that entry first for
// "x-scheme-handler/tarnelo" while keeping every other line of the file.
//
// register_url_scheme is file logic only (no environment, no log of
// failures): the caller resolves the XdgDirs and records the outcome. The
// file is replaced whole by one rename of a synced temporary file.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

struct XdgDirs {
  std::filesystem::path config_home;
  std::vector<std::filesystem::path> config_dirs;
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> data_dirs;
  std::vector<std::string> current_desktops;
};

inline constexpr const char* kHandlerEntry = "tarnelo-handler.desktop";
inline constexpr const char* kPackageEntry = "Tarnelo.desktop";
inline constexpr const char* kSchemeMime = "x-scheme-handler/tarnelo";

// The variable's value split at ":" (empty pieces dropped), else the default's.
std::vector<std::filesystem::path> xdg_dir_list(const char* variable, const char* fallback);
// From XDG_* and HOME; the "HOME is not set; …" error when no home is usable.
tl::expected<XdgDirs, std::string> resolve_xdg_dirs();

// <dir>/applications/<name> when that file exists.
std::optional<std::filesystem::path> find_desktop_entry(const std::filesystem::path& dir, const std::string& name);
tl::expected<void, std::string> register_url_scheme(const XdgDirs& dirs);

// The handler entry for the program at this path.
std::string handler_entry_text(const std::filesystem::path& program);
// Writes the handler entry into <data home>/applications and makes it the
// default through xdg-mime (10 s at most); an error text when either fails.
tl::expected<void, std::string> register_deep_link_handler(const XdgDirs& dirs, const std::filesystem::path& program);
// For the quit: the xdg-mime run under way is given up at once and none
// starts after it, so the program's end never waits for a desktop tool.
void stop_xdg_mime_runs();

// The outcome of the last registration at start (absent: it succeeded or
// has not run), read by app_info.
void record_scheme_error(std::optional<std::string> error);
std::optional<std::string> recorded_scheme_error();

}  // namespace tarnelo::app
