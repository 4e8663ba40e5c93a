#include "app/updates/install.hpp"

#include "app/updates/version.hpp"
#include "app/updates/back.hpp"
#include "app/updates/check.hpp"
#include "app/updates/key.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarnelo::app {

namespace mini = platform::minisign;

namespace {

void clear_pending_record(AppState& state) {
  (void)update_registry(state, [&](Prefs& prefs) { prefs.update_state.pending.reset(); });
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::filesystem::path previous_folder(const AppState& state) { return state.data_dir / "updates" / "previous"; }

// Copies the running AppImage into the previous-version folder, beside what
// is kept there already: the older copy goes only once the install took
// (keep_only), so a failed install leaves `previous` and its file as they were.
std::optional<Previous> keep_previous(const AppState& state, const std::filesystem::path& appimage,
                                      const std::string& running) {
  const std::filesystem::path folder = previous_folder(state);
  if (!base::create_folders(folder, 0755)) return std::nullopt;
  const std::filesystem::path copy = folder / ("Tarnelo-" + running + ".AppImage");
  auto bytes = base::read_file(appimage);
  if (!bytes) return std::nullopt;
  base::AtomicWriteOptions options;
  options.mode = 0755;
  if (!base::write_file_atomic(copy, *bytes, options)) return std::nullopt;
  return Previous{running, copy.string()};
}

// Leaves the previous-version folder holding `kept` alone.
void keep_only(const AppState& state, const std::filesystem::path& kept) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(previous_folder(state), ec))
    if (entry.path() != kept) std::filesystem::remove_all(entry.path(), ec);
}

// The temporary names the AppImage is written through (install) and staged
// under (going back), beside the file APPIMAGE names or the one it links to.
std::vector<std::filesystem::path> appimage_leftovers(const std::filesystem::path& appimage) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const std::filesystem::path& place : {appimage, std::filesystem::canonical(appimage, ec)}) {
    if (place.empty()) continue;
    std::filesystem::path tmp = place;
    tmp += ".tmp";
    out.push_back(tmp);
    out.push_back(staging_path(place));
  }
  return out;
}

// Whether a file of the updates folder is the one a record names: the
// record keeps the path the data folder had when it was written, and the
// same folder may be reached another way now (a link to it).
bool recorded_file(const std::filesystem::path& entry, const std::string& recorded) {
  if (entry == std::filesystem::path(recorded)) return true;
  std::error_code ec;
  return std::filesystem::equivalent(entry, recorded, ec);
}

}  // namespace

std::optional<UpdatesLock> UpdatesLock::take(const std::filesystem::path& data_dir, bool wait) {
  const std::filesystem::path folder = data_dir / "updates";
  // Only who writes update files makes the folder; a start's tidy-up in a
  // data folder without one has nothing there to guard.
  std::error_code ec;
  if (!wait && !std::filesystem::is_directory(folder, ec)) return UpdatesLock(std::nullopt);
  if (!base::create_folders(folder, 0700)) return UpdatesLock(std::nullopt);
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return UpdatesLock(std::nullopt);
  auto lock = base::FileLock::on_descriptor(std::move(fd), wait);
  if (!lock) return UpdatesLock(std::nullopt);
  if (!*lock) return std::nullopt;  // held by another
  return UpdatesLock(std::move(*lock));
}

void drop_pending_update(AppState& state) {
  const auto pending = registry_snapshot(state).update_state.pending;
  if (!pending) return;
  remove_quietly(pending->file);
  clear_pending_record(state);
}

