#include "search/query.hpp"

#include "snippet.hpp"

#include "base/codec.hpp"
#include <contracts/conversions.hpp>
#include "base/json.hpp"
#include "base/try.hpp"
#include <contracts/vault_path.hpp>
#include <runtime/pool.hpp>


#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace tarnelo::search {

namespace sqlite = platform::sqlite;
using base::is_unicode_white_space;
using base::utf8_next;

namespace {

SearchError corrupt(std::string text) { return SearchError{SearchError::Kind::Corrupt, std::move(text), {}}; }

// FTS5 reports a MATCH expression it cannot parse as a plain SQLITE_ERROR
// with a message; everything else is a failure of the index itself.
SearchError step_error(const sqlite::Error& e) {
  if (e.extended == SQLITE_ERROR && !e.message.empty())
    return SearchError{SearchError::Kind::BadQuery, e.message, {}};
  return index_error(e);
}

bool is_white(char32_t cp) { return is_unicode_white_space(cp); }

// Runs of white space become one space; white space at both ends goes.
std::string squeeze_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8_next(text, pos);
    if (is_white(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string remove_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.substr(pos, kMatchStart.size()) == kMatchStart || text.substr(pos, kMatchEnd.size()) == kMatchEnd) {
      pos += kMatchStart.size();
      continue;
    }
    out.push_back(text[pos++]);
  }
  return out;
}

std::string snippet_of(std::string_view body, std::string_view heading, const std::string& title) {
  for (std::string_view s : {body, heading})
    if (s.find(kMatchStart) != std::string_view::npos) return squeeze_white_space(remove_marks(s));
  return title;
}

std::vector<std::string> read_tags(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node || !node->is_array()) return {};
  std::vector<std::string> tags;
  for (const auto& item : node->items) {
    if (!item.is_string()) return {};
    tags.push_back(item.str);
  }
  return tags;
}

// A hit from the section lookup's row (without its snippet yet).
SearchResult<SearchHit> read_hit(const sqlite::Statement& st, double score) {
  SearchHit hit;
  const std::string vault_text = st.text(0);
  auto vault = VaultId::parse(vault_text);
  if (!vault) return tl::unexpected(corrupt(contracts::id_error_text(vault.error())));
  hit.vault = *vault;
  auto path = contracts::check_vault_path(st.text(1));
  if (!path) return tl::unexpected(corrupt(contracts::path_error_text(path.error())));
  hit.path = std::move(*path);
  hit.heading = st.text_or_null(2);
  hit.anchor = hit.heading;
  hit.title = st.text(3);
  hit.type = st.text_or_null(4);
  hit.area = st.text_or_null(5);
  hit.tags = read_tags(st.text(6));
  hit.updated = st.text_or_null(7);
  hit.score = score;
  return hit;
}

std::int64_t total_order_key(double d) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  // Flips the magnitude bits of negatives so integer order is the IEEE
  // total order (−NaN < −inf < … < −0 < +0 < … < +inf < NaN).
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

}  // namespace

bool score_before(double a, double b) { return total_order_key(a) > total_order_key(b); }

void sort_by_score(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return score_before(a.score, b.score); });
}

nlohmann::json search_hit_json(const SearchHit& hit) {
  nlohmann::json fm = nlohmann::json::object();
  if (hit.type) fm["type"] = *hit.type;
  if (hit.area) fm["area"] = *hit.area;
  if (!hit.tags.empty()) fm["tags"] = hit.tags;
  if (hit.updated) fm["updated"] = *hit.updated;
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"vault", hit.vault.str()},
                        {"path", hit.path},
                        {"heading", opt(hit.heading)},
                        {"anchor", opt(hit.anchor)},
                        {"title", hit.title},
                        {"snippet", hit.snippet},
                        {"score", std::isfinite(hit.score) ? nlohmann::json(hit.score) : nlohmann::json(nullptr)},
                        {"frontmatter", std::move(fm)}};
}

std::string quote_fts_term(std::string_view term, bool prefix) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  if (prefix) out.push_back('*');
  return out;
}

bool has_letter_or_digit(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8_next(text, pos);
    if (base::is_unicode_alphabetic(cp) || base::is_unicode_numeric(cp)) return true;
  }
  return false;
}

