#include "markdown/parse.hpp"

#include <gtest/gtest.h>

namespace tarnelo::markdown {
namespace {

TEST(ParsePage, HeadingsCountFrontMatterLines) {
  const ParsedPage plain = parse_page("# One\ntext\nTwo\n===\n## Three ##\n");
  ASSERT_EQ(plain.headings.size(), 3u);
  EXPECT_EQ(plain.body_start_line, 1u);
  EXPECT_FALSE(plain.frontmatter);
  EXPECT_FALSE(plain.frontmatter_error);
  EXPECT_EQ(plain.headings[0].text, "One");
  EXPECT_EQ(plain.headings[0].line, 1u);
  EXPECT_EQ(plain.headings[1].text, "Two");
  EXPECT_EQ(plain.headings[1].line, 3u);  // the text line, not the underline
  EXPECT_EQ(plain.headings[1].level, 1);
  EXPECT_EQ(plain.headings[2].text, "Three");
  EXPECT_EQ(plain.headings[2].level, 2);

  const ParsedPage with_block = parse_page("---\ntitle: x\n---\n# First\r\n\r\n## Second");
  EXPECT_EQ(with_block.body_start_line, 4u);
  ASSERT_EQ(with_block.headings.size(), 2u);
  EXPECT_EQ(with_block.headings[0].line, 4u);
  EXPECT_EQ(with_block.headings[1].line, 6u);
  EXPECT_EQ((*with_block.frontmatter)["title"], "x");
  EXPECT_EQ(*with_block.frontmatter_keys, std::vector<std::string>{"title"});
}

TEST(ParsePage, CodeIsNeverSearched) {
  const ParsedPage page = parse_page(
      "```\n"
      "- [ ] fenced task #fenced [[Fenced]]\n"
      "# fenced heading\n"
      "```\n"
      "\n"
      "    # indented #indented [[Indented]]\n"
      "\n"
      "`[[Span]]` and [[Real]] with `#span` and #real\n"
      "``a ` [[StillSpan]] `` then [[After]]\n"
      "` unmatched [[Open]] #open\n"
      "Setext [[Kept]]\n"
      "---\n"
      "---\n"
      "front: matter\n");
  std::vector<std::string> targets;
  for (const auto& link : page.links) targets.push_back(link.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"Real", "After", "Open", "Kept"}));
  EXPECT_EQ(page.inline_tags, (std::vector<std::string>{"real", "open"}));
  EXPECT_TRUE(page.tasks.empty());
  ASSERT_EQ(page.headings.size(), 1u);
  EXPECT_EQ(page.headings[0].text, "Setext [[Kept]]");
  EXPECT_EQ(page.links.back().line, 11u);
}

TEST(ParsePage, MaskCodeSpansKeepsCharacterCount) {
  EXPECT_EQ(mask_code_spans("a `é` b"), "a     b");
  EXPECT_EQ(mask_code_spans("`x`#tag"), "   #tag");
  EXPECT_EQ(mask_code_spans("`` a ``` b `` c"), "              c");  // 13 characters blanked, then " c"
  EXPECT_EQ(mask_code_spans("``only open"), "``only open");
  EXPECT_EQ(mask_code_spans("` a `` b"), "` a `` b");
  // A span counts as whitespace, so a "#" right after it starts a tag.
  std::vector<std::string> tags;
  parse_inline_items(mask_code_spans("`x`#tag"), tags);
  EXPECT_EQ(tags, std::vector<std::string>{"tag"});
}

