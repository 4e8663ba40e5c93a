#include "base/excerpt.hpp"
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnelo::base;

TEST(ServerWords, ControlsBecomeSpacesAndTheTextIsBounded) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"not a member", 300, "not a member"},
      {"\x1b[31mred\x1b[0m\r\nnext\tline\x7f", 300, "[31mred [0m  next line"},
      {"\xC2\x9B" "2J csi", 300, "2J csi"},                    // C1: the one-byte CSI, trimmed in front
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", 300, "a b c"},     // line and paragraph separators
      {"  \n\n padded \n ", 300, "padded"},
      {"a\xFF" "b", 300, "a\xEF\xBF\xBD" "b"},                 // invalid UTF-8 repaired
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + ellipsis},  // cut on characters, not bytes
      {"abc", 3, "abc"},
      {"ab  cd", 3, "ab" + ellipsis},                          // no white space before the ellipsis
      {"", 300, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(server_words(c.in, c.limit), c.out);
  }
}

TEST(ServerWords, AHugeHostileTextKeepsItsFirst300Characters) {
  std::string hostile;
  while (hostile.size() < 100'000) hostile += "\x1b]0;owned\x07\x1b[2J\r\nline\n";
  const std::string shown = server_words(hostile);
  EXPECT_EQ(utf8_length(shown), kServerWordsLimit + 1);
  EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6"));
  for (unsigned char c : shown) EXPECT_GE(c, 0x20) << "a control character survived";
  EXPECT_TRUE(shown.starts_with("]0;owned  [2J  line  ]0;owned")) << shown;

  // Only white space for longer than anything looked at, then words: still
  // said to be cut, never an empty text that claims to be whole.
  EXPECT_EQ(server_words(std::string(100'000, '\n') + "hidden"), "\xE2\x80\xA6");
}
