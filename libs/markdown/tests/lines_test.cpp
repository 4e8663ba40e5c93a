#include "markdown/lines.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarnelo::markdown {
namespace {

struct LinesCase {
  std::string text;
  std::vector<std::pair<std::string, std::string>> lines;  // text, eol
};

TEST(PageLines, SplitsOnlyAtLineFeed) {
  const std::vector<LinesCase> cases = {
      {"", {}},
      {"word", {{"word", ""}}},
      {"word\n", {{"word", "\n"}}},
      {"\n\n", {{"", "\n"}, {"", "\n"}}},
      {"one\r\ntwo", {{"one", "\r\n"}, {"two", ""}}},
      {"one\rtwo", {{"one\rtwo", ""}}},
      {"\r\n", {{"", "\r\n"}}},  // a lone "\r\n": the "\r" belongs to the ending
      {"a\r\r\nb\n\r", {{"a\r", "\r\n"}, {"b", "\n"}, {"\r", ""}}},
      {"a\n\r\n", {{"a", "\n"}, {"", "\r\n"}}},
  };
  for (const auto& c : cases) {
    const auto lines = page_lines(c.text);
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(c.text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i].first) << testing::PrintToString(c.text) << " line " << i;
      EXPECT_EQ(lines[i].eol, c.lines[i].second) << testing::PrintToString(c.text) << " line " << i;
    }
  }
}

TEST(PageLines, JoinGivesTheTextBackForRandomEndings) {
  std::mt19937 rng(20240501);
  const std::vector<std::string> pieces = {"\n", "\r\n", "\r", "a", "word", " ", "\t", "é", "---", "\r\r", "\n\n"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    const auto lines = page_lines(text);
    ASSERT_EQ(join_page_lines(lines), text) << testing::PrintToString(text);

    std::size_t feeds = 0;
    for (const char ch : text) feeds += ch == '\n';
    const bool open_last = !text.empty() && text.back() != '\n';
    ASSERT_EQ(lines.size(), feeds + (open_last ? 1 : 0)) << testing::PrintToString(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].text.find('\n'), std::string_view::npos);
      // "\r" before "\n" always goes to the ending.
      if (lines[i].eol == "\n") {
        ASSERT_FALSE(!lines[i].text.empty() && lines[i].text.back() == '\r');
      }
      if (i + 1 < lines.size()) {
        ASSERT_FALSE(lines[i].eol.empty());
      }
    }
  }
}

TEST(PageLines, BorrowsFromTheText) {
  const std::string text = "a\nb";
  const auto lines = page_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text.data(), text.data() + 2);
}

}  // namespace
}  // namespace tarnelo::markdown
