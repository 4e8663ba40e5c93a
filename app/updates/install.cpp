#include "app/updates/install.hpp"

#include "app/updates/back.hpp"
#include "app/updates/check.hpp"
#include "app/updates/key.hpp"
#include "app/updates/version.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarnelo::app {

namespace mini = platform::minisign;

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Copies the running AppImage into the previous-version folder, beside what
// is kept there already: the older copy goes only once the install took
// (keep_only), so a failed install leaves `previous` and its file as they were.
std::optional<Previous> keep_previous(const AppState& state, const std::filesystem::path& appimage,
                                      const std::string& running) {
  const std::filesystem::path folder = previous_folder(state);
  if (!base::create_folders(folder, 0755)) return std::nullopt;
  const std::filesystem::path copy = folder / ("Tarnelo-" + running + ".AppImage");
  if (!copy_file_through(appimage, copy, 0755, copy.filename().string() + ".tmp")) return std::nullopt;
  return Previous{running, copy.string()};
}

// Leaves the previous-version folder holding `kept` alone.
void keep_only(const AppState& state, const std::filesystem::path& kept) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(previous_folder(state), ec)) {
    std::error_code same;
    if (!std::filesystem::equivalent(entry.path(), kept, same)) std::filesystem::remove_all(entry.path(), ec);
  }
}

// Whether a file of the updates folder is the one a record names: the
// record keeps the path the data folder had when it was written, and the
// same folder may be reached another way now (a link to it).
bool recorded_file(const std::filesystem::path& entry, const std::string& recorded) {
  if (entry == std::filesystem::path(recorded)) return true;
  std::error_code ec;
  return std::filesystem::equivalent(entry, recorded, ec);
}

// The temporary a swap of this kind writes beside `place`.
std::filesystem::path swap_temp(const std::string& kind, const std::filesystem::path& place) {
  if (kind == "back") return staging_path(place);
  std::filesystem::path tmp = place;
  tmp += ".tmp";
  return tmp;
}

// A swap this run may act on: one of the AppImage this run is, naming that
// AppImage's own temporary. Whatever an AppImage starts inherits APPIMAGE:
// only an AppImage run wrote beside the file it names.
bool own_swap(const AppState& state, const Swap& swap) {
  const char* image = std::getenv("APPIMAGE");
  if (!image || image[0] == '\0' || package_format(state) != PackageFormat::AppImage) return false;
  if (swap.kind != "install" && swap.kind != "back") return false;
  const std::filesystem::path place = appimage_place(image);
  return place == std::filesystem::path(swap.appimage) && swap_temp(swap.kind, place) == std::filesystem::path(swap.temp);
}

// Whether the AppImage holds what the swap put in.
bool swap_took(const Swap& swap) {
  auto now = digests_of_file(swap.appimage);
  return now && now->sha256 == swap.sha256;
}

// The records of an install whose AppImage is in place, and the files they
// no longer name.
void record_install(AppState& state, const Swap& swap) {
  std::optional<std::string> dropped;
  update_registry_or_log(state, "install recorded", [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    u.installed = Installed{swap.from, swap.to, swap.notes};
    if (swap.keep) u.previous = swap.keep;
    if (u.pending && u.pending->version == swap.to) {
      dropped = u.pending->file;
      u.pending.reset();
    }
    u.went_back_from.reset();
    u.swap.reset();
  });
  if (swap.keep) keep_only(state, swap.keep->file);
  if (dropped) remove_in(*dropped, pending_folder(state));
}

}  // namespace

std::filesystem::path pending_folder(const AppState& state) { return state.data_dir / "updates" / "pending"; }
std::filesystem::path previous_folder(const AppState& state) { return state.data_dir / "updates" / "previous"; }

bool lies_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path parent = file.lexically_normal().parent_path();
  if (file.filename().empty() || file.filename() == "." || file.filename() == "..") return false;
  if (parent == folder.lexically_normal()) return true;
  std::error_code ec;
  return std::filesystem::equivalent(parent, folder, ec);
}

void remove_in(const std::filesystem::path& file, const std::filesystem::path& folder) {
  if (lies_in(file, folder)) remove_quietly(file);
}

