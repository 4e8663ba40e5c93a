// The push: the local journal since the pushed revision names the touched
// paths; each is classified from the store and sync.db, deletes pair with
// adds of the same content into renames, mass deletes are held, and the
// folder guard runs before any delete leaves.
#include "client_internal.hpp"

#include "syncclient/state_set_aside.hpp"
#include "syncclient/transfer.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::syncclient::detail {

namespace {
constexpr std::uint64_t kJournalPage = 5000;
constexpr std::size_t kPushHoldMinimum = 20;

bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}
bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}
// The source of the other edit when `path` was left for the server's merge.
std::optional<std::string> merge_source(SyncClient& c, std::string_view path) {
  std::lock_guard lock(Fields::merge_mutex(c));
  auto& map = Fields::merge(c);
  auto it = map.find(std::string(path));
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

SyncResult<std::optional<std::string>> check_copy_folder(SyncClient& c) {
  return copy_folder_problem(c.state(), c.config());
}

SyncResult<std::optional<std::string>> copy_folder_problem(const SyncState& state, const CopyConfig& config) {
  const std::filesystem::path& root = config.root;
  // A copy never makes its folder again: gone is missing, synced or not.
  if (!is_folder(root)) return std::optional<std::string>(root.string() + " is missing");
  // Another vault's copy in its place (drives taking turns at one mount
  // point, folders swapped) would be pushed to this vault's server.
  if (config.other_copy)
    if (auto other = config.other_copy(root)) return std::optional<std::string>(std::move(*other));
  auto count = count_file_states(state);
  TARNELO_TRY(count);
  if (*count == 0) return std::optional<std::string>();
  auto marker = file_state(state, ".tarnelo/vault.yaml");
  TARNELO_TRY(marker);
  if (*marker && !is_regular(root / ".tarnelo" / "vault.yaml"))
    return std::optional<std::string>(root.string() + " has no .tarnelo/vault.yaml (moved, or a drive not mounted?)");
  return std::optional<std::string>();
}

namespace {

// What the push sends, from the classification of the touched paths.
struct PushPlan {
  std::vector<RenameOp> renames;
  std::vector<DeleteOp> deletes;
  std::vector<NewFile> added;
  std::vector<ChangedFile> changed;
  // Left for the server's merge, then put back as synced: the server's
  // version comes here.
  std::vector<std::pair<std::string, LocalFile>> undone;
};

// The local journal's revision the push goes on from: 0 when the store's
// journal is not the one last pushed (its revisions belong to another).
SyncResult<std::uint64_t> push_start(SyncClient& c, const std::optional<std::string>& store_journal) {
  const SyncState& st = c.state();
  auto stored_rev = local_rev(st);
  TARNELO_TRY(stored_rev);
  auto pushed_journal = meta_get(st, "local_journal_id");
  TARNELO_TRY(pushed_journal);
  if (store_journal && *pushed_journal && *store_journal != **pushed_journal) return 0;
  return *stored_rev;
}

// Every path the local journal names after `position`, into `candidates`;
// answers the journal's latest revision (at least `position`).
SyncResult<std::uint64_t> read_push_journal(SyncClient& c, std::uint64_t position, std::set<std::string>& candidates) {
  std::uint64_t cursor = position;
  std::uint64_t latest = position;
  for (;;) {
    auto page = c.stores().read_journal_since(c.config().vault, cursor, kJournalPage);
    if (!page) return tl::unexpected(store_failure(page.error()));
    for (const auto& ch : page->changes) {
      candidates.insert(ch.path);
      if (ch.from_path) candidates.insert(*ch.from_path);
      cursor = std::max(cursor, ch.rev);
    }
    latest = std::max(latest, page->latest_rev);
    if (page->changes.size() < kJournalPage) break;
  }
  return latest;
}

// Each touched path from the store and sync.db: gone (a delete when it was
// synced), new, changed, or put back after a merge was left to the server.
SyncResult<PushPlan> classify_push(SyncClient& c, const std::set<std::string>& candidates) {
  const SyncState& st = c.state();
  const auto& vault = c.config().vault;
  PushPlan plan;
  for (const auto& path : candidates) {
    if (is_internal_path(path)) continue;
    auto local = await_store_op(c, path);
    TARNELO_TRY(local);
    auto recorded = file_state(st, path);
    TARNELO_TRY(recorded);
    if (!*local) {
      if (*recorded) plan.deletes.push_back(DeleteOp{path, (*recorded)->hash, (*recorded)->rev});
      continue;
    }
    // An ignored file is never pushed, in either direction: its edits stay
    // here and its presence is no delete.
    auto ignored = c.stores().is_ignored(vault, path);
    if (!ignored) return tl::unexpected(store_failure(ignored.error()));
    if (*ignored) continue;
    if (!*recorded) {
      plan.added.push_back(NewFile{path, (*local)->hash, (*local)->size});
    } else if ((*recorded)->hash != (*local)->hash) {
      plan.changed.push_back(
          ChangedFile{path, (*local)->hash, (*local)->size, (*recorded)->hash, (*recorded)->rev});
    } else if (merge_source(c, path)) {
      plan.undone.emplace_back(path, **local);
    }
  }
  return plan;
}

// A delete and an add of the same content are one rename; the first add of
// that content pairs with each delete in turn.
void pair_renames(PushPlan& plan) {
  std::vector<DeleteOp> deletes;
  std::vector<bool> used(plan.added.size(), false);
  for (auto& d : plan.deletes) {
    bool paired = false;
    for (std::size_t i = 0; i < plan.added.size(); ++i) {
      if (!used[i] && plan.added[i].hash == d.hash) {
        used[i] = true;
        plan.renames.push_back(RenameOp{d.path, plan.added[i].path, d.hash, d.parent_rev});
        paired = true;
        break;
      }
    }
    if (!paired) deletes.push_back(std::move(d));
  }
  std::vector<NewFile> fresh;
  for (std::size_t i = 0; i < plan.added.size(); ++i)
    if (!used[i]) fresh.push_back(std::move(plan.added[i]));
  plan.deletes = std::move(deletes);
  plan.added = std::move(fresh);
}

// The mass-delete guard and the folder guard: many deletes (or some held
// already) are held and taken out of the push; otherwise the deletes leave
// only from a copy whose folder is in place.
SyncResult<void> guard_push_deletes(SyncClient& c, std::vector<DeleteOp>& deletes) {
  if (deletes.empty()) return {};
  const SyncState& st = c.state();
  auto held = held_deletes(st, HeldDir::Push);
  TARNELO_TRY(held);
  auto synced = count_file_states(st);
  TARNELO_TRY(synced);
  std::uint64_t n = deletes.size();
  if (!held->empty() || (n >= kPushHoldMinimum && 4 * n > *synced)) {
    log::warn(kClientTarget, "local deletes held; the copy asks first",
              {{"vault", vault_text(c)}, {"held", n}, {"synced", *synced}});
    std::vector<HeldDelete> rows;
    for (const auto& d : deletes) rows.push_back(HeldDelete{d.path, HeldDir::Push, d.parent_rev, {}, {}});
    TARNELO_TRY(hold_delete(st, std::move(rows)));
    failpoint(c, "held-written");
    deletes.clear();
    return {};
  }
  auto reason = check_copy_folder(c);
  TARNELO_TRY(reason);
  if (*reason) return tl::unexpected(SyncError{SyncError::FolderMissing{**reason}});
  return {};
}

// The server's version of each file put back as it was synced.
SyncResult<void> download_undone(SyncClient& c, const std::vector<std::pair<std::string, LocalFile>>& undone,
                                 StateBatch& batch, CycleReport& report) {
  for (const auto& [path, local] : undone) {
    auto got = download_over(c, path, local, batch, report);
    if (!got) {
      TARNELO_TRY(flush_batch(c, batch));
      return tl::unexpected(got.error());
    }
    if (!*got) continue;  // saved again meanwhile: a later push sends it
    report.applied += 1;
    TARNELO_TRY(settle_merge_left(c, path));
  }
  return {};
}

// After a push with no failure: the extra paths are done with, and the
// local journal's position and id are recorded.
SyncResult<void> record_pushed(SyncClient& c, const std::vector<std::string>& also, std::uint64_t new_position,
                               const std::optional<std::string>& store_journal) {
  const SyncState& st = c.state();
  for (const auto& path : also) {
    TARNELO_TRY(drop_push_also(st, path));
  }
  // new_position started at the push's start, which a changed journal id
  // reset to 0: the old local_rev belongs to the old journal and must not
  // come back.
  TARNELO_TRY(set_local_rev(st, new_position));
  failpoint(c, "local-rev-written");
  if (store_journal) {
    TARNELO_TRY(meta_set(st, "local_journal_id", *store_journal));
  }
  Fields::pushed_rev(c).store(new_position);
  return {};
}

}  // namespace

SyncResult<void> push_changes(SyncClient& c, CycleReport& report, std::set<std::string> candidates) {
  const SyncState& st = c.state();
  const auto& vault = c.config().vault;
  std::optional<std::string> store_journal;
  if (auto id = c.stores().read_journal_id(vault)) store_journal = std::move(*id);
  auto position = push_start(c, store_journal);
  TARNELO_TRY(position);

  // A copy that records nothing pushes every file it holds.
  if (*position == 0) {
    auto count = count_file_states(st);
    TARNELO_TRY(count);
    if (*count == 0) {
      auto entries = c.stores().list_store_folder(vault, "", true);
      if (!entries) return tl::unexpected(store_failure(entries.error()));
      for (const auto& e : *entries)
        if (!e.is_dir) candidates.insert(e.path);
    }
  }

  auto also = push_also_paths(st);
  TARNELO_TRY(also);
  candidates.insert(also->begin(), also->end());
  auto new_position = read_push_journal(c, *position, candidates);
  TARNELO_TRY(new_position);
  failpoint(c, "journal-read");

  auto plan = classify_push(c, candidates);
  TARNELO_TRY(plan);
  pair_renames(*plan);
  TARNELO_TRY(guard_push_deletes(c, plan->deletes));

  StateBatch batch;
  TARNELO_TRY(download_undone(c, plan->undone, batch, report));
  auto sent = send_changes(c, std::move(plan->renames), std::move(plan->deletes), std::move(plan->added),
                           std::move(plan->changed), batch, report);
  TARNELO_TRY(flush_batch(c, batch));
  TARNELO_TRY(sent);

  if (report.failed > 0) return {};
  return record_pushed(c, *also, *new_position, store_journal);
}

void report_push_refused(SyncClient& c, std::string_view path, CycleReport& report) {
  if (path.substr(0, path.find('/')) == ".tarnelo") {
    log::debug(kClientTarget, "push refused: .tarnelo/ is the owner's", {{"path", std::string(path)}});
    return;
  }
  log::warn(kClientTarget, "push refused: this device has view access; pushing stops", {{"path", std::string(path)}});
  Fields::view_only(c).store(true);
  report.failed += 1;
}

namespace {

// A file this device will not send (over the size limit) is counted as
// failed and left pending; it does not stop the files queued after it.
// The revision a commit gave `path`. A 204 answer carries only the
// placeholder entry (revision 0), which would record the file as never
// synced and send it again: the server is asked instead. None when the
// server holds other content there by now.
SyncResult<std::optional<std::uint64_t>> committed_rev(SyncClient& c, std::string_view path, const Entry& entry,
                                                       const HashText& hash) {
  if (entry.rev != 0) return std::optional<std::uint64_t>(entry.rev);
  auto remote = c.server()->get_remote_file(path);
  TARNELO_TRY(remote);
  if (!*remote || (*remote)->hash != hash) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*remote)->rev);
}

