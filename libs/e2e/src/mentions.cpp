/*
 * Finds which known people a text mentions with '@', and reads optional string fields from JSON.
 * The text is walked one decoded character at a time; each '@' in an opening position yields a
 * candidate, which is compared with the people's ids. Matches come back as full ids, in order of
 * first mention.
 */
#include "e2e/mentions.hpp"

#include "base/unicode.hpp"

#include <algorithm>

namespace tarnelo::e2e {

namespace {

// One scalar value at `at`; ill-formed bytes read as themselves, one each.
char32_t next_char(std::string_view s, std::size_t at, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[at]);
  // Stray continuation bytes (0x80 to 0xBF) and 0xF8 upwards match no lead pattern and get length
  // 1.
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as one byte, which keeps the loop below in
  // bounds.
  if (at + n > s.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c >> 6) != 0x2) {
      len = 1;
      return b;
    }
    // For C2 B7: 0x02 shifted left by 6 is 0x80, and adding 0x37 gives 0xB7.
    cp = (cp << 6) | (c & 0x3F);
  }
  len = std::size_t(n);
  return cp;
}

bool is_opener(char32_t c) { return c == '(' || c == '[' || c == '{' || c == '<' || c == '"' || c == '\''; }
bool is_stop(char32_t c) {
  return c < 0x80 && std::string_view(",;:!?()[]{}<>\"'").find(char(c)) != std::string_view::npos;
}

// "ann·x@host" gives "ann"; an id with neither separator is returned whole.
std::string_view short_name(std::string_view id) {
  id = id.substr(0, id.find('@'));
  return id.substr(0, id.find("\u00B7"));
}

// Bytes outside A-Z must match exactly, so "É" and "é" differ.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> find_mentions(std::string_view text, const std::vector<std::string>& people) {
  std::vector<std::string> out;
  if (text.empty() || people.empty()) return out;
  char32_t prev = 0;
  bool at_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    const char32_t c = next_char(text, i, len);
    const bool starts = c == '@' && (at_start || base::is_unicode_white_space(prev) || is_opener(prev));
    prev = c;
    at_start = false;
    i += len;
    if (!starts) continue;
    // The candidate; the walk goes on right after the '@', so an '@' inside
    // it is looked at too (and refused: it follows no opener or space).
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t l = 0;
      const char32_t d = next_char(text, end, l);
      if (base::is_unicode_white_space(d) || is_stop(d)) break;
      end += l;
    }
    std::string_view cand = text.substr(i, end - i);
    while (!cand.empty() && (cand.back() == '.' || cand.back() == '-')) cand.remove_suffix(1);
    // Reached by "@..." for instance; an empty candidate would otherwise match an id whose short
    // name is empty.
    if (cand.empty()) continue;
    for (const auto& p : people) {
      // A full id must match in exact case. When two people share a short name, the earlier in
      // `people` wins.
      if (ascii_iequal(short_name(p), cand) || p == cand) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tarnelo::e2e
