// Going back to the version that ran before the last install: the kept copy
// (`previous`) is copied to a staging file beside the running AppImage
// ("<name without its last extension>.back"; when APPIMAGE is a link, beside
// the file it leads to and named after that file), fsynced with mode 755 and
// renamed over it. Only an AppImage run can go back this way.
//
// The going back is recorded before anything is written beside the
// AppImage, all at once under the updates lock: the swap (install.hpp), the
// version left as `wentBackFrom` (not offered again until a newer one
// comes), and a download of it, or of an older one, dropped. Settings that
// cannot be written end it there, with nothing else changed. A copy or
// rename that fails puts those records back as they were. Once the kept copy
// is in place, `installed`, `previous` and the swap are cleared. A kill
// between leaves the swap: the next start completes the records when the
// AppImage holds the kept copy, and otherwise the next quit ends the going
// back (finish_going_back).
#pragma once

#include "app/state/app_state.hpp"

namespace tarnelo::app {

// {} on success; the updates_back command then restarts the app on the
// desktop.
ShellResult<nlohmann::json> go_back_version(AppState& state);
ShellResult<Prefs> clear_install_record(AppState& state);
// The staging file of an AppImage path: Tarnelo-0.2.0.AppImage → Tarnelo-0.2.0.back.
std::filesystem::path staging_path(const std::filesystem::path& appimage);
// Ends a going back recorded as `swap` that a kill left before its rename,
// for the quit (the updates lock held by the caller). A going back of
// another AppImage, or one whose kept copy went, is forgotten instead.
void finish_going_back(AppState& state, const Swap& swap);

}  // namespace tarnelo::app