void tidy_update_files(AppState& state) {
  auto lock = UpdatesLock::take(state.data_dir, false);
  if (!lock) return;  // an install or a download is at work
  const std::string running = app_version_text();
  // Whatever an AppImage starts inherits APPIMAGE: only an AppImage run's
  // own install or going back wrote beside the file it names.
  const char* image = std::getenv("APPIMAGE");
  if (image && image[0] != '\0' && package_format() == PackageFormat::AppImage)
    for (const auto& leftover : appimage_leftovers(image)) remove_quietly(leftover);
  const UpdateState u = registry_snapshot(state).update_state;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state.data_dir / "updates" / "pending", ec))
    if (!u.pending || !recorded_file(entry.path(), u.pending->file)) std::filesystem::remove_all(entry.path(), ec);
  for (const auto& entry : std::filesystem::directory_iterator(previous_folder(state), ec))
    if (!u.previous || !recorded_file(entry.path(), u.previous->file)) std::filesystem::remove_all(entry.path(), ec);
  // Records that an install wrote before it installed, and that name what
  // does not run: the copy of the running version is no version to go back to.
  const bool stale_previous = u.previous && u.previous->version == running;
  const bool stale_installed = u.installed && u.installed->from == running && u.installed->version != running;
  if (!stale_previous && !stale_installed) return;
  if (stale_previous) remove_quietly(u.previous->file);
  (void)update_registry(state, [&](Prefs& prefs) {
    UpdateState& now = prefs.update_state;
    if (stale_previous && now.previous && now.previous->version == running) now.previous.reset();
    if (stale_installed && now.installed && now.installed->from == running && now.installed->version != running)
      now.installed.reset();
  });
}

std::function<void(std::size_t, std::size_t)>& install_write_hook() {
  static std::function<void(std::size_t, std::size_t)> hook;
  return hook;
}

UpdaterConfig read_updater_config() {
  UpdaterConfig config{app_version_text(), package_format(), std::nullopt};
  if (const char* image = std::getenv("APPIMAGE"); image && image[0] != '\0') config.appimage = image;
  return config;
}

tl::expected<Updater, std::string> build_updater(UpdaterConfig config, std::vector<std::string> endpoints,
                                                 std::string public_key) {
  if (endpoints.empty()) return tl::unexpected(std::string("the updater needs an endpoint"));
  for (const std::string& e : endpoints)
    if (!e.starts_with("https://")) return tl::unexpected("the updater's endpoint is not https: " + e);
  auto key_text = mini::base64_decode(public_key);
  if (!key_text || !parse_update_key(*key_text)) return tl::unexpected(std::string("the updater's public key does not read"));
  return Updater{std::move(config), std::move(endpoints), std::move(public_key)};
}

tl::expected<std::variant<ReleaseUpdate, NotNewer>, std::string> release_update(const Updater& updater,
                                                                                const nlohmann::json& description) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = description.find(key);
    if (it == description.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text("version"), notes = text("notes"), url = text("url"), signature = text("signature");
  if (!description.is_object() || !version || !notes || !url || !signature)
    return tl::unexpected(std::string("the release description does not read"));
  auto offered = parse_version(*version);
  TARNELO_TRY(offered);
  auto running = parse_version(updater.config.running_version);
  TARNELO_TRY(running);
  if (compare_versions(*offered, *running) != std::strong_ordering::greater) return NotNewer{};
  return ReleaseUpdate{*version, *notes, *signature};
}

tl::expected<void, std::string> install_update(const Updater& updater, const ReleaseUpdate& update,
                                               std::string_view bytes) {
  auto key = parse_update_key(*mini::base64_decode(updater.public_key));
  if (!key) return tl::unexpected(key.error().text());
  if (auto verified = verify_signature_text({*key}, byte_span(bytes), update.signature); !verified)
    return tl::unexpected(verified.error().text());
  switch (updater.config.format) {
    case PackageFormat::AppImage: break;
    case PackageFormat::Nsis: return tl::unexpected(std::string("nsis installers are not run on Linux"));
    default: return tl::unexpected(std::string("this packaging is not updated by the app"));
  }
  if (!updater.config.appimage) return tl::unexpected(std::string("APPIMAGE is not set"));
  base::AtomicWriteOptions options;
  options.mode = 0755;
  options.progress = install_write_hook();
  if (auto written = base::write_file_atomic(*updater.config.appimage, bytes, options); !written)
    return tl::unexpected(written.error().text);
  return {};
}

