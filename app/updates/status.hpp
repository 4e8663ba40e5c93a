// The updater's view of this installation and its status object.
//
// Package format: a fixed 64-byte marker in the executable,
// "TARNELO_PACKAGE_FORMAT=" then the format word, NUL-padded. Every build
// says "none"; the packaging step overwrites the word in place
// (scripts/package-mark FORMAT FILE). The install kind follows from it:
//   deb, rpm → "apt"   msi → "msi"   appimage, nsis, none → "updater"
// Only "updater" installs download updates; the others get an instruction.
//
// Update events go through the state's event sink: {type: "update", kind:
// "available" | "ready" (with version) | "failed" (with message)}.
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "contracts/words.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

// The word in the marker; an unknown word reads as none.
PackageFormat recorded_package_format();
// What the updater acts on: the recorded format, unless the state's seams
// name one.
PackageFormat package_format(const AppState& state);

// "apt", "msi" or "updater", and the instruction for the first two.
std::string_view install_kind(PackageFormat format);
std::optional<std::string_view> install_instruction(PackageFormat format);

// A release on offer, as the status shows it.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string date;
  static constexpr std::string_view json_name = "UpdateOffer";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("version", &UpdateOffer::version), json::field("notes", &UpdateOffer::notes),
                      json::field("date", &UpdateOffer::date)};
  }
};
// The release this run is the first of, until the page has shown its notes.
struct UpdateWhatsNew {
  std::string version;
  std::string notes;
  std::string from;
  static constexpr std::string_view json_name = "UpdateWhatsNew";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("version", &UpdateWhatsNew::version), json::field("notes", &UpdateWhatsNew::notes),
                      json::field("from", &UpdateWhatsNew::from)};
  }
};
struct UpdatesStatus {
  UpdateMode mode = UpdateMode::Ask;
  UpdateChannel channel = UpdateChannel::Stable;
  std::string current;
  std::string install;  // install_kind
  std::optional<UpdateOffer> available;
  std::optional<std::string> source;  // where the offer was read
  std::optional<std::vector<std::string>> held_back_by;
  std::optional<std::string> held_back_version;
  std::optional<std::string> instruction;
  std::optional<std::string> ready;
  std::optional<UpdateWhatsNew> whats_new;
  std::optional<std::string> previous;
  std::optional<std::string> last_check;
  static constexpr std::string_view json_name = "UpdatesStatus";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("mode", &UpdatesStatus::mode),
                      json::field("channel", &UpdatesStatus::channel),
                      json::field("current", &UpdatesStatus::current),
                      json::field("install", &UpdatesStatus::install),
                      json::field("available", &UpdatesStatus::available),
                      json::field("source", &UpdatesStatus::source),
                      json::field("heldBackBy", &UpdatesStatus::held_back_by),
                      json::field("heldBackVersion", &UpdatesStatus::held_back_version),
                      json::field("instruction", &UpdatesStatus::instruction),
                      json::field("ready", &UpdatesStatus::ready),
                      json::field("whatsNew", &UpdatesStatus::whats_new),
                      json::field("previous", &UpdatesStatus::previous),
                      json::field("lastCheck", &UpdatesStatus::last_check)};
  }
};

// Never fails, changes nothing, sends nothing.
UpdatesStatus update_status(const AppState& state);
// The status's value (base::json::write_value).
nlohmann::json update_status_json(const AppState& state);

void emit_update_event(const AppState& state, std::string_view kind, std::string_view key, const std::string& value);

}  // namespace tarnelo::app
