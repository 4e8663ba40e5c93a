// ASCII case, for the names that protocols and formats compare without case
// (header names, schemes, hosts, property names): only 'A' to 'Z' change;
// every other byte, UTF-8 sequences included, stays as it is. Text a person
// reads takes unicode.hpp's lower_case instead.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for ASCII case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tarnelo::base
