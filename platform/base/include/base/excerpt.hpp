// How an error text quotes an argument: its first 200 characters, and "…"
// when there was more, so a huge argument is never repeated whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnelo::base {

std::string argument_excerpt(std::string_view text);

// The most of a server's own words (an error's message or code) that an
// error text repeats.
inline constexpr std::size_t kServerWordsLimit = 300;

// A server's words as an error text may hold them, whoever reads it next (a
// terminal, a log line, a view): valid UTF-8, every control character (C0,
// DEL, C1, the line and paragraph separators) a space, so no escape sequence
// or line break of the server's survives; no white space around; at most
// `limit` characters, then "…".
//   "\x1b[31mno\r\nway" → "[31mno  way"
std::string server_words(std::string_view text, std::size_t limit = kServerWordsLimit);

}  // namespace tarnelo::base
