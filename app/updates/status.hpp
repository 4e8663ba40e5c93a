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
#include "contracts/words.hpp"

#include <optional>
#include <string>

namespace tarnelo::app {

// The word in the marker; an unknown word reads as none.
PackageFormat recorded_package_format();
// What the updater acts on: the recorded format, unless the state's seams
// name one.
PackageFormat package_format(const AppState& state);

// "apt", "msi" or "updater", and the instruction for the first two.
std::string_view install_kind(PackageFormat format);
std::optional<std::string_view> install_instruction(PackageFormat format);

// Never fails, changes nothing, sends nothing.
nlohmann::json update_status_json(const AppState& state);

void emit_update_event(const AppState& state, std::string_view kind, std::string_view key, const std::string& value);

}  // namespace tarnelo::app
