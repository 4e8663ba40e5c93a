#include "snippet.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::search {

namespace {

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

void hit_count(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int, sqlite3_value**) {
  int n = 0;
  if (int rc = api->xInstCount(fts, &n); rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
  sqlite3_result_int(out, n);
}

std::string_view text_arg(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// What the tokenizer walk collects: the byte range of every token of the
// window, in order.
struct WindowWalk {
  int first = 0;  // first token of the window
  int end = 0;    // one past its last
  int position = -1;
  std::vector<std::pair<int, int>> tokens;  // byte start, byte end
};

constexpr int kWalkDone = SQLITE_DONE;  // ends the walk early; not an error

int on_token(void* ctx, int flags, const char*, int, int start, int end) {
  auto& walk = *static_cast<WindowWalk*>(ctx);
  if (!(flags & FTS5_TOKEN_COLOCATED)) ++walk.position;
  if (walk.position < walk.first) return SQLITE_OK;
  if (walk.position >= walk.end) return kWalkDone;
  if (!(flags & FTS5_TOKEN_COLOCATED)) walk.tokens.emplace_back(start, end);
  return SQLITE_OK;
}

void first_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int argc, sqlite3_value** argv) {
  if (argc != 5) return sqlite3_result_error(out, "tarnelo_first_hits takes five arguments", -1);
  const int column = sqlite3_value_int(argv[0]);
  const std::string_view open = text_arg(argv[1]), close = text_arg(argv[2]), ellipsis = text_arg(argv[3]);
  const int size = std::max(1, sqlite3_value_int(argv[4]));

  int count = 0;
  if (int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
  // Every hit of the column as its token range; the first one places the
  // window.
  std::vector<std::pair<int, int>> hits;
  for (int i = 0; i < count; ++i) {
    int phrase = 0, col = 0, offset = 0;
    if (int rc = api->xInst(fts, i, &phrase, &col, &offset); rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
    if (col == column) hits.emplace_back(offset, offset + std::max(1, api->xPhraseSize(fts, phrase)));
  }
  if (hits.empty()) return sqlite3_result_text(out, "", 0, SQLITE_STATIC);
  const auto first = *std::min_element(hits.begin(), hits.end());
  int tokens_in_column = 0;
  if (int rc = api->xColumnSize(fts, column, &tokens_in_column); rc != SQLITE_OK)
    return sqlite3_result_error_code(out, rc);
  const int hit_length = std::min(size, first.second - first.first);
  int start = first.first - (size - hit_length) / 2;
  start = std::max(0, std::min(start, tokens_in_column - size));

  const char* text = nullptr;
  int length = 0;
  if (int rc = api->xColumnText(fts, column, &text, &length); rc != SQLITE_OK) return sqlite3_result_error_code(out, rc);
  WindowWalk walk{start, start + size, -1, {}};
  if (int rc = api->xTokenize(fts, text, length, &walk, on_token); rc != SQLITE_OK && rc != kWalkDone)
    return sqlite3_result_error_code(out, rc);
  if (walk.tokens.empty()) return sqlite3_result_text(out, "", 0, SQLITE_STATIC);

  std::vector<char> marked(walk.tokens.size(), 0);
  for (const auto& [from, to] : hits)
    for (int t = std::max(from, start); t < std::min(to, walk.end); ++t)
      if (t - start < static_cast<int>(marked.size())) marked[static_cast<std::size_t>(t - start)] = 1;

  const std::string_view body(text, static_cast<std::size_t>(length));
  std::string snippet;
  if (start > 0) snippet += ellipsis;
  int at = walk.tokens.front().first;
  for (std::size_t i = 0; i < walk.tokens.size(); ++i) {
    const auto [from, to] = walk.tokens[i];
    snippet += body.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(from - at));
    if (marked[i]) snippet += open;
    snippet += body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    if (marked[i]) snippet += close;
    at = to;
  }
  if (start + static_cast<int>(walk.tokens.size()) < tokens_in_column) snippet += ellipsis;
  sqlite3_result_text(out, snippet.data(), static_cast<int>(snippet.size()), SQLITE_TRANSIENT);
}

// The token count of every row of search_fts (the sum of its columns, as
// FTS5 keeps it in search_fts_docsize), read in one pass and kept while the
// database does not change: bm25 needs it for every matching row, and FTS5
// looks it up row by row.
struct RowSizes {
  sqlite3* db = nullptr;
  bool valid = false;
  unsigned version = 0;
  // Tokens by rowid − first (−1: no such row). Kept only while the rowids
  // are dense enough for it (rows deleted and added over time leave gaps);
  // empty otherwise, and the sizes are then looked up one by one.
  std::int64_t first = 0;
  std::vector<std::int32_t> dense;
  // Rows looked up one by one since the database last changed: once they
  // add up to a sixteenth of the table, reading every size pays.
  unsigned looked_up_version = 0;
  std::int64_t looked_up = 0;
};

// The database's change counter for the snapshot being read; false outside
// a read of it.
bool data_version(sqlite3* db, unsigned& version) {
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
}

// SQLite's varint, as FTS5 writes the column sizes; false past the end.
bool read_size_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const unsigned char c = *p++;
    if (i == 8) {
      out = (out << 8) | c;
      return true;
    }
    out = (out << 7) | (c & 0x7f);
    if (!(c & 0x80)) return true;
  }
  return true;
}

bool load_row_sizes(RowSizes& cache) {
  cache.valid = false;
  cache.dense.clear();
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes;  // rowid, tokens; by rowid
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(cache.db, "SELECT id, sz FROM search_fts_docsize ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
    return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    const auto* end = p + sqlite3_column_bytes(st, 1);
    std::int64_t total = 0;
    std::uint64_t v = 0;
    while (p && p < end && read_size_varint(p, end, v)) total += static_cast<int>(v);
    sizes.emplace_back(sqlite3_column_int64(st, 0), total);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return false;
  if (!sizes.empty()) {
    // Rowids span the whole int64 range in a file written elsewhere: the
    // distances are taken unsigned, where they cannot overflow.
    const std::int64_t first = sizes.front().first;
    const std::uint64_t span = static_cast<std::uint64_t>(sizes.back().first) - static_cast<std::uint64_t>(first);
    bool fits = span < 4 * static_cast<std::uint64_t>(sizes.size()) + 1024;
    for (const auto& e : sizes) fits = fits && e.second >= 0 && e.second <= INT32_MAX;
    if (fits) {
      cache.first = first;
      cache.dense.assign(static_cast<std::size_t>(span + 1), -1);
      for (const auto& e : sizes)
        cache.dense[static_cast<std::size_t>(static_cast<std::uint64_t>(e.first) - static_cast<std::uint64_t>(first))] =
            static_cast<std::int32_t>(e.second);
    }
  }
  cache.valid = true;
  return true;
}

struct RankedRow {
  std::int64_t rowid;
  double freq;  // the phrase's hits, each weighed by its column
  std::int64_t tokens;
};

struct PhraseWalk {
  const double* weights;
  int weight_count;
  std::vector<RankedRow> rows;
};

int on_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* ctx) {
  auto& walk = *static_cast<PhraseWalk*>(ctx);
  // The phrase's hits in position order, as bm25() adds them up through
  // xInst, read straight from the position list.
  Fts5PhraseIter it;
  int column = 0, offset = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset); rc != SQLITE_OK) return rc;
  double freq = 0.0;
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset))
    freq += column < walk.weight_count ? walk.weights[column] : 1.0;
  walk.rows.push_back({api->xRowid(fts), freq, 0});
  return SQLITE_OK;
}

