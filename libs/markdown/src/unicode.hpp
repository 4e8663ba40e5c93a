// Character helpers shared by the modules of the document model. Texts are
// UTF-8; an ill-formed byte counts as one character (U+FFFD) and is never
// whitespace, a letter or a digit, so malformed pages still parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnelo::markdown::detail {

struct Utf8Char {
  char32_t cp;
  std::size_t len;  // bytes taken from the text, at least 1
};

inline constexpr char32_t kReplacement = 0xFFFD;

Utf8Char decode_utf8(std::string_view text, std::size_t pos);
bool valid_utf8(std::string_view text);
// The text with every ill-formed byte replaced by U+FFFD.
std::string sanitize_utf8(std::string text);

// Unicode White_Space.
bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }
// Byte length of the leading whitespace.
std::size_t leading_white_space(std::string_view text);
// Number of characters.
std::size_t char_count(std::string_view text);

// Full Unicode lower-case mapping (root locale).
std::string lower_case(std::string_view text);

}  // namespace tarnelo::markdown::detail
