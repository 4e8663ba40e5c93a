// Percent-encoding by an encode set: every byte for which `encode` is true
// becomes %XX (upper-case hex), the others are kept. The one encoder of the
// program: codec.hpp's component and path forms are built on it, and the
// link reader uses it with the URL serializer's sets.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base {

std::string percent_encode_if(std::string_view text, bool (*encode)(unsigned char));

}  // namespace tarnelo::base
