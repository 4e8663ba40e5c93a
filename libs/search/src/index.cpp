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

// search_fts as sqlite_master keeps the statement above ("IF NOT EXISTS"
// left out): a table of another definition under the current version (a
// file written by hand, or by a build in between) is no table to search.
constexpr std::string_view kFtsSql = R"sql(CREATE VIRTUAL TABLE search_fts USING fts5(
  title, heading, body,
  content='search_sections', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2',
  prefix='1 2 3'
))sql";

// The full-text table's definition above. Search as you type makes every
// word a prefix ("pla*"); without an index of the short prefixes FTS5 merges
// the rows of every word that starts so, which made the first letters typed
// the slowest searches of all (a one-letter prefix read tens of
// milliseconds on 10,000 pages before ranking anything). A file of an
// earlier definition has its table made anew from the section rows when
// it is opened (rebuild_fts).
constexpr int kIndexVersion = 1;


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

sqlite::Result<std::int64_t> stored_version(sqlite::Database& db) {
  auto v = db.query_int("PRAGMA user_version");
  if (!v) return tl::unexpected(v.error());
  return v->value_or(0);
}

constexpr std::string_view kTableNames[] = {"search_state", "search_pages", "search_sections", "search_fts"};

// What a file holds of the search tables, against this definition.
enum class Layout {
  Empty,    // none of them: a new file
  Current,  // all four, search_fts as kFtsSql says, under kIndexVersion
  OldFts,   // the page and section rows as tables, search_fts of another
            // definition or version, or missing
  Broken,   // anything else: the rows cannot be trusted
};

struct Found {
  std::string name, type;
  std::optional<std::string> sql;
};

sqlite::Result<std::vector<Found>> search_objects(sqlite::Database& db) {
  auto st = db.prepare(
      "SELECT name, type, sql FROM sqlite_master WHERE name IN "
      "('search_state', 'search_pages', 'search_sections', 'search_fts')");
  TARNELO_TRY(st);
  std::vector<Found> out;
  while (true) {
    auto row = st->step();
    TARNELO_TRY(row);
    if (!*row) break;
    out.push_back(Found{st->text(0), st->text(1), st->text_or_null(2)});
  }
  return out;
}

sqlite::Result<Layout> layout_of(sqlite::Database& db) {
  auto objects = search_objects(db);
  TARNELO_TRY(objects);
  auto version = stored_version(db);
  TARNELO_TRY(version);
  if (objects->empty()) return Layout::Empty;
  auto table = [&](std::string_view name) {
    for (const Found& f : *objects)
      if (f.name == name) return f.type == "table";
    return false;
  };
  if (!table("search_pages") || !table("search_sections")) return Layout::Broken;
  for (const Found& f : *objects)
    if (f.name == "search_fts" && f.type == "table" && f.sql == kFtsSql && table("search_state") &&
        *version == kIndexVersion)
      return Layout::Current;
  return Layout::OldFts;
}

// Drops whatever goes by a search table's name, of whichever kind it is.
sqlite::Result<void> drop_search_objects(sqlite::Database& db) {
  auto objects = search_objects(db);
  TARNELO_TRY(objects);
  for (const Found& f : *objects) {
    std::string kind = f.type == "view" ? "VIEW" : f.type == "index" ? "INDEX" : f.type == "trigger" ? "TRIGGER" : "TABLE";
    TARNELO_TRY(db.exec("DROP " + kind + " IF EXISTS \"" + f.name + "\""));
  }
  return {};
}