// A commit the server took: the file's state and chunk list go into the batch.
SyncResult<void> record_committed(SyncClient& c, std::string_view path, const Entry& entry, const HashText& hash,
                                  const std::vector<ChunkRef>& chunks, StateBatch& batch, CycleReport& report) {
  auto rev = committed_rev(c, path, entry, hash);
  TARNELO_TRY(rev);
  failpoint(c, "commit-before-record");
  if (*rev) {
    batch.push_back(SetFile{std::string(path), hash, **rev});
    batch.push_back(SetChunks{std::string(path), chunks});
  }
  report.pushed += 1;
  return {};
}

// The push sends what the file holds when it is read for it. Should that be
// other than what the copy's index holds (the file changed between the
// cycle's scan and the push), the commit stands as the server now has it,
// but the indexed change is not through: counted as failed, it keeps the
// copy's journal position, so the next cycle pushes the file again rather
// than taking its index's content for sent.
void count_changed_since_scan(SyncClient& c, std::string_view path, const HashText& indexed, const HashText& pushed,
                              CycleReport& report) {
  if (indexed == pushed) return;
  log::info(kClientTarget, std::string(path) + " changed while it was being pushed; it goes again next cycle",
            {{"vault", vault_text(c)}, {"path", std::string(path)}});
  report.failed += 1;
}

