// Installing a downloaded update, only ever on the way out of the app, and
// the record that lets every start tell what a killed install or going back
// did.
//
// The install layer does what a desktop shell's updater does elsewhere, in
// four operations: its configuration (build constants and APPIMAGE), an
// updater built from it with one https endpoint and a public key, the
// newer-than-running test of a release description, and the install from
// the downloaded file. The install copies that file beside the AppImage
// ("<name>.tmp", beside the file a link named by APPIMAGE leads to),
// checking its minisign signature once more with the updater's key over the
// bytes it wrote, fsyncs it, sets mode 755, renames it over the old file and
// fsyncs the folder: a crash at any point leaves the old AppImage whole and
// runnable. Nothing is held whole in memory.
//
// Putting an AppImage in place (an install, or going back, back.hpp) is
// recorded first as `swap` in prefs.json: what is replaced, the temporary
// beside it, the SHA-256 of what goes in, the versions, and for an install
// the copy of the running AppImage kept for going back. The records that
// follow from it are written once the rename is done, and `swap` goes with
// them. A start that finds `swap` (a kill came between) hashes the AppImage:
//   it holds what the swap put in   the records are completed as if it had
//                                   ended (installed, previous, pending gone;
//                                   or, going back, installed and previous
//                                   gone)
//   it does not                     the temporary goes; an install's kept
//                                   copy goes and its pending update waits
//                                   for the next quit; a going back stays
//                                   recorded and the next quit ends it
// Only what a record names is removed beside the AppImage, and only by a run
// of that same AppImage; other files there are the user's.
//
// install_pending_update runs in the quit sequence after the sync cycles
// ended: it ends a going back left undone; drops a pending update that no
// longer verifies (or is not newer), one left while updates are off and one
// the user went back from; leaves it for a non-updater packaging; keeps a
// copy of the running AppImage under
// <data>/updates/previous/Tarnelo-{running}.AppImage; and answers whether the
// app should start again.
//
// The updates lock (a flock on <data>/updates) is held by an install, by
// going back, and by a download while it puts its file in place and records
// it; tidy_update_files, run at every start, takes it without waiting and
// otherwise leaves the files be. Under it, it reads prefs.json afresh (another
// process may have recorded a file since this one started) and removes what
// a killed install, going back or download left: files in updates/pending
// that neither `pending` nor `partial` names and files in updates/previous
// that neither `previous` nor an install's `swap` names, and records an
// install before this one wrote ahead of itself (`previous` naming the
// running version, `installed` naming one that does not run). A record names
// files by path and prefs.json is anyone's to edit: nothing outside the
// updates folders, or beside the AppImage under a name other than its own
// temporaries, is removed for one.
#pragma once

#include "app/state/app_state.hpp"
#include "app/updates/key.hpp"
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

UpdaterConfig read_updater_config(const AppState& state);
// Refuses an endpoint that is not https and a key that does not read.
tl::expected<Updater, std::string> build_updater(UpdaterConfig config, std::vector<std::string> endpoints,
                                                 std::string public_key);
// The description {"version", "notes", "url", "signature"} as an update for
// the running version, or NotNewer.
tl::expected<std::variant<ReleaseUpdate, NotNewer>, std::string> release_update(const Updater& updater,
                                                                                const nlohmann::json& description);
// Puts the file `artifact` in place of the AppImage, as described above.
// With `temp_is_ours` false a file already at "<name>.tmp" is someone's: it
// stays, and the install fails naming it.
// `on_write`: StateSeams::appimage_write.
tl::expected<void, std::string> install_update(const Updater& updater, const ReleaseUpdate& update,
                                               const std::filesystem::path& artifact, bool temp_is_ours = true,
                                               const std::function<void(std::size_t, std::size_t)>& on_write = {});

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

// Deletes the pending file and a partial download, and clears `pending`
// and `partial` (a failed save is ignored).
void drop_pending_update(AppState& state);

// Run once at start (desktop and headless), before any update work.
void tidy_update_files(AppState& state);

// --- shared by the install, going back and the download ---

std::filesystem::path pending_folder(const AppState& state);
std::filesystem::path previous_folder(const AppState& state);
// Whether `file` is an entry of `folder` itself (either named another way,
// through a link to the data folder, say).
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& folder);
// Removes `file` when it lies in `folder`; anything else is left alone.
void remove_in(const std::filesystem::path& file, const std::filesystem::path& folder);
// Where an AppImage swap writes: the file APPIMAGE leads to, links followed.
std::filesystem::path appimage_place(const std::filesystem::path& appimage);
// Copies `from` to `to` through the temporary `temp_name` beside it (fsync,
// mode, rename, folder fsync), without holding the file in memory; `hasher`
// sees every byte written and `check`, when given, may refuse them before
// the rename; `progress` as AtomicWriteOptions. With `temp_is_ours` false a
// file already under the temporary's name is not removed and the copy fails
// (EEXIST). Errors name the file they are about.
tl::expected<void, base::IoError> copy_file_through(
    const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode, const std::string& temp_name,
    ArtifactHasher* hasher = nullptr, std::function<tl::expected<void, base::IoError>()> check = {},
    std::function<void(std::size_t, std::size_t)> progress = {}, bool temp_is_ours = true);
// Whether a swap may write `temp` beside the AppImage: nothing has that name,
// or the swap recorded before (`recorded`) names it, so it is what a stopped
// install or going back of this program left.
bool temp_is_free_or_ours(const std::filesystem::path& temp, const std::optional<Swap>& recorded);
// The refusal when it is not: the file is someone's, and stays.
ShellError temp_in_the_way(const std::filesystem::path& temp, std::string_view what);
// Whether `previous` names the one copy the install keeps for going back,
// a file of its own there (prefs.json is anyone's to edit: going back runs
// what it names).
bool is_kept_copy(const AppState& state, const Previous& previous);

}  // namespace tarnelo::app
