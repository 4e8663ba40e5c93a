// Page lines: the line index every other part of the document model works on.
//
// A page is cut at "\n" only. A "\r" directly before the "\n" belongs to the
// line ending; a lone "\r" stays inside the line's text. A text that ends with
// a line ending has no empty last line, and the empty text has no lines:
//
//   "a\r\nb\rc\n\nd"  ->  {"a","\r\n"} {"b\rc","\n"} {"","\n"} {"d",""}
//
// Writing every line's text followed by its eol gives the input back byte for
// byte (join_page_lines). Entry i holds line number i + 1; line numbers of
// the whole model are 1-based and count the front matter lines.
//
// PageLine borrows from the text passed in: the text must outlive the list.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::markdown {

struct PageLine {
  std::string_view text;  // without the line ending
  std::string_view eol;   // "\r\n", "\n", or "" for a last line without one
};

std::vector<PageLine> page_lines(std::string_view text);

// Every line's text followed by its eol.
std::string join_page_lines(const std::vector<PageLine>& lines);

}  // namespace tarnelo::markdown
