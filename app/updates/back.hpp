// Going back to the version that ran before the last install: the kept copy
// (`previous`) is copied to a staging file beside the running AppImage
// ("<name without its last extension>.back"; when APPIMAGE is a link, beside
// the file it leads to and named after that file), fsynced with mode 755 and
// renamed over it; then `installed` and `previous` are cleared, the version
// left is remembered as `wentBackFrom` (not offered again until a newer one
// comes) and a download of it, or of an older one, is dropped. Only an
// AppImage run can go back this way.
#pragma once

#include "app/state/app_state.hpp"

namespace tarnelo::app {

// {} on success; the updates_back command then restarts the app on the
// desktop.
ShellResult<nlohmann::json> go_back_version(AppState& state);
ShellResult<Prefs> clear_install_record(AppState& state);
// The staging file of an AppImage path: Tarnelo-0.2.0.AppImage → Tarnelo-0.2.0.back.
std::filesystem::path staging_path(const std::filesystem::path& appimage);

}  // namespace tarnelo::app
