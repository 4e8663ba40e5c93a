#include "search/section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnelo::search {
namespace {

std::string words(int n, const std::string& word = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(IndexablePath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.md", true},           {"x/Plan.MD", true},     {"x/y.mD", true},      {"deep/er/note.Md", true},
      {"notes/.drafts/a.md", false}, {".hidden.md", false}, {"a/./b.md", false}, {".md", false},
      {"md", false},            {"a.txt", false},        {"a.mdx", false},      {"x.md/", true},
      {"a\xF0\x9F\x98\x80", false},  // ends in an emoji: not a page, and no crash
      {"", false},              {"/", false},            {"a/.md", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_indexable_path(path), want) << path;
}

TEST(PageRow, TitleAndKind) {
  EXPECT_EQ(page_row("Projects/Plan.MD", std::nullopt).title, "Plan");
  EXPECT_EQ(page_row("a.md", std::nullopt).title, "a");
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"Sources/paper.md", "source"}, {"a/Sources/b.md", "source"},
      {"sources/paper.md", "note"},   {"Sourcesx/a.md", "note"},   {"a/b.md", "note"}};
  for (const auto& [path, kind] : kinds) EXPECT_EQ(page_row(path, std::nullopt).kind, kind) << path;
}

// Front matter as the page parser reads it, through to the stored columns.
TEST(PageRow, FrontMatterColumns) {
  struct Case {
    std::string front;
    std::optional<std::string> type, area, updated;
    std::string tags;
  };
  const std::vector<Case> cases = {
      {"tags: work", {}, {}, {}, R"(["work"])"},
      {"tags: [a, null, 3]", {}, {}, {}, R"(["a","3"])"},
      {"tags: {x: 1}", {}, {}, {}, "[]"},
      {"tags: [[1, 2], {k: v}]", {}, {}, {}, R"(["[1,2]","{\"k\":\"v\"}"])"},
      {"tags: \"a\\tb\\u0001\"", {}, {}, {}, R"(["a\tb\u0001"])"},
      {"updated: true", {}, {}, "true", "[]"},
      {"type: [a, b]", R"(["a","b"])", {}, {}, "[]"},
      {"type: null\narea: Work\nupdated: 2024-01-02", {}, "Work", "2024-01-02", "[]"},
      {"type: 3.5", "3.5", {}, {}, "[]"},
  };
  for (const auto& c : cases) {
    const PageRows rows = page_rows("p.md", "---\n" + c.front + "\n---\nbody\n");
    EXPECT_EQ(rows.row.fm_type, c.type) << c.front;
    EXPECT_EQ(rows.row.fm_area, c.area) << c.front;
    EXPECT_EQ(rows.row.fm_updated, c.updated) << c.front;
    EXPECT_EQ(rows.row.fm_tags, c.tags) << c.front;
  }
  // No block, and a block that is not a map: NULLs and "[]".
  for (std::string text : {"just text\n", "---\n- a\n- b\n---\nbody\n"}) {
    const PageRow row = page_rows("p.md", text).row;
    EXPECT_FALSE(row.fm_type || row.fm_area || row.fm_updated) << text;
    EXPECT_EQ(row.fm_tags, "[]") << text;
  }
}

TEST(Words, UnicodeWhiteSpaceSeparates) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t "), 0u);
  EXPECT_EQ(count_words("one two  three"), 3u);
  EXPECT_EQ(count_words("a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\x83" "d"), 4u);  // NBSP, ideographic, em space
  EXPECT_EQ(count_words("caf\xC3\xA9-au-lait!"), 1u);
}

struct PartShape {
  std::uint64_t words, start, end;
  std::uint32_t part;
};

std::vector<PartShape> shapes(const std::vector<SectionPart>& parts) {
  std::vector<PartShape> out;
  for (const auto& p : parts) out.push_back({p.words, p.start_line, p.end_line, p.part});
  return out;
}

