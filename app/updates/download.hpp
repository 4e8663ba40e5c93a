// The download: run a fresh check, fetch the chosen release's file for this
// platform, prove it with the built-in key, keep it under
// <data>/updates/pending/{version}-{target} and record it as `pending`, to be
// installed when the app quits. Nothing is installed here.
//
// The whole file is held in memory and verified before anything touches the
// disk, so a refused or broken transfer leaves the earlier pending record and
// file as they were. The file is written through a temporary name, fsync and
// rename. Downloads run one at a time (the checker's and the command's), so
// `pending` never names a file another download has just removed; the file
// is written and recorded under the updates lock (install.hpp), so a start's
// tidy-up never takes it for a leftover.
//
// Events: "ready" on success; "failed" (with the message) for a failure after
// the release was chosen, before it is recorded.
//
// Bounds of the artifact's own (not the shared client's 256 MiB cap for any
// whole answer): at most kUpdateArtifactBytes, which the whole file held in
// memory for its check must fit (today's AppImage is about 54 MB), and at
// least kUpdateMinRate bytes in every window of its length, so a server that
// sends a byte at a time ends the download instead of holding it for ever.
// A second download while one runs answers at once that one is running. A
// release older than the update already downloaded never replaces it.
#pragma once

#include "app/state/app_state.hpp"
#include "http/http.hpp"

namespace tarnelo::app {

inline constexpr std::uint64_t kUpdateArtifactBytes = std::uint64_t{1} << 30;
inline constexpr platform::http::MinRate kUpdateMinRate{120 * 1024, platform::http::Millis{30'000}};

ShellResult<nlohmann::json> download_update(AppState& state, bool force, bool relaunch);

}  // namespace tarnelo::app
