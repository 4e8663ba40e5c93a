// The pull: the server's journal since the applied revision, page by page,
// through the mass-delete guard and the ignore rules into the copy.
#include "client_internal.hpp"

#include "syncclient/state_skipped.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarnelo::syncclient::detail {

namespace {

using contracts::ChangeOp;

constexpr std::size_t kHoldMinimum = 20;

// A rough size of what one change keeps in memory, for the pull's cap.
std::uint64_t change_bytes(const Change& ch) {
  return 160 + ch.path.size() + (ch.from_path ? ch.from_path->size() : 0);
}

Change as_delete_of_source(const Change& ch) {
  Change d = ch;
  d.op = ChangeOp::Delete;
  d.path = *ch.from_path;
  d.from_path.reset();
  d.hash.reset();
  d.size = 0;
  return d;
}

// The revision a truncated page ends at, as the next request's `since`.
std::uint64_t page_end(const Manifest& page) {
  std::uint64_t end = 0;
  bool any = false;
  if (!page.changes.empty()) {
    end = page.changes.back().rev;
    any = true;
  }
  if (!page.refused.empty()) {
    end = std::max(end, page.refused.back().rev);
    any = true;
  }
  return any ? end : page.latest_rev;
}

// Step 5: the ignore rules over one page.
SyncResult<std::vector<Change>> apply_ignore_rules(SyncClient& c, std::vector<Change> changes,
                                                   std::set<std::string>& touched,
                                                   std::vector<std::string>& ignored) {
  auto ignored_path = [&](const std::string& p) -> SyncResult<bool> {
    auto r = c.stores().is_ignored(c.config().vault, p);
    if (!r) return tl::unexpected(store_failure(r.error()));
    return *r;
  };
  std::vector<Change> out;
  out.reserve(changes.size());
  for (auto& ch : changes) {
    auto dest = ignored_path(ch.path);
    TARNELO_TRY(dest);
    if (ch.op == ChangeOp::Delete) {
      out.push_back(std::move(ch));
      continue;
    }
    if (ch.op == ChangeOp::Put) {
      if (*dest) {
        ignored.push_back(ch.path);
        touched.insert(ch.path);
      } else {
        out.push_back(std::move(ch));
      }
      continue;
    }
    // Rename.
    if (*dest) {
      ignored.push_back(ch.path);
      touched.insert(ch.path);
      if (ch.from_path) out.push_back(as_delete_of_source(ch));
      continue;
    }
    if (ch.from_path) {
      auto src = ignored_path(*ch.from_path);
      TARNELO_TRY(src);
      if (*src) {
        ch.op = ChangeOp::Put;
        ch.from_path.reset();
      }
    }
    out.push_back(std::move(ch));
  }
  return out;
}

// Step 2 as fetched: every page of the pull, and how the fetching ended.
struct FetchedPull {
  std::vector<Manifest> pages;
  bool resync = false;  // the journal is not the recorded one: the pull runs from 0
  bool capped = false;  // stopped at the page or byte cap; the rest comes next cycle
};

// Step 2: every page first, because the delete guard judges the pull whole.
SyncResult<FetchedPull> fetch_pull_pages(SyncClient& c, CycleReport& report,
                                         const std::optional<std::string>& stored_journal, std::uint64_t since) {
  FetchedPull pull;
  std::uint64_t held_bytes = 0;
  const auto& opts = Fields::options(c);
  for (;;) {
    auto page = c.server()->fetch_manifest(since);
    TARNELO_TRY(page);
    if (pull.pages.empty() && !pull.resync) {
      if (!stored_journal || *stored_journal != page->journal_id) {
        pull.resync = true;
        if (stored_journal) {
          log::info(kClientTarget, "server journal changed; resyncing from 0",
                    {{"vault", vault_text(c)}, {"journal", page->journal_id}});
          report.resynced = true;
        }
        if (since != 0) {
          since = 0;
          continue;
        }
      }
    }
    for (const auto& ch : page->changes) held_bytes += change_bytes(*&ch);
    bool truncated = page->truncated;
    if (truncated) {
      std::uint64_t next = page_end(*page);
      // A feed that does not move on would be asked the same page for ever.
      if (next <= since) {
        return tl::unexpected(SyncError{SyncError::Server{
            200, std::nullopt, "the change feed did not move past revision " + std::to_string(since)}});
      }
      since = next;
    }
    pull.pages.push_back(std::move(*page));
    if (!truncated) break;
    if (pull.pages.size() >= opts.max_pull_pages || held_bytes >= opts.max_pull_bytes) {
      // The rest comes with the next cycle; the last page stands in as an
      // intermediate one, so the position stops at its end.
      if (pull.resync) {
        // A copy that records nothing has nothing to drop: its first pull
        // may stop midway like any other. A resync of recorded files must
        // see the whole journal before it forgets any of them.
        auto recorded = count_file_states(c.state());
        TARNELO_TRY(recorded);
        if (*recorded > 0) {
          return tl::unexpected(SyncError{SyncError::Server{
              200, std::nullopt, "the server journal is too long to resync in one pull"}});
        }
        pull.resync = false;
      }
      pull.capped = true;
      break;
    }
  }
  return pull;
}

// A delete is whatever removes a synced path from the copy: a delete of the
// path, and a rename away from it as the path's latest change when the
// rename's destination is held or ignored (so it turns into a delete).
// Changes of our own origin, of access changes and of internal paths are not
// counted.
SyncResult<std::vector<std::pair<std::string, const Change*>>> pull_deletes(SyncClient& c,
                                                                           const std::vector<Manifest>& pages) {
  std::unordered_map<std::string, const Change*> latest;
  for (const auto& page : pages) {
    for (const auto& ch : page.changes) {
      latest[ch.path] = &ch;
      if (ch.op == ChangeOp::Rename && ch.from_path) latest[*ch.from_path] = &ch;
    }
  }
  const ChangeOrigin& own = c.config().origin;
  std::vector<std::pair<std::string, const Change*>> deletes;
  for (const auto& [path, ch] : latest) {
    if (ch->origin.kind == contracts::OriginKind::Access || same_origin(ch->origin, own) || is_internal_path(path))
      continue;
    if (ch->op == ChangeOp::Delete && ch->path == path) {
      deletes.emplace_back(path, ch);
    } else if (ch->op == ChangeOp::Rename && ch->from_path && *ch->from_path == path) {
      auto dest_ignored = c.stores().is_ignored(c.config().vault, ch->path);
      if (!dest_ignored) return tl::unexpected(store_failure(dest_ignored.error()));
      auto dest_latest = latest.find(ch->path);
      bool dest_superseded = dest_latest != latest.end() && dest_latest->second != ch;
      if (*dest_ignored || dest_superseded) deletes.emplace_back(path, ch);
    }
  }
  return deletes;
}

// The pages without the held paths. The source of a rename is held: the
// rename must not move it away; the destination comes as a put. The
// destination is held: the source goes as a delete, unless it is held as
// well.
void drop_held_changes(std::vector<Manifest>& pages, const std::set<std::string>& held) {
  for (auto& page : pages) {
    std::vector<Change> kept;
    kept.reserve(page.changes.size());
    for (auto& ch : page.changes) {
      bool path_held = held.count(ch.path) > 0;
      bool source_held = ch.op == ChangeOp::Rename && ch.from_path && held.count(*ch.from_path) > 0;
      if (ch.op == ChangeOp::Rename && (path_held || source_held)) {
        if (source_held && !path_held) {
          Change put = ch;
          put.op = ChangeOp::Put;
          put.from_path.reset();
          kept.push_back(std::move(put));
        } else if (path_held && ch.from_path && !source_held) {
          kept.push_back(as_delete_of_source(ch));
        }
        continue;
      }
      if (path_held) continue;
      kept.push_back(std::move(ch));
    }
    page.changes = std::move(kept);
  }
}

// Step 4: the delete guard over the whole pull. Holds the deletes when there
// are many of them (or some are held already) and takes them out of the
// pages; answers the paths the guard holds, which the pull must not touch.
SyncResult<std::set<std::string>> guard_pull_deletes(SyncClient& c, std::vector<Manifest>& pages) {
  const SyncState& st = c.state();
  std::set<std::string> touched;
  auto deletes = pull_deletes(c, pages);
  TARNELO_TRY(deletes);
  std::vector<HeldDelete> rows;
  std::uint64_t synced = 0;
  if (!deletes->empty()) {
    auto all = all_file_states(st);
    TARNELO_TRY(all);
    synced = all->size();
    for (const auto& [path, ch] : *deletes) {
      auto it = all->find(path);
      if (it == all->end()) continue;
      rows.push_back(HeldDelete{path, HeldDir::Pull, it->second.rev, ch->origin, ch->at});
    }
  }
  // Renames whose destination is deleted later in the pull count by the
  // destination's own delete; a rename's source counts once its destination
  // is held (drop_held_changes).
  if (!rows.empty()) {
    auto earlier = held_deletes(st, HeldDir::Pull);
    TARNELO_TRY(earlier);
    std::uint64_t n = rows.size();
    if (!earlier->empty() || (n >= kHoldMinimum && 4 * n > synced)) {
      std::sort(rows.begin(), rows.end(), [](const HeldDelete& a, const HeldDelete& b) { return a.path < b.path; });
      std::set<std::string> held;
      for (const auto& r : rows) held.insert(r.path);
      drop_held_changes(pages, held);
      log::warn(kClientTarget, "deletes from the server held; the copy asks first",
                {{"vault", vault_text(c)}, {"held", n}, {"synced", synced}});
      TARNELO_TRY(hold_delete(st, rows));
      failpoint(c, "held-written");
      touched.insert(held.begin(), held.end());
    }
  }
  auto waiting = held_deletes(st, HeldDir::Pull);
  TARNELO_TRY(waiting);
  for (const auto& r : *waiting) touched.insert(r.path);
  return touched;
}

// The latest revision of each path within one page: only a path's latest
// change in the page is applied.
class PageLatest {
 public:
  explicit PageLatest(const std::vector<Change>& changes) {
    for (const auto& ch : changes) {
      last_rev_[ch.path] = ch.rev;
      if (ch.op == ChangeOp::Rename && ch.from_path) last_rev_[*ch.from_path] = ch.rev;
    }
  }
  bool operator()(const std::string& path, std::uint64_t rev) const {
    auto it = last_rev_.find(path);
    return it != last_rev_.end() && it->second == rev;
  }

