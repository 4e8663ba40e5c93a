// Spaces (named sets of vaults) and pins (the notes view's pinned and
// favourite entries), both kept as settings documents (settings_docs.hpp).
//
// The space list is the built-in spaces, computed from the vault records on
// every call — one per vault (named after its summary's "name", else
// "vault"), "Personal" (vaults held as owner) and "All" — followed by the
// stored ones, kept exactly as given except that none carries "builtIn".
// Names are looked up stored-first, so a stored space can shadow a built-in.
//
// Pins are {"pinned": [...], "favorites": [...]}; entries are opaque.
#pragma once

#include "app/state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace tarnelo::app {

nlohmann::json list_spaces(const AppState& state);
ShellResult<nlohmann::json> read_stored_spaces(AppState& state);
ShellResult<nlohmann::json> collect_spaces(AppState& state);
// not_found "no space {name}" when no space has the name.
ShellResult<std::vector<Ulid>> resolve_space_vaults(AppState& state, std::string_view name);

struct SpacesArgs {
  std::vector<nlohmann::json> spaces;
  static constexpr std::string_view json_name = "SpacesArgs";
  static constexpr auto json_fields() { return std::tuple{base::json::field("spaces", &SpacesArgs::spaces)}; }
};
struct PinsArgs {
  nlohmann::json pins;
  static constexpr std::string_view json_name = "PinsArgs";
  static constexpr auto json_fields() { return std::tuple{base::json::field("pins", &PinsArgs::pins)}; }
};

ShellResult<nlohmann::json> spaces_put(AppState& state, SpacesArgs args);
// {"pinned": …, "favorites": …} of any value: arrays kept, the rest empty.
nlohmann::json pins_of(const nlohmann::json& value);
ShellResult<nlohmann::json> pins_get(AppState& state);
ShellResult<nlohmann::json> pins_put(AppState& state, PinsArgs args);

}  // namespace tarnelo::app
