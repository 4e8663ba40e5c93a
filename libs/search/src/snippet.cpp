#include "snippet.hpp"

#include <algorithm>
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

}  // namespace

bool register_snippet_functions(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api) return false;
  return api->xCreateFunction(api, "tarnelo_hit_count", nullptr, &hit_count, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, "tarnelo_first_hits", nullptr, &first_hits, nullptr) == SQLITE_OK;
}

}  // namespace tarnelo::search
