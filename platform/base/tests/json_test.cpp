/*
 * Checks JSON reading, writing and depth cutting against sample files and hand-written texts.
 * json::parse builds a tree of nodes, which json::to_nlohmann turns into a library value;
 * json::parse_value yields such a value in one call and is held to the same results and error
 * texts. In the other direction, append_json_string writes one string and ascii_json_text rewrites
 * finished JSON text as ASCII. Two tests need the shared data folder and skip without it, while a
 * third only adds its files to a fixed list. The limit of 127 nested levels ties the parsing tests
 * to the marking tests.
 */
#include "base/json.hpp"
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace tarnelo::base;
namespace json = tarnelo::base::json;

namespace {

// Binary mode hands the bytes over unchanged, which matters because some samples are not UTF-8 at
// all. A file that cannot be opened yields an empty string, which parse refuses.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(JsonConformance, PublishedSuite) {
  std::filesystem::path dir = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "json";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "shared test data not found at " << dir;
  int accepted = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = file_text(entry.path());
    auto r = json::parse(text);
    // The prefix of the file name carries the expected outcome: y_ must parse and n_ must be
    // refused. Other names, such as the i_ files of the next test, are parsed here too but not
    // judged.
    if (name.starts_with("y_")) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << name << ": " << r.error().text();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(r) << name << " was accepted";
      ++refused;
    }
  }
  // Without these floors a nearly empty folder would pass, since the loop would have little or
  // nothing to check.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 100);
}

// Our choices for the implementation-defined cases.
TEST(JsonConformance, ImplementationDefinedChoices) {
  std::filesystem::path dir = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "json";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "shared test data not found at " << dir;
  // Numbers too large for 64 bits read as floating point; an exponent that
  // overflows a double is refused, one that underflows reads as zero.
  std::map<std::string, bool> expected = {
      {"i_number_huge_exp.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      // Text must be UTF-8 without a byte-order mark; escapes must form
      // whole code points.
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_iso_latin_1.json", false},
      {"i_string_lone_utf8_continuation_byte.json", false},
      {"i_string_not_in_unicode_range.json", false},
      {"i_string_overlong_sequence_2_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes.json", false},
      {"i_string_overlong_sequence_6_bytes_null.json", false},
      {"i_string_truncated-utf-8.json", false},
      {"i_string_UTF-8_invalid_sequence.json", false},
      {"i_string_UTF8_surrogate_U+D800.json", false},
      {"i_string_1st_surrogate_but_2nd_missing.json", false},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
      {"i_string_incomplete_surrogate_and_escape_valid.json", false},
      {"i_string_incomplete_surrogate_pair.json", false},
      {"i_string_incomplete_surrogates_escape_valid.json", false},
      {"i_string_invalid_lonely_surrogate.json", false},
      {"i_string_invalid_surrogate.json", false},
      {"i_string_inverted_surrogates_U+1D11E.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_object_key_lone_2nd_surrogate.json", false},
      // Deeper than 127 levels.
      {"i_structure_500_nested_arrays.json", false},
  };
  for (const auto& [name, accept] : expected) {
    std::filesystem::path p = dir / name;
    // A listed file that the folder lacks is passed over and does not count as a failure.
    if (!std::filesystem::exists(p)) continue;
    auto r = json::parse(file_text(p));
    EXPECT_EQ(static_cast<bool>(r), accept) << name;
  }
}

TEST(JsonParse, ErrorTexts) {
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1\n,}", "trailing comma at line 2 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.in);
    // Must stop the test, not just record a failure, because the next line calls error(), which
    // needs a refused result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.text) << c.in;
  }
}

// The limit is on open levels, and the 128th opening bracket is itself refused: the error stands
// at column 128, before any closing bracket is read.
TEST(JsonParse, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int k = 0; k < 128; ++k) objs += "{\"a\":";
  // The innermost 1 adds no level, so the 128 objects alone go past the limit; objects count the
  // same as arrays.
  objs += "1" + std::string(128, '}');
  EXPECT_FALSE(json::parse(objs));
}

TEST(JsonParse, ValuesAndDuplicates) {
  // The two long numbers sit on either side of the 64-bit edge: 18446744073709551615 is 2^64-1 and
  // still fits an unsigned integer, one more falls back to floating point. The last item has a
  // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  auto r = json::parse(R"( {"a":1,"a":-2,"b":[1.5,18446744073709551615,18446744073709551616,"\u00e9\ud83d\ude00"]} )");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->members.size(), 3u);  // both "a" kept
  // With both members kept, find must answer with the later one, or the node tree and the
  // converted value would disagree about "a".
  EXPECT_EQ(r->find("a")->i, -2);
  // A reference into the tree owned by r, so r has to stay alive and unchanged while b is used.
  const auto& b = r->find("b")->items;
  EXPECT_EQ(b[0].kind, json::Kind::Float);
  EXPECT_EQ(b[1].kind, json::Kind::Unsigned);
  EXPECT_EQ(b[1].u, 18446744073709551615ull);
  EXPECT_EQ(b[2].kind, json::Kind::Float);
  EXPECT_EQ(b[3].str, "\xC3\xA9\xF0\x9F\x98\x80");
  auto n = json::to_nlohmann(*r);
  EXPECT_EQ(n["a"], -2);  // the last duplicate wins in value form
}