std::filesystem::path appimage_place(const std::filesystem::path& appimage) {
  std::error_code ec;
  std::filesystem::path place = std::filesystem::canonical(appimage, ec);
  return ec ? appimage : place;
}

bool is_kept_copy(const AppState& state, const Previous& previous) {
  const std::filesystem::path expected = previous_folder(state) / ("Tarnelo-" + previous.version + ".AppImage");
  if (previous.version.empty() || previous.version.find('/') != std::string::npos ||
      std::filesystem::path(previous.file) != expected)
    return false;
  struct stat st;
  return ::lstat(expected.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

tl::expected<void, base::IoError> copy_file_through(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    mode_t mode, const std::string& temp_name, ArtifactHasher* hasher,
                                                    std::function<tl::expected<void, base::IoError>()> check,
                                                    std::function<void(std::size_t, std::size_t)> progress,
                                                    bool temp_is_ours) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return tl::unexpected(base::io_error_from_errno(errno, from.string()));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(base::io_error_from_errno(errno, from.string()));
  base::AtomicWriteOptions options;
  options.mode = mode;
  options.temp_name = temp_name;
  options.progress = std::move(progress);
  options.before_rename = std::move(check);
  options.temp_is_ours = temp_is_ours;
  return base::write_file_atomic_from(
      to,
      [&](std::span<char> out) -> tl::expected<std::size_t, base::IoError> {
        ssize_t n;
        do n = ::read(in.get(), out.data(), out.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) return tl::unexpected(base::io_error_from_errno(errno, from.string()));
        if (hasher) hasher->update(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<std::size_t>(n)));
        return static_cast<std::size_t>(n);
      },
      static_cast<std::size_t>(st.st_size), options);
}

bool temp_is_free_or_ours(const std::filesystem::path& temp, const std::optional<Swap>& recorded) {
  if (recorded && std::filesystem::path(recorded->temp) == temp) return true;
  struct stat st;
  return ::lstat(temp.c_str(), &st) != 0 && errno == ENOENT;
}

ShellError temp_in_the_way(const std::filesystem::path& temp, std::string_view what) {
  return contracts::conflict_error(temp.string() + " is in the way of " + std::string(what) +
                                   "; it was not made by the app: move it elsewhere and try again");
}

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
  std::vector<std::string> files;
  update_registry_or_log(state, "pending update dropped", [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    if (u.pending) files.push_back(u.pending->file);
    if (u.partial) files.push_back(u.partial->file);
    u.pending.reset();
    u.partial.reset();
  });
  for (const auto& file : files) remove_in(file, pending_folder(state));
}

void tidy_update_files(AppState& state) {
  auto lock = UpdatesLock::take(state.data_dir, false);
  if (!lock) return;  // an install, a going back or a download is at work
  // What prefs.json says now, not what this process read when it started:
  // another process may have recorded a download or an install since.
  auto read = registry_from_file(state);
  if (!read) return;
  UpdateState u = read->update_state;
  if (u.swap && own_swap(state, *u.swap)) {
    const Swap swap = *u.swap;
    remove_quietly(swap.temp);
    if (swap_took(swap)) {
      if (swap.kind == "install") {
        record_install(state, swap);
      } else {
        update_registry_or_log(state, "going back recorded", [&](Prefs& prefs) {
          prefs.update_state.installed.reset();
          prefs.update_state.previous.reset();
          prefs.update_state.swap.reset();
        });
      }
    } else if (swap.kind == "install") {
      // The install never took: its copy of the running version is no
      // version to go back to, and the update waits for the next quit.
      if (swap.keep && !(u.previous && recorded_file(swap.keep->file, u.previous->file)))
        remove_in(swap.keep->file, previous_folder(state));
      update_registry_or_log(state, "install not taken", [&](Prefs& prefs) {
        if (prefs.update_state.swap == swap) prefs.update_state.swap.reset();
      });
    }
    // A going back that did not take stays recorded: the next quit ends it.
    u = registry_snapshot(state).update_state;
  }
  auto named = [](const std::filesystem::path& entry, std::initializer_list<const std::string*> records) {
    for (const std::string* r : records)
      if (r && recorded_file(entry, *r)) return true;
    return false;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(pending_folder(state), ec))
    if (!named(entry.path(), {u.pending ? &u.pending->file : nullptr, u.partial ? &u.partial->file : nullptr}))
      std::filesystem::remove_all(entry.path(), ec);
  for (const auto& entry : std::filesystem::directory_iterator(previous_folder(state), ec))
    if (!named(entry.path(), {u.previous ? &u.previous->file : nullptr,
                              u.swap && u.swap->keep ? &u.swap->keep->file : nullptr}))
      std::filesystem::remove_all(entry.path(), ec);
  if (u.swap) return;
  // Records that an install wrote before it installed, and that name what
  // does not run: the copy of the running version is no version to go back to.
  const std::string running = app_version_text();
  const bool stale_previous = u.previous && u.previous->version == running;
  const bool stale_installed = u.installed && u.installed->from == running && u.installed->version != running;
  if (!stale_previous && !stale_installed) return;
  if (stale_previous) remove_in(u.previous->file, previous_folder(state));
  update_registry_or_log(state, "stale update records", [&](Prefs& prefs) {
    UpdateState& now = prefs.update_state;
    if (stale_previous && now.previous && now.previous->version == running) now.previous.reset();
    if (stale_installed && now.installed && now.installed->from == running && now.installed->version != running)
      now.installed.reset();
  });
}

