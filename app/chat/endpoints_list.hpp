// The model endpoints the user can choose from: this device's chat providers,
// then each server's models (own or offered by another user), each with the
// vaults of the scope it may read and, for the others, why not ("offline",
// "policy", "not_offered"). Every server that answers is registered with the
// agent's endpoint registry on the way.
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarnelo::app::chat {

// A vault of the scope the endpoint may not read, and why.
struct ExcludedVault {
  std::string reason;
  std::string vault;
  static constexpr std::string_view json_name = "ExcludedVault";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("reason", &ExcludedVault::reason),
                      base::json::field("vault", &ExcludedVault::vault)};
  }
};

// One endpoint of the list: "kind" is "device", "server" or "owner".
struct EndpointOption {
  std::vector<ExcludedVault> excluded;
  std::string id;
  std::string kind;
  std::string label;
  std::vector<std::string> vaults;
  static constexpr std::string_view json_name = "EndpointOption";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("excluded", &EndpointOption::excluded),
                      base::json::field("id", &EndpointOption::id),
                      base::json::field("kind", &EndpointOption::kind),
                      base::json::field("label", &EndpointOption::label),
                      base::json::field("vaults", &EndpointOption::vaults)};
  }
};

ShellResult<std::vector<EndpointOption>> list_endpoints(AppState& state, const std::optional<std::string>& space);

}  // namespace tarnelo::app::chat