// Makes the full-text table of an index written with another definition
// anew, in one transaction: the table dropped, created as kSchema says and
// filled again from search_sections, which hold every indexed text (FTS5's
// 'rebuild'). The revision is kept, so the catch-up goes on from where it
// was. Should that fail (a damaged file), or the page or section rows be
// missing, every search table is dropped instead: the schema batch then
// makes them empty and the catch-up indexes the vault's pages again from
// revision 0. Either way a search never sees half a table, and the vault's
// own files are not touched. Another connection that made the change first
// leaves nothing to do.
sqlite::Result<void> remake_tables(sqlite::Database& db) {
  auto fresh = [&](bool keep_rows) -> sqlite::Result<void> {
    auto tx = sqlite::Transaction::begin(db);
    TARNELO_TRY(tx);
    auto layout = layout_of(db);
    TARNELO_TRY(layout);
    if (*layout == Layout::Current) return {};
    if (keep_rows && *layout == Layout::OldFts) {
      TARNELO_TRY(db.exec("DROP TABLE IF EXISTS search_fts"));
      TARNELO_TRY(db.exec(kSchema));
      TARNELO_TRY(db.exec("INSERT INTO search_fts(search_fts) VALUES ('rebuild')"));
    } else {
      TARNELO_TRY(drop_search_objects(db));
      TARNELO_TRY(db.exec(kSchema));
    }
    TARNELO_TRY(db.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)));
    TARNELO_TRY(tx->commit());
    return {};
  };
  auto kept = fresh(true);
  if (kept) return {};
  // Another connection still writing is no damage: the open fails as any
  // open on a busy file does, and the next one tries again.
  if (kept.error().code == SQLITE_BUSY || kept.error().code == SQLITE_LOCKED) return kept;
  return fresh(false);
}

sqlite::Result<void> make_schema(sqlite::Database& db) {
  if (sqlite3_busy_timeout(db.raw(), kSearchBusyTimeoutMs) != SQLITE_OK) return tl::unexpected(db.last_error());
  // Which tables the file already holds, and of which definition, before
  // the batch creates what is missing.
  auto layout = layout_of(db);
  TARNELO_TRY(layout);
  if (*layout == Layout::Empty || *layout == Layout::Current) {
    TARNELO_TRY(db.exec(kSchema));
    if (*layout == Layout::Empty) TARNELO_TRY(db.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)));
  } else {
    TARNELO_TRY(remake_tables(db));
  }
  if (!register_snippet_functions(db.raw()))
    return tl::unexpected(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "FTS5 does not take the snippet functions"});
  // An index made before the journal's id was kept beside the revision.
  bool has_journal = false;
  {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info('search_state') WHERE name = 'journal'");
    TARNELO_TRY(st);
    auto row = st->step();
    TARNELO_TRY(row);
    has_journal = *row;
  }
  if (!has_journal) TARNELO_TRY(db.exec("ALTER TABLE search_state ADD COLUMN journal TEXT"));
  return {};
}

// The file opened in WAL mode with its tables ready.
sqlite::Result<sqlite::Database> open_index_file(const std::filesystem::path& file) {
  auto db = sqlite::Database::open(file);
  TARNELO_TRY(db);
  TARNELO_TRY(db->use_wal());
  TARNELO_TRY(make_schema(*db));
  return std::move(*db);
}

}  // namespace

SearchResult<SearchIndexHandle> create_search_schema(sqlite::Database db) {
  if (auto r = make_schema(db); !r) return tl::unexpected(index_error(r.error()));
  return std::make_shared<SearchIndex>(std::move(db));
}

SearchResult<SearchIndexHandle> open_search_index(const std::filesystem::path& vault_state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(vault_state_dir, ec);
  if (ec) return tl::unexpected(index_error(vault_state_dir.string() + ": " + ec.message()));
  const std::filesystem::path file = vault_state_dir / "index.db";
  auto db = open_index_file(file);
  // A file that is no database, or a damaged one, holds nothing the vault's
  // pages cannot give again: it is removed and made anew, and the catch-up
  // indexes the pages from revision 0. Any other failure (a busy or
  // read-only file, a full disk) leaves the file as it is.
  if (!db && (db.error().code == SQLITE_NOTADB || db.error().code == SQLITE_CORRUPT)) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file.string() + suffix, ec);
      if (ec) return tl::unexpected(index_error(file.string() + suffix + ": " + ec.message()));
    }
    db = open_index_file(file);
  }
  if (!db) return tl::unexpected(index_error(db.error()));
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
