/*
 * Turns one Markdown page into the rows a search index holds: a page row built from its path and
 * frontmatter, and section parts cut at headings and, within a section, at paragraph breaks.
 * page_rows drives the work, parsing the text once and handing each section's line range to
 * split_sections. Line numbers are 1-based and inclusive throughout, so they become indexes into
 * the line list only after subtracting one. No state is kept between calls.
 */
#include "search/section.hpp"

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include <markdown/lines.hpp>
#include <markdown/parse.hpp>

#include <algorithm>

namespace tarnelo::search {

namespace {

// Empty components are passed over, so "a/b//" answers "b", and a path that is empty or all
// slashes answers nullopt.
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) last = path.substr(start, slash - start);
    start = slash + 1;
  }
  return last;
}

// Compares whole components, case included: "Sources/a.md" holds "Sources", "MySources/a.md" does
// not.
bool has_component(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == name) return true;
    start = slash + 1;
  }
  return false;
}

// Compact JSON; invalid UTF-8 cannot occur in parsed text, but is replaced
// rather than thrown should it ever.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_indexable_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // A dot at the start of any component rules the path out, folders as well as the file name.
    if (slash > start && path[start] == '.') return false;
    start = slash + 1;
  }
  auto last = last_component(path);
  // Four bytes are the least that leave a name before the extension: "a.md" passes, and so does
  // "a.MD".
  if (!last || last->size() < 4) return false;
  const std::string_view tail = last->substr(last->size() - 3);
  return tail[0] == '.' && base::ascii_lower(tail[1]) == 'm' && base::ascii_lower(tail[2]) == 'd';
}

// A missing key and an explicit null both answer nullopt, while an empty string is kept as a
// value. Other types become JSON text, so the number 3 is stored as "3".
std::optional<std::string> frontmatter_text(const nlohmann::json& map, std::string_view key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return compact(*it);
}

PageRow page_row(std::string_view path, const std::optional<nlohmann::json>& frontmatter) {
  PageRow row;
  auto last = last_component(path).value_or(std::string_view());
  // Cuts three bytes without looking at them, so the path should already have passed
  // is_indexable_path; "notes/Plan.md" gives "Plan".
  row.title = std::string(last.substr(0, last.size() >= 3 ? last.size() - 3 : 0));
  row.kind = has_component(path, "Sources") ? "source" : "note";
  if (!frontmatter || !frontmatter->is_object()) return row;
  const nlohmann::json& map = *frontmatter;
  row.fm_type = frontmatter_text(map, "type");
  row.fm_area = frontmatter_text(map, "area");
  row.fm_updated = frontmatter_text(map, "updated");
  nlohmann::json tags = nlohmann::json::array();
  if (auto it = map.find("tags"); it != map.end()) {
    // A lone string becomes a list of one and is not split at commas. Any other non-array value
    // leaves the list empty, stored as "[]".
    if (it->is_string()) {
      tags.push_back(*it);
    } else if (it->is_array()) {
      for (const auto& element : *it) {
        if (element.is_null()) continue;
        // Every stored tag must be a string, because read_tags in query.cpp drops the whole list
        // on meeting anything else. [1, "a", null] is stored as ["1","a"].
        tags.push_back(element.is_string() ? element.get<std::string>() : compact(element));
      }
    }
  }
  row.fm_tags = compact(tags);
  return row;
}

// Zero means the line is empty or all white space, which split_sections relies on to find
// paragraph breaks.
std::uint64_t count_words(std::string_view line) {
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t cp = base::utf8_next(line, pos);
    const bool white = base::is_unicode_white_space(cp);
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

// Always answers at least one part, so a heading with no body still gets a row. Parts break only
// between paragraphs, and their line ranges join without gaps: blank lines before a break stay
// with the earlier part.
std::vector<SectionPart> split_sections(const std::vector<std::string_view>& lines,
                                        const std::optional<std::string>& heading, std::uint32_t level,
                                        std::uint64_t first_line, std::uint64_t body_first_line,
                                        std::uint64_t last_line) {
  // Line numbers beyond the page are clamped so a caller's slip cannot read
  // outside it.
  const std::uint64_t n = lines.size();
  last_line = std::min(last_line, n);

  struct Paragraph {
    std::uint64_t first = 0;
    std::uint64_t words = 0;
  };
  std::vector<Paragraph> paragraphs;
  bool open = false;
  for (std::uint64_t line = std::max<std::uint64_t>(body_first_line, 1); line <= last_line; ++line) {
    const std::uint64_t w = count_words(lines[line - 1]);
    if (w == 0) {
      open = false;
      continue;
    }
    if (!open) paragraphs.push_back({line, 0});
    paragraphs.back().words += w;
    open = true;
  }

  std::vector<SectionPart> parts;
  auto emit = [&](std::uint32_t number, std::uint64_t start, std::uint64_t end, std::uint64_t words) {
    SectionPart part;
    part.heading = heading;
    part.level = level;
    part.part = number;
    part.start_line = start;
    part.end_line = end;
    part.words = words;
    // The part's range may begin at the heading, but its body text starts after it.
    const std::uint64_t from = std::max({start, body_first_line, std::uint64_t{1}});
    for (std::uint64_t line = from; line <= end && line <= n; ++line) {
      if (line > from) part.body.push_back('\n');
      part.body.append(lines[line - 1]);
    }
    parts.push_back(std::move(part));
  };

  std::uint32_t number = 0;
  std::uint64_t total = 0;
  std::uint64_t start = first_line;
  for (const Paragraph& p : paragraphs) {
    // With a limit of 100, paragraphs of 60, 30 and 20 words give parts of 90 and 20. The total >
    // 0 test keeps an oversized first paragraph from emitting an empty part ahead of it; such a
    // paragraph stays whole, over the limit.
    if (total > 0 && total + p.words > kMaxPartWords) {
      emit(number, start, p.first - 1, total);
      ++number;
      total = 0;
      start = p.first;
    }
    total += p.words;
  }
  emit(number, start, last_line, total);
  return parts;
}

PageRows page_rows(std::string_view path, std::string_view text) {
  const markdown::ParsedPage page = markdown::parse_page(text);
  PageRows out;
  out.row = page_row(path, page.frontmatter);

  const auto page_lines = markdown::page_lines(text);
  std::vector<std::string_view> lines;
  lines.reserve(page_lines.size());
  for (const auto& l : page_lines) lines.push_back(l.text);
  const std::uint64_t n = lines.size();
  if (n == 0) return out;

  auto append = [&](std::vector<SectionPart> parts) {
    for (auto& p : parts) out.parts.push_back(std::move(p));
  };

  const std::uint64_t body_start = page.body_start_line;
  const std::uint64_t before_first = page.headings.empty() ? n : page.headings.front().line - 1;
  if (body_start <= before_first) append(split_sections(lines, std::nullopt, 0, body_start, body_start, before_first));

  for (std::size_t i = 0; i < page.headings.size(); ++i) {
    const markdown::Heading& h = page.headings[i];
    const std::uint64_t last = i + 1 < page.headings.size() ? page.headings[i + 1].line - 1 : n;
    std::string_view heading_line = h.line >= 1 && h.line <= n ? lines[h.line - 1] : std::string_view();
    const std::size_t indent = heading_line.find_first_not_of(' ');
    const bool atx = indent != std::string_view::npos && heading_line[indent] == '#';
    const std::uint64_t body_first = h.line + (atx ? 1 : 2);
    append(split_sections(lines, h.text, h.level, h.line, body_first, last));
  }
  return out;
}

}  // namespace tarnelo::search
