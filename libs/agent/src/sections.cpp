#include "agent/sections.hpp"

#include "base/unicode.hpp"
#include <markdown/lines.hpp>
#include <markdown/parse.hpp>

namespace tarnelo::agent {

std::string heading_key(std::string_view text) {
  text = base::trim_unicode(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::string joined;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = base::utf8_next(text, pos);
    if (base::is_unicode_white_space(c)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.append(text.substr(at, pos - at));
  }
  return base::lower_case(joined);
}

std::vector<std::string> heading_candidates(std::string_view wanted) {
  std::string_view needle = base::trim_unicode(wanted);
  while (needle.starts_with("[[")) needle.remove_prefix(2);
  while (needle.ends_with("]]")) needle.remove_suffix(2);
  std::vector<std::string> out{heading_key(needle)};
  const auto hash = needle.find('#');
  if (hash != std::string_view::npos && !base::trim_unicode(needle.substr(0, hash)).empty())
    out.push_back(heading_key(needle.substr(hash + 1)));
  return out;
}

SectionResult find_section(std::string_view page, std::string_view wanted) {
  const auto parsed = markdown::parse_page(page);
  const auto& headings = parsed.headings;
  std::size_t found = headings.size();
  for (const auto& candidate : heading_candidates(wanted)) {
    for (std::size_t i = 0; i < headings.size() && found == headings.size(); ++i)
      if (heading_key(headings[i].text) == candidate) found = i;
    if (found != headings.size()) break;
  }
  if (found == headings.size()) {
    NoSuchHeading none;
    for (const auto& h : headings) none.headings.push_back(h.text);
    return none;
  }
  const auto& h = headings[found];
  const auto lines = markdown::page_lines(page);
  std::size_t end_line = lines.size() + 1;  // exclusive, 1-based
  for (std::size_t i = found + 1; i < headings.size(); ++i)
    if (headings[i].level <= h.level) {
      end_line = headings[i].line;
      break;
    }
  SectionFound section;
  for (std::size_t n = h.line; n < end_line && n <= lines.size(); ++n) {
    section.text.append(lines[n - 1].text);
    section.text.append(lines[n - 1].eol);
  }
  return section;
}

}  // namespace tarnelo::agent