UpdaterConfig read_updater_config(const AppState& state) {
  UpdaterConfig config{app_version_text(), package_format(state), std::nullopt};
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
                                               const std::filesystem::path& artifact, bool temp_is_ours,
                                               const std::function<void(std::size_t, std::size_t)>& on_write) {
  auto key = parse_update_key(*mini::base64_decode(updater.public_key));
  if (!key) return tl::unexpected(key.error().text());
  auto digests = digests_of_file(artifact);
  if (!digests) return tl::unexpected(digests.error().text);
  if (auto verified = verify_signature_digest({*key}, digests->prehash, update.signature); !verified)
    return tl::unexpected(verified.error().text());
  switch (updater.config.format) {
    case PackageFormat::AppImage: break;
    case PackageFormat::Nsis: return tl::unexpected(std::string("nsis installers are not run on Linux"));
    default: return tl::unexpected(std::string("this packaging is not updated by the app"));
  }
  if (!updater.config.appimage) return tl::unexpected(std::string("APPIMAGE is not set"));
  const std::filesystem::path place = appimage_place(*updater.config.appimage);
  // And again over the bytes written beside the AppImage, before they take
  // its place: what is installed is what was checked.
  ArtifactHasher hasher;
  std::string refused;
  auto written = copy_file_through(
      artifact, place, 0755, swap_temp("install", place).filename().string(), &hasher,
      [&]() -> tl::expected<void, base::IoError> {
        if (auto verified = verify_signature_digest({*key}, hasher.finish().prehash, update.signature); !verified) {
          refused = verified.error().text();
          return tl::unexpected(base::IoError{refused, EINVAL});
        }
        return {};
      },
      on_write, temp_is_ours);
  if (!refused.empty()) return tl::unexpected(refused);
  if (!written) return tl::unexpected(written.error().text);
  return {};
}