// parse_value reads exactly what parse reads, into the value to_nlohmann
// would make of it, and refuses with the same texts.
TEST(JsonParse, ValueTreeReadsAsTheNodeTree) {
  // Refused texts belong in the list as much as accepted ones, because the error wording and
  // position are compared too. The last two stand just inside and just past the nesting limit.
  std::vector<std::string> texts = {
      R"( {"a":1,"a":-2,"b":[1.5,18446744073709551615,18446744073709551616,"\u00e9\ud83d\ude00"],"c":{}} )",
      "-0", "[]", "null", "[true,false,null,\"\"]", "{", "{} x", "[1,]", "01", "1e999", "\"\xC3\"",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']')};
  std::filesystem::path dir = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "json";
  if (std::filesystem::exists(dir))
    for (const auto& entry : std::filesystem::directory_iterator(dir)) texts.push_back(file_text(entry.path()));
  for (const auto& text : texts) {
    auto node = json::parse(text);
    auto value = json::parse_value(text);
    // Once this holds, both results are values or both are errors, so one branch below fits both.
    // The excerpt of 80 bytes keeps a failure message short for large samples.
    ASSERT_EQ(static_cast<bool>(node), static_cast<bool>(value)) << text.substr(0, 80);
    if (node) {
      EXPECT_EQ(*value, json::to_nlohmann(*node)) << text.substr(0, 80);
    } else {
      EXPECT_EQ(value.error().text(), node.error().text()) << text.substr(0, 80);
    }
  }
}

// Covers quotes, control characters, an embedded NUL and broken UTF-8. The texts with control
// bytes or a NUL give their length, as a string built from a plain literal would end at the first
// NUL.
TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "say \"hi\" \\ back\\",
      std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
      std::string("nul \0 inside", 12),
      "é ü ß 中文 📅 ⏫",
      "\xef\xbb\xbf bom",
      "cut \xe2\x82",
      "lone \x80 byte",
      "\xc3\x28 and \xf0\x9f\x98",
      "over \xf4\x90\x80\x80 max",
      "/slash </script>",
  };
  for (const auto& text : cases) {
    std::string got = "[";
    // Appends to what the buffer already holds and supplies the quotes itself; the test adds only
    // the brackets, to match the one-element array on the library's side.
    json::append_json_string(got, text);
    got += "]";
    EXPECT_EQ(got, json::dump_compact(nlohmann::json::array({text}))) << ::testing::PrintToString(text);
  }
}

// The bridge's texts go out as ASCII: each reads as the same value, and
// only bytes above 0x7F change (a broken sequence becomes U+FFFD).
TEST(JsonText, AsciiTextsReadAsTheSameValue) {
  struct Case {
    std::string text;
    std::string ascii;
  };
  // The input is finished JSON text, so existing quotes and escapes pass through as they are. A
  // character above U+FFFF becomes two escapes: U+1F4C5 less 0x10000 is 0xF4C5, whose upper bits
  // 0x3D give d83d and whose lower ten bits 0xC5 give dcc5.
  const std::vector<Case> cases = {
      {R"({"a":[1,"plain \"q\" \\ \n"]})", R"({"a":[1,"plain \"q\" \\ \n"]})"},
      {"", ""},
      {"\"é\"", R"("\u00e9")"},
      {"\"中€\"", R"("\u4e2d\u20ac")"},
      {"\"📅!\"", R"("\ud83d\udcc5!")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", R"("\uffff\udbff\udfff")"},
      {"[\"a\",{\"ключ\":\"ß\"}]", R"(["a",{"\u043a\u043b\u044e\u0447":"\u00df"}])"},
  };
  for (const auto& c : cases) {
    const std::string got = json::ascii_json_text(c.text);
    EXPECT_EQ(got, c.ascii) << ::testing::PrintToString(c.text);
    // The library's parser throws on an empty text, so that case is compared by its text alone.
    if (!c.text.empty()) {
      EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.text));
    }
  }
  // Broken, overlong and surrogate sequences, and a sequence cut at the end.
  const std::vector<Case> broken = {
      {"\"\x80\"", R"("\ufffd")"},
      {"\"\xc3\x28\"", R"("\ufffd(")"},
      {"\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
      {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"\"\xf4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\"\xe2\x82", R"("\ufffd\ufffd)"},
  };
  for (const auto& c : broken) EXPECT_EQ(json::ascii_json_text(c.text), c.ascii) << ::testing::PrintToString(c.text);
  // A whole answer: every byte ASCII, the value unchanged.
  nlohmann::json answer = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) answer.push_back({{"path", "Ünï/" + std::to_string(i) + " 📅 — ✓.md"}, {"n", i}});
  const std::string text = json::dump_compact(answer);
  const std::string ascii = json::ascii_json_text(text);
  // The cast is needed where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison.
  EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(nlohmann::json::parse(ascii), answer);
}

