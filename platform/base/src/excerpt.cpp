#include "base/excerpt.hpp"

#include "base/unicode.hpp"

namespace tarnelo::base {

std::string argument_excerpt(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kLimit && pos < text.size(); ++n)
    pos += utf8_decode(text, pos).len;
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
}

}  // namespace tarnelo::base
