// The download: run a fresh check, fetch the chosen release's file for this
// platform, prove it with the built-in key, keep it under
// <data>/updates/pending/{version}-{target} and record it as `pending`, to be
// installed when the app quits. Nothing is installed here.
//
// The whole file is held in memory and verified before anything touches the
// disk, so a refused or broken transfer leaves the earlier pending record and
// file as they were. The file is written through a temporary name, fsync and
// rename. Downloads run one at a time (the checker's and the command's), so
// `pending` never names a file another download has just removed.
//
// Events: "ready" on success; "failed" (with the message) for a failure after
// the release was chosen, before it is recorded.
#pragma once

#include "app/state/app_state.hpp"

namespace tarnelo::app {

ShellResult<nlohmann::json> download_update(AppState& state, bool force, bool relaunch);

}  // namespace tarnelo::app
