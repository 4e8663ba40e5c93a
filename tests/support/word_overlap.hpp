// How close two texts are, by their words: for tests that compare extracted
// or rendered text with an expected one, where markup and spacing differ.
#pragma once

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace tarnelo::testing {

// Lower-cased runs of letters and digits; bytes of multi-byte characters
// count as letters.
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      cur.push_back(base::ascii_lower(static_cast<char>(c)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Words shared, counted with their multiplicity, over the larger count.
inline double word_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 1;
  std::map<std::string, int> count;
  for (const auto& w : a) ++count[w];
  std::size_t shared = 0;
  for (const auto& w : b)
    if (count[w]-- > 0) ++shared;
  return static_cast<double>(shared) / static_cast<double>(std::max(a.size(), b.size()));
}

}  // namespace tarnelo::testing