// tarnelo_ranked(search_fts, title weight, heading weight, body weight, limit)
// answers, for an expression of one phrase, the rows bm25() ranks first: a
// blob of (rowid, -bm25) pairs, 8 bytes each in this machine's order, best
// first, ties by rowid, at most `limit` (negative: all). The same formula,
// terms and order of operations as FTS5's bm25(), so each score is the one
// bm25() gives bit for bit; only the walk differs: one pass over the
// phrase's rows, with the row sizes read in one go. NULL for any other
// expression, inside a transaction, or on any trouble: the caller ranks
// with bm25() itself.
void ranked(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int argc, sqlite3_value** argv) {
  auto& cache = *static_cast<RowSizes*>(api->xUserData(fts));
  if (argc != 4 || api->xPhraseCount(fts) != 1 || !sqlite3_get_autocommit(cache.db)) return sqlite3_result_null(out);
  double weights[3];
  for (int i = 0; i < 3; ++i) weights[i] = sqlite3_value_double(argv[i]);
  const std::int64_t limit = sqlite3_value_int64(argv[3]);

  sqlite3_int64 row_count = 0, token_count = 0;
  if (api->xRowCount(fts, &row_count) != SQLITE_OK || api->xColumnTotalSize(fts, -1, &token_count) != SQLITE_OK ||
      row_count <= 0)
    return sqlite3_result_null(out);
  const double avgdl = (double)token_count / (double)row_count;

  PhraseWalk walk{weights, 3, {}};
  if (api->xQueryPhrase(fts, 0, &walk, &on_phrase_row) != SQLITE_OK) return sqlite3_result_null(out);
  const sqlite3_int64 hits = static_cast<sqlite3_int64>(walk.rows.size());

  // The sizes of this snapshot: kept from an earlier query while nothing
  // changed, read afresh once the queries since the last change have needed
  // many of them, else looked up one by one.
  unsigned version = 0;
  if (!data_version(cache.db, version)) return sqlite3_result_null(out);
  if (!cache.valid || cache.version != version) {
    cache.valid = false;
    if (cache.looked_up_version != version) {
      cache.looked_up_version = version;
      cache.looked_up = 0;
    }
    cache.looked_up += hits;
    if (cache.looked_up * 16 >= row_count) {
      if (!load_row_sizes(cache)) return sqlite3_result_null(out);
      cache.version = version;
    }
  }
  if (cache.valid && !cache.dense.empty()) {
    for (RankedRow& r : walk.rows) {
      // A rowid below the first wraps past the end.
      const std::uint64_t i = static_cast<std::uint64_t>(r.rowid) - static_cast<std::uint64_t>(cache.first);
      if (i >= cache.dense.size() || cache.dense[static_cast<std::size_t>(i)] < 0) return sqlite3_result_null(out);
      r.tokens = cache.dense[static_cast<std::size_t>(i)];
    }
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(cache.db, "SELECT sz FROM search_fts_docsize WHERE id = ?1", -1, &st, nullptr) != SQLITE_OK)
      return sqlite3_result_null(out);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(st, &sqlite3_finalize);
    for (RankedRow& r : walk.rows) {
      sqlite3_reset(st);
      sqlite3_bind_int64(st, 1, r.rowid);
      if (sqlite3_step(st) != SQLITE_ROW) return sqlite3_result_null(out);
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
      const auto* end = p + sqlite3_column_bytes(st, 0);
      std::uint64_t v = 0;
      r.tokens = 0;
      while (p && p < end && read_size_varint(p, end, v)) r.tokens += static_cast<int>(v);
    }
  }

  // As bm25(): IDF = log((N - nHit + 0.5) / (nHit + 0.5)), at least 1e-6.
  double idf = std::log((row_count - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  const double k1 = 1.2;
  const double b = 0.75;
  std::vector<std::pair<double, std::int64_t>> scored;
  scored.reserve(walk.rows.size());
  for (const RankedRow& r : walk.rows) {
    const double D = (double)r.tokens;
    double score = 0.0;
    score += idf * ((r.freq * (k1 + 1.0)) / (r.freq + k1 * (1 - b + b * D / avgdl)));
    // Sizes that add up to nothing give no number, which SQL answers as
    // NULL and orders apart; bm25() in SQL ranks such an index.
    if (std::isnan(score)) return sqlite3_result_null(out);
    // bm25() answers -1.0 * score, and the query ranks by its negation.
    scored.emplace_back(-(-1.0 * score), r.rowid);
  }
  auto better = [](const std::pair<double, std::int64_t>& x, const std::pair<double, std::int64_t>& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  };
  std::size_t keep = scored.size();
  if (limit >= 0 && static_cast<std::uint64_t>(limit) < keep) {
    keep = static_cast<std::size_t>(limit);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
  } else {
    std::sort(scored.begin(), scored.end(), better);
  }
  std::string blob(keep * 16, '\0');
  for (std::size_t i = 0; i < keep; ++i) {
    std::memcpy(&blob[i * 16], &scored[i].second, 8);
    std::memcpy(&blob[i * 16 + 8], &scored[i].first, 8);
  }
  sqlite3_result_blob(out, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool register_snippet_functions(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api) return false;
  if (api->xCreateFunction(api, "tarnelo_hit_count", nullptr, &hit_count, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "tarnelo_first_hits", nullptr, &first_hits, nullptr) != SQLITE_OK)
    return false;
  auto sizes = std::make_unique<RowSizes>();
  sizes->db = db;
  if (api->xCreateFunction(api, "tarnelo_ranked", sizes.get(), &ranked,
                           [](void* p) { delete static_cast<RowSizes*>(p); }) != SQLITE_OK)
    return false;
  sizes.release();  // the connection's now
  return true;
}

}  // namespace tarnelo::search
