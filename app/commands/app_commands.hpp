// The app and setup command groups, and the helpers other groups share.
#pragma once

#include "app/intake.hpp"
#include "app/state/app_state.hpp"
#include "app/updates/version.hpp"

#include <string>

namespace tarnelo::app {


// The UI's preferences: the five named ones and every free-form key.
nlohmann::json ui_prefs_json(const Prefs& prefs);
// Takes the five named preferences when their values have the right type and
// keeps every other key the UI may set in `extra`; keys the backend keeps
// are ignored.
void merge_ui_prefs(Prefs& prefs, const nlohmann::json& given);

}  // namespace tarnelo::app
