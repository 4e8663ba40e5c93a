#include "app/updates/install.hpp"

#include "app/commands/app_commands.hpp"
#include "app/updates/check.hpp"
#include "app/updates/key.hpp"
#include "contracts/atomic_file.hpp"
#include "contracts/log.hpp"

#include <cstdlib>
#include <system_error>

namespace tarnelo::app {

namespace mini = platform::minisign;

namespace {

void clear_records(AppState& state, bool installed_too) {
  (void)update_registry(state, [&](Prefs& prefs) {
    prefs.update_state.pending.reset();
    if (installed_too) prefs.update_state.installed.reset();
  });
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Copies the running AppImage into the emptied previous-version folder.
std::optional<Previous> keep_previous(const AppState& state, const std::filesystem::path& appimage,
                                      const std::string& running) {
  const std::filesystem::path folder = state.data_dir / "updates" / "previous";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!contracts::create_folders(folder, 0755)) return std::nullopt;
  const std::filesystem::path copy = folder / ("Tarnelo-" + running + ".AppImage");
  auto bytes = contracts::read_file(appimage);
  if (!bytes) return std::nullopt;
  contracts::AtomicWriteOptions options;
  options.mode = 0755;
  if (!contracts::write_file_atomic(copy, *bytes, options)) return std::nullopt;
  return Previous{running, copy.string()};
}

}  // namespace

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
  if (!offered) return tl::unexpected(offered.error());
  auto running = parse_version(updater.config.running_version);
  if (!running) return tl::unexpected(running.error());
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
  contracts::AtomicWriteOptions options;
  options.mode = 0755;
  options.progress = install_write_hook();
  if (auto written = contracts::write_file_atomic(*updater.config.appimage, bytes, options); !written)
    return tl::unexpected(written.error().text);
  return {};
}

bool install_pending_update(AppState& state) {
  const std::string running = app_version_text();
  Prefs snapshot = registry_snapshot(state);
  if (!snapshot.update_state.pending) return false;
  const Pending pending = *snapshot.update_state.pending;
  auto bytes = contracts::read_file(pending.file);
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
    clear_records(state, false);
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
    // Recorded before the install starts; a failed save does not stop it.
    (void)update_registry(state, [&](Prefs& prefs) {
      prefs.update_state.installed = Installed{running, pending.version, pending.notes};
      prefs.update_state.pending.reset();
      if (previous) prefs.update_state.previous = previous;
    });
    if (auto installed = install_update(*updater, *update, *bytes); !installed) error = installed.error();
  }
  remove_quietly(pending.file);
  if (error.empty()) {
    log::info(kUpdateLogTarget, "update installed", {{"version", pending.version}});
    return pending.relaunch;
  }
  log::warn(kUpdateLogTarget, "update not installed; the current version stays", {{"error", error}});
  clear_records(state, true);
  return false;
}

}  // namespace tarnelo::app
