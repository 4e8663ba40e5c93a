// The program's one Unicode helper (on ICU): UTF-8 decoding and repair,
// White_Space, letters and digits, full lower-casing and NFC. Every module
// that looks at characters (vault names, Markdown pages, calendar and contact
// texts, recovery phrases) uses these, so two of them never disagree on a
// rare character.
//
// Texts are UTF-8 byte strings and nothing here refuses invalid UTF-8: a byte
// that does not start a well-formed sequence decodes as U+FFFD taking that one
// byte, and is never white space, a letter or a digit. Only utf8_lossy
// replaces bytes, one U+FFFD per maximal ill-formed subpart (Unicode's
// recommended practice):
//
//   "a\xE2\x82" → "a\uFFFD"      (a cut-off sequence is one replacement)
//   "\xC0\xAF"  → "\uFFFD\uFFFD" (bytes no sequence may start with: one each)
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnelo::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t cp;
  std::size_t len;  // bytes taken from the text, at least 1
};

// The character at text[pos] (pos < text.size()).
Utf8Char utf8_decode(std::string_view text, std::size_t pos);
// The same, advancing pos past it.
char32_t utf8_next(std::string_view text, std::size_t& pos);
// A scalar value as UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void utf8_append(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view bytes);
// Number of characters (an ill-formed byte counts as one).
std::size_t utf8_length(std::string_view text);
// The longest prefix of at most max_bytes that ends between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode normalization form C (input must be valid UTF-8; invalid input is
// answered unchanged).
std::string nfc(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// The Alphabetic property.
bool is_unicode_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_unicode_numeric(char32_t cp);

// Trims White_Space characters from both ends, or from one.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

// The full lower-case mapping of the root locale: İ becomes i + U+0307 and a
// capital sigma at the end of a word becomes ς. Ill-formed bytes are copied
// as they are.
std::string lower_case(std::string_view text);

}  // namespace tarnelo::base
