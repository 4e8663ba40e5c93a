/*
 * Turns the text of a page into a ParsedPage holding its frontmatter, headings, wikilinks, tags
 * and tasks. parse_page splits off the frontmatter, has scan_blocks classify the body, and runs
 * the collectors on heading and text lines only, so code blocks contribute nothing. Links and tags
 * are read from a copy with code spans blanked out, while tasks are read from the raw line to keep
 * their wording. Reported line numbers start at 1 and count from the top of the page, frontmatter
 * included.
 */
#include "markdown/parse.hpp"

#include "markdown/frontmatter.hpp"
#include "markdown/lines.hpp"
#include "markdown/scan.hpp"
#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace tarnelo::markdown {

using detail::decode_utf8;
using detail::trim;
using detail::trim_end;
using detail::trim_start;

namespace {

struct Marker {
  std::string_view bytes;
  TaskField kind;
};

constexpr std::array<Marker, 7> kMarkers{{
    {"\u23EB", TaskField::High},
    {"\U0001F53C", TaskField::Medium},
    {"\U0001F53D", TaskField::Low},
    {"\U0001F4C5", TaskField::Due},
    {"\u23F3", TaskField::Scheduled},
    {"\u2705", TaskField::Done},
    {"\u2753", TaskField::Question},
}};
constexpr std::string_view kVariationSelector16 = "\uFE0F";
constexpr std::string_view kResultArrow = "\u2192";

// The first whitespace-separated word of a text trimmed at its start.
std::string_view first_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = decode_utf8(text, i);
    if (detail::is_white_space(c.cp)) break;
    i += c.len;
  }
  return text.substr(0, i);
}

// The text of a task ends at its first marker, and each marker then claims what follows it.
// Priorities take nothing, date markers take one date word, and a question or a result takes the
// rest of the line and ends the loop. If a kind occurs twice, the later one overwrites the
// earlier.
void read_task_fields(std::string_view body, TaskLine& task) {
  auto marker = task_emoji_field(body, 0);
  if (!marker) {
    task.text = std::string(body);
    return;
  }
  task.text = std::string(trim_end(body.substr(0, marker->pos)));
  while (marker) {
    const std::size_t after_marker = marker->pos + marker->len;
    std::size_t cursor = after_marker;
    switch (marker->kind) {
      case TaskField::High: task.priority = TaskPriority::High; break;
      case TaskField::Medium: task.priority = TaskPriority::Medium; break;
      case TaskField::Low: task.priority = TaskPriority::Low; break;
      case TaskField::Due:
      case TaskField::Scheduled:
      case TaskField::Done: {
        const std::string_view rest = trim_start(body.substr(after_marker));
        const std::string_view word = first_word(rest);
        std::optional<std::string> date;
        if (is_iso_date(word)) {
          date = std::string(word);
          // rest is a suffix of body, so the difference in size is its offset. Without a date the
          // cursor stays right behind the marker, and the search for the next one starts there.
          cursor = body.size() - rest.size() + word.size();
        }
        auto& field = marker->kind == TaskField::Due         ? task.due
                      : marker->kind == TaskField::Scheduled ? task.scheduled
                                                             : task.done_date;
        // A marker without a valid date leaves the field null, even if an earlier marker of the
        // same kind had set it.
        field = std::move(date);
        if (marker->kind == TaskField::Done) {
          const std::string_view after = trim_start(body.substr(cursor));
          // An arrow counts as the start of a result only directly after the done marker and its
          // optional date.
          if (after.substr(0, kResultArrow.size()) == kResultArrow) {
            task.result = std::string(trim(after.substr(kResultArrow.size())));
            return;
          }
        }
        break;
      }
      case TaskField::Question: task.question = std::string(trim(body.substr(after_marker))); return;
    }
    marker = task_emoji_field(body, cursor);
  }
}