namespace {

struct MatchExpression {
  std::string text;
  std::size_t terms = 0;
  std::size_t prefixes = 0;  // of those, the ones ending in "*"
};

MatchExpression build_match(std::string_view text) {
  struct Token {
    bool is_operator = false;
    std::string text;
  };
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (true) {
    while (pos < n) {
      std::size_t next = pos;
      if (!is_white(utf8_next(text, next))) break;
      pos = next;
    }
    if (pos >= n) break;

    if (text[pos] == '"') {
      const std::size_t close = text.find('"', pos + 1);
      if (close != std::string_view::npos) {
        const std::string_view phrase = text.substr(pos + 1, close - pos - 1);
        std::size_t after = close + 1;
        bool prefix = false;
        while (after < n && text[after] == '*') {
          prefix = true;
          ++after;
        }
        if (has_letter_or_digit(phrase)) tokens.push_back({false, quote_fts_term(phrase, prefix)});
        pos = after;
        continue;
      }
    }

    // A word: up to white space, or a '"' that is not its first character.
    const std::size_t start = pos;
    std::size_t end = pos;
    while (end < n) {
      std::size_t next = end;
      const char32_t cp = utf8_next(text, next);
      if (is_white(cp) || (cp == '"' && end != start)) break;
      end = next;
    }
    const std::string_view word = text.substr(start, end - start);
    std::string_view rest = word;
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    if (rest == "AND" || rest == "OR" || rest == "NOT") {
      tokens.push_back({true, std::string(rest)});
    } else {
      const bool prefix = !word.empty() && word.back() == '*';
      while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
      while (!rest.empty() && (rest.front() == '(' || rest.front() == ')')) rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '(' || rest.back() == ')')) rest.remove_suffix(1);
      if (has_letter_or_digit(rest)) tokens.push_back({false, quote_fts_term(rest, prefix)});
    }
    pos = end;
    if (pos < n && text[pos] == '"') {
      // Continue at this quote when it opens a phrase; skip it otherwise.
      if (text.find('"', pos + 1) == std::string_view::npos) ++pos;
    }
  }

  std::string out;
  std::optional<std::string> pending;
  bool any_term = false;
  std::size_t terms = 0, prefixes = 0;
  for (Token& t : tokens) {
    if (t.is_operator) {
      if (any_term) pending = std::move(t.text);
      continue;
    }
    if (pending) {
      if (!out.empty()) out.push_back(' ');
      out += *pending;
      pending.reset();
    }
    if (!out.empty()) out.push_back(' ');
    out += t.text;
    any_term = true;
    ++terms;
    if (t.text.ends_with('*')) ++prefixes;
  }
  return {std::move(out), terms, prefixes};
}

}  // namespace

std::string build_match_expression(std::string_view text) { return build_match(text).text; }

std::string search_row_text(PageKind kind, std::size_t vault_count) {
  std::string sql =
      "SELECT s.vault, s.path, s.heading, p.title, p.fm_type, p.fm_area, p.fm_tags, p.fm_updated "
      "FROM search_sections s "
      "JOIN search_pages p ON p.vault = s.vault AND p.path = s.path "
      "WHERE s.id = ?1";
  int n = 1;
  if (kind != PageKind::Any) sql += " AND p.kind = ?" + std::to_string(++n);
  if (vault_count > 0) {
    sql += " AND s.vault IN (";
    for (std::size_t i = 0; i < vault_count; ++i) {
      if (i > 0) sql += ", ";
      sql += "?" + std::to_string(++n);
    }
    sql += ")";
  }
  return sql;
}