bool refused_here(SyncClient& c, std::string_view path, const SyncError& e, CycleReport& report) {
  if (!e.is<SyncError::Refused>()) return false;
  log::warn(kClientTarget, "file not pushed", {{"vault", vault_text(c)}, {"path", std::string(path)},
                                               {"error", sync_error_text(e)}});
  report.failed += 1;
  return true;
}

// A file that cannot be read for its push (written to while it was read,
// gone meanwhile, unreadable) is left pending like a refused one: the files
// queued after it still go. A copy folder that is gone is no matter of one
// file, and ends the run.
bool unreadable_here(SyncClient& c, std::string_view path, const std::filesystem::path& root, const SyncError& e,
                     CycleReport& report) {
  if (!e.is<SyncError::LocalStore>() || !is_folder(root)) return false;
  log::warn(kClientTarget, "file not pushed", {{"vault", vault_text(c)}, {"path", std::string(path)},
                                               {"error", sync_error_text(e)}});
  report.failed += 1;
  return true;
}

SyncResult<std::filesystem::path> copy_root(SyncClient& c) {
  auto root = c.stores().store_root(c.config().vault);
  if (!root) return tl::unexpected(store_failure(root.error()));
  return *root;
}

// The server's current version replaces the local one, which is kept as a
// conflict copy first; answers the copy's path.
SyncResult<std::optional<std::string>> keep_and_download(SyncClient& c, std::string_view path, StateBatch& batch,
                                                         CycleReport& report) {
  auto local = await_store_op(c, path);
  TARNELO_TRY(local);
  auto copy = make_conflict_copy(c, path, report);
  TARNELO_TRY(copy);
  auto got = download_over(c, path, *local, batch, report);
  TARNELO_TRY(got);
  if (*got) {
    TARNELO_TRY(drop_copy_made(c.state(), path));
  }
  return std::optional<std::string>(*copy);
}

}  // namespace

