// Character helpers of the document model, under the names its modules use;
// the program's one Unicode helper (base/unicode.hpp) answers for them.
// An ill-formed byte counts as one character (U+FFFD) and is never
// whitespace, a letter or a digit, so malformed pages still parse.
#pragma once

#include "base/unicode.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnelo::markdown::detail {

using Utf8Char = base::Utf8Char;
inline constexpr char32_t kReplacement = base::kReplacementChar;

inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) { return base::utf8_decode(text, pos); }
inline bool valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }
// The text with ill-formed bytes replaced by U+FFFD.
inline std::string sanitize_utf8(std::string text) {
  return base::is_valid_utf8(text) ? text : base::utf8_lossy(text);
}

inline bool is_white_space(char32_t cp) { return base::is_unicode_white_space(cp); }
inline bool is_alphabetic(char32_t cp) { return base::is_unicode_alphabetic(cp); }
inline bool is_numeric(char32_t cp) { return base::is_unicode_numeric(cp); }

inline std::string_view trim_start(std::string_view text) { return base::trim_unicode_start(text); }
inline std::string_view trim_end(std::string_view text) { return base::trim_unicode_end(text); }
inline std::string_view trim(std::string_view text) { return base::trim_unicode(text); }
// Byte length of the leading whitespace.
inline std::size_t leading_white_space(std::string_view text) {
  return text.size() - base::trim_unicode_start(text).size();
}
inline std::size_t char_count(std::string_view text) { return base::utf8_length(text); }

// Full Unicode lower-case mapping (root locale).
inline std::string lower_case(std::string_view text) { return base::lower_case(text); }

}  // namespace tarnelo::markdown::detail
