/*
 * Sorts the lines of a page body into headings, underlines, text, code and blanks. scan_blocks
 * makes a single forward pass and carries an open fence, a list flag and the previous record from
 * line to line. Its tests run in a fixed order and the first match decides, so moving one changes
 * the result. The output has exactly one record per input line, and callers index both by the same
 * number.
 */
#include "markdown/scan.hpp"

#include "unicode.hpp"

namespace tarnelo::markdown {

namespace {

// Position after 0 to 3 leading spaces (never tabs).
std::size_t skip_up_to_three_spaces(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  return i;
}

std::size_t run_length(std::string_view line, std::size_t pos, char ch) {
  std::size_t end = pos;
  while (end < line.size() && line[end] == ch) ++end;
  return end - pos;
}

// Leading run of spaces and tabs, a tab counting 4.
std::size_t indent_width(std::string_view line) {
  std::size_t width = 0;
  for (const char ch : line) {
    if (ch == ' ') {
      width += 1;
    } else if (ch == '\t') {
      width += 4;
    } else {
      break;
    }
  }
  return width;
}

// Expects text without leading whitespace. The marker must be followed by a space, a tab or the
// end: "12) a" and a lone "-" pass, "1.x" does not.
bool is_list_marker(std::string_view text) {
  if (text.empty()) return false;
  std::size_t after;
  if (text[0] == '-' || text[0] == '*' || text[0] == '+') {
    after = 1;
  } else {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || digits >= text.size()) return false;
    if (text[digits] != '.' && text[digits] != ')') return false;
    after = digits + 1;
  }
  return after == text.size() || text[after] == ' ' || text[after] == '\t';
}

struct Fence {
  char ch = 0;  // 0: no fence open
  std::size_t length = 0;
};

// Takes one to six "#" followed by a space, a tab or the end of the line, so "#tag" is not a
// heading.
std::optional<BlockLine> atx_heading(std::string_view line) {
  const std::size_t start = skip_up_to_three_spaces(line);
  const std::size_t hashes = run_length(line, start, '#');
  if (hashes < 1 || hashes > 6) return std::nullopt;
  const std::size_t after = start + hashes;
  if (after < line.size() && line[after] != ' ' && line[after] != '\t') return std::nullopt;
  std::string_view text = detail::trim(line.substr(after));
  std::size_t closing = 0;
  while (closing < text.size() && text[text.size() - 1 - closing] == '#') ++closing;
  // Closing hashes are dropped only when set apart: "# Go ##" gives "Go", "# C#" keeps "C#", and
  // "## ##" gives an empty heading.
  if (closing == text.size()) {
    text = {};
  } else if (closing > 0) {
    const char before = text[text.size() - 1 - closing];
    if (before == ' ' || before == '\t') text = detail::trim_end(text.substr(0, text.size() - closing));
  }
  BlockLine out;
  out.kind = BlockKind::Heading;
  out.level = static_cast<std::uint8_t>(hashes);
  out.heading = std::string(text);
  return out;
}

// 1 for "=" underlines, 2 for "-" underlines, 0 otherwise.
int setext_level(std::string_view line) {
  const std::string_view text = detail::trim_end(line.substr(skip_up_to_three_spaces(line)));
  if (text.empty()) return 0;
  const char ch = text[0];
  if (ch != '=' && ch != '-') return 0;
  if (run_length(text, 0, ch) != text.size()) return 0;
  return ch == '=' ? 1 : 2;
}

}  // namespace

bool is_blank_line(std::string_view line) { return detail::trim_start(line).empty(); }

// Removes nested markers one by one, each with at most one space after it, so deeper indentation
// of the content survives: ">   - a" leaves "  - a". quoted may be null.
std::string_view strip_quote_markers(std::string_view line, bool* quoted) {
  bool any = false;
  while (true) {
    const std::size_t start = skip_up_to_three_spaces(line);
    if (start >= line.size() || line[start] != '>') break;
    std::size_t next = start + 1;
    if (next < line.size() && line[next] == ' ') ++next;
    line.remove_prefix(next);
    any = true;
  }
  if (quoted != nullptr) *quoted = any;
  return line;
}

std::vector<BlockLine> scan_blocks(const std::vector<std::string_view>& lines) {
  std::vector<BlockLine> out;
  out.reserve(lines.size());
  Fence fence;
  bool in_list = false;

  for (const std::string_view line : lines) {
    BlockLine record;
    const std::size_t start = skip_up_to_three_spaces(line);

    if (fence.ch != 0) {
      const std::size_t run = run_length(line, start, fence.ch);
      // A fence is closed by the same character in a run at least as long as the opening one, with
      // nothing but whitespace after it. An unclosed fence turns all remaining lines into code.
      if (run >= fence.length && is_blank_line(line.substr(start + run))) fence = Fence{};
      record.kind = BlockKind::Code;
      out.push_back(std::move(record));
      continue;
    }

    if (start < line.size() && (line[start] == '`' || line[start] == '~')) {
      const char ch = line[start];
      const std::size_t run = run_length(line, start, ch);
      // A backtick later in the line means an inline span such as "```a```", not a fence. Tildes
      // have no such limit.
      const bool info_has_backtick =
          ch == '`' && line.substr(start + run).find('`') != std::string_view::npos;
      if (run >= 3 && !info_has_backtick) {
        fence = Fence{ch, run};
        in_list = false;
        record.kind = BlockKind::Code;
        out.push_back(std::move(record));
        continue;
      }
    }

    // in_list is left alone, so an indented line after the gap still belongs to the list and is
    // not taken for code.
    if (is_blank_line(line)) {
      record.kind = BlockKind::Blank;
      out.push_back(std::move(record));
      continue;
    }

    const std::size_t width = indent_width(line);
    const bool after_text = !out.empty() && out.back().kind == BlockKind::Text;
    // Deep indentation right after a text line continues that paragraph, and inside a list it
    // continues the item.
    if (width >= 4 && !in_list && !after_text) {
      record.kind = BlockKind::Code;
      out.push_back(std::move(record));
      continue;
    }

    if (auto heading = atx_heading(line)) {
      in_list = false;
      out.push_back(std::move(*heading));
      continue;
    }

    // An underline changes the record of the line above it, and only if that is plain text. After
    // a list item, a quote or a blank line, "---" falls through and becomes text.
    if (const int level = setext_level(line); level != 0 && after_text && !out.back().list_item &&
                                              !out.back().quote) {
      BlockLine& previous = out.back();
      previous.kind = BlockKind::Heading;
      previous.level = static_cast<std::uint8_t>(level);
      // The current line has no record yet, so out.size() - 1 is the index of the line above.
      previous.heading = std::string(detail::trim(lines[out.size() - 1]));
      record.kind = BlockKind::Underline;
      in_list = false;
      out.push_back(std::move(record));
      continue;
    }

    bool quoted = false;
    const std::string_view rest = detail::trim_start(strip_quote_markers(line, &quoted));
    record.kind = BlockKind::Text;
    record.quote = quoted;
    record.list_item = is_list_marker(rest);
    // An indented line keeps the list open, while unindented text or a quote ends it.
    in_list = record.list_item || (in_list && width > 0 && !quoted);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tarnelo::markdown
