// The update check: ask every server this device is signed in to which
// application releases it offers, choose one across all of them, and record
// the findings in prefs.json (updateState).
//
//   compatible  the newest release, newer than the running version, that
//               every answering server supports
//   heldBack    the newest new release, when some answering server does not
//               support it; heldBackBy names those servers
//
// Servers are asked one after another, never in parallel; a server that
// fails is skipped (logged) and takes no part in the choice. Each of a
// server's two answers must be in within kUpdateAnswerDeadline: a server that
// answers a byte at a time is skipped like one that cannot be reached, so it
// holds neither the servers after it nor the checker's later passes.
//
// After going back (updates_back) the version gone back from and every older
// release are no longer offered: a quit in mode `auto` would otherwise
// install again what the user just left. No lock is held
// while requests are made; the settings are written under the registry's
// write lock, and the "available" event is sent after it is released, once
// per new version (`announced`).
//
// A release whose version text holds anything but ASCII letters, digits,
// '.', '+' and '-' is never a candidate: the text becomes part of the
// download's URL and file name.
#pragma once

#include "app/state/app_state.hpp"
#include "app/updates/manifest.hpp"
#include "app/updates/status.hpp"
#include "http/http.hpp"

namespace tarnelo::app {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";
inline constexpr std::string_view kUpdateLogTarget = "tarnelo_lib::updates";
inline constexpr std::chrono::seconds kUpdateAnswerDeadline{30};

struct ServerAnswer {
  std::string name;
  std::string url;
  Range app_support;
  std::vector<AppRelease> releases;
  ReleaseVersion version;
};

struct CheckResult {
  std::vector<std::string> held_back_by;
  std::optional<Offer> compatible;
  std::optional<Offer> held_back;
};

ShellResult<CheckResult> check_for_updates(AppState& state, std::string_view running, std::string_view target);
ShellResult<ServerAnswer> fetch_release(AppState& state, const std::string& url, const std::string& name);
CheckResult choose_offers(const ReleaseVersion& running, UpdateChannel channel, std::string_view target,
                          const std::vector<ServerAnswer>& answers);

// One GET without authorization through the server's route, within
// kUpdateAnswerDeadline; any status is an answer. A transport failure is "the
// server cannot be reached: …".
ShellResult<platform::http::Response> update_get(AppState& state, const std::string& url);

}  // namespace tarnelo::app
