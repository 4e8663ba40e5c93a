// The catch-up: keeps one copy's search rows in step with its vault store's
// change journal.
//
// search_state.rev is the last journal revision whose effect is in the rows,
// and search_state.journal the id of the store journal it counts in: a
// catch-up that finds the store under another journal id indexes the vault
// again from revision 0.
// A catch-up reads the entries after it, 500 at a time, and writes each batch
// in one transaction that also stores the batch's last revision:
//
//   journal  1 put a.md | 2 put x.txt | 3 rename a.md→b.md | 4 delete c.md
//   changes  (b.md, index) (a.md, remove) (c.md, remove)      x.txt: not a page
//   updates  delete a.md, put b.md (current text), delete c.md;  rev := 4
//
// A path occurs once per batch, at its last mention, so it is read and
// written once however often it changed; removals need no read. A file gone
// by the time it is read has its rows removed. A failed batch writes nothing
// and leaves the stored revision, so the next change retries it.
//
// Threads: search_catch_up blocks (store reads on the caller's thread, each
// database step as one task on the blocking pool holding the index's mutex).
// run_search_catch_up is the body of the copy's long-lived catch-up thread.
// Errors: SearchError kinds Index ("index task: …" for a failed pool task)
// and Store (the vault store's error).
#pragma once

#include "search/index.hpp"

#include <contracts/ids.hpp>
#include <runtime/channels.hpp>
#include <vaultstore/store.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnelo::search {

using contracts::VaultId;

inline constexpr std::uint64_t kJournalBatch = 500;

struct ChangedPath {
  std::string path;
  bool index = false;  // true: index the current text; false: remove the page
};
using ChangeList = std::vector<ChangedPath>;

// Adds a page path (others are ignored) at the end, dropping earlier entries
// of the same path.
void note_changed_path(ChangeList& list, std::string_view path, bool index);

// One instruction for the writer: put (text present) or delete.
struct PageUpdate {
  std::string path;
  std::optional<std::string> text;
};

// Where the rows of a vault stand: the last indexed revision (0 when none, or
// stored below 0) and the id of the store journal it counts in (none for an
// index made before ids were kept, or never written).
struct IndexedPosition {
  std::uint64_t rev = 0;
  std::optional<std::string> journal;
};
SearchResult<IndexedPosition> read_indexed_position(SearchIndex& index, std::string_view vault);
// The revision of read_indexed_position.
SearchResult<std::uint64_t> read_indexed_rev(SearchIndex& index, std::string_view vault);

// One transaction: each update in order (delete: remove the page's rows;
// put: remove them, then write the page row, its sections and FTS rows), then
// the revision when given, with the journal's id when given (else the stored
// id stays); COMMIT. All or nothing.
SearchResult<void> index_pages_task(SearchIndex& index, std::string_view vault, const std::vector<PageUpdate>& updates,
                                    std::optional<std::uint64_t> rev, std::optional<std::string> journal = {});
// One transaction: every row of the vault removed, its position set to
// revision 0 of `journal`.
SearchResult<void> forget_indexed_vault(SearchIndex& index, std::string_view vault, std::optional<std::string> journal);

// Catches up fully: batches of kJournalBatch entries until one comes back
// short; answers the last indexed revision. One catch-up of an index runs at
// a time (the others wait their turn).
SearchResult<std::uint64_t> search_catch_up(const VaultId& vault, vaultstore::StoreOps& store,
                                            SearchIndex& index);
// search_catch_up with a failure logged ("search catch-up failed") rather
// than answered: the index keeps what it has and the next catch-up retries.
void catch_up_and_log(const VaultId& vault, vaultstore::StoreOps& store, SearchIndex& index);

// The copy's catch-up task. Subscribes to the store's change broadcast first,
// catches up once, then once more after every wake-up (items waiting at that
// moment are dropped: the journal read covers them). A failure is logged
// ("search catch-up failed") and waits for the next change. Ends when `stop`
// is requested, when `shutdown` (may be null) is raised, or when the store's
// broadcast closes; a batch already started still commits or rolls back
// whole. It sleeps between changes: nothing runs while the copy is idle.
void run_search_catch_up(std::stop_token stop, VaultId vault, std::shared_ptr<vaultstore::StoreOps> store,
                         SearchIndexHandle index, std::shared_ptr<platform::runtime::Notify> shutdown);

// The per-copy runtime's entry point, run on the copy's own thread (for
// example a std::jthread, whose stop token it takes):
//
//   auto index = open_search_index(vault_state_dir);       // at the copy's open
//   std::jthread catch_up([=](std::stop_token st) {
//     run_catch_up(st, vault, state.stores, *index, copy->shutdown);
//   });
//
// The store is the process's StoreRegistry (or any StoreOps); `shutdown`
// may be null. Same task and ending rules as run_search_catch_up; it never
// fails (a failed catch-up is logged and retried at the next change).
inline void run_catch_up(std::stop_token stop, VaultId vault, std::shared_ptr<vaultstore::StoreOps> store,
                         SearchIndexHandle index, std::shared_ptr<platform::runtime::Notify> shutdown = nullptr) {
  run_search_catch_up(std::move(stop), vault, std::move(store), std::move(index), std::move(shutdown));
}

}  // namespace tarnelo::search
