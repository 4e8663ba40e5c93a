// One outside value (an id, a code, a token) as exactly one URL path segment.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base {

// Percent-encoded, and "." or ".." with their dots escaped as well, since the
// HTTP client resolves bare dot segments and would send the request to
// another path ("/devices/.." → "/"). Every id placed in a URL path goes
// through this.
std::string path_segment(std::string_view value);

}  // namespace tarnelo::base