 private:
  std::unordered_map<std::string, std::uint64_t> last_rev_;
};

// A rename whose source and destination are both latest: moved in the copy
// when the local file is the one renamed and its destination is free, else
// a delete of the source and the destination as a put.
SyncResult<void> apply_pulled_rename(SyncClient& c, const Change& ch, StateBatch& batch, CycleReport& report) {
  const SyncState& st = c.state();
  bool local_move = false;
  if (ch.hash) {
    auto src = await_store_op(c, *ch.from_path);
    TARNELO_TRY(src);
    if (*src && (*src)->hash == *ch.hash) {
      auto dst = await_store_op(c, ch.path);
      TARNELO_TRY(dst);
      local_move = !*dst;
    }
  }
  // A file edited here since the last sync is not moved: it goes through the
  // delete (and its conflict copy) below.
  if (local_move) {
    auto rec = file_state(st, *ch.from_path);
    TARNELO_TRY(rec);
    local_move = *rec && (*rec)->hash == *ch.hash;
  }
  if (!local_move) {
    auto step = apply_server_delete(c, *ch.from_path, batch, report);
    if (step) step = leave_for_server_merge(c, ch.path, batch, report, ch.hash, ch.rev, std::nullopt);
    return step;
  }
  vaultstore::WriteOptions options;
  options.origin = ChangeOrigin::replica();
  auto moved = c.stores().rename_store_path(c.config().vault, *ch.from_path, ch.path, options);
  if (!moved) return tl::unexpected(store_failure(moved.error()));
  auto chunks = chunks_of_path(st, *ch.from_path);
  TARNELO_TRY(chunks);
  batch.push_back(Forget{*ch.from_path});
  batch.push_back(SetFile{ch.path, *ch.hash, ch.rev});
  batch.push_back(SetChunks{ch.path, std::move(*chunks)});
  report.applied += 1;
  return {};
}

// Step 6 for one change of a page, if it is the latest of its path.
SyncResult<void> apply_pulled_change(SyncClient& c, const Change& ch, const PageLatest& is_latest, StateBatch& batch,
                                     CycleReport& report) {
  if (ch.op == ChangeOp::Delete) {
    if (is_latest(ch.path, ch.rev)) return apply_server_delete(c, ch.path, batch, report);
    return {};
  }
  if (ch.op == ChangeOp::Put) {
    if (is_latest(ch.path, ch.rev))
      return leave_for_server_merge(c, ch.path, batch, report, ch.hash, ch.rev, ch.origin);
    return {};
  }
  bool to_latest = is_latest(ch.path, ch.rev);
  bool from_latest = ch.from_path && is_latest(*ch.from_path, ch.rev);
  if (from_latest && to_latest) return apply_pulled_rename(c, ch, batch, report);
  if (from_latest) return apply_server_delete(c, *ch.from_path, batch, report);
  if (to_latest) return leave_for_server_merge(c, ch.path, batch, report, ch.hash, ch.rev, ch.origin);
  return {};
}

// Steps 5 and 6 for one page: the ignore rules, then each change into the
// copy, the state saved as it goes. A failed change writes what the batch
// holds before it is answered.
SyncResult<void> apply_pulled_page(SyncClient& c, std::vector<Change> page_changes, std::set<std::string>& touched,
                                   CycleReport& report) {
  const SyncState& st = c.state();
  const ChangeOrigin& own = c.config().origin;
  std::vector<std::string> ignored;
  auto changes = apply_ignore_rules(c, std::move(page_changes), touched, ignored);
  TARNELO_TRY(changes);
  if (!ignored.empty()) {
    TARNELO_TRY(skip_paths(st, ignored));
  }
  const PageLatest is_latest(*changes);
  StateBatch batch;
  for (const auto& ch : *changes) {
    touched.insert(ch.path);
    if (is_internal_path(ch.path)) continue;
    if (same_origin(ch.origin, own)) {
      auto rec = file_state(st, ch.path);
      TARNELO_TRY(rec);
      if (ch.op == ChangeOp::Delete && !*rec) continue;
      if (ch.op != ChangeOp::Delete && *rec && ch.hash && (*rec)->hash == *ch.hash) continue;
    }
    if (auto step = apply_pulled_change(c, ch, is_latest, batch, report); !step) {
      TARNELO_TRY(flush_batch(c, batch));
      return tl::unexpected(std::move(step.error()));
    }
    TARNELO_TRY(save_sync_state(c, batch));
  }
  return flush_batch(c, batch);
}

}  // namespace

