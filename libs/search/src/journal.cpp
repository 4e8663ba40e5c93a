#include "search/journal.hpp"

#include "search/section.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include <runtime/pool.hpp>

#include <algorithm>
#include <limits>
#include <stop_token>
#include <thread>

namespace tarnelo::search {

namespace sqlite = platform::sqlite;
using contracts::ChangeOp;
using contracts::StoreError;

namespace {

constexpr std::string_view kLogTarget = "search::journal";

SearchError store_error(StoreError e) {
  std::string text = contracts::store_error_text(e);
  return SearchError{SearchError::Kind::Store, std::move(text), std::move(e)};
}

SearchError task_error(const platform::runtime::TaskFailed& failed) {
  return index_error("index task: " + failed.text);
}

// Runs one database step on the blocking pool; a task that failed to run to
// its end becomes Index "index task: …".
template <class T, class F>
SearchResult<T> on_blocking_pool(F&& f) {
  auto done = platform::runtime::blocking_pool().run(std::forward<F>(f));
  if (!done) return tl::unexpected(task_error(done.error()));
  return std::move(*done);
}

sqlite::Result<void> write_page(sqlite::Database& db, std::string_view vault, std::string_view path,
                                std::string_view text) {
  const PageRows rows = page_rows(path, text);
  auto page = db.cached(
      "INSERT INTO search_pages (vault, path, title, kind, fm_type, fm_area, fm_tags, fm_updated) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  TARNELO_TRY(page);
  (*page)->bind(1, vault).bind(2, path).bind(3, rows.row.title).bind(4, rows.row.kind);
  (*page)->bind(5, rows.row.fm_type).bind(6, rows.row.fm_area).bind(7, rows.row.fm_tags).bind(8, rows.row.fm_updated);
  if (auto r = (*page)->run(); !r) return r;
  if (rows.parts.empty()) return {};

  auto section = db.prepare(
      "INSERT INTO search_sections (vault, path, title, heading, level, part, start_line, end_line, words, body) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  TARNELO_TRY(section);
  auto fts = db.prepare("INSERT INTO search_fts (rowid, title, heading, body) VALUES (?1, ?2, ?3, ?4)");
  TARNELO_TRY(fts);
  for (const SectionPart& part : rows.parts) {
    section->reset();
    section->bind(1, vault).bind(2, path).bind(3, rows.row.title).bind(4, part.heading);
    section->bind(5, static_cast<std::int64_t>(part.level)).bind(6, static_cast<std::int64_t>(part.part));
    section->bind(7, part.start_line).bind(8, part.end_line).bind(9, part.words).bind(10, part.body);
    if (auto r = section->run(); !r) return r;
    const std::int64_t id = db.last_insert_rowid();
    fts->reset();
    fts->bind(1, id).bind(2, rows.row.title).bind(3, part.heading).bind(4, part.body);
    if (auto r = fts->run(); !r) return r;
  }
  return {};
}

sqlite::Result<void> store_position(sqlite::Database& db, std::string_view vault, std::uint64_t rev,
                                    const std::optional<std::string>& journal) {
  auto st = db.cached(
      "INSERT INTO search_state (vault, rev, journal) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(vault) DO UPDATE SET rev = excluded.rev, journal = COALESCE(excluded.journal, search_state.journal)");
  TARNELO_TRY(st);
  (*st)->bind(1, vault).bind(2, rev).bind(3, journal);
  return (*st)->run();
}

sqlite::Result<void> apply_updates(sqlite::Database& db, std::string_view vault, const std::vector<PageUpdate>& updates,
                                   std::optional<std::uint64_t> rev, const std::optional<std::string>& journal) {
  for (const PageUpdate& u : updates) {
    if (auto r = delete_page_rows(db, vault, u.path); !r) return r;
    if (!u.text || !is_indexable_path(u.path)) continue;
    if (auto r = write_page(db, vault, u.path, *u.text); !r) return r;
  }
  if (rev)
    if (auto r = store_position(db, vault, *rev, journal); !r) return r;
  return {};
}

// Runs `body` in one transaction, rolled back when it or the COMMIT fails.
template <class F>
SearchResult<void> in_transaction(sqlite::Database& db, F&& body) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return tl::unexpected(index_error(r.error()));
  auto failed = [&](const sqlite::Error& e) -> SearchResult<void> {
    if (!sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK");
    return tl::unexpected(index_error(e));
  };
  if (auto r = body(); !r) return failed(r.error());
  if (auto r = db.exec("COMMIT"); !r) return failed(r.error());
  return {};
}

// The page's current text, or none when the store no longer has the file.
SearchResult<std::optional<std::string>> read_page_text(vaultstore::StoreOps& store, const VaultId& vault,
                                                        std::string_view path) {
  auto answer = store.read_store_file(vault, path);
  if (!answer) {
    if (answer.error().is<StoreError::NotFound>()) {
      // A store closed under the catch-up (the copy closing, the program
      // quitting) answers "not found" for every path: that is no news of the
      // page, and taking it for a removal would drop the page's rows and
      // store the batch's revision past it, so the page stayed unfindable
      // until it next changed.
      // Any journal read succeeds while the store is open (the journal id
      // may be missing from an index whose opening was cut short).
      if (auto open = store.read_journal_since(vault, std::numeric_limits<std::int64_t>::max(), 1); !open)
        return tl::unexpected(store_error(std::move(open.error())));
      return std::optional<std::string>();
    }
    return tl::unexpected(store_error(std::move(answer.error())));
  }
  auto bytes = vaultstore::read_to_end(*answer->content);
  if (!bytes) return tl::unexpected(store_error(std::move(bytes.error())));
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string text = base::utf8_lossy(raw);
  // A NUL byte reads as U+FFFD, as a byte that is no UTF-8 does: FTS5's
  // snippet() takes text as C strings and drops what follows a NUL up to its
  // next hit, where the window of a section of many hits (snippet.hpp) keeps
  // it. Both separate tokens there alike, so nothing else moves.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + kReplacement.size()))
    text.replace(at, 1, kReplacement);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

void note_changed_path(ChangeList& list, std::string_view path, bool index) {
  if (!is_indexable_path(path)) return;
  std::erase_if(list, [&](const ChangedPath& c) { return c.path == path; });
  list.push_back(ChangedPath{std::string(path), index});
}

SearchResult<IndexedPosition> read_indexed_position(SearchIndex& index, std::string_view vault) {
  return on_blocking_pool<IndexedPosition>([&]() -> SearchResult<IndexedPosition> {
    return index.with_connection([&](sqlite::Database& db) -> SearchResult<IndexedPosition> {
      auto st = db.cached("SELECT rev, journal FROM search_state WHERE vault = ?1");
      if (!st) return tl::unexpected(index_error(st.error()));
      (*st)->bind(1, vault);
      auto row = (*st)->step();
      if (!row) return tl::unexpected(index_error(row.error()));
      IndexedPosition at;
      if (*row) {
        const std::int64_t stored = (*st)->int64(0);
        at.rev = stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
        at.journal = (*st)->text_or_null(1);
      }
      (*st)->reset();  // ends the read so the WAL is not held open
      return at;
    });
  });
}

SearchResult<std::uint64_t> read_indexed_rev(SearchIndex& index, std::string_view vault) {
  auto at = read_indexed_position(index, vault);
  TARNELO_TRY(at);
  return at->rev;
}

SearchResult<void> index_pages_task(SearchIndex& index, std::string_view vault, const std::vector<PageUpdate>& updates,
                                    std::optional<std::uint64_t> rev, std::optional<std::string> journal) {
  return on_blocking_pool<void>([&]() -> SearchResult<void> {
    return index.with_connection([&](sqlite::Database& db) -> SearchResult<void> {
      return in_transaction(db, [&] { return apply_updates(db, vault, updates, rev, journal); });
    });
  });
}

SearchResult<void> forget_indexed_vault(SearchIndex& index, std::string_view vault, std::optional<std::string> journal) {
  return on_blocking_pool<void>([&]() -> SearchResult<void> {
    return index.with_connection([&](sqlite::Database& db) -> SearchResult<void> {
      return in_transaction(db, [&]() -> sqlite::Result<void> {
        std::vector<std::string> paths;
        {
          auto st = db.prepare("SELECT path FROM search_pages WHERE vault = ?1");
          TARNELO_TRY(st);
          st->bind(1, vault);
          while (true) {
            auto row = st->step();
            TARNELO_TRY(row);
            if (!*row) break;
            paths.push_back(st->text(0));
          }
        }
        for (const std::string& path : paths)
          if (auto r = delete_page_rows(db, vault, path); !r) return r;
        return store_position(db, vault, 0, journal);
      });
    });
  });
}

SearchResult<std::uint64_t> search_catch_up(const VaultId& vault, vaultstore::StoreOps& store, SearchIndex& index) {
  const std::string vault_text = vault.str();
  const auto turn = index.take_catch_up_turn();
  // Revisions count within one journal: a store that rebuilt its journal
  // (index.db lost, the copy downloaded again) numbers from 1 again under a
  // new id, so a position kept for another id, or for none, names nothing
  // in it and the vault is indexed again from the start. Without a journal
  // id (an opening cut short) the position is taken as it is.
  std::optional<std::string> journal;
  if (auto id = store.read_journal_id(vault)) journal = std::move(*id);
  if (journal) {
    auto at = read_indexed_position(index, vault_text);
    TARNELO_TRY(at);
    if (at->journal != journal && (at->journal || at->rev > 0)) {
      log::info(kLogTarget, "search index rebuilt for a new journal", {{"vault", vault_text}});
      TARNELO_TRY(forget_indexed_vault(index, vault_text, journal));
    }
  }
  bool rewound = false;
  while (true) {
    auto rev = read_indexed_rev(index, vault_text);
    TARNELO_TRY(rev);

    auto page = store.read_journal_since(vault, *rev, kJournalBatch);
    if (!page) return tl::unexpected(store_error(std::move(page.error())));
    const auto& entries = page->changes;
    // A position past the journal's head (an index file damaged or written
    // by hand) would pass over every change up to it: it names nothing in
    // this journal, and the vault is indexed again from the start.
    if (entries.empty() && page->latest_rev < *rev && !rewound) {
      log::info(kLogTarget, "search index rebuilt: its position is past the journal", {{"vault", vault_text}});
      TARNELO_TRY(forget_indexed_vault(index, vault_text, journal));
      rewound = true;
      continue;
    }
    if (entries.empty()) return *rev;
    const std::uint64_t last = entries.back().rev;

    ChangeList changes;
    for (const vaultstore::Change& c : entries) {
      switch (c.op) {
        case ChangeOp::Put: note_changed_path(changes, c.path, true); break;
        case ChangeOp::Delete: note_changed_path(changes, c.path, false); break;
        case ChangeOp::Rename:
          if (c.from_path) note_changed_path(changes, *c.from_path, false);
          note_changed_path(changes, c.path, true);
          break;
      }
    }

    std::vector<PageUpdate> updates;
    updates.reserve(changes.size());
    for (ChangedPath& c : changes) {
      if (!c.index) {
        updates.push_back(PageUpdate{std::move(c.path), std::nullopt});
        continue;
      }
      auto text = read_page_text(store, vault, c.path);
      TARNELO_TRY(text);
      updates.push_back(PageUpdate{std::move(c.path), std::move(*text)});
    }

    TARNELO_TRY(index_pages_task(index, vault_text, updates, last, journal));
    log::debug(kLogTarget, "search index caught up",
               {{"vault", vault_text}, {"rev", last}, {"n", static_cast<std::uint64_t>(entries.size())}});
    if (entries.size() < kJournalBatch) return last;
  }
}

void catch_up_and_log(const VaultId& vault, vaultstore::StoreOps& store, SearchIndex& index) {
  auto r = search_catch_up(vault, store, index);
  if (r) return;
  // No store open for the vault: the copy is closing (every run's end) or
  // opened without its folder. Nothing failed; the next opening catches up.
  if (r.error().kind == contracts::SearchError::Kind::Store && r.error().store &&
      r.error().store->is<StoreError::NotFound>()) {
    log::debug(kLogTarget, "search catch-up skipped: the copy's store is closed", {{"vault", vault.str()}});
    return;
  }
  log::warn(kLogTarget, "search catch-up failed",
            {{"vault", vault.str()}, {"error", contracts::search_error_text(r.error())}});
}

void run_search_catch_up(std::stop_token stop, VaultId vault, std::shared_ptr<vaultstore::StoreOps> store,
                         SearchIndexHandle index, std::shared_ptr<platform::runtime::Notify> shutdown) {
  if (!store || !index) return;
  // One notify ends every wait: the store's changes, the caller's stop and
  // the shutdown notice each ring it, so an idle copy costs no thread and
  // no wake-up here.
  auto bell = std::make_shared<platform::runtime::Notify>();
  std::stop_callback follow(stop, [&bell] { bell->notify_one(); });
  struct Listening {
    platform::runtime::Notify* source;
    const platform::runtime::Notify* bell;
    ~Listening() {
      if (source) source->remove_listener(bell);
    }
  } listening{shutdown.get(), bell.get()};
  if (shutdown) shutdown->add_listener(bell);
  // A raised notice is taken, and so stays seen.
  auto ended = [&] { return stop.stop_requested() || (shutdown && shutdown->try_take()); };

  // Subscribing first means a change published during the first catch-up
  // still wakes the loop afterwards.
  vaultstore::ChangeReceiver changes = store->subscribe_store_changes(vault);
  changes.listen(bell);
  auto catch_up = [&] { catch_up_and_log(vault, *store, *index); };
  if (ended()) return;
  catch_up();
  while (true) {
    // Whatever waits at once is covered by one journal read.
    bool news = false;
    auto status = platform::runtime::RecvStatus::Empty;
    do {
      status = changes.try_recv().status;
      if (status == platform::runtime::RecvStatus::Value || status == platform::runtime::RecvStatus::Lagged)
        news = true;
    } while (status == platform::runtime::RecvStatus::Value || status == platform::runtime::RecvStatus::Lagged);
    if (news) catch_up();
    if (status == platform::runtime::RecvStatus::Closed) return;
    if (!news) (void)bell->wait();
    if (ended()) return;
  }
}

}  // namespace tarnelo::search
