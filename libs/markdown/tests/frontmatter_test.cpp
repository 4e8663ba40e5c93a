#include "markdown/frontmatter.hpp"
#include "markdown/lines.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

namespace tarnelo::markdown {
namespace {

using nlohmann::json;

std::vector<std::string_view> split_block(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& line : page_lines(text)) out.push_back(line.text);
  return out;
}

Frontmatter read(std::string_view block) { return parse_frontmatter(split_block(block)); }

TEST(FrontmatterBlock, DelimitersAndBodyStart) {
  struct Case {
    std::string page;
    bool has_block;
    std::size_t body_start;
  };
  const std::vector<Case> cases = {
      {"# Title\n", false, 1},
      {"---\n---\nbody\n", true, 3},
      {"---\ntitle: x\n---\n# H\n", true, 4},
      {"---  \ntitle: x\n---\t\nbody", true, 4},  // trailing blanks after "---" still count
      {"---\r\ntitle: x\r\n---\r\nbody", true, 4},
      {" ---\ntitle: x\n---\n", false, 1},       // leading space opens nothing
      {"---\ntitle: x\n ---\nmore\n", false, 1},  // nor closes anything
      {"---\ntitle: x\n", false, 1},              // never closed
      {"---", false, 1},                          // a one-line page
      {"---\ntitle: x\n...\n", false, 1},         // "..." never closes
  };
  for (const auto& c : cases) {
    const ParsedPage page = parse_page(c.page);
    EXPECT_EQ(page.frontmatter.has_value(), c.has_block) << testing::PrintToString(c.page);
    EXPECT_EQ(page.frontmatter_keys.has_value(), c.has_block) << testing::PrintToString(c.page);
    EXPECT_EQ(page.body_start_line, c.body_start) << testing::PrintToString(c.page);
  }
}

TEST(FrontmatterBlock, EmptyBlockHasNoKeysAndNoError) {
  const ParsedPage page = parse_page("---\n---\nbody");
  ASSERT_TRUE(page.frontmatter);
  EXPECT_EQ(*page.frontmatter, json::object());
  EXPECT_TRUE(page.frontmatter_keys->empty());
  EXPECT_FALSE(page.frontmatter_error);

  const Frontmatter blank = read("  \n\t");
  EXPECT_TRUE(blank.keys.empty());
  EXPECT_FALSE(blank.error);
  EXPECT_EQ(blank.map, json::object());
}

TEST(FrontmatterValues, CoreSchemaTyping) {
  const Frontmatter fm = read(
      "title: Plan\n"
      "count: 12\n"
      "neg: -3\n"
      "plus: +7\n"
      "hex: 0x1F\n"
      "oct: 0o17\n"
      "ratio: 1.5\n"
      "exp: 1e3\n"
      "yes: true\n"
      "quoted: 'true'\n"
      "dquoted: \"12\"\n"
      "nothing: ~\n"
      "empty:\n"
      "nan: .nan\n"
      "inf: -.inf\n"
      "tagged: !custom 5\n"
      "str: !!str 5\n"
      "huge: 123456789012345678901234567890\n"
      "max: 18446744073709551615\n"
      "min: -9223372036854775808\n"
      "word: yes\n"
      "list: [a, 2, {k: v}]\n"
      "nested:\n"
      "  b: 1\n"
      "  a: 2\n");
  ASSERT_FALSE(fm.error) << *fm.error;
  const json& m = fm.map;
  EXPECT_EQ(m["title"], "Plan");
  EXPECT_TRUE(m["count"].is_number_unsigned());
  EXPECT_EQ(m["count"], 12u);
  EXPECT_TRUE(m["neg"].is_number_integer() && !m["neg"].is_number_unsigned());
  EXPECT_EQ(m["neg"], -3);
  EXPECT_EQ(m["plus"], 7u);
  EXPECT_EQ(m["hex"], 31u);
  EXPECT_EQ(m["oct"], 15u);
  EXPECT_TRUE(m["ratio"].is_number_float());
  EXPECT_DOUBLE_EQ(m["ratio"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(m["exp"].get<double>(), 1000.0);
  EXPECT_EQ(m["yes"], true);
  EXPECT_EQ(m["quoted"], "true");
  EXPECT_EQ(m["dquoted"], "12");
  EXPECT_TRUE(m["nothing"].is_null());
  EXPECT_TRUE(m["empty"].is_null());
  EXPECT_TRUE(m["nan"].is_null());
  EXPECT_TRUE(m["inf"].is_null());
  EXPECT_EQ(m["tagged"], 5u);
  EXPECT_EQ(m["str"], "5");
  EXPECT_TRUE(m["huge"].is_number_float());
  EXPECT_EQ(m["max"], 18446744073709551615ull);
  EXPECT_EQ(m["min"], INT64_MIN);
  EXPECT_EQ(m["word"], "yes");  // YAML 1.2: only true/false are booleans
  EXPECT_EQ(m["list"], json::parse(R"(["a", 2, {"k": "v"}])"));
  EXPECT_EQ(m["nested"].dump(), R"({"a":2,"b":1})");  // members ordered by bytes
  EXPECT_EQ(fm.keys.front(), "title");
  EXPECT_EQ(fm.keys.back(), "nested");
  EXPECT_EQ(fm.keys.size(), 23u);
}

TEST(FrontmatterValues, IllFormedUtf8BecomesReplacementCharacters) {
  const Frontmatter fm = read("a: \"x\xFF\xFEy\"\nb: pl\xC3\xA9\xC3\n\xC0k: 1");
  ASSERT_FALSE(fm.error) << *fm.error;
  EXPECT_EQ(fm.map["a"], "x\uFFFD\uFFFDy");
  EXPECT_EQ(fm.map["b"], "pl\u00E9\uFFFD");
  EXPECT_EQ(fm.keys.back(), "\uFFFDk");
  EXPECT_NO_THROW((void)fm.map.dump());  // callers answer these values as JSON
  const Frontmatter broken = read("\xC0k: [\nz: 1");
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.keys, (std::vector<std::string>{"\uFFFDk", "z"}));
}

TEST(FrontmatterValues, KeyTexts) {
  const Frontmatter fm = read(
      "1: a\n"
      "\"1\": b\n"
      "[a, b]: seq\n"
      "~: n\n"
      "true: t\n"
      "0x10: hex\n"
      "1.5: f\n"
      "{x: 1}: m\n");
  ASSERT_FALSE(fm.error) << *fm.error;
  EXPECT_EQ(fm.keys, (std::vector<std::string>{"1", "1", R"(["a","b"])", "null", "true", "16", "1.5", R"({"x":1})"}));
  EXPECT_EQ(fm.map["1"], "b");  // the later entry with the same text wins
  EXPECT_EQ(fm.map[R"(["a","b"])"], "seq");
  EXPECT_EQ(fm.map["null"], "n");
  EXPECT_EQ(fm.map["16"], "hex");
  EXPECT_EQ(fm.map.size(), 7u);
}

TEST(FrontmatterErrors, UnreadableBlocksFallBackToTheLineScan) {
  struct Case {
    std::string block;
    std::string error_part;  // a piece of the expected error text
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"- a\n- b", "frontmatter is not a mapping", {}},
      {"just text", "frontmatter is not a mapping", {}},
      {"!custom\na: 1", "frontmatter is not a mapping", {"a"}},
      {"tags: [a, b\ntitle: x", "front matter line", {"tags", "title"}},
      {"# comment\n'it''s': v\n\"a\\tb\": v\nplain words\n  nested: v", "front matter line", {"it's", "a\tb"}},
      {"a: 1\n--- # second\nb: 2", "more than one YAML document", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const Frontmatter fm = read(c.block);
    ASSERT_TRUE(fm.error) << c.block;
    EXPECT_NE(fm.error->find(c.error_part), std::string::npos) << c.block << " -> " << *fm.error;
    EXPECT_EQ(fm.keys, c.keys) << c.block;
    EXPECT_EQ(fm.map, json::object()) << c.block;
  }
  // Through the page: the map is present but empty, the reason beside it.
  const ParsedPage page = parse_page("---\n- a\n---\nbody");
  ASSERT_TRUE(page.frontmatter);
  EXPECT_TRUE(page.frontmatter->empty());
  EXPECT_EQ(page.frontmatter_error, "frontmatter is not a mapping");
}

TEST(FrontmatterErrors, LineKeyScanner) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"title: Plan", "title"},
      {"title:", "title"},
      {"title:\tx", "title"},
      {"key :", "key"},
      {"a:b", std::nullopt},
      {"url: http://x", "url"},
      {"a:b c: d", "a:b c"},
      {" nested: v", std::nullopt},
      {"\tnested: v", std::nullopt},
      {"\u00A0nbsp: v", std::nullopt},
      {"# note: x", std::nullopt},
      {"- item: x", std::nullopt},
      {"---", std::nullopt},
      {"...  ", std::nullopt},
      {": v", std::nullopt},
      {"\"\": v", ""},
      {"\"a\" : v", "a"},
      {"\"a\"\t: v", std::nullopt},  // a tab before the colon does not count
      {"\"a\":v", std::nullopt},
      {"\"say \\\"hi\\\"\": v", "say \"hi\""},
      {"\"a\\nb\": v", "a\nb"},
      {"\"open: v", std::nullopt},
      {"\"ends\\", std::nullopt},
      {"'it''s': v", "it's"},
      {"'open: v", std::nullopt},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(frontmatter_line_key(line), key) << testing::PrintToString(line);
}