bool install_pending_update(AppState& state) {
  const std::string running = app_version_text();
  Prefs snapshot = registry_snapshot(state);
  if (!snapshot.update_state.pending) return false;
  const Pending pending = *snapshot.update_state.pending;
  auto files = UpdatesLock::take(state.data_dir, true);
  // The user's word after the download: updates switched off, or this very
  // version left by going back.
  if (snapshot.updates.mode == UpdateMode::Off) {
    log::info(kUpdateLogTarget, "updates are off; the downloaded update was dropped", {{"version", pending.version}});
    drop_pending_update(state);
    return false;
  }
  if (const auto& back = snapshot.update_state.went_back_from) {
    auto left = parse_version(*back), offered = parse_version(pending.version);
    if (left && offered && compare_versions(*offered, *left) != std::strong_ordering::greater) {
      log::info(kUpdateLogTarget, "the downloaded update is a version gone back from; dropped",
                {{"version", pending.version}});
      drop_pending_update(state);
      return false;
    }
  }
  auto bytes = base::read_file(pending.file);
  if (!bytes) return false;

  const auto keys = load_update_key();
  AnnouncedArtifact announced{pending.target, bytes->size(), sha256_hex(byte_span(*bytes)), pending.signature,
                              pending.version};
  auto verified = verify_update_signature(keys, byte_span(*bytes), announced);
  auto pending_version = parse_version(pending.version);
  auto running_version = parse_version(running);
  // A release for another machine is as useless as one that does not verify.
  if (!verified || pending.target != kUpdateTarget || !pending_version || !running_version ||
      compare_versions(*pending_version, *running_version) != std::strong_ordering::greater) {
    log::warn(kUpdateLogTarget, "the downloaded update no longer verifies; dropped", {{"version", pending.version}});
    remove_quietly(pending.file);
    clear_pending_record(state);
    return false;
  }

  const UpdaterConfig config = read_updater_config();
  if (config.format != PackageFormat::AppImage && config.format != PackageFormat::Nsis) {
    log::info(kUpdateLogTarget, "update ready but this is not an updater install (or a dev build); not installed");
    return false;
  }
  auto again = verify_signature_text(keys, byte_span(*bytes), pending.signature);
  if (!again) return false;

  std::optional<Previous> previous;
  if (config.appimage) previous = keep_previous(state, *config.appimage, running);

  std::string error;
  const std::string public_key = mini::base64_encode(byte_span(again->key.text));
  auto updater = build_updater(config, {std::string(kUpdatePlaceholderEndpoint)}, public_key);
  std::optional<ReleaseUpdate> update;
  if (!updater) {
    error = updater.error();
  } else {
    nlohmann::json description = {{"version", pending.version},
                                  {"notes", pending.notes},
                                  {"url", kUpdatePlaceholderEndpoint},
                                  {"signature", pending.signature}};
    auto answer = release_update(*updater, description);
    if (!answer) error = answer.error();
    else if (std::holds_alternative<NotNewer>(*answer)) error = "not newer than the running version";
    else update = std::get<ReleaseUpdate>(*answer);
  }
  if (update) {
    if (auto installed = install_update(*updater, *update, *bytes); !installed) error = installed.error();
  }
  remove_quietly(pending.file);
  if (error.empty()) {
    // Recorded once the new AppImage is in place, so the records never name
    // a version that does not run; a failed save does not undo the install.
    if (previous) keep_only(state, previous->file);
    (void)update_registry(state, [&](Prefs& prefs) {
      prefs.update_state.installed = Installed{running, pending.version, pending.notes};
      prefs.update_state.pending.reset();
      if (previous) prefs.update_state.previous = previous;
      prefs.update_state.went_back_from.reset();
    });
    log::info(kUpdateLogTarget, "update installed", {{"version", pending.version}});
    return pending.relaunch;
  }
  // The copy made for this install is no version to go back to while this
  // one keeps running.
  if (previous && (!snapshot.update_state.previous || snapshot.update_state.previous->file != previous->file))
    remove_quietly(previous->file);
  log::warn(kUpdateLogTarget, "update not installed; the current version stays", {{"error", error}});
  clear_pending_record(state);
  return false;
}

}  // namespace tarnelo::app
