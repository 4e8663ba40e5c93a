// The user's small settings documents ("spaces", "pins") and where they live.
//
// Home, chosen anew on every call: the first vault record (vaults.json
// order) that has a local path, an access record saying the user holds it as
// owner, and an open copy — there the document is the vault file
// ".tarnelo/{name}.yaml", written through the store so it syncs to the
// user's other devices. Without such a vault: "{name}.yaml" in the data
// directory, written through a temporary file and a rename.
//
// The file is YAML: JSON objects as mappings with keys in byte order, texts
// always quoted (so "true" or "1" stay texts), numbers, booleans and null as
// plain scalars. A missing, unreadable or non-YAML document reads as null.
// The file syncs from the user's other devices, so it is read under the
// bounds of the shared YAML reader (markdown/frontmatter.hpp: depth, values
// with every alias use counted) and at most kSettingsDocumentBytes; a
// document over a bound, or holding a value JSON cannot hold, reads as null
// and is logged. Nothing larger is written.
//
// No lock of its own: two writers race and the last one wins.
#pragma once

#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app {

std::optional<Ulid> settings_vault(const AppState& state);

ShellResult<nlohmann::json> read_tarnelo_yaml(AppState& state, std::string_view name);
ShellResult<void> write_tarnelo_yaml(AppState& state, std::string_view name, const nlohmann::json& value);

inline constexpr std::size_t kSettingsDocumentBytes = 1 << 20;

// The conversions, exposed for their tests. yaml_text_to_json answers why
// for text that does not parse, is over a bound or has no JSON form.
ShellResult<std::string> json_to_yaml_text(const nlohmann::json& value);
tl::expected<nlohmann::json, std::string> yaml_text_to_json(std::string_view text);

// "system", "light" or "dark": the `theme` of the personal look file
// (".tarnelo/prefs.yaml") as the page's reader takes it. That reader refuses
// a text of several documents or a mapping that names a key twice, where
// yaml-cpp would keep one; a refused text, one over kSettingsDocumentBytes or
// the shared reader's bounds, or one without a known word is the default,
// "dark".
std::string personal_look_theme(std::string_view text);

}  // namespace tarnelo::app