// "Billion laughs": nine levels of ten aliases each would expand to 10^9
// values. Parsing must stay bounded and report the block as unreadable.
std::string alias_bomb() {
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char prev = static_cast<char>(level - 1);
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? "," : "") + "*" + prev;
    text += "]\n";
  }
  return text;
}

TEST(FrontmatterHostile, AliasBombIsRefusedWithinTheValueBudget) {
  const std::string bomb = alias_bomb();
  const Frontmatter fm = read(bomb);
  ASSERT_TRUE(fm.error);
  EXPECT_EQ(*fm.error, "frontmatter expands to too many values");
  EXPECT_EQ(fm.keys.size(), 9u);  // the line scan still names them
  EXPECT_TRUE(fm.map.empty());

  // The conversion itself stops at its budget rather than expanding.
  const YAML::Node root = YAML::Load(bomb);
  YamlBudget budget;
  budget.values_left = 50'000;
  const json value = yaml_to_json(root, budget);
  EXPECT_EQ(budget.overrun, YamlBudget::Overrun::Values);
  EXPECT_EQ(budget.values_left, 0u);
  EXPECT_TRUE(value.is_null());

  // Moderate reuse of an anchor is fine.
  const Frontmatter reuse = read("base: &b {x: 1, y: [1, 2]}\none: *b\ntwo: *b\n");
  ASSERT_FALSE(reuse.error);
  EXPECT_EQ(reuse.map["two"], json::parse(R"({"x":1,"y":[1,2]})"));
}