// Accepts a bullet, a space, one status character in brackets, a space and some text, with quote
// markers in front allowed. For "- [x] Do" the status sits at byte 3, the bracket at 4 and the
// text starts at 6. Numbered items are not tasks here.
std::optional<TaskLine> read_task(std::string_view line, std::size_t number) {
  const std::string_view rest = strip_quote_markers(line);
  std::size_t spaces = 0;
  while (spaces < 3 && spaces < rest.size() && rest[spaces] == ' ') ++spaces;
  if (spaces == rest.size()) return std::nullopt;

  const std::string_view item = trim_start(rest);
  if (item.size() < 6) return std::nullopt;
  if ((item[0] != '-' && item[0] != '*' && item[0] != '+') || item[1] != ' ' || item[2] != '[') return std::nullopt;
  // The status is one whole character of up to several bytes, so the position of the bracket
  // follows from its length. A "]" here means empty brackets.
  const auto status = decode_utf8(item, 3);
  if (status.cp == ']') return std::nullopt;
  const std::size_t close = 3 + status.len;
  if (close + 1 >= item.size() || item[close] != ']' || item[close + 1] != ' ') return std::nullopt;
  const std::string_view body = trim(item.substr(close + 2));
  if (body.empty()) return std::nullopt;

  TaskLine task;
  task.indent = detail::char_count(rest.substr(0, rest.size() - item.size()));
  task.status = std::string(item.substr(3, status.len));
  // Any other status is kept as written but leaves the task open.
  task.done = task.status == "x" || task.status == "X";
  task.line = number;
  read_task_fields(body, task);
  return task;
}

// Splits each link at the first pipe and then the left side at the first "#", so a "#" inside an
// alias is not taken for a heading. "![[Plan#Goals|see]]" gives target "Plan", heading "Goals",
// alias "see" and embed set. "[[#Goals]]" is kept too, with an empty target.
void collect_wiki_links(std::string_view line, std::size_t number, std::vector<WikiLink>& links) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = line.find("[[", pos);
    if (open == std::string_view::npos) return;
    const std::size_t close = line.find("]]", open + 2);
    if (close == std::string_view::npos) return;
    pos = close + 2;
    std::size_t start = open;
    std::string_view inner = line.substr(open + 2, close - open - 2);
    // As in "[[a [[b]]", the last opening before the close starts the link, and the check for "!"
    // must look in front of that one.
    if (const auto last = last_link_open(inner)) {
      start = open + 2 + *last;
      inner = inner.substr(*last + 2);
    }
    if (trim(inner).empty()) continue;

    WikiLink link;
    link.line = number;
    link.embed = start > 0 && line[start - 1] == '!';
    std::string_view target_part = inner;
    if (const std::size_t pipe = inner.find('|'); pipe != std::string_view::npos) {
      const std::string_view alias = trim(inner.substr(pipe + 1));
      if (!alias.empty()) link.alias = std::string(alias);
      target_part = inner.substr(0, pipe > 0 && inner[pipe - 1] == '\\' ? pipe - 1 : pipe);
    }
    if (const std::size_t hash = target_part.find('#'); hash != std::string_view::npos) {
      const std::string_view heading = trim(target_part.substr(hash + 1));
      if (!heading.empty()) link.heading = std::string(heading);
      target_part = target_part.substr(0, hash);
    }
    link.target = std::string(trim(target_part));
    links.push_back(std::move(link));
  }
}

bool is_tag_char(char32_t cp) {
  return cp == '-' || cp == '/' || cp == '_' || detail::is_alphabetic(cp) || detail::is_numeric(cp);
}

}  // namespace

// Returns the first marker at or after pos, by place in the text and not by order in the table.
// pos must lie on a character boundary, because the loop steps by whole characters from there.
std::optional<TaskFieldMarker> task_emoji_field(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size(); i += decode_utf8(text, i).len) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead != 0xE2 && lead != 0xF0) continue;  // every marker starts with one of these
    for (const auto& marker : kMarkers) {
      if (text.substr(i, marker.bytes.size()) != marker.bytes) continue;
      std::size_t len = marker.bytes.size();
      // An optional variation selector is counted into the marker, or it would stick to the front
      // of the text after it and hide a date.
      if (text.substr(i + len, kVariationSelector16.size()) == kVariationSelector16) len += kVariationSelector16.size();
      return TaskFieldMarker{i, len, marker.kind};
    }
  }
  return std::nullopt;
}

// Checks only the shape, four digits, two and two with dashes between; whether such a month or day
// exists is not looked at.
bool is_iso_date(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

std::optional<std::size_t> last_link_open(std::string_view text) {
  const std::size_t pos = text.rfind("[[");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

// Replaces each code span by one space per character, so "`é`" with its four bytes becomes three
// spaces. Character columns are preserved but byte offsets are not, so positions in the result
// must not be used to cut the original line.
std::string mask_code_spans(std::string_view line) {
  if (line.find('`') == std::string_view::npos) return std::string(line);
  // Backtick runs with, for each, the index of the next run of the same
  // length, found in one backward pass so the walk stays linear.
  struct Run {
    std::size_t pos, len, next_same;
  };
  std::vector<Run> runs;
  for (std::size_t i = line.find('`'); i != std::string_view::npos; i = line.find('`', i)) {
    std::size_t end = i;
    while (end < line.size() && line[end] == '`') ++end;
    runs.push_back({i, end - i, SIZE_MAX});
    i = end;
  }
  std::unordered_map<std::size_t, std::size_t> latest;
  for (std::size_t r = runs.size(); r-- > 0;) {
    auto [it, inserted] = latest.try_emplace(runs[r].len, r);
    if (!inserted) {
      runs[r].next_same = it->second;
      it->second = r;
    }
  }
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].pos < copied || runs[r].next_same == SIZE_MAX) continue;
    const Run& closing = runs[runs[r].next_same];
    const std::size_t span_end = closing.pos + closing.len;
    out.append(line.substr(copied, runs[r].pos - copied));
    out.append(detail::char_count(line.substr(runs[r].pos, span_end - runs[r].pos)), ' ');
    copied = span_end;
    r = runs[r].next_same;
  }
  out.append(line.substr(copied));
  return out;
}

