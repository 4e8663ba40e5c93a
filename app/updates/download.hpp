// The download: run a fresh check, fetch the chosen release's file for this
// platform, prove it with the built-in key, keep it under
// <data>/updates/pending/{version}-{target} and record it as `pending`, to be
// installed when the app quits. Nothing is installed here.
//
// The file comes into "{version}-{target}.part" beside it, recorded first as
// `partial` (release, size, SHA-256), is checked there in one read, and is
// renamed to its name and recorded under the updates lock (install.hpp), so a
// start's tidy-up never takes it for a leftover. Nothing of it is held in
// memory beyond one piece. A refused file goes; an earlier pending update
// and its file stay until a new one is in place. A transfer that breaks off
// once the server answered keeps what came: the next try of the same
// release asks for the rest ("Range: bytes=N-"), and a server that sends the
// whole file instead is read from its first byte. Downloads run one at a
// time (the checker's and the command's).
//
// Events: "ready" on success; "failed" (with the message) for a failure after
// the release was chosen, before it is recorded.
//
// Bounds of the artifact's own (not the shared client's 256 MiB cap for any
// whole answer): at most kUpdateArtifactBytes, and at least kUpdateMinRate
// bytes in every window of its length, so a server that sends a byte at a
// time ends the try instead of holding it for ever. A server that keeps just
// above that rate while announcing a large size (1 GiB at the minimum rate
// would take three days) meets each try's own deadline,
// update_download_deadline: the time the bytes still missing take at a slow
// link's pace, with a grace period, and never more than a cap. The
// automatic download runs inside the checker's pass, so the deadline bounds
// how long a lying server holds the checker's later passes too; a slow link
// gets further with every pass. A try that ends so says "the download did
// not finish", never that the server cannot be reached.
// A second download while one runs answers at once that one is running. A
// release older than the update already downloaded never replaces it.
#pragma once

#include "app/state/app_state.hpp"
#include "http/http.hpp"

#include <chrono>

namespace tarnelo::app {

inline constexpr std::uint64_t kUpdateArtifactBytes = std::uint64_t{1} << 30;
inline constexpr platform::http::MinRate kUpdateMinRate{120 * 1024, platform::http::Millis{30'000}};

// The artifact transfer's bounds: the minimum rate, and the deadline of one
// try: `grace` plus the bytes it is to bring at `pace` bytes a second, at
// most `cap`.
struct ArtifactBounds {
  platform::http::MinRate min_rate;
  std::chrono::milliseconds grace;
  std::uint64_t pace;
  std::chrono::milliseconds cap;
};
inline constexpr ArtifactBounds kUpdateArtifactBounds{kUpdateMinRate, std::chrono::minutes(5), 64 * 1024,
                                                      std::chrono::hours(2)};

std::chrono::milliseconds update_download_deadline(std::uint64_t bytes,
                                                   const ArtifactBounds& bounds = kUpdateArtifactBounds);

ShellResult<nlohmann::json> download_update(AppState& state, bool force, bool relaunch,
                                            const ArtifactBounds& bounds = kUpdateArtifactBounds);

}  // namespace tarnelo::app
