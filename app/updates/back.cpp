#include "app/updates/back.hpp"

#include "app/desktop.hpp"
#include "app/updates/install.hpp"
#include "app/updates/version.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/try.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tarnelo::app {

std::filesystem::path staging_path(const std::filesystem::path& appimage) {
  std::filesystem::path staging = appimage;
  staging.replace_extension(".back");
  return staging;
}

ShellResult<Prefs> clear_install_record(AppState& state) {
  return update_registry(state, [](Prefs& prefs) {
    prefs.update_state.installed.reset();
    prefs.update_state.previous.reset();
  });
}

namespace {

// The one place the install at quit keeps the previous version. prefs.json is
// a file anyone with the user's rights can edit; going back runs what it
// names, so only that kept copy is ever put in place of the program.
bool is_kept_copy(const AppState& state, const Previous& previous) {
  const std::filesystem::path expected =
      state.data_dir / "updates" / "previous" / ("Tarnelo-" + previous.version + ".AppImage");
  if (previous.version.empty() || previous.version.find('/') != std::string::npos ||
      std::filesystem::path(previous.file) != expected)
    return false;
  struct stat st;
  return ::lstat(expected.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ShellResult<nlohmann::json> go_back_version(AppState& state) {
  Prefs snapshot = registry_snapshot(state);
  const auto& previous = snapshot.update_state.previous;
  if (!previous || !is_kept_copy(state, *previous))
    return contracts::unexpected(contracts::bad_request_error("no previous version is kept on this device"));
  const char* image = std::getenv("APPIMAGE");
  if (!image || image[0] == '\0')
    return contracts::unexpected(contracts::unavailable_error(
        "going back is available for the AppImage; reinstall the older version here"));
  const std::filesystem::path appimage = image;
  auto bytes = base::read_file(previous->file);
  if (!bytes) return contracts::unexpected(contracts::to_shell_error(bytes.error()));
  base::AtomicWriteOptions options;
  options.mode = 0755;
  // The write lands on the file APPIMAGE names, through any link to it, and
  // stages beside that file under that file's name: where a start's tidy-up
  // looks for a go back that never ended.
  std::error_code ec;
  std::filesystem::path replaced = std::filesystem::canonical(appimage, ec);
  if (ec) replaced = appimage;
  options.temp_name = staging_path(replaced).filename().string();
  options.progress = install_write_hook();
  if (auto written = base::write_file_atomic(appimage, *bytes, options); !written)
    return contracts::unexpected(contracts::to_shell_error(written.error()));
  // What the user left is not offered again, nor installed at the next quit
  // from a download made before, until a newer release comes: the version
  // that runs, or the one the last install put in place when that is newer.
  std::string left = app_version_text();
  auto left_version = parse_version(left);
  if (const auto& installed = snapshot.update_state.installed) {
    auto put = parse_version(installed->version);
    if (put && (!left_version || compare_versions(*put, *left_version) == std::strong_ordering::greater)) {
      left = installed->version;
      left_version = put;
    }
  }
  std::optional<std::string> dropped_file;
  auto cleared = update_registry(state, [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    u.installed.reset();
    u.previous.reset();
    u.went_back_from = left;
    if (u.pending && left_version) {
      auto pending = parse_version(u.pending->version);
      if (!pending || compare_versions(*pending, *left_version) != std::strong_ordering::greater) {
        dropped_file = u.pending->file;
        u.pending.reset();
      }
    }
  });
  TARNELO_TRY(cleared);
  if (dropped_file) {
    std::error_code ec;
    std::filesystem::remove(*dropped_file, ec);
  }
  return nlohmann::json::object();
}

}  // namespace tarnelo::app