bool install_pending_update(AppState& state) {
  const std::string running = app_version_text();
  auto files = UpdatesLock::take(state.data_dir, true);
  auto read = registry_from_file(state);
  const Prefs snapshot = read ? *read : registry_snapshot(state);
  // A going back a kill left undone is the user's last word: it ends now,
  // and nothing is installed over it.
  if (const auto& swap = snapshot.update_state.swap; swap && swap->kind == "back") {
    finish_going_back(state, *swap);
    return false;
  }
  if (!snapshot.update_state.pending) return false;
  const Pending pending = *snapshot.update_state.pending;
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
  auto digests = digests_of_file(pending.file);
  if (!digests) {
    // A download whose file is gone is no download: the record goes, and
    // the next automatic check fetches it again.
    log::warn(kUpdateLogTarget, "the downloaded update could not be read; not installed",
              {{"version", pending.version}, {"error", digests.error().text}});
    if (digests.error().errnum == ENOENT)
      update_registry_or_log(state, "unreadable download dropped", [&](Prefs& prefs) {
        if (prefs.update_state.pending == pending) prefs.update_state.pending.reset();
      });
    return false;
  }

  const auto keys = load_update_key();
  AnnouncedArtifact announced{pending.target, digests->size, digests->sha256, pending.signature, pending.version};
  auto verified = verify_update_digests(keys, *digests, announced);
  auto pending_version = parse_version(pending.version);
  auto running_version = parse_version(running);
  // A release for another machine is as useless as one that does not verify.
  if (!verified || pending.target != kUpdateTarget || !pending_version || !running_version ||
      compare_versions(*pending_version, *running_version) != std::strong_ordering::greater) {
    log::warn(kUpdateLogTarget, "the downloaded update no longer verifies; dropped", {{"version", pending.version}});
    remove_in(pending.file, pending_folder(state));
    update_registry_or_log(state, "unverified download dropped", [&](Prefs& prefs) { prefs.update_state.pending.reset(); });
    return false;
  }

  const UpdaterConfig config = read_updater_config(state);
  if (config.format != PackageFormat::AppImage && config.format != PackageFormat::Nsis) {
    log::info(kUpdateLogTarget, "update ready but this is not an updater install (or a dev build); not installed");
    return false;
  }
  auto again = verify_signature_digest(keys, digests->prehash, pending.signature);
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
  std::optional<Swap> swap;
  if (update && config.format == PackageFormat::AppImage && config.appimage) {
    // Noted before anything is written beside the AppImage, so a start after
    // a kill knows what is there and whether it took; an install that
    // cannot note it does not begin.
    const std::filesystem::path place = appimage_place(*config.appimage);
    swap = Swap{"install", place.string(), swap_temp("install", place).string(), digests->sha256, running,
                pending.version, pending.notes, previous};
    // A file of the user's under the temporary's name stays, and so does
    // the version that runs; the download waits for a quit when it is gone.
    if (!temp_is_free_or_ours(swap->temp, snapshot.update_state.swap)) {
      if (previous && (!snapshot.update_state.previous || snapshot.update_state.previous->file != previous->file))
        remove_in(previous->file, previous_folder(state));
      log::warn(kUpdateLogTarget, "update not installed; the current version stays",
                {{"error", temp_in_the_way(swap->temp, "the install").message}});
      return false;
    }
    // What a stopped install of this program left there goes first.
    remove_quietly(swap->temp);
    if (auto noted = update_registry(state, [&](Prefs& prefs) { prefs.update_state.swap = swap; }); !noted) {
      error = noted.error().message;
      update.reset();
      swap.reset();
    }
  }
  if (update) {
    // Only what the swap just noted is ours under the temporary's name: one
    // that came there since is someone's and stays.
    if (auto installed = install_update(*updater, *update, pending.file, false, state.seams.appimage_write);
        !installed) error = installed.error();
  }
  if (error.empty()) {
    // The copy made for this install stays until the records name it; a
    // failed save does not undo the install, and the next start completes
    // the records from the swap.
    if (swap) {
      record_install(state, *swap);
    } else {
      update_registry_or_log(state, "install recorded", [&](Prefs& prefs) {
        prefs.update_state.installed = Installed{running, pending.version, pending.notes};
        prefs.update_state.pending.reset();
        if (previous) prefs.update_state.previous = previous;
        prefs.update_state.went_back_from.reset();
      });
      if (previous) keep_only(state, previous->file);
    }
    remove_in(pending.file, pending_folder(state));
    log::info(kUpdateLogTarget, "update installed", {{"version", pending.version}});
    return pending.relaunch;
  }
  // The copy made for this install is no version to go back to while this
  // one keeps running.
  if (previous && (!snapshot.update_state.previous || snapshot.update_state.previous->file != previous->file))
    remove_in(previous->file, previous_folder(state));
  log::warn(kUpdateLogTarget, "update not installed; the current version stays", {{"error", error}});
  update_registry_or_log(state, "failed install", [&](Prefs& prefs) {
    prefs.update_state.pending.reset();
    prefs.update_state.installed.reset();
    if (swap && prefs.update_state.swap == swap) prefs.update_state.swap.reset();
  });
  remove_in(pending.file, pending_folder(state));
  return false;
}

}  // namespace tarnelo::app
