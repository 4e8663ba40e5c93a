/*
 * Turns percent-escaped text back into raw bytes: the lenient form copies a broken escape through
 * as it stands, the strict form gives up on the first one. Both scan once from left to right and
 * share one escape reader, so they agree on what an escape is. The decoded bytes are not checked
 * as UTF-8.
 */
#include "base/percent.hpp"

namespace tarnelo::base {

namespace {

int percent_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at text[i] ('%'), or -1 when it is not one.
int percent_escape_at(std::string_view text, std::size_t i) {
  // The last index read is i + 2, so "%4" at the end is no escape; "%2F" gives 2 * 16 + 15 = 47, a
  // slash.
  if (i + 2 >= text.size()) return -1;
  const int hi = percent_hex_value(text[i + 1]), lo = percent_hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string percent_decode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::Blank) {
      out.push_back(' ');
    } else if (const int byte = c == '%' ? percent_escape_at(text, i) : -1; byte >= 0) {
      out.push_back(static_cast<char>(byte));
      // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus == Plus::Blank) {
      out.push_back(' ');
      continue;
    }
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = percent_escape_at(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace tarnelo::base
