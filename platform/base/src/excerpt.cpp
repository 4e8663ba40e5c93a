#include "base/excerpt.hpp"

#include "base/unicode.hpp"

namespace tarnelo::base {

namespace {

// The first `limit` characters of `text`, and "…" when there was more.
std::string cut(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
    pos += utf8_decode(text, pos).len;
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string argument_excerpt(std::string_view text) { return cut(text, 200); }

std::string server_words(std::string_view text, std::size_t limit) {
  // Only what can be shown is looked at: a 100 MB message costs no more than
  // its first few thousand bytes (a character takes at most 4, and white
  // space in front, dropped, within a generous bound).
  const std::size_t window = limit * 4 + 4096;
  bool more = text.size() > window;
  const std::string lossy = utf8_lossy(text.substr(0, window));
  std::string clean;
  clean.reserve(lossy.size());
  for (std::size_t pos = 0; pos < lossy.size();) {
    const Utf8Char c = utf8_decode(lossy, pos);
    if (is_control(c.cp))
      clean += ' ';
    else
      clean.append(lossy, pos, c.len);
    pos += c.len;
  }
  std::string_view shown = trim_unicode(clean);
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < shown.size(); ++n) pos += utf8_decode(shown, pos).len;
  if (pos < shown.size()) more = true;
  if (!more) return std::string(shown);
  return std::string(trim_unicode_end(shown.substr(0, pos))) + "\xE2\x80\xA6";
}

}  // namespace tarnelo::base
