#include "base/ascii.hpp"
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace tarnelo::base;

TEST(PercentDecode, BothReadingsOfAnEscapeThatIsNotOne) {
  struct Case {
    const char* in;
    const char* lenient;      // Plus::Kept
    const char* query;        // Plus::Blank
    const char* strict;       // nullptr: refused (in either reading of '+')
  } cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {"a%2Fb", "a/b", "a/b", "a/b"},
      {"%41%6a%6A", "Ajj", "Ajj", "Ajj"},
      {"a+b", "a+b", "a b", "a+b"},
      {"%2B", "+", "+", "+"},              // an escaped plus is a plus in a query too
      {"+%2b+", "+++", " + ", "+++"},
      {"a+b%z", "a+b%z", "a b%z", nullptr},
      {"100%", "100%", "100%", nullptr},   // cut off at the end
      {"%4", "%4", "%4", nullptr},
      {"%41%4", "A%4", "A%4", nullptr},
      {"%zz", "%zz", "%zz", nullptr},
      {"%%41", "%A", "%A", nullptr},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF", "\xFF", "\xFF", "\xFF"},      // bytes as they were, UTF-8 or not
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.lenient) << c.in;
    EXPECT_EQ(percent_decode(c.in, Plus::Blank), c.query) << c.in;
    if (c.strict) {
      EXPECT_EQ(percent_decode_strict(c.in), std::optional<std::string>(c.strict)) << c.in;
      EXPECT_EQ(percent_decode_strict(c.in, Plus::Blank), std::optional<std::string>(c.query)) << c.in;
    } else {
      EXPECT_EQ(percent_decode_strict(c.in), std::nullopt) << c.in;
      EXPECT_EQ(percent_decode_strict(c.in, Plus::Blank), std::nullopt) << c.in;
    }
  }
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(percent_decode_strict("%00x"), std::string("\0x", 2));
}

TEST(Ascii, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Text/HTML"), "content-type: text/html");
  // UTF-8 bytes and the characters beside the letters stay as they are.
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 @[`{"), "\xC3\x89t\xC3\x89 @[`{");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_TRUE(ascii_iequals("HTTPS", "https"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("http", "https"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}