// The cut table: paragraphs under one heading (line 1), blank lines between.
TEST(SplitSections, CutTable) {
  struct Case {
    std::vector<int> paragraphs;
    std::vector<PartShape> want;
  };
  const std::vector<Case> cases = {
      // 500 + 500 exceeds 800: each paragraph starts a part.
      {{500, 500, 500}, {{500, 1, 3, 0}, {500, 4, 5, 1}, {500, 6, 6, 2}}},
      // Exactly 800 stays in one part.
      {{400, 400}, {{800, 1, 4, 0}}},
      // One paragraph is never cut, however long.
      {{1000}, {{1000, 1, 2, 0}}},
      {{300, 300, 300}, {{600, 1, 5, 0}, {300, 6, 6, 1}}},
      {{900, 10}, {{900, 1, 3, 0}, {10, 4, 4, 1}}},
      {{}, {{0, 1, 1, 0}}},
  };
  for (const auto& c : cases) {
    std::string text = "# H";
    for (std::size_t i = 0; i < c.paragraphs.size(); ++i) text += (i ? "\n\n" : "\n") + words(c.paragraphs[i]);
    const PageRows rows = page_rows("p.md", text);
    const auto got = shapes(rows.parts);
    ASSERT_EQ(got.size(), c.want.size()) << text.substr(0, 40);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].words, c.want[i].words) << i;
      EXPECT_EQ(got[i].start, c.want[i].start) << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << i;
      EXPECT_EQ(got[i].part, c.want[i].part) << i;
      EXPECT_EQ(rows.parts[i].heading, std::optional<std::string>("H"));
      EXPECT_EQ(rows.parts[i].level, 1u);
    }
  }
}

TEST(SplitSections, BodiesLinesAndHeadings) {
  // CRLF line ends: bodies hold LF only.
  {
    const PageRows rows = page_rows("p.md", "# T\r\nline one\r\nline two\r\n");
    ASSERT_EQ(rows.parts.size(), 1u);
    EXPECT_EQ(rows.parts[0].body, "line one\nline two");
    EXPECT_EQ(rows.parts[0].end_line, 3u);
  }
  // Text before the first heading, after front matter: heading NULL, level 0.
  {
    const PageRows rows = page_rows("p.md", "---\na: 1\n---\nIntro words\n\n## Next\nbody\n");
    ASSERT_EQ(rows.parts.size(), 2u);
    EXPECT_EQ(rows.parts[0].heading, std::nullopt);
    EXPECT_EQ(rows.parts[0].level, 0u);
    EXPECT_EQ(rows.parts[0].start_line, 4u);
    EXPECT_EQ(rows.parts[0].end_line, 5u);
    EXPECT_EQ(rows.parts[0].body, "Intro words\n");
    EXPECT_EQ(rows.parts[1].heading, "Next");
    EXPECT_EQ(rows.parts[1].level, 2u);
    EXPECT_EQ(rows.parts[1].start_line, 6u);
    EXPECT_EQ(rows.parts[1].body, "body");
  }
  // A heading right after the front matter leaves no heading-less section.
  EXPECT_EQ(page_rows("p.md", "---\na: 1\n---\n# H\nx\n").parts.size(), 1u);
  // An indented '#' heading's body starts on the next line; a setext
  // heading's two lines below.
  {
    const PageRows rows = page_rows("p.md", "   ## Sub\ntext\n\nTitle\n=====\nafter\n");
    ASSERT_EQ(rows.parts.size(), 2u);
    EXPECT_EQ(rows.parts[0].body, "text\n");
    EXPECT_EQ(rows.parts[1].heading, "Title");
    EXPECT_EQ(rows.parts[1].start_line, 4u);
    EXPECT_EQ(rows.parts[1].body, "after");
  }
  // A page of front matter only has a row but no sections; so has an empty one.
  EXPECT_TRUE(page_rows("p.md", "---\ntags: a\n---\n").parts.empty());
  EXPECT_TRUE(page_rows("p.md", "").parts.empty());
  // A heading on the last line: one empty part starting at the heading.
  {
    const PageRows rows = page_rows("p.md", "text\n# End");
    ASSERT_EQ(rows.parts.size(), 2u);
    EXPECT_EQ(rows.parts[1].body, "");
    EXPECT_EQ(rows.parts[1].words, 0u);
    EXPECT_EQ(rows.parts[1].start_line, 2u);
    EXPECT_EQ(rows.parts[1].end_line, 2u);
  }
}

TEST(SplitSections, SecondPartBodyStartsAtItsParagraph) {
  // Lines: 1 heading, 2 p1 (500), 3 blank, 4 p2 (500).
  std::vector<std::string> owned = {"# H", words(500, "a"), "", words(500, "b")};
  std::vector<std::string_view> lines(owned.begin(), owned.end());
  const auto parts = split_sections(lines, "H", 1, 1, 2, 4);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].body, owned[1] + "\n");
  EXPECT_EQ(parts[1].body, owned[3]);
  EXPECT_EQ(parts[1].start_line, 4u);
}

}  // namespace
}  // namespace tarnelo::search