namespace {

// Walks the matching sections in rank order with the kind and vault filters
// applied, passes over the first `offset` of them and hands each following
// one to `take(row, id, score)` until it answers false or `page_size` rows
// were handed (negative: no bound). Answers the ranking statement, left open
// so that the caller's snippets come from the same read (one snapshot, one
// lock); the caller resets it.
//
// SQLite ranks with the page's bound as LIMIT, so it keeps only the best
// rows instead of sorting every match. When the filters drop rows and the
// bounded ranking runs out before the page is full, it ranks once more
// without the bound and goes on after the rows already seen.
//
// `first_bound` (when set) is the first ranking's bound instead: a walk that
// hands rows without a bound of its own still starts with the best rows only.
template <class Take>
SearchResult<sqlite::Statement*> walk_ranked(sqlite::Database& db, const std::vector<std::string>& vaults,
                                             std::string_view expression, PageKind kind, std::int64_t page_size,
                                             std::int64_t offset, Take&& take,
                                             std::optional<std::int64_t> first_bound = std::nullopt) {
  // The ranking needs only the full-text index, so sections are looked up
  // for the rows walked alone.
  auto rank = db.cached(
      "SELECT rowid, -bm25(search_fts, ?1, ?2, ?3) AS score FROM search_fts "
      "WHERE search_fts MATCH ?4 ORDER BY score DESC, rowid LIMIT ?5");
  if (!rank) return tl::unexpected(index_error(rank.error()));
  sqlite::Statement& ranked = **rank;
  // The same ranking in one pass over the rows of a one-phrase expression
  // (snippet.hpp): bm25() in SQL looks each row's size up on its own, which
  // makes a frequent word's search cost two microseconds a match.
  auto one_pass = db.cached(
      "SELECT tarnelo_ranked(search_fts, ?1, ?2, ?3, ?5) FROM search_fts WHERE search_fts MATCH ?4 LIMIT 1");
  if (!one_pass) return tl::unexpected(index_error(one_pass.error()));
  sqlite::Statement& passed_once = **one_pass;

  auto lookup = db.cached(search_row_text(kind, vaults.size()));
  if (!lookup) return tl::unexpected(index_error(lookup.error()));
  sqlite::Statement& row = **lookup;

  auto fail = [&](SearchError e) -> SearchResult<sqlite::Statement*> {
    row.reset();
    ranked.reset();
    passed_once.reset();
    return tl::unexpected(std::move(e));
  };
  if (page_size == 0) return &ranked;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t bound = first_bound ? *first_bound : page_size < 0 || offset > kMax - page_size ? -1 : offset + page_size;
  std::int64_t seen = 0;    // ranked rows walked, over every run
  std::int64_t passed = 0;  // of them, rows the filters let through
  std::int64_t handed = 0;
  bool from_one_pass = false;
  while (true) {
    // This run's ranked rows: the one pass's (rowid, score) pairs when it
    // serves the expression, else the bm25() statement's rows.
    std::vector<std::uint8_t> pairs;
    passed_once.reset();
    passed_once.bind(1, 10.0).bind(2, 5.0).bind(3, 1.0).bind(4, expression).bind(5, bound);
    auto first = passed_once.step();
    if (!first) return fail(step_error(first.error()));
    from_one_pass = !*first || !passed_once.is_null(0);
    if (from_one_pass && *first) pairs = passed_once.blob(0);
    if (!from_one_pass) {
      passed_once.reset();
      ranked.reset();
      ranked.bind(1, 10.0).bind(2, 5.0).bind(3, 1.0).bind(4, expression).bind(5, bound);
    }
    std::size_t at = 0;
    std::int64_t position = 0;
    bool done = false;
    while (!done) {
      std::int64_t id = 0;
      double score = 0;
      if (from_one_pass) {
        if (at + 16 > pairs.size()) break;
        std::memcpy(&id, pairs.data() + at, 8);
        std::memcpy(&score, pairs.data() + at + 8, 8);
        at += 16;
      } else {
        auto next = ranked.step();
        if (!next) return fail(step_error(next.error()));
        if (!*next) break;
        id = ranked.int64(0);
        score = ranked.real(1);
      }
      if (position++ < seen) continue;  // walked in the bounded run
      ++seen;

      row.reset();
      row.bind(1, id);
      int n = 1;
      if (kind != PageKind::Any) row.bind(++n, kind == PageKind::Note ? "note" : "source");
      for (const std::string& v : vaults) row.bind(++n, v);
      auto found = row.step();
      if (!found) return fail(step_error(found.error()));
      if (!*found) continue;  // another vault or kind, or a section without its page
      if (passed++ < offset) continue;
      ++handed;
      auto more = take(row, id, score);
      if (!more) return fail(std::move(more.error()));
      done = !*more || (page_size >= 0 && handed >= page_size);
    }
    // Ended by the page, or by the ranking itself: every match was seen.
    if (done || bound < 0 || seen < bound) break;
    bound = -1;
  }
  row.reset();
  // The statement still read holds the snapshot the snippets are to come from.
  if (from_one_pass) return &passed_once;
  return &ranked;
}

struct ResetAtEnd {
  sqlite::Statement* st;
  ~ResetAtEnd() {
    if (st) st->reset();
  }
};

// Whether the expression (build_match's output: quoted terms, with '""'
// inside them, some followed by '*') holds a prefix term.
bool has_prefix_term(std::string_view expression) {
  bool quoted = false;
  for (std::size_t pos = 0; pos < expression.size(); ++pos) {
    const char c = expression[pos];
    if (c == '"') {
      if (quoted && pos + 1 < expression.size() && expression[pos + 1] == '"') {
        ++pos;  // a quote inside the term
        continue;
      }
      quoted = !quoted;
    } else if (c == '*' && !quoted) {
      return true;
    }
  }
  return false;
}

// Fills the snippet of each hit from its section's match. One statement
// serves a batch of rows: the match expression is parsed and its lists
// opened once per batch instead of once per row. A row's snippet does not
// depend on the other rows asked with it.
//
// "rowid IN (…)" reaches FTS5 as one lookup per listed row, each opening
// the expression again. A prefix opened gathers its rows (from every word
// that starts so, or from the prefix index), so with 50 hits the snippets
// cost 50 such passes, several times the whole ranking. For a prefix term
// the rows are filtered after one pass instead ("+rowid" keeps the list
// from FTS5), up to 1,024 rows a pass; a word alone is found row by row at
// the cost of a seek.
SearchResult<void> add_snippets(sqlite::Database& db, std::string_view expression, std::vector<SearchHit>& hits,
                                const std::vector<std::int64_t>& ids) {
  const bool one_pass = has_prefix_term(expression);
  const std::size_t batch = one_pass ? 1024 : 32;
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].snippet = hits[i].title;  // no match row: the title
  for (std::size_t first = 0; first < hits.size(); first += batch) {
    const std::size_t n = std::min(batch, hits.size() - first);
    // A pass's list holds a power of two of places (at least 64), the last
    // id repeated in those left over: a few statement texts serve every
    // page size.
    const std::size_t places = one_pass ? std::max<std::size_t>(64, std::bit_ceil(n)) : n;
    // snippet() for a section of few hits; beyond the bound its work grows
    // with the square of the hits, and the window around the first hit is
    // built instead (snippet.hpp).
    const std::string bounded = "CASE WHEN tarnelo_hit_count(search_fts) <= " + std::to_string(kSnippetHitBound);
    auto column = [&](const char* c) {
      return bounded + " THEN snippet(search_fts, " + c + ", ?1, ?2, '\xE2\x80\xA6', ?3) ELSE tarnelo_first_hits(search_fts, " +
             c + ", ?1, ?2, '\xE2\x80\xA6', ?3) END";
    };
    std::string sql = "SELECT rowid, " + column("2") + ", " + column("1") +
                      " FROM search_fts WHERE search_fts MATCH ?4 AND " + (one_pass ? "+rowid" : "rowid") + " IN (";
    for (std::size_t k = 0; k < places; ++k) sql += (k ? ", ?" : "?") + std::to_string(5 + k);
    sql += ")";
    auto snip = db.cached(sql);
    if (!snip) return tl::unexpected(index_error(snip.error()));
    sqlite::Statement& snippets = **snip;
    snippets.reset();
    snippets.bind(1, kMatchStart).bind(2, kMatchEnd).bind(3, 24).bind(4, expression);
    slot.clear();
    for (std::size_t k = 0; k < n; ++k) {
      snippets.bind(static_cast<int>(5 + k), ids[first + k]);
      slot[ids[first + k]] = first + k;
    }
    for (std::size_t k = n; k < places; ++k) snippets.bind(static_cast<int>(5 + k), ids[first + n - 1]);
    while (true) {
      auto got = snippets.step();
      if (!got) {
        snippets.reset();
        return tl::unexpected(step_error(got.error()));
      }
      if (!*got) break;
      auto at = slot.find(snippets.int64(0));
      if (at == slot.end()) continue;
      SearchHit& hit = hits[at->second];
      hit.snippet = snippet_of(snippets.text(1), snippets.text(2), hit.title);
    }
    snippets.reset();
  }
  return {};
}