namespace {
// Wraps inside in the given number of arrays: nested(2) is [[]] and nested(2, "1") is [[1]], so an
// empty innermost array counts as a level.
std::string nested(std::size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}
}  // namespace

TEST(JsonParse, TooDeepValuesCanBeReadOverAndMarked) {
  const json::ParseOptions marking{.mark_too_deep = true};
  // One level past the limit inside a member: the member's value is a marked
  // null, its neighbours read as ever.
  const std::string text = R"({"a":1,"deep":)" + nested(127, R"("]\"}",{"x":[true,-1.5e3,null]})") + R"(,"b":[2]})";
  // The outer object is level 1 and the 127 arrays are levels 2 to 128, so the default options
  // refuse the text for its innermost array alone.
  ASSERT_FALSE(json::parse(text));
  auto marked = json::parse(text, marking);
  ASSERT_TRUE(marked) << marked.error().text();
  EXPECT_TRUE(json::holds_too_deep(*marked));
  EXPECT_EQ(marked->find("a")->u, 1u);
  EXPECT_EQ(marked->find("b")->items.at(0).u, 2u);
  const json::Node* deep = marked->find("deep");
  // Steps from the first array, at level 2, down 126 times to the place of the array at level 128.
  // The arrays passed on the way are whole and unmarked; only the value past the limit is
  // replaced.
  for (int k = 0; k < 126; ++k) {
    ASSERT_TRUE(deep->is_array() && deep->items.size() == 1u) << k;
    EXPECT_FALSE(deep->too_deep);
    deep = &deep->items[0];
  }
  EXPECT_TRUE(deep->is_null());
  EXPECT_TRUE(deep->too_deep);
  // A marked node still records where its source text begins and ends, so the value can be
  // recovered. The string inside holds a bracket, a brace and an escaped quote, which reading over
  // must not take for structure.
  EXPECT_EQ(text.substr(deep->start, deep->end - deep->start), nested(1, R"("]\"}",{"x":[true,-1.5e3,null]})"));

  // At the limit nothing is marked; what is read over must still be JSON.
  EXPECT_FALSE(json::holds_too_deep(*json::parse(nested(127), marking)));
  // Positions stay exact in the part that is read over. With 128 opening brackets the first
  // character inside is column 129, so in "01" the digit after the zero is column 130.
  struct Case {
    std::string in;
    const char* text;
  } refused[] = {
      {nested(127) + "]", "trailing characters at line 1 column 255"},
      {nested(127, "["), "EOF while parsing a list at line 1 column 255"},
      {std::string(128, '[') + "}" + std::string(128, ']'), "expected `,` or `]` at line 1 column 129"},
      {std::string(128, '[') + "\"\x01\"" + std::string(128, ']'), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 130"},
      {std::string(128, '[') + "x" + std::string(128, ']'), "expected value at line 1 column 129"},
      {std::string(128, '[') + "01" + std::string(128, ']'), "invalid number at line 1 column 130"},
  };
  for (const auto& c : refused) {
    auto r = json::parse(c.in, marking);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A scalar has no levels and an empty array has one, so a container has one level more than its
// deepest child.
TEST(JsonLevels, FitLevelsCutsAValueToItsRoom) {
  auto deep = [](std::size_t levels) { return nlohmann::json::parse(nested(levels)); };
  EXPECT_EQ(json::levels_of(5), 0u);
  EXPECT_EQ(json::levels_of(nlohmann::json::array()), 1u);
  EXPECT_EQ(json::levels_of(deep(127)), 127u);
  nlohmann::json huge = nlohmann::json::array();
  // Each pass puts the former value into a new one-element array: one empty array and 5000
  // wrappers make 5001 levels.
  for (int k = 0; k < 5000; ++k) huge = nlohmann::json::array({std::move(huge)});
  EXPECT_EQ(json::levels_of(huge), 5001u);  // counted without recursion

  struct Case {
    const char* name;
    nlohmann::json value;
    std::size_t room;
    nlohmann::json kept;
    std::vector<std::string> dropped;
  };
  // Room includes the object itself: with room 3, member "b" fits as 1 + 2, while "a" needs 1 + 3.
  // Member "c" also needs 4, counting its own object, and is dropped whole, not trimmed inside. An
  // array is not thinned out by element but replaced by null.
  const std::vector<Case> cases = {
      {"fits", {{"a", deep(2)}}, 3, {{"a", deep(2)}}, {}},
      {"members too deep go", {{"id", "V"}, {"a", deep(3)}, {"b", deep(2)}, {"c", {{"d", deep(2)}}}}, 3,
       {{"id", "V"}, {"b", deep(2)}}, {"a", "c"}},
      {"an array too deep goes whole", deep(4), 3, nullptr, {""}},
      {"no room", nlohmann::json::object(), 0, nullptr, {""}},
  };
  // Takes a copy of each case because fit_levels changes its argument in place. It has to run
  // before the two checks that look at c.value.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::fit_levels(c.value, c.room), c.dropped);
    EXPECT_EQ(c.value, c.kept);
    EXPECT_LE(json::levels_of(c.value), c.room);
  }
}
