#include "app/capture/texts.hpp"

#include "app/capture/item.hpp"
#include "base/unicode.hpp"
#include "contracts/portable_name.hpp"

#include <array>
#include <optional>
#include <vector>

namespace tarnelo::app::capture {

namespace {

constexpr std::string_view kUnsafe = "\"*/:<>?\\|";
constexpr std::size_t kTitleWords = 6;
// Room left in a 255-byte file name for "YYYY-MM-DD ", " 10000" and ".md".
constexpr std::size_t kTitleBytes = 200;

// White space, and the C1 controls the vault path rules refuse (U+0085 is
// both).
bool is_word_break(char32_t cp) { return base::is_unicode_white_space(cp) || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode(text)); }

std::string capture_title(std::string_view preferred, const nlohmann::json& item) {
  std::string chosen;
  const std::array<std::optional<std::string>, 4> candidates{std::optional<std::string>(std::string(preferred)),
                                                             item_member(item, "name"), item_member(item, "text"),
                                                             item_member(item, "url")};
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    chosen = trimmed(*candidate);
    if (!chosen.empty()) break;
  }
  if (chosen.empty()) chosen = "capture";
  for (char& c : chosen)
    if (kUnsafe.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';

  std::string title;
  std::size_t words = 0;
  std::size_t pos = 0;
  while (pos < chosen.size() && words < kTitleWords) {
    // Skip a run of white space, then take the word up to the next one.
    while (pos < chosen.size()) {
      const auto ch = base::utf8_decode(chosen, pos);
      if (!is_word_break(ch.cp)) break;
      pos += ch.len;
    }
    const std::size_t start = pos;
    while (pos < chosen.size()) {
      const auto ch = base::utf8_decode(chosen, pos);
      if (is_word_break(ch.cp)) break;
      pos += ch.len;
    }
    if (pos == start) break;
    if (!title.empty()) title += ' ';
    title.append(chosen, start, pos - start);
    ++words;
  }
  // The title is part of a file name: a long word (a link without blanks)
  // is cut between characters.
  return trimmed(base::utf8_prefix(title, kTitleBytes));
}

std::string fill_date(std::string_view template_text, std::string_view date) {
  constexpr std::string_view kPlaceholder = "{{date}}";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = template_text.find(kPlaceholder, pos);
    if (found == std::string_view::npos) break;
    out.append(template_text.substr(pos, found - pos));
    out.append(date);
    pos = found + kPlaceholder.size();
  }
  out.append(template_text.substr(pos));
  return out;
}

contracts::ShellResult<std::string> check_area(std::string_view area) {
  if (area.empty() || area.find('/') != std::string_view::npos || area.front() == '.')
    return contracts::unexpected(contracts::bad_request_error("an area is one folder name"));
  return std::string(area);
}

}  // namespace tarnelo::app::capture