// keyword_search's walk over one copy: the ranked rows in order, one pass
// across what would be its pages (`page` the first ranking's bound), until
// `want` of them are visible; only those are kept and get snippets. Paging
// by offset instead ranked and looked up every row skipped again for each
// page, so hits the caller may not see cost the square of their number.
SearchResult<std::vector<SearchHit>> visible_hits(sqlite::Database& db, const std::vector<std::string>& vaults,
                                                  std::string_view expression, PageKind kind, std::int64_t page,
                                                  const VisibilityCheck& visibility, std::uint64_t want) {
  std::vector<SearchHit> kept;
  std::vector<std::int64_t> ids;
  auto walked = walk_ranked(
      db, vaults, expression, kind, -1, 0,
      [&](const sqlite::Statement& row, std::int64_t id, double score) -> SearchResult<bool> {
        auto hit = read_hit(row, score);
        TARNELO_TRY(hit);
        if (!visibility.visible(hit->vault, hit->path, false)) return true;
        kept.push_back(std::move(*hit));
        ids.push_back(id);
        return kept.size() < want;
      },
      page);
  TARNELO_TRY(walked);
  ResetAtEnd keep_open{*walked};
  TARNELO_TRY(add_snippets(db, expression, kept, ids));
  return kept;
}

}  // namespace

