/*
 * Splits text into lines and joins them back without loss. Each PageLine holds views into the
 * caller's text, which must outlive it. A final newline does not add an empty last line.
 */
#include "markdown/lines.hpp"

namespace tarnelo::markdown {

std::vector<PageLine> page_lines(std::string_view text) {
  std::vector<PageLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(pos), text.substr(text.size())});
      break;
    }
    // The lf > pos test keeps the look-back inside this line. A "\r" without "\n" stays part of
    // the text.
    if (lf > pos && text[lf - 1] == '\r') {
      lines.push_back({text.substr(pos, lf - 1 - pos), text.substr(lf - 1, 2)});
    } else {
      lines.push_back({text.substr(pos, lf - pos), text.substr(lf, 1)});
    }
    pos = lf + 1;
  }
  return lines;
}

std::string join_page_lines(const std::vector<PageLine>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.text.size() + line.eol.size();
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out.append(line.text);
    out.append(line.eol);
  }
  return out;
}

}  // namespace tarnelo::markdown
