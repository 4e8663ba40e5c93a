// HTML to CommonMark (GFM tables), written so the Markdown reads back as the
// article's text:
//   - text is escaped: every ASCII punctuation mark that can start markup
//     gets a backslash, and a line that would open a block (# - + = > or
//     "1." "1)") is escaped at its start;
//   - emphasis keeps its delimiters next to the words (white space moves
//     outside), so it renders as emphasis;
//   - code spans and fences use more backticks than any run inside;
//   - lists nest by indenting under the marker, quotes prefix every line,
//     tables whose cells hold inline content become pipe tables.
// One walk with its own stack; the input's depth never reaches the call
// stack.
#pragma once

#include "dom.hpp"

#include <string>

namespace tarnelo::platform::readability {

std::string markdown_of(Node* root);

}  // namespace tarnelo::platform::readability