TEST(ParsePage, WikiLinkParts) {
  struct Case {
    std::string line;
    std::string target;
    std::optional<std::string> heading, alias;
    bool embed;
  };
  const std::vector<Case> cases = {
      {"[[Plan]]", "Plan", {}, {}, false},
      {"see [[ Plan#Goals | the plan ]]", "Plan", "Goals", "the plan", false},
      {"![[image.png]]", "image.png", {}, {}, true},
      {"[[#Local]]", "", "Local", {}, false},
      {"[[Plan|]]", "Plan", {}, {}, false},
      {"[[Plan#]]", "Plan", {}, {}, false},
      {"| [[Plan\\|alias]] |", "Plan", {}, "alias", false},
      {"[[a [[b]]", "b", {}, {}, false},
      {"x![[a [[b]]", "b", {}, {}, false},  // "!" is not directly before the restarted link
      {"[[a#b#c|d|e]]", "a", "b#c", "d|e", false},
  };
  for (const auto& c : cases) {
    const ParsedPage page = parse_page(c.line);
    ASSERT_EQ(page.links.size(), 1u) << c.line;
    const WikiLink& link = page.links[0];
    EXPECT_EQ(link.target, c.target) << c.line;
    EXPECT_EQ(link.heading, c.heading) << c.line;
    EXPECT_EQ(link.alias, c.alias) << c.line;
    EXPECT_EQ(link.embed, c.embed) << c.line;
    EXPECT_EQ(link.line, 1u);
  }
  for (const std::string none : {"[[   ]]", "[[]]", "[[open", "]] [[", "[single]"}) {
    EXPECT_TRUE(parse_page(none).links.empty()) << none;
  }
  const ParsedPage many = parse_page("[[a]] [[b]]\n> [[c]]\n- [[d]]\n# [[e]]");
  std::string order;
  for (const auto& link : many.links) order += link.target;
  EXPECT_EQ(order, "abcde");
}

TEST(ParsePage, Tags) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"#tag and #tag again", {"tag"}},
      {"#Tag #tag", {"Tag", "tag"}},
      {"#123 #2024/05/01 #a1 #1a", {"a1", "1a"}},
      {"word#not ##double #", {}},
      {"#café #日本 #ünï-code_x/y", {"café", "日本", "ünï-code_x/y"}},
      {"#end. #comma, x", {"end", "comma"}},
      {"[link](http://x.org/#anchor) #real", {"real"}},
      {"\t#tab\u00A0#nbsp", {"tab", "nbsp"}},
      {"#Ⅻ #٣ #x٣", {"x٣"}},  // letter numbers and other scripts' digits are numeric
  };
  for (const auto& [line, tags] : cases) {
    std::vector<std::string> found;
    parse_inline_items(line, found);
    EXPECT_EQ(found, tags) << line;
  }
  std::vector<std::string> kept{"old"};
  parse_inline_items("#old #new", kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"old", "new"}));
}

// A page of a great many tags, each written twice and some on one line:
// every tag once, in the order it first appears, on the page and on a line.
TEST(ParsePage, ManyTagsAreListedOnceInFirstOrder) {
  constexpr int kTags = 200000;
  std::string line, page;
  std::vector<std::string> want;
  for (int i = 0; i < kTags; ++i) {
    want.push_back("t" + std::to_string(i));
    line += " #" + want.back();
    page += "#" + want.back() + " and #t" + std::to_string(i / 2) + "\n";
  }
  line += " #t0 #t" + std::to_string(kTags - 1);
  std::vector<std::string> found;
  parse_inline_items(line, found);
  EXPECT_EQ(found, want);
  EXPECT_EQ(parse_page(page + line).inline_tags, want);
}

