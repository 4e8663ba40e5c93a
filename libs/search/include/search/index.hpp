// The search database of one local vault copy: `index.db` in the copy's state
// folder (<data>/vaults/<vault id>/), beside its sync.db, never inside the
// copy folder itself.
//
//   search_state    (vault PK, rev)                 last journal rev indexed
//   search_pages    (vault, path) PK, title, kind, fm_type, fm_area, fm_tags, fm_updated
//   search_sections (id PK, vault, path, title, heading, level, part,
//                    start_line, end_line, words, body)
//   search_fts      FTS5 (title, heading, body), external content =
//                   search_sections, content_rowid = id, with an index of
//                   the prefixes of 1, 2 and 3 characters
//
// The file's user_version names the full-text table's definition. A file
// of another one (an older program's), or whose search_fts is not the table
// above, has that table made anew from its section rows when it is opened,
// in one transaction; one without its page or section rows has every table
// made empty, and one that is no database or is damaged is made anew; the
// catch-up then indexes the pages again (index.cpp).
//
// search_fts is never filled by SQLite itself: every section row is entered
// with the same rowid and the same three texts when it is written, and taken
// out with the FTS5 'delete' command (which needs the old texts) before the
// row is deleted. Breaking that pairing corrupts the full-text index, so all
// writes go through delete_page_rows and the catch-up writer (journal.hpp).
//
// The file normally holds one vault, yet every table carries the vault column
// and every statement filters on it.
//
// Ownership and threads: a SearchIndex is one connection behind a mutex,
// shared (SearchIndexHandle) by the application state's map, the copy's
// catch-up task and running queries. Whoever uses the connection holds the
// mutex for the whole of its work (with_connection), so a query never sees
// half a batch. Statements block; run them on the blocking pool.
// Queries read through a second connection of their own (with_reader),
// opened on the first query of an index that open_search_index made: the
// file is in WAL mode, so a read sees the last committed batch and never
// waits for the catch-up's write (a batch holds the writer's mutex for
// hundreds of milliseconds). That connection only reads (query_only) and
// never checkpoints; the writer's commits do. An index without a file of
// its own (built from a connection) reads through its one connection.
// Errors: contracts::SearchError, kind Index with SQLite's message.
#pragma once

#include <contracts/module_errors.hpp>
#include <sqlite/sqlite.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarnelo::search {

using contracts::SearchError;
template <class T>
using SearchResult = tl::expected<T, SearchError>;

class SearchIndex {
 public:
  explicit SearchIndex(platform::sqlite::Database db) : db_(std::move(db)) {}
  // `file`: where queries open their own connection.
  SearchIndex(platform::sqlite::Database db, std::filesystem::path file)
      : db_(std::move(db)), reader_file_(std::move(file)) {}
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Runs f(Database&) with the connection's mutex held throughout.
  template <class F>
  auto with_connection(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(db_);
  }

  // Runs f(Database&) on the queries' connection with its mutex held. When
  // that connection cannot be opened, f gets the writer's connection (the
  // same answers, only waiting for writes as before); the open is tried again
  // by the next query.
  template <class F>
  auto with_reader(F&& f) {
    {
      std::lock_guard lock(reader_mutex_);
      if (open_reader()) return std::forward<F>(f)(reader_);
    }
    return with_connection(std::forward<F>(f));
  }

  // Held by a catch-up for the whole of its run: two catch-ups of one index
  // (the copy's task and a search's own) take turns, so neither writes a
  // page's text read before the other wrote a newer one.
  std::unique_lock<std::mutex> take_catch_up_turn() { return std::unique_lock(catch_up_mutex_); }

 private:
  // With reader_mutex_ held: whether reader_ is open (opening it if need be).
  bool open_reader();

  std::mutex catch_up_mutex_;
  std::mutex mutex_;
  platform::sqlite::Database db_;
  std::filesystem::path reader_file_;  // empty: no connection of the queries' own
  std::mutex reader_mutex_;
  platform::sqlite::Database reader_;  // after db_: closed first, so the writer's close checkpoints
};
using SearchIndexHandle = std::shared_ptr<SearchIndex>;

inline constexpr int kSearchBusyTimeoutMs = 5000;

// SearchError kind Index with the database's message.
SearchError index_error(const platform::sqlite::Error& error);
SearchError index_error(std::string text);

// Sets the 5000 ms busy timeout, creates the four tables and the index (all
// IF NOT EXISTS, one batch) and wraps the connection. Index error on failure.
SearchResult<SearchIndexHandle> create_search_schema(platform::sqlite::Database db);

// What the copy's open does (the per-copy runtime calls it once per open):
// creates the state folder <data>/vaults/<vault id>/, opens (or creates)
// its index.db, sets journal_mode WAL and does what create_search_schema
// does; the handle also knows the file, for the queries' own connection. A
// file left by an earlier open is reused and caught up from its stored
// revision; a file that is no database or is damaged is replaced by a new
// one.
// Index error (with the path or SQLite's message) when any step fails.
SearchResult<SearchIndexHandle> open_search_index(const std::filesystem::path& vault_state_dir);

// Removes one page's rows: the FTS 'delete' command for each of its section
// rows, then its section rows, then its page row. Answers the first failing
// statement's error; the caller's transaction undoes the rest.
platform::sqlite::Result<void> delete_page_rows(platform::sqlite::Database& db, std::string_view vault,
                                                std::string_view path);

}  // namespace tarnelo::search
