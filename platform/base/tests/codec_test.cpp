#include "base/codec.hpp"
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tarnelo::base;

TEST(Codec, Base64RoundTripsAndStrictness) {
  std::mt19937 rng(7);
  for (int n = 0; n < 70; ++n) {
    Bytes b(static_cast<std::size_t>(n));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64url_decode(base64url_encode(b)), b);
    EXPECT_EQ(base64_decode(base64_encode(b)), b);
  }
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  // Trailing bits must be zero so each text has one meaning.
  EXPECT_FALSE(base64url_decode("-_9"));
  EXPECT_FALSE(base64url_decode("-_8="));
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("A"));
  EXPECT_TRUE(base64_decode("+/8"));
  EXPECT_FALSE(base64_decode("+/8=="));
  EXPECT_FALSE(base64_decode("-_8="));
}

// One table for both padding modes: what each reads, and what it refuses.
TEST(Codec, Base64PaddingModes) {
  using P = Base64Padding;
  struct Case {
    std::string_view text;
    std::optional<std::string_view> optional;  // the bytes with padding optional
    std::optional<std::string_view> required;  // and with padding required
  };
  const Case cases[] = {
      {"", "", ""},
      {"aGk=", "hi", "hi"},
      {"aGk", "hi", std::nullopt},
      {"aA==", "h", "h"},
      {"aA", "h", std::nullopt},
      {"aGVsbG8=", "hello", "hello"},
      {"aGVsbG8", "hello", std::nullopt},
      {"aGVsbA==", "hell", "hell"},
      {"aGVsbA", "hell", std::nullopt},
      {"aGVs", "hel", "hel"},
      {"+/8=", "\xfb\xff", "\xfb\xff"},
      // Wrong padding, in either mode.
      {"aGk==", std::nullopt, std::nullopt},
      {"aA=", std::nullopt, std::nullopt},
      {"aA===", std::nullopt, std::nullopt},
      {"a===", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      {"aG=k", std::nullopt, std::nullopt},
      {"aGk=aGk=", std::nullopt, std::nullopt},
      // Bits after the data, the URL-safe alphabet, blanks and line breaks.
      {"aGl=", std::nullopt, std::nullopt},
      {"aB==", std::nullopt, std::nullopt},
      {"-_8=", std::nullopt, std::nullopt},
      {"aGVs\nbG8=", std::nullopt, std::nullopt},
      {"aGVs bG8=", std::nullopt, std::nullopt},
      {" aGk=", std::nullopt, std::nullopt},
      {"a", std::nullopt, std::nullopt},
  };
  auto bytes_of = [](std::optional<std::string_view> text) -> std::optional<Bytes> {
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), bytes_of(c.optional)) << c.text;
    EXPECT_EQ(base64_decode(c.text, P::Optional), bytes_of(c.optional)) << c.text;
    EXPECT_EQ(base64_decode(c.text, P::Required), bytes_of(c.required)) << c.text;
  }
  // What the encoder writes, the strict mode reads, at every length.
  for (std::size_t n = 0; n < 9; ++n) {
    Bytes b(n, static_cast<std::uint8_t>(0xA5 + n));
    EXPECT_EQ(base64_decode(base64_encode(b), P::Required), b) << n;
  }
}