namespace {

// The is_transparent member, together with std::equal_to<>, lets the set be searched with a
// string_view without building a std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// The tags of a list, for a lookup that stays constant however many a page
// holds: a search of the list itself made a page of many tags quadratic.
using TagSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Adds each new tag in order of first appearance; tags and seen must hold the same entries on
// entry. A "#" counts only at the line start or after whitespace, so "a#b" has no tag.
void collect_tags(std::string_view line, std::vector<std::string>& tags, TagSet& seen) {
  bool after_white_space = true;  // the line start counts as whitespace
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = decode_utf8(line, i);
    if (c.cp != '#' || !after_white_space) {
      after_white_space = detail::is_white_space(c.cp);
      i += c.len;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t end = start;
    bool only_numeric = true;
    while (end < line.size()) {
      const auto t = decode_utf8(line, end);
      if (!is_tag_char(t.cp)) break;
      // A tag of digits and slashes alone is rejected: "#12" and "#1/2" are not tags, "#12/plan"
      // is.
      if (t.cp != '/' && !detail::is_numeric(t.cp)) only_numeric = false;
      end += t.len;
    }
    if (end == start) {  // nothing after "#": go on with the next character
      // The "#" itself now precedes the next character, so in "##x" the second one does not start
      // a tag either.
      after_white_space = false;
      i = start;
      continue;
    }
    if (!only_numeric) {
      const std::string_view tag = line.substr(start, end - start);
      if (!seen.contains(tag)) {
        seen.emplace(tag);
        tags.emplace_back(tag);
      }
    }
    after_white_space = false;
    i = end;
  }
}

}  // namespace

// Tags already in the list are put into the set first, so repeated calls on one list add no
// duplicates. The line is taken as it is, without masking code spans.
void parse_inline_items(std::string_view line, std::vector<std::string>& tags) {
  TagSet seen(tags.begin(), tags.end());
  collect_tags(line, tags, seen);
}

ParsedPage parse_page(std::string_view text) {
  ParsedPage page;
  const auto lines = page_lines(text);
  std::size_t body_start = 0;
  if (const auto close = frontmatter_close(lines)) {
    std::vector<std::string_view> block;
    for (std::size_t i = 1; i < *close; ++i) block.push_back(lines[i].text);
    Frontmatter frontmatter = parse_frontmatter(block);
    page.frontmatter = std::move(frontmatter.map);
    page.frontmatter_keys = std::move(frontmatter.keys);
    page.frontmatter_error = std::move(frontmatter.error);
    body_start = *close + 1;
  }
  page.body_start_line = body_start + 1;

  std::vector<std::string_view> body;
  // The std::min keeps the unsigned subtraction from wrapping if the body were to start past the
  // last line.
  body.reserve(lines.size() - std::min(body_start, lines.size()));
  for (std::size_t i = body_start; i < lines.size(); ++i) body.push_back(lines[i].text);
  const auto blocks = scan_blocks(body);
  TagSet seen_tags;

  for (std::size_t i = 0; i < body.size(); ++i) {
    const BlockLine& block = blocks[i];
    if (block.kind != BlockKind::Heading && block.kind != BlockKind::Text) continue;
    // Body index to page line: with the closing delimiter at index 2, body_start is 3 and the
    // first body line is number 4.
    const std::size_t number = body_start + i + 1;
    if (block.heading) page.headings.push_back(Heading{*block.heading, number, block.level});
    const std::string masked = mask_code_spans(body[i]);
    collect_wiki_links(masked, number, page.links);
    collect_tags(masked, page.inline_tags, seen_tags);
    if (block.kind == BlockKind::Text) {
      if (auto task = read_task(body[i], number)) page.tasks.push_back(std::move(*task));
    }
  }
  return page;
}

}  // namespace tarnelo::markdown
