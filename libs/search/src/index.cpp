#include "search/index.hpp"

#include "snippet.hpp"
#include "base/try.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnelo::search {

namespace sqlite = platform::sqlite;

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS search_state (
  vault TEXT PRIMARY KEY,
  rev INTEGER NOT NULL,
  journal TEXT
);
CREATE TABLE IF NOT EXISTS search_pages (
  vault TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  kind TEXT NOT NULL,
  fm_type TEXT,
  fm_area TEXT,
  fm_tags TEXT NOT NULL DEFAULT '[]',
  fm_updated TEXT,
  PRIMARY KEY (vault, path)
);
CREATE TABLE IF NOT EXISTS search_sections (
  id INTEGER PRIMARY KEY,
  vault TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  heading TEXT,
  level INTEGER NOT NULL,
  part INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  words INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS search_sections_page ON search_sections (vault, path);
CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(
  title, heading, body,
  content='search_sections', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
)sql";

}  // namespace

bool SearchIndex::open_reader() {
  if (reader_.is_open()) return true;
  if (reader_file_.empty()) return false;
  auto db = sqlite::Database::open(reader_file_, {.create = false, .busy_timeout_ms = kSearchBusyTimeoutMs});
  if (!db) return false;
  if (!db->exec("PRAGMA query_only = ON")) return false;
  if (!register_snippet_functions(db->raw())) return false;
  reader_ = std::move(*db);
  return true;
}

SearchError index_error(const sqlite::Error& error) { return index_error(error.message); }

SearchError index_error(std::string text) { return SearchError{SearchError::Kind::Index, std::move(text), {}}; }

namespace {

SearchResult<void> make_schema(sqlite::Database& db) {
  const int rc = sqlite3_busy_timeout(db.raw(), kSearchBusyTimeoutMs);
  if (rc != SQLITE_OK) return tl::unexpected(index_error(db.last_error()));
  if (auto r = db.exec(kSchema); !r) return tl::unexpected(index_error(r.error()));
  if (!register_snippet_functions(db.raw())) return tl::unexpected(index_error("FTS5 does not take the snippet functions"));
  // An index made before the journal's id was kept beside the revision.
  bool has_journal = false;
  {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info('search_state') WHERE name = 'journal'");
    if (!st) return tl::unexpected(index_error(st.error()));
    auto row = st->step();
    if (!row) return tl::unexpected(index_error(row.error()));
    has_journal = *row;
  }
  if (!has_journal)
    if (auto r = db.exec("ALTER TABLE search_state ADD COLUMN journal TEXT"); !r) return tl::unexpected(index_error(r.error()));
  return {};
}

}  // namespace

SearchResult<SearchIndexHandle> create_search_schema(sqlite::Database db) {
  TARNELO_TRY(make_schema(db));
  return std::make_shared<SearchIndex>(std::move(db));
}

SearchResult<SearchIndexHandle> open_search_index(const std::filesystem::path& vault_state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(vault_state_dir, ec);
  if (ec) return tl::unexpected(index_error(vault_state_dir.string() + ": " + ec.message()));
  const std::filesystem::path file = vault_state_dir / "index.db";
  auto db = sqlite::Database::open(file);
  if (!db) return tl::unexpected(index_error(db.error()));
  if (auto r = db->use_wal(); !r) return tl::unexpected(index_error(r.error()));
  TARNELO_TRY(make_schema(*db));
  return std::make_shared<SearchIndex>(std::move(*db), file);
}

sqlite::Result<void> delete_page_rows(sqlite::Database& db, std::string_view vault, std::string_view path) {
  // The FTS 'delete' command for each section row, with its old texts. One
  // single-row command per section: an INSERT … SELECT into the FTS table
  // would open a statement savepoint, and FTS5 flushes its pending terms to
  // a new segment at every savepoint, which makes each page a segment.
  struct Row {
    std::int64_t id;
    std::string title;
    std::optional<std::string> heading;
    std::string body;
  };
  std::vector<Row> rows;
  {
    auto st = db.cached("SELECT id, title, heading, body FROM search_sections WHERE vault = ?1 AND path = ?2");
    TARNELO_TRY(st);
    (*st)->bind(1, vault).bind(2, path);
    while (true) {
      auto row = (*st)->step();
      TARNELO_TRY(row);
      if (!*row) break;
      rows.push_back(Row{(*st)->int64(0), (*st)->text(1), (*st)->text_or_null(2), (*st)->text(3)});
    }
  }
  if (!rows.empty()) {
    auto st = db.cached(
        "INSERT INTO search_fts(search_fts, rowid, title, heading, body) VALUES ('delete', ?1, ?2, ?3, ?4)");
    TARNELO_TRY(st);
    for (const Row& r : rows) {
      (*st)->reset();
      (*st)->bind(1, r.id).bind(2, r.title).bind(3, r.heading).bind(4, r.body);
      if (auto done = (*st)->run(); !done) return done;
    }
  }
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM search_sections WHERE vault = ?1 AND path = ?2",
      "DELETE FROM search_pages WHERE vault = ?1 AND path = ?2",
  };
  for (std::string_view sql : kDeletes) {
    auto st = db.cached(sql);
    TARNELO_TRY(st);
    (*st)->bind(1, vault).bind(2, path);
    if (auto r = (*st)->run(); !r) return r;
  }
  return {};
}

}  // namespace tarnelo::search