TEST(Codec, PercentEncoding) {
  EXPECT_EQ(percent_encode_component("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(percent_encode_component("-._~"), "-._~");
  EXPECT_EQ(percent_encode_component("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(percent_encode_path("Notes/a b#?.md"), "Notes/a%20b%23%3F.md");
}

TEST(Codec, Utf8) {
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 x y\xC2\xA0\t"), "x y");
}

TEST(Unicode, OneReadingOfCharacters) {
  // Decoding: an ill-formed byte is one character of its own.
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
  } cases[] = {{"a", 'a', 1},           {"\xC3\xA9", 0xE9, 2},   {"\xF0\x9F\x98\x80", 0x1F600, 4},
               {"\xE2\x82", 0xFFFD, 1}, {"\xED\xA0\x80", 0xFFFD, 1}, {"\xC0\xAF", 0xFFFD, 1},
               {"\x80", 0xFFFD, 1},      {"\xF4\x90\x80\x80", 0xFFFD, 1}};
  for (const auto& c : cases) {
    const Utf8Char got = utf8_decode(c.text, 0);
    EXPECT_EQ(got.cp, c.cp) << c.text;
    EXPECT_EQ(got.len, c.len) << c.text;
  }
  EXPECT_EQ(utf8_length("a\xFF\xC3\xA9"), 3u);
  std::string appended;
  for (char32_t cp : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}})
    utf8_append(appended, cp);
  EXPECT_EQ(appended, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");

  // Properties.
  EXPECT_TRUE(is_unicode_white_space(0x85));
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_unicode_white_space(0xFFFD));
  EXPECT_TRUE(is_unicode_alphabetic(0xE9));
  EXPECT_FALSE(is_unicode_alphabetic('1'));
  EXPECT_TRUE(is_unicode_numeric(0xB2));   // superscript two: No
  EXPECT_TRUE(is_unicode_numeric(0x2167)); // Roman numeral eight: Nl
  EXPECT_FALSE(is_unicode_numeric(0xFFFD));
  EXPECT_EQ(trim_unicode_start("\xC2\xA0 x "), "x ");
  EXPECT_EQ(trim_unicode_end(" x\xE3\x80\x80"), " x");
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");

  // Full lower-casing, root locale, with the final-sigma rule's real
  // context: a middle dot is case-ignorable, so the sigma before it is not
  // final.
  EXPECT_EQ(lower_case("\xC3\x84RGER \xC4\xB0 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"),
            "\xC3\xA4rger i\xCC\x87 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1");
  EXPECT_EQ(lower_case("\xCE\x91\xCE\xA3\xC2\xB7\xCE\x91"), "\xCE\xB1\xCF\x83\xC2\xB7\xCE\xB1");
  EXPECT_EQ(lower_case("A\xFF\xC3\x89"), "a\xFF\xC3\xA9");  // a stray byte stays as it was
  EXPECT_EQ(lower_case("ABC"), "abc");

  // NFC on ICU; invalid input comes back unchanged.
  EXPECT_EQ(nfc("A\xCC\x8A"), "\xC3\x85");
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // Hangul jamo compose
  EXPECT_EQ(nfc("e\xCC\x81\xFF"), "e\xCC\x81\xFF");
}

TEST(Time, Rfc3339) {
  using namespace std::chrono;
  Timestamp t = sys_days{2025y / January / 2} + 1h + 4min + 5s;
  EXPECT_EQ(format_rfc3339(t), "2025-01-02T01:04:05Z");
  EXPECT_EQ(format_rfc3339(t + 500ms), "2025-01-02T01:04:05.500Z");
  EXPECT_EQ(format_rfc3339(t + 1us), "2025-01-02T01:04:05.000001Z");
  EXPECT_EQ(format_rfc3339(t + 1ns), "2025-01-02T01:04:05.000000001Z");
  EXPECT_EQ(format_rfc3339_micros(t + 250ms), "2025-01-02T01:04:05.250000Z");
  EXPECT_EQ(parse_rfc3339("2025-01-02T03:04:05+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2025-01-02T01:04:05.5Z"), t + 500ms);
  EXPECT_EQ(parse_rfc3339("2025-01-02t01:04:05z"), t);
  for (const char* bad : {"2025-01-02", "2025-13-02T01:04:05Z", "2025-02-30T01:04:05Z", "2025-01-02T01:04:05",
                          "2025-01-02T01:04:05.Z", "2025-01-02T01:04:05Zx", "9999-12-31T23:59:59Z",
                          "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, EveryInstantAStampHoldsReadsBackAndNoOther) {
  using namespace std::chrono;
  // The writer's output reads back across the whole span of a Timestamp,
  // its two ends and the year 2262 included; a nanosecond past either end,
  // or a later year, does not read at all (it never wraps around).
  const Timestamp in_2262 = sys_days{2262y / January / 1} + 0s;
  for (Timestamp t : {Timestamp::max(), Timestamp::min(), in_2262, in_2262 + 123456789ns, Timestamp::min() + 1s}) {
    const std::string text = format_rfc3339(t);
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
  EXPECT_EQ(format_rfc3339(Timestamp::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(Timestamp::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(parse_rfc3339("2262-04-12T01:47:16.854775807+02:00"), Timestamp::max());
  for (const char* beyond : {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z", "2263-01-01T00:00:00Z",
                             "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:42Z", "1677-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(beyond)) << beyond;
}
