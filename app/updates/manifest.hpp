// What the user's servers announce to the updater: their own version with the
// application release lines they support (VersionInfo), and the releases they
// offer (AppRelease, AppTarget, MinRelease: app/state/prefs.hpp, where the
// chosen offers are kept).
//
// All of them are read by the one strict record reader: object or array form,
// a member given twice refused, channel words also as {"stable": null}.
//
// Release lines are (major, minor) pairs. Server S supports release R when
//   line(S.version) >= line(R.appSupportsServers.min)
//   line(S.appSupport.min) <= line(R.version) <= line(S.appSupport.max)
// and every bound parses; patch and pre-release play no part.
#pragma once

#include "app/state/prefs.hpp"
#include "app/updates/version.hpp"

namespace tarnelo::app {

struct Range {
  std::string min;
  std::string max;
  static constexpr std::string_view json_name = "Range";
  static constexpr auto json_fields() {
    return std::tuple{json::field("min", &Range::min), json::field("max", &Range::max)};
  }
  friend bool operator==(const Range&, const Range&) = default;
};

struct VersionInfo {
  std::string version;
  UpdateChannel channel = UpdateChannel::Stable;
  Range app_support;
  static constexpr std::string_view json_name = "VersionInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &VersionInfo::version), json::field("channel", &VersionInfo::channel),
                      json::field("appSupport", &VersionInfo::app_support)};
  }
};

// The support rule above; a bound that does not parse means unsupported.
bool server_supports(const ReleaseVersion& server_version, const Range& app_support, const AppRelease& release);

// A server's release list: nullopt unless it is an array whose every element
// reads as an AppRelease.
std::optional<std::vector<AppRelease>> read_release_list(const json::Node& answer);

}  // namespace tarnelo::app
