// Page parser: reads a page into its front matter, headings, wiki links, tags
// and task lines, each with its 1-based line number (front matter lines
// count). No syntax tree, no rendering: only what the vault indexes, lists and
// rewrites. Code is never searched: fenced and indented code lines are
// skipped, and code spans are blanked before links and tags are looked for.
//
// Task lines use these markers after the checkbox ("- [ ] words …"):
//   ⏫ high  🔼 medium  🔽 low  📅 due  ⏳ scheduled  ✅ done  ❓ question
// each optionally followed by U+FE0F. Dates are the next word when it has the
// shape YYYY-MM-DD; "✅ date → result" carries a result; "❓" takes the rest.
//
// Nothing here fails: every text parses. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::markdown {

struct Heading {
  std::string text;  // possibly empty
  std::size_t line = 0;  // for a setext heading, the text line
  std::uint8_t level = 1;
};

struct WikiLink {
  std::string target;  // possibly empty: a link to a heading of the same page
  std::optional<std::string> heading;
  std::optional<std::string> alias;
  std::size_t line = 0;
  bool embed = false;  // "!" directly before "[["
};

enum class TaskPriority : std::uint8_t { High = 0, Medium = 1, Low = 2, None = 3 };

struct TaskLine {
  std::string text;  // the words before the first field marker
  std::optional<std::string> due;
  std::optional<std::string> scheduled;
  std::optional<std::string> done_date;
  std::optional<std::string> result;    // after "→" following the done date
  std::optional<std::string> question;  // after "❓"
  std::size_t line = 0;
  std::size_t indent = 0;  // whitespace characters before the bullet, after quote markers
  std::string status;      // the one character between the brackets
  bool done = false;       // status is "x" or "X"
  TaskPriority priority = TaskPriority::None;
};

struct ParsedPage {
  std::optional<nlohmann::json> frontmatter;  // present exactly when the page has a block
  std::vector<Heading> headings;
  std::vector<WikiLink> links;
  std::vector<std::string> inline_tags;  // each once, in order of first appearance
  std::vector<TaskLine> tasks;
  std::optional<std::vector<std::string>> frontmatter_keys;
  std::optional<std::string> frontmatter_error;
  std::size_t body_start_line = 1;
};

ParsedPage parse_page(std::string_view text);

// Appends the tags of one line ("#word" at the line start or after
// whitespace) that `tags` does not hold yet. Does not blank code spans.
void parse_inline_items(std::string_view line, std::vector<std::string>& tags);

enum class TaskField : std::uint8_t { High, Medium, Low, Due, Scheduled, Done, Question };

struct TaskFieldMarker {
  std::size_t pos = 0;  // byte position of the marker
  std::size_t len = 0;  // its UTF-8 length, plus 3 when U+FE0F follows
  TaskField kind = TaskField::High;
};

// The first field marker at or after byte `pos` (a character boundary).
std::optional<TaskFieldMarker> task_emoji_field(std::string_view text, std::size_t pos);

// Exactly "DDDD-DD-DD" in ASCII digits; month and day ranges are not checked.
bool is_iso_date(std::string_view text);

// Byte position of the last "[[" in `text`.
std::optional<std::size_t> last_link_open(std::string_view text);

// Code spans replaced by one space per character (not per byte), so the line
// keeps its character count; an unmatched backtick run stays.
std::string mask_code_spans(std::string_view line);

}  // namespace tarnelo::markdown