SearchResult<std::vector<SearchHit>> search_query_sql(sqlite::Database& db, const std::vector<std::string>& vaults,
                                                      std::string_view expression, PageKind kind,
                                                      std::int64_t page_size, std::int64_t offset) {
  std::vector<SearchHit> hits;
  std::vector<std::int64_t> ids;
  auto walked = walk_ranked(db, vaults, expression, kind, page_size, offset,
                            [&](const sqlite::Statement& row, std::int64_t id, double score) -> SearchResult<bool> {
                              auto hit = read_hit(row, score);
                              TARNELO_TRY(hit);
                              hits.push_back(std::move(*hit));
                              ids.push_back(id);
                              return true;
                            });
  TARNELO_TRY(walked);
  ResetAtEnd keep_open{*walked};
  TARNELO_TRY(add_snippets(db, expression, hits, ids));
  return hits;
}

SearchResult<std::vector<SearchHit>> keyword_search(const std::vector<SearchIndexHandle>& indexes,
                                                    const VisibilityCheck& visibility,
                                                    const std::vector<VaultId>& vaults, const SearchQuery& query) {
  std::vector<SearchHit> all;
  std::vector<std::string> vault_texts;
  vault_texts.reserve(vaults.size());
  for (const VaultId& v : vaults) vault_texts.push_back(v.str());
  const MatchExpression match = build_match(query.text);
  const std::string& expression = match.text;

  for (const SearchIndexHandle& index : indexes) {
    if (query.mode != SearchMode::Keyword) {
      const char* word = query.mode == SearchMode::Semantic ? "semantic" : "hybrid";
      return tl::unexpected(SearchError{SearchError::Kind::NotAvailable, word, {}});
    }
    // FTS5's work and memory grow with every term: a query of 5,000 words
    // took seconds and half a gigabyte.
    if (match.terms > kMaxQueryTerms)
      return tl::unexpected(SearchError{SearchError::Kind::BadQuery,
                                        "a search takes at most " + std::to_string(kMaxQueryTerms) + " words or phrases",
                                        {}});
    if (match.prefixes > kMaxPrefixTerms)
      return tl::unexpected(SearchError{SearchError::Kind::BadQuery,
                                        "a search takes at most " + std::to_string(kMaxPrefixTerms) +
                                            " words or phrases ending in *",
                                        {}});
    if (!index || expression.empty() || query.limit == 0) continue;

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t page = query.limit > kMax / 4 ? kMax : std::max<std::uint64_t>(4 * query.limit, 64);
    // 2^64 − 1 binds as −1, SQLite's "no limit".
    const std::int64_t page_param = static_cast<std::int64_t>(page);
    // The visibility check runs inside the walk's task, so only the hits
    // kept are given snippets.
    auto done = platform::runtime::blocking_pool().run([&] {
      return index->with_reader([&](sqlite::Database& db) {
        return visible_hits(db, vault_texts, expression, query.kind, page_param, visibility, query.limit);
      });
    });
    if (!done) return tl::unexpected(index_error("index task: " + done.error().text));
    if (!*done) return tl::unexpected(done->error());
    for (SearchHit& h : **done) all.push_back(std::move(h));
  }
  sort_by_score(all);
  if (all.size() > query.limit) all.resize(static_cast<std::size_t>(query.limit));
  return all;
}

contracts::ShellError to_shell_error(const SearchError& error) {
  using Kind = SearchError::Kind;
  switch (error.kind) {
    case Kind::Store:
      if (error.store) return contracts::to_shell_error(*error.store);
      return contracts::internal_error("search: " + contracts::search_error_text(error));
    case Kind::BadQuery: return contracts::bad_request_error("search query: " + error.text);
    case Kind::NotAvailable: return contracts::bad_request_error("search mode not supported: " + error.text);
    case Kind::Index:
    case Kind::Corrupt: break;
  }
  return contracts::internal_error("search: " + contracts::search_error_text(error));
}

}  // namespace tarnelo::search
