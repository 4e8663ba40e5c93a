// The bounded snippet of a section with many hits.
//
// FTS5's snippet() weighs every window start against every hit of the row,
// so its work grows with the square of the hits: a section of one word
// written 40,000 times took 18 s. Sections with at most kSnippetHitBound
// hits keep snippet() itself; beyond it the query asks
// tarnelo_first_hits(search_fts, column, start mark, end mark, ellipsis,
// tokens) instead, which builds the window around the column's first hit:
// the same marks and ellipses, in one pass over the hits and over the text
// up to the window's end. tarnelo_hit_count(search_fts) answers the row's
// number of hits, which decides between the two.
#pragma once

#include <sqlite3.h>

namespace tarnelo::search {

inline constexpr int kSnippetHitBound = 256;

// Also registers tarnelo_ranked(search_fts, title weight, heading weight,
// body weight, limit): for an expression of one phrase, the rows bm25()
// ranks first with the scores it gives, from one pass over the phrase's rows
// (snippet.cpp); NULL when the caller is to rank with bm25() itself.

// Registers both functions on the connection; false when FTS5's interface
// cannot be reached.
bool register_snippet_functions(sqlite3* db);

}  // namespace tarnelo::search
