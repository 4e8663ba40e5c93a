#include "app/updates/back.hpp"

#include "app/updates/check.hpp"
#include "app/updates/install.hpp"
#include "app/updates/key.hpp"
#include "app/updates/version.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "contracts/conversions.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarnelo::app {

std::filesystem::path staging_path(const std::filesystem::path& appimage) {
  std::filesystem::path staging = appimage;
  staging.replace_extension(".back");
  // An AppImage named "….back" would stage under its own name, and the
  // write would first remove the AppImage itself.
  if (staging == appimage) staging += ".back";
  return staging;
}

ShellResult<Prefs> clear_install_record(AppState& state) {
  return update_registry(state, [](Prefs& prefs) {
    prefs.update_state.installed.reset();
    prefs.update_state.previous.reset();
    prefs.update_state.swap.reset();
  });
}

namespace {

// The kept copy in place of the AppImage, through the swap's staging file.
// What is under that name is ours only as far as the swap recorded before
// this step says (`recorded`), and is then removed first; anything else
// there is someone's, stays, and the going back fails naming it.
ShellResult<void> put_back(const AppState& state, const std::filesystem::path& kept, const Swap& swap,
                           const std::optional<Swap>& recorded) {
  const std::filesystem::path temp(swap.temp);
  if (!temp_is_free_or_ours(temp, recorded)) return contracts::unexpected(temp_in_the_way(temp, "going back"));
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  auto put = copy_file_through(kept, swap.appimage, 0755, temp.filename().string(), nullptr, {},
                               state.seams.appimage_write, false);
  if (!put) {
    if (put.error().errnum == EEXIST) return contracts::unexpected(temp_in_the_way(temp, "going back"));
    return contracts::unexpected(contracts::to_shell_error(put.error()));
  }
  return {};
}

}  // namespace

ShellResult<nlohmann::json> go_back_version(AppState& state) {
  auto files = UpdatesLock::take(state.data_dir, true);
  auto read = registry_from_file(state);
  TARNELO_TRY(read);
  const std::optional<Previous> previous = read->update_state.previous;
  if (!previous || !is_kept_copy(state, *previous))
    return contracts::unexpected(contracts::bad_request_error("no previous version is kept on this device"));
  const char* image = std::getenv("APPIMAGE");
  if (!image || image[0] == '\0')
    return contracts::unexpected(contracts::unavailable_error(
        "going back is available for the AppImage; reinstall the older version here"));
  // The write lands on the file APPIMAGE names, through any link to it, and
  // stages beside that file under that file's name.
  const std::filesystem::path place = appimage_place(image);
  auto kept = digests_of_file(previous->file);
  if (!kept) return contracts::unexpected(contracts::to_shell_error(kept.error()));
  // What the user left is not offered again, nor installed at the next quit
  // from a download made before, until a newer release comes: the version
  // that runs, or the one the last install put in place when that is newer.
  std::string left = app_version_text();
  auto left_version = parse_version(left);
  if (const auto& installed = read->update_state.installed) {
    auto put = parse_version(installed->version);
    if (put && (!left_version || compare_versions(*put, *left_version) == std::strong_ordering::greater)) {
      left = installed->version;
      left_version = put;
    }
  }
  const Swap swap{"back", place.string(), staging_path(place).string(), kept->sha256, left, previous->version, "",
                  std::nullopt};
  // Refused before anything is recorded: a file of the user's under the
  // staging name.
  if (!temp_is_free_or_ours(swap.temp, read->update_state.swap))
    return contracts::unexpected(temp_in_the_way(swap.temp, "going back"));
  UpdateState before;
  std::optional<std::string> dropped_file;
  auto recorded = update_registry_or_roll_back(state, [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    before = u;
    u.swap = swap;
    u.went_back_from = left;
    if (u.pending && left_version) {
      auto pending = parse_version(u.pending->version);
      if (!pending || compare_versions(*pending, *left_version) != std::strong_ordering::greater) {
        dropped_file = u.pending->file;
        u.pending.reset();
      }
    }
  });
  TARNELO_TRY(recorded);
  if (auto put = put_back(state, previous->file, swap, read->update_state.swap); !put) {
    // Nothing was put in place: the records are as they were.
    update_registry_or_log(state, "going back undone", [&](Prefs& prefs) {
      UpdateState& u = prefs.update_state;
      if (u.swap != swap) return;
      u.swap = before.swap;
      u.went_back_from = before.went_back_from;
      u.pending = before.pending;
    });
    return contracts::unexpected(put.error());
  }
  auto cleared = clear_install_record(state);
  if (dropped_file) remove_in(*dropped_file, pending_folder(state));
  TARNELO_TRY(cleared);
  return nlohmann::json::object();
}

void finish_going_back(AppState& state, const Swap& swap) {
  // Another AppImage's going back is that one's to end.
  const char* image = std::getenv("APPIMAGE");
  if (!image || image[0] == '\0' || appimage_place(image) != std::filesystem::path(swap.appimage) ||
      staging_path(swap.appimage) != std::filesystem::path(swap.temp))
    return;
  const std::optional<Previous> previous = registry_snapshot(state).update_state.previous;
  if (!previous || previous->version != swap.to || !is_kept_copy(state, *previous)) {
    log::warn(kUpdateLogTarget, "a going back left undone has no kept copy any more; the current version stays",
              {{"version", swap.to}});
    update_registry_or_log(state, "going back ended", [&](Prefs& prefs) {
      if (prefs.update_state.swap == swap) prefs.update_state.swap.reset();
    });
    return;
  }
  if (auto put = put_back(state, previous->file, swap, swap); !put) {
    log::warn(kUpdateLogTarget, "a going back left undone could not be ended; the next quit tries again",
              {{"error", put.error().message}});
    return;
  }
  (void)clear_install_record(state);
  log::info(kUpdateLogTarget, "a going back left undone has ended", {{"version", swap.to}});
}

}  // namespace tarnelo::app
