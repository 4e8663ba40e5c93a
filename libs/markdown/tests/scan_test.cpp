#include "markdown/scan.hpp"

#include <gtest/gtest.h>

namespace tarnelo::markdown {
namespace {

// One letter per line: b blank, c code, h heading, u underline, t text,
// l list item, q quoted text.
std::string kinds(const std::vector<std::string_view>& lines) {
  std::string out;
  for (const auto& block : scan_blocks(lines)) {
    switch (block.kind) {
      case BlockKind::Blank: out += 'b'; break;
      case BlockKind::Code: out += 'c'; break;
      case BlockKind::Heading: out += 'h'; break;
      case BlockKind::Underline: out += 'u'; break;
      case BlockKind::Text: out += block.list_item ? 'l' : block.quote ? 'q' : 't'; break;
    }
  }
  return out;
}

TEST(ScanBlocks, ClassifiesLines) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string kinds;
  };
  const std::vector<Case> cases = {
      // fences
      {{"```", "[[a]]", "````", "after"}, "ccct"},
      {{"```", "~~~", "still code"}, "ccc"},
      {{"~~~~", "~~~", "~~~~ ", "x"}, "ccct"},
      {{"```js `x`", "text"}, "tt"},
      {{"   ```", "code", "   ```", "x"}, "ccct"},
      {{"    ```", "x"}, "ct"},  // four spaces: indented code, not a fence
      {{"```", "never closed", "", "# no heading"}, "cccc"},
      {{"- item", "```", "x", "```", "    indented"}, "lcccc"},  // a fence clears the list
      // indented code
      {{"para", "    more para"}, "tt"},
      {{"para", "", "    code"}, "tbc"},
      {{"    code first"}, "c"},
      {{"- item", "", "    inside the item"}, "lbt"},
      {{"\tcode"}, "c"},
      {{"# h", "    code"}, "hc"},
      // headings
      {{"   # three spaces"}, "h"},
      {{"", "    # four spaces"}, "bc"},
      {{"####### seven"}, "t"},
      {{"#word"}, "t"},
      // setext
      {{"Title", "====="}, "hu"},
      {{"Title", "---"}, "hu"},
      {{"- item", "---"}, "lt"},
      {{"> quote", "==="}, "qt"},
      {{"Title", "", "---"}, "tbt"},
      {{"==="}, "t"},
      // lists and quotes
      {{"1234567890. e", "* a", "+ b", "1. c", "12) d", "-", "-x"}, "tlllllt"},
      {{"text", "-x", "-"}, "thu"},
      {{"> > - quoted item", ">no space", "   > x"}, "lqq"},
      {{"  \u3000 "}, "b"},  // ideographic space is whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(c.lines), c.kinds) << testing::PrintToString(c.lines);
}

TEST(ScanBlocks, HeadingTexts) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"# word #", "word"},  {"# word#", "word#"},     {"#", ""},           {"## ##", ""},
      {"###   spaced   ", "spaced"}, {"# a ## b ##", "a ## b"}, {"#\tTab", "Tab"},
  };
  for (const auto& [line, text] : cases) {
    const auto blocks = scan_blocks({line});
    ASSERT_EQ(blocks[0].kind, BlockKind::Heading) << line;
    EXPECT_EQ(blocks[0].heading, text) << line;
  }
  const auto levels = scan_blocks({"###### six", "Title  ", "-", "Other", "=="});
  EXPECT_EQ(levels[0].level, 6);
  EXPECT_EQ(levels[1].level, 2);
  EXPECT_EQ(levels[1].heading, "Title");
  EXPECT_EQ(levels[3].level, 1);
}

}  // namespace
}  // namespace tarnelo::markdown
