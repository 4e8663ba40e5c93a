/*
 * Reduces versions and bounds to (major, minor) pairs to decide whether a server and a release
 * fit, and takes an announced release list whole or not at all.
 */
#include "app/updates/manifest.hpp"

namespace tarnelo::app {

bool server_supports(const ReleaseVersion& server_version, const Range& app_support, const AppRelease& release) {
  auto needs = parse_major_minor(release.app_supports_servers.min);
  auto low = parse_major_minor(app_support.min);
  auto high = parse_major_minor(app_support.max);
  auto line = parse_major_minor(release.version);
  if (!needs || !low || !high || !line) return false;
  // Pairs compare major first, then minor as numbers, so 1.10 ranks above 1.9.
  ReleaseLine server{server_version.major, server_version.minor};
  return server >= *needs && *low <= *line && *line <= *high;
}

std::optional<std::vector<AppRelease>> read_release_list(const json::Node& answer) {
  if (!answer.is_array()) return std::nullopt;
  auto list = json::read_node<std::vector<AppRelease>>(answer);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace tarnelo::app
