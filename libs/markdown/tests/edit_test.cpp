#include "markdown/edit.hpp"

#include <gtest/gtest.h>

namespace tarnelo::markdown {
namespace {

constexpr std::string_view kDate = "2024-05-01";

TEST(EditLines, TicksAndClears) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- [ ] call Ann   ", "- [x] call Ann ✅ 2024-05-01"},
      {"- [-] dropped", "- [x] dropped ✅ 2024-05-01"},
      {"- [é] odd status", "- [x] odd status ✅ 2024-05-01"},
      {"  > * [ ] quoted", "  > * [x] quoted ✅ 2024-05-01"},
      {"  + [ ] spaced 📅 2024-06-01", "  + [x] spaced 📅 2024-06-01 ✅ 2024-05-01"},
      {"- [x] call Ann ✅ 2024-04-30", "- [ ] call Ann"},
      {"- [X] call Ann ✅️ 2024-04-30  ", "- [ ] call Ann"},
      {"- [x] report ✅ 2024-04-30 → [[Report]]", "- [ ] report → [[Report]]"},
      {"- [x] no marker   ", "- [ ] no marker"},
      {"- [x] marker only ✅ soon", "- [ ] marker only soon"},
      {"- [x] marker at end ✅", "- [ ] marker at end"},
      {"> - [x] a ✅ 2024-04-30 ⏫", "> - [ ] a ⏫"},
  };
  for (const auto& [before, after] : cases) {
    const auto edited = edit_lines(before, 1, kDate);
    ASSERT_TRUE(edited) << before;
    EXPECT_EQ(*edited, after) << before;
  }
}

TEST(EditLines, ChangesOnlyTheTargetLineOfACrlfPage) {
  const std::string page =
      "---\r\ntitle: x\r\n---\r\n# Tasks\r\n- [ ] first\r\n- [ ] second   \n\r\n- [x] third ✅ 2024-01-01";
  const auto ticked = edit_lines(page, 6, kDate);
  ASSERT_TRUE(ticked);
  const std::string before_line = "- [ ] second   \n";
  const std::string after_line = "- [x] second ✅ 2024-05-01\n";
  const std::size_t at = page.find(before_line);
  ASSERT_NE(at, std::string::npos);
  // Byte diff: the same prefix and suffix, only the line's content differs.
  EXPECT_EQ(ticked->substr(0, at), page.substr(0, at));
  EXPECT_EQ(ticked->substr(at, after_line.size()), after_line);
  EXPECT_EQ(ticked->substr(at + after_line.size()), page.substr(at + before_line.size()));

  const auto cleared = edit_lines(page, 8, kDate);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, page.substr(0, page.size() - std::string_view("[x] third ✅ 2024-01-01").size()) +
                          "[ ] third");  // the last line keeps having no ending

  const auto crlf = edit_lines(page, 5, kDate);
  ASSERT_TRUE(crlf);
  EXPECT_NE(crlf->find("- [x] first ✅ 2024-05-01\r\n- [ ] second"), std::string::npos);
}

TEST(EditLines, NoTaskAtTheLine) {
  const std::string page = "# Heading\n```\n- [ ] fenced\n```\nplain\n- [ ] real\n";
  for (const std::size_t line : {0u, 1u, 3u, 5u, 7u, 99u}) {
    const auto edited = edit_lines(page, line, kDate);
    ASSERT_FALSE(edited) << line;
    EXPECT_EQ(edited.error().line, line);
    EXPECT_EQ(edited.error().message(), "no task at line " + std::to_string(line));
  }
  EXPECT_TRUE(edit_lines(page, 6, kDate));
  EXPECT_FALSE(edit_lines("", 1, kDate));
}

}  // namespace
}  // namespace tarnelo::markdown
