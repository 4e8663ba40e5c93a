// Installing a downloaded update, only ever on the way out of the app.
//
// The install layer does what a desktop shell's updater does elsewhere, in
// four operations: its configuration (build constants and APPIMAGE), an
// updater built from it with one https endpoint and a public key, the
// newer-than-running test of a release description, and the install from
// bytes. The install checks the minisign signature once more with the
// updater's key, then writes the new AppImage beside the file APPIMAGE names
// ("<name>.tmp"), fsyncs it, sets mode 755, renames it over the old file and
// fsyncs the folder: a crash at any point leaves the old AppImage whole and
// runnable, and the next install reuses (so removes) the leftover temporary.
//
// install_pending_update runs in the quit sequence after the sync cycles
// ended: it drops a pending update that no longer verifies (or is not newer),
// one left while updates are off and one the user went back from; leaves it
// for a non-updater packaging; keeps a copy of the running AppImage under
// <data>/updates/previous/Tarnelo-{running}.AppImage; and answers whether the
// app should start again. `installed` and `previous` are recorded once the
// new AppImage is in place, never before: an install killed halfway leaves
// the records naming what runs, and the pending update for the next quit.
//
// The updates lock (a flock on <data>/updates) is held by an install and by
// a download while it writes and records its file; tidy_update_files, run at
// every start, takes it without waiting and otherwise leaves the files be. It
// removes what a killed install or download left: the temporary beside the
// AppImage and the going-back staging file, files in updates/pending that
// `pending` does not name and in updates/previous that `previous` does not
// name (a copy kept for an install that never took, or one already gone
// back to), and records an
// install before this one wrote ahead of itself (`previous` naming the
// running version, `installed` naming one that does not run).
#pragma once

#include "app/state/app_state.hpp"
#include "app/updates/status.hpp"
#include "base/atomic_file.hpp"

#include <functional>
#include <utility>
#include <variant>

namespace tarnelo::app {

// The never-fetched endpoint the updater is built with.
inline constexpr std::string_view kUpdatePlaceholderEndpoint = "https://127.0.0.1/tarnelo-update-placeholder";

struct UpdaterConfig {
  std::string running_version;
  PackageFormat format = PackageFormat::None;
  std::optional<std::filesystem::path> appimage;  // APPIMAGE, when set
};

struct Updater {
  UpdaterConfig config;
  std::vector<std::string> endpoints;
  std::string public_key;  // padded base64 of a minisign key file
};

struct ReleaseUpdate {
  std::string version;
  std::string notes;
  std::string signature;
};
struct NotNewer {};

UpdaterConfig read_updater_config();
// Refuses an endpoint that is not https and a key that does not read.
tl::expected<Updater, std::string> build_updater(UpdaterConfig config, std::vector<std::string> endpoints,
                                                 std::string public_key);
// The description {"version", "notes", "url", "signature"} as an update for
// the running version, or NotNewer.
tl::expected<std::variant<ReleaseUpdate, NotNewer>, std::string> release_update(const Updater& updater,
                                                                                const nlohmann::json& description);
tl::expected<void, std::string> install_update(const Updater& updater, const ReleaseUpdate& update,
                                               std::string_view bytes);

// A test's view into the AppImage write: called after each piece of the new
// file is written (bytes so far, total), before the fsync and the rename.
std::function<void(std::size_t written, std::size_t total)>& install_write_hook();

bool install_pending_update(AppState& state);

class UpdatesLock {
 public:
  // Waits for the lock (`wait`), or answers nullopt when another process or
  // thread holds it. A folder that cannot be made or opened (or, without
  // waiting, is not there) gives a lock that holds nothing: the caller goes
  // on as without one.
  static std::optional<UpdatesLock> take(const std::filesystem::path& data_dir, bool wait);
  UpdatesLock(UpdatesLock&& other) noexcept = default;
  UpdatesLock& operator=(UpdatesLock&&) = delete;
  UpdatesLock(const UpdatesLock&) = delete;

 private:
  explicit UpdatesLock(std::optional<base::FileLock> lock) : lock_(std::move(lock)) {}
  std::optional<base::FileLock> lock_;  // none: a lock that holds nothing
};

// Deletes the pending file and clears `pending` (a failed save is ignored).
void drop_pending_update(AppState& state);

// Run once at start (desktop and headless), before any update work.
void tidy_update_files(AppState& state);

}  // namespace tarnelo::app