SyncResult<std::optional<std::string>> upload_as_new(SyncClient& c, std::string_view path, StateBatch& batch,
                                                     CycleReport& report) {
  auto indexed = await_store_op(c, path);
  TARNELO_TRY(indexed);
  auto root = copy_root(c);
  TARNELO_TRY(root);
  auto up = upload_file(*c.server(), *root, path, 0);
  if (!up) {
    if (refused_here(c, path, up.error(), report) || unreadable_here(c, path, *root, up.error(), report))
      return std::optional<std::string>();
    return tl::unexpected(up.error());
  }
  const CommitOutcome& answer = up->outcome;
  if (const auto* done = answer.as<CommitOutcome::Committed>()) {
    TARNELO_TRY(record_committed(c, path, done->entry, up->hash, up->chunks, batch, report));
    if (*indexed) count_changed_since_scan(c, path, (*indexed)->hash, up->hash, report);
    return std::optional<std::string>();
  }
  if (answer.is<CommitOutcome::Merged>()) {
    auto local = await_store_op(c, path);
    TARNELO_TRY(local);
    auto got = download_over(c, path, *local, batch, report);
    TARNELO_TRY(got);
    return std::optional<std::string>();
  }
  if (const auto* conflict = answer.as<CommitOutcome::Conflict>(); conflict && conflict->entry)
    return keep_and_download(c, path, batch, report);
  if (answer.is<CommitOutcome::Forbidden>()) {
    report_push_refused(c, path, report);
    return std::optional<std::string>();
  }
  report.failed += 1;
  return std::optional<std::string>();
}

SyncResult<std::optional<std::string>> push_file(SyncClient& c, std::string_view path, std::uint64_t parent_rev,
                                                 StateBatch& batch, CycleReport& report) {
  auto local = await_store_op(c, path);
  TARNELO_TRY(local);
  if (!*local) return std::optional<std::string>();
  auto root = copy_root(c);
  TARNELO_TRY(root);
  auto up = upload_file(*c.server(), *root, path, parent_rev);
  // An edit left for the server's merge stays so until the server answered
  // it: an upload that failed, or whose chunks the server kept losing, is
  // still to go, and the server's version still waits behind it.
  auto source = merge_source(c, path);
  if (!up) {
    if (refused_here(c, path, up.error(), report) || unreadable_here(c, path, *root, up.error(), report))
      return std::optional<std::string>();
    return tl::unexpected(up.error());
  }
  const CommitOutcome& answer = up->outcome;
  if (source && !answer.is<CommitOutcome::MissingChunks>()) {
    TARNELO_TRY(settle_merge_left(c, path));
  }
  if (const auto* done = answer.as<CommitOutcome::Committed>()) {
    TARNELO_TRY(record_committed(c, path, done->entry, up->hash, up->chunks, batch, report));
    count_changed_since_scan(c, path, (*local)->hash, up->hash, report);
    return std::optional<std::string>();
  }
  if (const auto* merged = answer.as<CommitOutcome::Merged>()) {
    log::info(kClientTarget,
              "merged " + std::string(path) + " (" + c.config().device_name + " + " + source.value_or("server") + ")",
              {{"vault", vault_text(c)}, {"path", std::string(path)}, {"rev", merged->entry.rev}});
    report.pushed += 1;
    auto now = await_store_op(c, path);
    TARNELO_TRY(now);
    if (*now && (*now)->hash == up->hash) {
      auto got = download_over(c, path, *now, batch, report);
      TARNELO_TRY(got);
    }
    return std::optional<std::string>();
  }
  if (const auto* conflict = answer.as<CommitOutcome::Conflict>(); conflict && conflict->entry) {
    if (conflict->entry->hash == up->hash) {
      batch.push_back(SetFile{std::string(path), conflict->entry->hash, conflict->entry->rev});
      return std::optional<std::string>();
    }
    return keep_and_download(c, path, batch, report);
  }
  if (answer.is<CommitOutcome::Conflict>() || answer.is<CommitOutcome::Gone>())
    return upload_as_new(c, path, batch, report);
  if (answer.is<CommitOutcome::Forbidden>()) {
    report_push_refused(c, path, report);
    return std::optional<std::string>();
  }
  const auto* missing = answer.as<CommitOutcome::MissingChunks>();
  log::warn(kClientTarget, "the server kept losing chunks; the push goes again next cycle",
            {{"vault", vault_text(c)}, {"path", std::string(path)}, {"missing", missing ? missing->hashes.size() : 0}});
  report.failed += 1;
  return std::optional<std::string>();
}

