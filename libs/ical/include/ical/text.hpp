// Small text helpers shared by the iCalendar and vCard code.
//
// Texts are UTF-8 byte strings. Invalid UTF-8 is never refused here: a byte
// that does not start a well-formed sequence counts as one character of its
// own, so every helper is total. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnelo::ical {

// True for the Unicode White_Space characters (tab, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// ASCII-only case changes and comparison (names of properties, parameters
// and rule parts are ASCII-case-insensitive).
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// The full Unicode lower-case mapping (İ becomes i + U+0307, a final capital
// sigma becomes ς), used to compare UIDs and search texts.
std::string to_lower_unicode(std::string_view text);

// Length in bytes of the character that starts at text[pos] (1 for a byte
// that does not start a well-formed UTF-8 sequence).
std::size_t utf8_char_length(std::string_view text, std::size_t pos);

// Reads the character at text[pos]; sets length to its byte length. A byte
// that is not well-formed UTF-8 reads as U+FFFD with length 1.
char32_t utf8_decode(std::string_view text, std::size_t pos, std::size_t& length);

// True when the text holds a C0 control character, DEL, or a C1 control
// character (U+0080–U+009F). Values written without escaping must not.
bool has_control_character(std::string_view text);

}  // namespace tarnelo::ical
