/*
 * Compares the codecs and the RFC 3339 functions with literal texts. Base64 also gets a round trip
 * over pseudo-random bytes, then texts the strict decoders must refuse. The tests share no state,
 * so each can run alone.
 */
#include "contracts/codec.hpp"
#include "contracts/time.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace tarnelo::contracts;

TEST(Codec, Base64RoundTripsAndStrictness) {
  std::mt19937 rng(7);
  // Lengths 0 to 69 cover empty input and every remainder modulo 3, which decides the padding.
  for (int n = 0; n < 70; ++n) {
    Bytes b(static_cast<std::size_t>(n));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64url_decode(base64url_encode(b)), b);
    EXPECT_EQ(base64_decode(base64_encode(b)), b);
  }
  // The bits 111110 111111 1111(00) give 62, 63 and 60, so these two bytes reach both letters on
  // which the alphabets differ.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  // Trailing bits must be zero so each text has one meaning.
  EXPECT_FALSE(base64url_decode("-_9"));
  EXPECT_FALSE(base64url_decode("-_8="));
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("A"));
  // Missing padding is accepted in the standard form, but wrong padding is not.
  EXPECT_TRUE(base64_decode("+/8"));
  EXPECT_FALSE(base64_decode("+/8=="));
  EXPECT_FALSE(base64_decode("-_8="));
}

TEST(Codec, PercentEncoding) {
  EXPECT_EQ(percent_encode_component("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(percent_encode_component("-._~"), "-._~");
  EXPECT_EQ(percent_encode_component("a/b?c"), "a%2Fb%3Fc");
  // The path form keeps the slash that the component form escapes.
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

TEST(Time, Rfc3339) {
  using namespace std::chrono;
  Timestamp t = sys_days{2025y / January / 2} + 1h + 4min + 5s;
  EXPECT_EQ(format_rfc3339(t), "2025-01-02T01:04:05Z");
  // The fraction takes three, six or nine digits, the fewest that hold the value.
  EXPECT_EQ(format_rfc3339(t + 500ms), "2025-01-02T01:04:05.500Z");
  EXPECT_EQ(format_rfc3339(t + 1us), "2025-01-02T01:04:05.000001Z");
  EXPECT_EQ(format_rfc3339(t + 1ns), "2025-01-02T01:04:05.000000001Z");
  EXPECT_EQ(format_rfc3339_micros(t + 250ms), "2025-01-02T01:04:05.250000Z");
  EXPECT_EQ(parse_rfc3339("2025-01-02T03:04:05+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2025-01-02T01:04:05.5Z"), t + 500ms);
  EXPECT_EQ(parse_rfc3339("2025-01-02t01:04:05z"), t);
  // Years 9999 and 1 are well formed yet refused; a signed 64-bit count of nanoseconds from 1970
  // spans only about 1677 to 2262.
  for (const char* bad : {"2025-01-02", "2025-13-02T01:04:05Z", "2025-02-30T01:04:05Z", "2025-01-02T01:04:05",
                          "2025-01-02T01:04:05.Z", "2025-01-02T01:04:05Zx", "9999-12-31T23:59:59Z",
                          "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}
