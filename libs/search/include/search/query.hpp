// The read side of the search index: query text → FTS5 MATCH expression,
// one ranked walk over each copy's index until it holds enough hits the
// caller may see, snippets, the caller's visibility filter, and the merge of
// several copies by score.
//
// build_match_expression keeps phrases, prefix marks and the upper-case
// operators AND, OR and NOT, and quotes every term, so no input can reach
// FTS5's own syntax:
//
//   budget plan        → "budget" "plan"          (side by side: AND)
//   budget OR plan*    → "budget" OR "plan"*
//   "road map"*        → "road map"*
//   a OR NOT b         → "a" NOT "b"              (the last operator wins)
//   NOT budget         → "budget"                 (nothing to join yet)
//   plan*)             → "plan*"                  (the word ends in ')')
//   *** -- !!          → (empty: no query runs)
//
// Ranking: score = −bm25 with weights title 10, heading 5, body 1; higher is
// better. Ties keep SQL order (section id) within a copy and the order of
// the handles between copies.
//
// Threads: keyword_search runs on the caller's thread and hands each page
// query to the blocking pool, holding the mutex of that copy's query
// connection (SearchIndex::with_reader) from prepare to last row; a catch-up
// batch being written does not hold it up. The visibility check is asked
// inside that task (pool thread, mutex held), so only the hits kept are
// given snippets; it must not use the search index itself. Nothing here
// writes.
// Errors (contracts::SearchError): BadQuery for a MATCH expression SQLite
// refuses or one of more than kMaxQueryTerms terms (kMaxPrefixTerms prefix terms), NotAvailable for a mode other than keyword, Corrupt for a row whose
// vault or path does not read back, Index for every other SQLite failure.
#pragma once

#include "search/index.hpp"

#include <contracts/error.hpp>
#include <contracts/ids.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::search {

using contracts::VaultId;

enum class PageKind : std::uint8_t { Note, Source, Any };
enum class SearchMode : std::uint8_t { Keyword, Semantic, Hybrid };

struct SearchQuery {
  std::string text;
  std::uint64_t limit = 20;
  PageKind kind = PageKind::Any;
  SearchMode mode = SearchMode::Keyword;
};

struct SearchHit {
  VaultId vault;
  std::string path;
  std::optional<std::string> heading;
  std::optional<std::string> anchor;  // always a copy of heading
  std::string title;
  std::string snippet;
  double score = 0;
  std::optional<std::string> type;
  std::optional<std::string> area;
  std::vector<std::string> tags;
  std::optional<std::string> updated;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// {vault, path, heading, anchor, title, snippet, score, frontmatter:{type?,
// area?, tags? (when not empty), updated?}}; heading and anchor null when
// absent, score null when not finite.
nlohmann::json search_hit_json(const SearchHit& hit);

// Decides whether the user may see a file; the search always asks with
// for_write false.
class VisibilityCheck {
 public:
  virtual ~VisibilityCheck() = default;
  virtual bool visible(const VaultId& vault, std::string_view path, bool for_write) const = 0;
};

// '"' + term with each '"' doubled + '"', then '*' when prefix.
std::string quote_fts_term(std::string_view term, bool prefix);
// A character with the Unicode Alphabetic property or in Nd, Nl or No.
bool has_letter_or_digit(std::string_view text);
std::string build_match_expression(std::string_view text);
// The most terms (words and phrases) a search runs with; more are refused
// as BadQuery.
inline constexpr std::size_t kMaxQueryTerms = 64;
// The most of them ending in "*" (prefix terms). FTS5 reads every index
// term a prefix stands for, so each costs up to a pass over the whole
// index where a word costs its own rows: 64 one-letter prefixes took
// seconds on a few hundred notes.
inline constexpr std::size_t kMaxPrefixTerms = 8;

// The snippet marks around matched tokens, and the ellipsis.
inline constexpr std::string_view kMatchStart = "\xEE\x80\x80";  // U+E000
inline constexpr std::string_view kMatchEnd = "\xEE\x80\x81";    // U+E001

// One page of hits in rank order (score descending, section id ascending):
// the rows, after `offset` of them, that the ranked statement
//
//   SELECT … -bm25(search_fts, 10.0, 5.0, 1.0) AS score, snippet(…) …
//   FROM search_fts JOIN search_sections s ON s.id = search_fts.rowid
//   JOIN search_pages p ON p.vault = s.vault AND p.path = s.path
//   WHERE search_fts MATCH ?  [AND p.kind = ?]  [AND s.vault IN (…)]
//   ORDER BY score DESC, s.id LIMIT ? OFFSET ?
//
// answers. It is run in three cached steps with the same result: the rank
// of every match from the full-text index alone, the section and page of
// each ranked row until the page is full, and the snippets of the rows kept
// (so a common word costs one bm25 per match, not a join and two snippets).
// The caller holds the connection's mutex. page_size −1: no limit.
SearchResult<std::vector<SearchHit>> search_query_sql(platform::sqlite::Database& db,
                                                      const std::vector<std::string>& vaults,
                                                      std::string_view expression, PageKind kind,
                                                      std::int64_t page_size, std::int64_t offset);

// Hits of every handle, visible ones only, best first, at most query.limit.
// Pages of max(4 × limit, 64) rows are read until a copy holds `limit`
// visible hits or a page comes back short.
// `vaults` (may be empty: no vault condition) restricts the rows.
SearchResult<std::vector<SearchHit>> keyword_search(const std::vector<SearchIndexHandle>& indexes,
                                                    const VisibilityCheck& visibility,
                                                    const std::vector<VaultId>& vaults, const SearchQuery& query);

// The ShellError a command answers for a search failure: Store as the store
// error's; BadQuery: bad_request "search query: …"; NotAvailable:
// bad_request "search mode not supported: <mode>"; Index and Corrupt:
// internal "search: " + the error's text (contracts::search_error_text).
contracts::ShellError to_shell_error(const SearchError& error);

// Sorts best first (stable, total order of doubles; equal scores keep their
// order).
void sort_by_score(std::vector<SearchHit>& hits);
// The same order for a score taken as a double.
bool score_before(double a, double b);

}  // namespace tarnelo::search
