// The model endpoints the user can choose from: this device's chat providers,
// then each server's models (own or offered by another user), each with the
// vaults of the scope it may read and, for the others, why not ("offline",
// "policy", "not_offered"). Every server that answers is registered with the
// agent's endpoint registry on the way.
#pragma once

#include "app/state/app_state.hpp"

#include <optional>
#include <string>

namespace tarnelo::app::chat {

ShellResult<nlohmann::json> list_endpoints(AppState& state, const std::optional<std::string>& space);

}  // namespace tarnelo::app::chat