TEST(FrontmatterHostile, DeepAndCyclicNestingIsAnErrorNotACrash) {
  const std::vector<std::string> blocks = {
      "a: " + std::string(200'000, '['),
      "a: " + std::string(100'000, '[') + std::string(100'000, ']'),
      "a: " + std::string(150, '{') + "x: 1" + std::string(150, '}'),
      [] {
        std::string t = "a:\n";
        for (int i = 0; i < 50'000; ++i) t += "- ";
        return t + "x";
      }(),
      [] {
        std::string t;
        for (int i = 0; i < 300; ++i) t += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
        return t;
      }(),
      "a: &x [*x]",
      // What looks like a quote or a comment but is plain text to YAML.
      "a: [a:\"" + std::string(200'000, '['),
      "a: [#" + std::string(200'000, '['),
      "a: [x'" + std::string(200'000, '['),
  };
  for (const auto& block : blocks) {
    const Frontmatter fm = read(block);
    ASSERT_TRUE(fm.error) << block.substr(0, 40);
    EXPECT_EQ(*fm.error, "frontmatter nests too deeply") << block.substr(0, 40);
    EXPECT_TRUE(fm.map.empty());
  }
  // Brackets inside quotes and comments are not nesting.
  const Frontmatter quoted = read("a: '" + std::string(500, '[') + "'\nb: 1 # " + std::string(500, '{') +
                                  "\nc: {\"k\":\"" + std::string(500, '[') + "\"}\nd: [\"[[x]]\", '[[y]]']");
  ASSERT_FALSE(quoted.error) << *quoted.error;
  EXPECT_EQ(quoted.map["a"], std::string(500, '['));
  EXPECT_EQ(quoted.map["c"]["k"], std::string(500, '['));
  EXPECT_EQ(quoted.map["d"], json::parse(R"(["[[x]]","[[y]]"])"));
}

}  // namespace
}  // namespace tarnelo::markdown
