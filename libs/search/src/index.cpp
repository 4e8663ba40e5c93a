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
  tokenize='unicode61 remove_diacritics 2',
  prefix='1 2 3'
);
)sql";

// The full-text table's definition above. Search as you type makes every
// word a prefix ("pla*"); without an index of the short prefixes FTS5 merges
// the rows of every word that starts so, which made the first letters typed
// the slowest searches of all (a one-letter prefix read tens of
// milliseconds on 10,000 pages before ranking anything). A file of an
// earlier definition has its table made anew from the section rows when
// it is opened (rebuild_fts).
constexpr int kIndexVersion = 1;

constexpr std::string_view kDropAll = R"sql(
DROP TABLE IF EXISTS search_fts;
DROP TABLE IF EXISTS search_sections;
DROP TABLE IF EXISTS search_pages;
DROP TABLE IF EXISTS search_state;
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

sqlite::Result<bool> has_fts_table(sqlite::Database& db) {
  auto n = db.query_int("SELECT count(*) FROM sqlite_master WHERE name = 'search_fts'");
  if (!n) return tl::unexpected(n.error());
  return n->value_or(0) > 0;
}

sqlite::Result<std::int64_t> stored_version(sqlite::Database& db) {
  auto v = db.query_int("PRAGMA user_version");
  if (!v) return tl::unexpected(v.error());
  return v->value_or(0);
}

// Makes the full-text table of an index written with another definition
// anew, in one transaction: the table dropped, created as kSchema says and
// filled again from search_sections, which hold every indexed text (FTS5's
// 'rebuild'). The revision is kept, so the catch-up goes on from where it
// was. Should that fail (a damaged file), every search table is dropped
// instead: the schema batch then makes them empty and the catch-up indexes
// the vault's pages again from revision 0. Either way a search never sees
// half a table, and the vault's own files are not touched. Another
// connection that made the change first leaves nothing to do.
SearchResult<void> rebuild_fts(sqlite::Database& db) {
  auto fresh = [&](bool keep_rows) -> sqlite::Result<bool> {
    auto tx = sqlite::Transaction::begin(db);
    TARNELO_TRY(tx);
    auto has = has_fts_table(db);
    TARNELO_TRY(has);
    auto version = stored_version(db);
    TARNELO_TRY(version);
    if (*has && *version == kIndexVersion) return true;
    if (keep_rows) {
      TARNELO_TRY(db.exec("DROP TABLE IF EXISTS search_fts"));
      TARNELO_TRY(db.exec(kSchema));
      TARNELO_TRY(db.exec("INSERT INTO search_fts(search_fts) VALUES ('rebuild')"));
    } else {
      TARNELO_TRY(db.exec(kDropAll));
      TARNELO_TRY(db.exec(kSchema));
    }
    TARNELO_TRY(db.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)));
    TARNELO_TRY(tx->commit());
    return true;
  };
  auto kept = fresh(true);
  if (kept) return {};
  // Another connection still writing is no damage: the open fails as any
  // open on a busy file does, and the next one tries again.
  if (kept.error().code == SQLITE_BUSY || kept.error().code == SQLITE_LOCKED)
    return tl::unexpected(index_error(kept.error()));
  if (auto r = fresh(false); !r) return tl::unexpected(index_error(r.error()));
  return {};
}

SearchResult<void> make_schema(sqlite::Database& db) {
  const int rc = sqlite3_busy_timeout(db.raw(), kSearchBusyTimeoutMs);
  if (rc != SQLITE_OK) return tl::unexpected(index_error(db.last_error()));
  // Whether the file already holds a full-text table, and of which
  // definition, before the batch creates what is missing.
  auto had_fts = has_fts_table(db);
  if (!had_fts) return tl::unexpected(index_error(had_fts.error()));
  auto version = stored_version(db);
  if (!version) return tl::unexpected(index_error(version.error()));
  if (auto r = db.exec(kSchema); !r) return tl::unexpected(index_error(r.error()));
  if (*had_fts && *version != kIndexVersion) {
    TARNELO_TRY(rebuild_fts(db));
  } else if (*version != kIndexVersion) {
    if (auto r = db.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)); !r)
      return tl::unexpected(index_error(r.error()));
  }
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