SyncResult<void> send_changes(SyncClient& c, std::vector<RenameOp> renames, std::vector<DeleteOp> deletes,
                              std::vector<NewFile> added, std::vector<ChangedFile> changed, StateBatch& batch,
                              CycleReport& report) {
  std::vector<std::pair<std::string, std::uint64_t>> queue;
  for (const auto& r : renames) {
    if (c.view_only()) break;
    auto answer = c.server()->rename_remote_file(r.from, r.to, r.parent_rev);
    TARNELO_TRY(answer);
    const Entry* entry = nullptr;
    if (const auto* done = answer->as<CommitOutcome::Committed>()) entry = &done->entry;
    if (const auto* merged = answer->as<CommitOutcome::Merged>()) entry = &merged->entry;
    if (entry) {
      auto rev = committed_rev(c, r.to, *entry, r.hash);
      TARNELO_TRY(rev);
      failpoint(c, "commit-before-record");
      auto chunks = chunks_of_path(c.state(), r.from);
      TARNELO_TRY(chunks);
      batch.push_back(Forget{r.from});
      if (*rev) {
        batch.push_back(SetFile{r.to, r.hash, **rev});
        batch.push_back(SetChunks{r.to, std::move(*chunks)});
      }
      report.pushed += 1;
      continue;
    }
    if (answer->is<CommitOutcome::Forbidden>()) report_push_refused(c, r.to, report);
    deletes.push_back(DeleteOp{r.from, r.hash, r.parent_rev});
    queue.emplace_back(r.to, 0);
  }
  for (std::size_t i = 0; i < deletes.size(); ++i) {
    if (c.view_only()) break;
    const auto& d = deletes[i];
    auto answer = c.server()->delete_remote_file(d.path, d.parent_rev);
    TARNELO_TRY(answer);
    if (const auto* conflict = answer->as<CommitOutcome::Conflict>()) {
      if (conflict->entry) {
        // Changed on the server since: its version comes back here. A path
        // the disk refuses (a folder linked out of the copy, a file in a
        // folder's place) is taken care of as the pull does, and the rest
        // of the push goes on.
        auto got = download_file(c, d.path, batch, report, 0);
        if (!got) {
          auto around = download_around(c, d.path, batch, report, &got.error());
          TARNELO_TRY(around);
          if (!*around) return tl::unexpected(got.error());
        }
      } else {
        batch.push_back(Forget{d.path});
      }
      continue;
    }
    if (answer->is<CommitOutcome::Forbidden>()) {
      report_push_refused(c, d.path, report);
      continue;
    }
    failpoint(c, "commit-before-record");
    batch.push_back(Forget{d.path});
    report.pushed += 1;
  }
  for (const auto& f : added) queue.emplace_back(f.path, 0);
  for (const auto& f : changed) queue.emplace_back(f.path, f.parent_rev);
  while (!queue.empty()) {
    auto [path, parent] = std::move(queue.back());
    queue.pop_back();
    if (c.view_only()) return {};
    auto copy = push_file(c, path, parent, batch, report);
    TARNELO_TRY(copy);
    if (*copy) queue.emplace_back(**copy, 0);
    TARNELO_TRY(save_sync_state(c, batch));
  }
  return {};
}

}  // namespace tarnelo::syncclient::detail
