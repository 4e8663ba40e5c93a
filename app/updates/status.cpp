/*
 * Joins two sources into the updater's status: the format word stamped into the executable and a
 * snapshot of the saved update state. The format picks the install kind, which in turn picks the
 * instruction text; the snapshot supplies the offers and the pending, installed and previous
 * versions. Events take a separate path, straight to the state's sink.
 */
#include "app/updates/status.hpp"

#include "base/json_write.hpp"

#include "app/updates/version.hpp"

#include <sys/stat.h>

#include <cstring>

namespace tarnelo::app {

namespace {

// The length of "TARNELO_PACKAGE_FORMAT=". Not written out a second time:
// the packaging step looks for exactly one copy of it in the executable.
constexpr std::size_t kMarkerPrefixLength = 23;

// Volatile so the compiler reads the bytes the packaging step wrote instead of
// the initial word it knows.
extern "C" __attribute__((used)) volatile const char tarnelo_package_format_marker[64] =
    "TARNELO_PACKAGE_FORMAT=none";

}  // namespace

PackageFormat recorded_package_format() {
  char copy[sizeof tarnelo_package_format_marker + 1] = {};
  // Copied byte by byte because the string functions take no volatile pointer. The copy has 65
  // bytes, so a zero follows even a marker that fills all 64.
  for (std::size_t i = 0; i < sizeof tarnelo_package_format_marker; ++i) copy[i] = tarnelo_package_format_marker[i];
  std::string_view marker(copy, ::strnlen(copy, sizeof copy));
  if (marker.size() <= kMarkerPrefixLength) return PackageFormat::None;
  std::string_view word = marker.substr(kMarkerPrefixLength);
  if (word == "deb") return PackageFormat::Deb;
  if (word == "rpm") return PackageFormat::Rpm;
  if (word == "appimage") return PackageFormat::AppImage;
  if (word == "msi") return PackageFormat::Msi;
  if (word == "nsis") return PackageFormat::Nsis;
  return PackageFormat::None;
}

PackageFormat package_format(const AppState& state) {
  return state.seams.package_format.value_or(recorded_package_format());
}

std::string_view install_kind(PackageFormat format) {
  switch (format) {
    case PackageFormat::Deb:
    case PackageFormat::Rpm: return "apt";
    case PackageFormat::Msi: return "msi";
    default: return "updater";
  }
}

std::optional<std::string_view> install_instruction(PackageFormat format) {
  std::string_view kind = install_kind(format);
  if (kind == "apt") return "sudo apt update && sudo apt upgrade tarnelo";
  if (kind == "msi") return "This copy was installed by your administrator (msi); ask them to roll out the new version.";
  return std::nullopt;
}

UpdatesStatus update_status(const AppState& state) {
  std::string current = app_version_text();
  // One snapshot feeds the whole status. u and offer point into this local copy, so it has to live
  // until the last field is filled.
  Prefs prefs = registry_snapshot(state);
  const UpdateState& u = prefs.update_state;
  PackageFormat format = package_format(state);
  UpdatesStatus out;
  out.mode = prefs.updates.mode;
  out.channel = prefs.updates.channel;
  out.current = current;
  out.install = std::string(install_kind(format));
  // A compatible release wins over a held-back one; with neither, available and source stay unset.
  const Offer* offer = u.compatible ? &*u.compatible : u.held_back ? &*u.held_back : nullptr;
  if (offer) {
    out.available = UpdateOffer{offer->release.version, offer->release.notes, offer->release.date};
    out.source = offer->source;
  }
  // Independent of the choice above: with 1.4.0 compatible and 1.5.0 held back, available shows
  // 1.4.0 while held_back_version names 1.5.0.
  if (!u.held_back_by.empty()) {
    out.held_back_by = u.held_back_by;
    if (u.held_back) out.held_back_version = u.held_back->release.version;
  }
  if (auto instruction = install_instruction(format)) out.instruction = std::string(*instruction);
  if (u.pending) out.ready = u.pending->version;
  // The notes appear only while the recorded install is the version now running.
  if (u.installed && u.installed->version == current)
    out.whats_new = UpdateWhatsNew{u.installed->version, u.installed->notes, u.installed->from};
  struct stat st;
  // A previous version is named only while its file can still be found on disk.
  if (u.previous && ::stat(u.previous->file.c_str(), &st) == 0) out.previous = u.previous->version;
  out.last_check = u.last_check;
  return out;
}

nlohmann::json update_status_json(const AppState& state) { return base::json::write_value(update_status(state)); }

void emit_update_event(const AppState& state, std::string_view kind, std::string_view key, const std::string& value) {
  nlohmann::json event = {{"type", "update"}, {"kind", kind}};
  event[std::string(key)] = value;
  state.emit(event);
}

}  // namespace tarnelo::app