SyncResult<void> pull_changes(SyncClient& c, CycleReport& report, std::set<std::string>& dropped) {
  const SyncState& st = c.state();
  auto stored_journal = meta_get(st, "journal_id");
  TARNELO_TRY(stored_journal);
  auto applied = applied_rev(st);
  TARNELO_TRY(applied);
  auto fetched = fetch_pull_pages(c, report, *stored_journal, *applied);
  TARNELO_TRY(fetched);
  std::vector<Manifest>& pages = fetched->pages;
  const bool resync = fetched->resync;

  // Step 3.
  std::vector<std::string> recorded_before;
  if (resync) {
    auto all = all_file_states(st);
    TARNELO_TRY(all);
    for (const auto& [path, _] : *all) recorded_before.push_back(path);
  }

  // Where each page ended as fetched: the position after a page whose
  // changes the guard all held. Its last remaining change would be none, and
  // the journal's latest revision would pass the pages still to apply.
  std::vector<std::uint64_t> fetched_end;
  for (const auto& page : pages) fetched_end.push_back(page_end(page));

  auto touched = guard_pull_deletes(c, pages);
  TARNELO_TRY(touched);

  // Steps 5 and 6, page by page; the journal position moves after each.
  for (std::size_t pi = 0; pi < pages.size(); ++pi) {
    Manifest& page = pages[pi];
    bool last = pi + 1 == pages.size() && !fetched->capped;
    std::uint64_t position =
        page.changes.empty() && page.refused.empty() ? fetched_end[pi] : page_end(page);
    TARNELO_TRY(apply_pulled_page(c, std::move(page.changes), *touched, report));
    if (!last) {
      if (!resync) {
        TARNELO_TRY(set_journal_position(st, page.journal_id, position));
      }
      continue;
    }
    if (resync) {
      StateBatch forget;
      for (const auto& p : recorded_before) {
        if (touched->count(p)) continue;
        forget.push_back(Forget{p});
        dropped.insert(p);
      }
      TARNELO_TRY(flush_batch(c, forget));
    }
    TARNELO_TRY(set_journal_position(st, page.journal_id, page.latest_rev));
  }
  return {};
}

}  // namespace tarnelo::syncclient::detail
