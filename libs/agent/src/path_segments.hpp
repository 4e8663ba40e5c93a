// The non-empty '/'-separated segments of a vault path, as the runtime's
// path tests count them (doubled, leading and trailing '/' give none).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarnelo::agent {

inline std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The first segment that starts with '.', or nullopt.
inline std::optional<std::string_view> hidden_segment(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start && path[start] == '.') return path.substr(start, slash - start);
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace tarnelo::agent
