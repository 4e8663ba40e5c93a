// The notify group: notify_focus, the push commands and the notification
// levels.
#pragma once

#include "app/state/app_state.hpp"

#include <string>
#include <utility>

namespace tarnelo::app {


// A vault's server and its "/vaults/{id}/messages/notifications" path (the
// id upper-cased); bad_request "not a vault id: {vault}" or not_found.
ShellResult<std::pair<std::string, std::string>> notifications_base(AppState& state, std::string_view vault);

}  // namespace tarnelo::app