TEST(ParsePage, TaskLines) {
  struct Case {
    std::string line;
    TaskLine expected;
  };
  auto task = [](std::string text) {
    TaskLine t;
    t.text = std::move(text);
    t.line = 1;
    t.status = " ";
    return t;
  };
  std::vector<Case> cases;
  {
    TaskLine t = task("buy milk");
    t.due = "2024-05-01";
    t.priority = TaskPriority::High;
    cases.push_back({"- [ ] buy milk 📅 2024-05-01 ⏫", t});
  }
  {
    TaskLine t = task("report");
    t.status = "x";
    t.done = true;
    t.done_date = "2024-05-02";
    t.result = "[[Report]]";
    cases.push_back({"> * [x] report ✅ 2024-05-02 → [[Report]]", t});
  }
  {
    TaskLine t = task("ask");
    t.question = "which one? 📅 2024-05-01";
    cases.push_back({"- [ ] ask ❓ which one? 📅 2024-05-01", t});
  }
  {
    TaskLine t = task("cancelled");
    t.status = "-";
    cases.push_back({"+ [-] cancelled", t});
  }
  {
    TaskLine t = task("variants");
    t.due = "2024-01-02";
    t.scheduled = "2024-01-03";
    t.priority = TaskPriority::Low;
    cases.push_back({"- [ ] variants 🔼️ 📅️ 2024-01-02 ⏳️2024-01-03 🔽️", t});
  }
  {
    TaskLine t = task("all fields");
    t.priority = TaskPriority::Medium;
    t.scheduled = "2024-02-01";
    t.due = "2024-13-45";  // ranges are not checked
    t.done_date = "2024-02-03";
    t.status = "X";
    t.done = true;
    t.result = "";
    cases.push_back({"- [X] all fields 🔼 ⏳ 2024-02-01 📅 2024-13-45 ✅ 2024-02-03 →", t});
  }
  {
    TaskLine t = task("bad dates");
    cases.push_back({"- [ ] bad dates 📅 2024-05-01 📅 soon ⏳ 2024-05-01, ✅", t});
  }
  {
    TaskLine t = task("");
    t.priority = TaskPriority::High;
    t.indent = 2;
    cases.push_back({"  - [ ] ⏫", t});
  }
  {
    TaskLine t = task("tabbed");
    t.indent = 1;
    t.status = "é";
    cases.push_back({">\t- [é] tabbed", t});
  }
  {
    TaskLine t = task("result after plain done");
    t.status = "x";
    t.done = true;
    t.result = "shipped";
    cases.push_back({"- [x] result after plain done ✅ → shipped", t});
  }
  for (const auto& c : cases) {
    const ParsedPage page = parse_page(c.line);
    ASSERT_EQ(page.tasks.size(), 1u) << c.line;
    const TaskLine& got = page.tasks[0];
    const TaskLine& want = c.expected;
    EXPECT_EQ(got.text, want.text) << c.line;
    EXPECT_EQ(got.due, want.due) << c.line;
    EXPECT_EQ(got.scheduled, want.scheduled) << c.line;
    EXPECT_EQ(got.done_date, want.done_date) << c.line;
    EXPECT_EQ(got.result, want.result) << c.line;
    EXPECT_EQ(got.question, want.question) << c.line;
    EXPECT_EQ(got.line, want.line) << c.line;
    EXPECT_EQ(got.indent, want.indent) << c.line;
    EXPECT_EQ(got.status, want.status) << c.line;
    EXPECT_EQ(got.done, want.done) << c.line;
    EXPECT_EQ(got.priority, want.priority) << c.line;
  }
  for (const std::string none : {"- [ ]", "- [ ]   ", "1. [ ] numbered", "- [] empty", "-  [ ] two spaces",
                                 "- [ ]no space", "    - [ ] indented code", "# - [ ] heading", "-[ ] x"}) {
    EXPECT_TRUE(parse_page(none).tasks.empty()) << none;
  }
  // Line numbers count the front matter; a list continues past indentation.
  const ParsedPage page = parse_page("---\na: 1\n---\n- [ ] one\n    - [ ] nested\n");
  ASSERT_EQ(page.tasks.size(), 2u);
  EXPECT_EQ(page.tasks[0].line, 4u);
  EXPECT_EQ(page.tasks[1].line, 5u);
  EXPECT_EQ(page.tasks[1].indent, 4u);
}

TEST(ParsePage, TaskFieldMarkersAndDates) {
  const std::string text = "a ⏫️b 📅c";
  const auto first = task_emoji_field(text, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pos, 2u);
  EXPECT_EQ(first->len, 6u);  // three bytes and the variation selector
  EXPECT_EQ(first->kind, TaskField::High);
  const auto second = task_emoji_field(text, first->pos + first->len);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, TaskField::Due);
  EXPECT_EQ(second->len, 4u);
  EXPECT_FALSE(task_emoji_field(text, second->pos + second->len));
  EXPECT_FALSE(task_emoji_field("→ ✔ ☑", 0));

  EXPECT_TRUE(is_iso_date("2024-05-01"));
  EXPECT_TRUE(is_iso_date("0000-99-99"));
  for (const std::string bad : {"2024-5-01", "2024-05-01 ", "2024/05/01", "２０２４-05-01", "abcd-ef-gh", ""}) {
    EXPECT_FALSE(is_iso_date(bad)) << bad;
  }
  EXPECT_EQ(last_link_open("[[a [[b"), 4u);
  EXPECT_FALSE(last_link_open("[a]"));
}

TEST(ParsePage, MalformedTextStillParses) {
  const std::string junk = std::string("# \xFF\xFE head\n- [\xC3] x \xE2\x9C\n#t\xF0\x9F\n[[\xC0]]\n`\x80") + '\0' + "`";
  const ParsedPage page = parse_page(junk);
  EXPECT_EQ(page.headings.size(), 1u);
  ASSERT_EQ(page.tasks.size(), 1u);
  EXPECT_EQ(page.tasks[0].status, "\xC3");
  EXPECT_EQ(page.links.size(), 1u);
}

}  // namespace
}  // namespace tarnelo::markdown
