// Block scanner: classifies each body line as blank, code, heading, setext
// underline or text. It is the one place that decides what is code; the page
// parser and the link rewriter both skip blank, code and underline lines.
//
//   outside a fence --"```" or "~~~" (3+; no "`" after a backtick run)--> inside
//   inside a fence  --same char, run >= opening run, blank after-------> outside
//   every line inside a fence, both fence lines included, is code;
//   a fence never closed makes the rest of the body code.
//
// Indented code (4+ columns, tab = 4) only follows a non-text line outside a
// list; after a text line an indented line continues the paragraph. A "=" or
// "-" line under a plain text line (not a list item, not quoted) turns that
// line into a heading and is itself an underline.
//
// Pure function, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::markdown {

enum class BlockKind : std::uint8_t { Blank, Code, Heading, Underline, Text };

struct BlockLine {
  BlockKind kind = BlockKind::Text;
  std::uint8_t level = 0;              // 1 to 6 when kind is Heading
  std::optional<std::string> heading;  // the heading text when kind is Heading
  bool list_item = false;              // a text line that starts a list item
  bool quote = false;                  // a text line that starts with ">"
};

std::vector<BlockLine> scan_blocks(const std::vector<std::string_view>& lines);

// Empty, or only Unicode White_Space characters.
bool is_blank_line(std::string_view line);

// The line without its leading block-quote markers (each: up to three spaces,
// ">", and one space when there is one); `quoted` tells whether any was removed.
std::string_view strip_quote_markers(std::string_view line, bool* quoted = nullptr);

}  // namespace tarnelo::markdown
