// One file between the server and the copy: downloads, the decision on a
// server put (nothing to do, download, server merge, conflict copy), server
// deletes, and conflict copies.
#include "client_internal.hpp"

#include "markdown/links.hpp"
#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_set_aside.hpp"
#include "syncclient/transfer.hpp"
#include "base/try.hpp"

#include <cstdio>
#include <ctime>

namespace tarnelo::syncclient {

namespace {

constexpr std::uint64_t kMergeLimit = 1'048'576;

// download_file with the three outcomes told apart.
SyncResult<MissingFileDownload> download_told(SyncClient& c, std::string_view path, StateBatch& batch,
                                              CycleReport& report, std::optional<std::uint64_t> expected_store_rev) {
  vaultstore::WriteOptions options;
  options.origin = ChangeOrigin::replica();
  options.parent_rev = expected_store_rev;
  detail::failpoint(c, "download-start");
  auto got = download_file_chunks(c.server(), c.stores(), c.config().vault, c.state(), path, options);
  if (!got) {
    const auto* store = got.error().as<SyncError::LocalStore>();
    bool changed_here = store && detail::is_conflict(store->error);
    if (store && detail::is_not_found(store->error)) {
      TARNELO_TRY(detail::confirm_not_found(c));
      changed_here = true;
    }
    if (expected_store_rev && changed_here) {
      // A save came in after the look-up: it wins, and the next cycle
      // decides on both versions again.
      log::debug(kClientTarget, "file changed here during the download; kept", {{"path", std::string(path)}});
      return MissingFileDownload::KeptHere;
    }
    return tl::unexpected(got.error());
  }
  if (!*got) {
    log::debug(kClientTarget, "file gone from the server before download", {{"path", std::string(path)}});
    return MissingFileDownload::Gone;
  }
  report.downloads += 1;
  Fields::downloads(c).fetch_add(1);
  const Remote& remote = (*got)->remote;
  batch.push_back(SetFile{std::string(path), remote.hash, remote.rev});
  batch.push_back(SetChunks{std::string(path), remote.chunks});
  detail::failpoint(c, "download-written");
  return MissingFileDownload::Fetched;
}

}  // namespace

LocalNow system_local_now() {
  LocalNow now;
  now.utc = base::now_utc();
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  if (::localtime_r(&t, &tm)) now.offset = std::chrono::seconds(tm.tm_gmtoff);
  return now;
}

bool is_internal_path(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos || path.substr(0, slash) != ".tarnelo") return false;
  std::string_view rest = path.substr(slash + 1);
  std::string_view second = rest.substr(0, rest.find('/'));
  if (second == "tmp" || second == "versions" || second == "ignore.local") return true;
  return second.size() >= 8 && (second.starts_with("index.db") || second.starts_with("local.db"));
}


std::string_view copy_state_word(CopyState state) {
  switch (state) {
    case CopyState::Synced: return "synced";
    case CopyState::Syncing: return "syncing";
    case CopyState::Offline: return "offline";
    case CopyState::Conflict: return "conflict";
  }
  return "synced";
}

namespace detail {

SyncResult<void> confirm_not_found(SyncClient& c) {
  if (auto open = c.stores().store_for_vault(c.config().vault); !open) return tl::unexpected(store_failure(open.error()));
  return {};
}

SyncResult<std::optional<LocalFile>> await_store_op(SyncClient& c, std::string_view path) {
  auto entry = c.stores().stat_store_path(c.config().vault, path);
  if (!entry) {
    if (!is_not_found(entry.error())) return tl::unexpected(store_failure(entry.error()));
    TARNELO_TRY(confirm_not_found(c));
    return std::optional<LocalFile>();
  }
  if (entry->is_dir) return std::optional<LocalFile>();
  return std::optional<LocalFile>(LocalFile{entry->hash, entry->size, entry->rev});
}

SyncResult<bool> download_over(SyncClient& c, std::string_view path, const std::optional<LocalFile>& local,
                               StateBatch& batch, CycleReport& report) {
  return download_file(c, path, batch, report, local ? local->store_rev : 0);
}

SyncResult<void> flush_batch(SyncClient& c, StateBatch& batch) {
  StateBatch out;
  out.swap(batch);
  return record_file_state(c.state(), std::move(out));
}

SyncResult<void> save_sync_state(SyncClient& c, StateBatch& batch) {
  if (batch.size() < kStateBatchRecords) return {};
  return flush_batch(c, batch);
}

bool same_origin(const ChangeOrigin& a, const ChangeOrigin& b) { return a == b; }

std::string change_source(const std::optional<ChangeOrigin>& origin) {
  if (origin && origin->kind == contracts::OriginKind::Device) return "device " + origin->id.str();
  return "server";
}

SyncResult<void> settle_merge_left(SyncClient& c, std::string_view path) {
  {
    std::lock_guard lock(Fields::merge_mutex(c));
    if (Fields::merge(c).erase(std::string(path)) == 0) return {};
  }
  return drop_merge_left(c.state(), path);
}

SyncResult<std::string> make_conflict_copy(SyncClient& c, std::string_view path, CycleReport& report) {
  // A replacement tried again (its download failed, or the program died
  // before it was in place) finds the copy it made of this same version.
  auto kept = await_store_op(c, path);
  TARNELO_TRY(kept);
  if (*kept) {
    auto made = copy_made_for(c.state(), path);
    TARNELO_TRY(made);
    if (*made && (*made)->hash == (*kept)->hash) {
      auto there = await_store_op(c, (*made)->copy);
      TARNELO_TRY(there);
      if (*there && (*there)->hash == (*kept)->hash) {
        log::debug(kClientTarget, "conflict copy already made",
                   {{"vault", vault_text(c)}, {"path", std::string(path)}, {"copy", (*made)->copy}});
        return (*made)->copy;
      }
    }
  }
  LocalNow now = Fields::clock(c)();
  base::Timestamp local = now.utc + now.offset;
  std::string chosen;
  for (std::uint32_t counter = 1;; ++counter) {
    auto candidate = conflict_copy_name(path, c.config().device_name, local, counter);
    if (!candidate) return tl::unexpected(SyncError::invalid_path(candidate.error()));
    auto there = await_store_op(c, *candidate);
    TARNELO_TRY(there);
    if (!*there) {
      chosen = *candidate;
      break;
    }
  }
  auto read = c.stores().read_store_file(c.config().vault, path);
  if (!read) return tl::unexpected(store_failure(read.error()));
  vaultstore::WriteOptions options;
  options.parent_rev = 0;
  options.origin = ChangeOrigin::local();
  auto written = c.stores().write_store_file(c.config().vault, chosen, std::move(read->content), options);
  if (!written) return tl::unexpected(store_failure(written.error()));
  TARNELO_TRY(record_conflict(c.state(), chosen, c.config().device_name));
  TARNELO_TRY(record_copy_made(c.state(), path, written->hash, chosen));
  report.conflicts += 1;
  log::info(kClientTarget, "conflict copy made", {{"vault", vault_text(c)}, {"path", std::string(path)}, {"copy", chosen}});
  failpoint(c, "conflict-copy-made");
  return chosen;
}

SyncResult<void> leave_for_server_merge(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report,
                                        const std::optional<HashText>& server_hash, std::uint64_t rev,
                                        const std::optional<ChangeOrigin>& origin) {
  auto local = await_store_op(c, path);
  if (!local) {
    if (!refused_by_the_disk(local.error())) return tl::unexpected(local.error());
    return set_aside(c, path, local.error());
  }
  if (*local && server_hash && (*local)->hash == *server_hash) {
    batch.push_back(SetFile{std::string(path), *server_hash, rev});
    return settle_merge_left(c, path);
  }
  auto recorded = file_state(c.state(), path);
  TARNELO_TRY(recorded);
  // The server still holds the version this copy last synced, so only this
  // copy changed the file: as after a server started its journal over and
  // numbered every file anew. The edit stays and is pushed on the server's
  // revision; a merge or a conflict copy would stand it against itself.
  if (*local && server_hash && *recorded && (*recorded)->hash == *server_hash) {
    batch.push_back(SetFile{std::string(path), *server_hash, rev});
    return {};
  }
  bool unedited = !*local || (*recorded && (*recorded)->hash == (*local)->hash);
  bool copied = false;
  if (!unedited) {
    bool mergeable = markdown::is_mergeable_text(path) && (*local)->size <= kMergeLimit && *recorded &&
                     (*recorded)->rev != 0 && !c.view_only();
    if (mergeable) {
      log::debug(kClientTarget, "edited here and on the server; left for the server merge",
                 {{"vault", vault_text(c)}, {"path", std::string(path)}});
      // Kept in sync.db before the pull's position passes the put: should
      // the push not get through, a later run still knows the server's
      // version waits (and fetches it when the edit is undone meanwhile).
      const std::string source = change_source(origin);
      TARNELO_TRY(keep_merge_left(c.state(), path, source));
      std::lock_guard lock(Fields::merge_mutex(c));
      Fields::merge(c)[std::string(path)] = source;
      return {};
    }
    auto copy = make_conflict_copy(c, path, report);
    TARNELO_TRY(copy);
    copied = true;
    // The conflict copy changed nothing at `path`; the download replaces the
    // file only if no save came in meanwhile.
  }
  auto told = download_told(c, path, batch, report, *local ? (*local)->store_rev : 0);
  SyncResult<bool> downloaded = told.map([](MissingFileDownload d) { return d == MissingFileDownload::Fetched; });
  if (!*local && told && *told == MissingFileDownload::KeptHere) {
    // What holds the name may be no file at all (a FIFO, a link): the
    // store passes it over, and the server's file waits until it is gone.
    auto odd = set_aside_if_no_file_there(c, path);
    TARNELO_TRY(odd);
    if (*odd) return {};
  }
  if (!*local && (!downloaded || !*downloaded)) {
    auto around = download_around(c, path, batch, report, downloaded ? nullptr : &downloaded.error());
    TARNELO_TRY(around);
    if (*around) return {};
  }
  TARNELO_TRY(downloaded);
  if (!*downloaded) return {};
  report.applied += 1;
  if (copied) {
    TARNELO_TRY(drop_copy_made(c.state(), path));
  }
  return settle_merge_left(c, path);
}

SyncResult<void> apply_server_delete(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report) {
  auto local = await_store_op(c, path);
  if (!local && refused_by_the_disk(local.error())) {
    // Nothing of the copy's own is there (a symbolic link out of it on the
    // way): nothing to delete, and nothing set aside waits for it any more.
    batch.push_back(Forget{std::string(path)});
    TARNELO_TRY(drop_not_applied(c.state(), path));
    return settle_merge_left(c, path);
  }
  TARNELO_TRY(local);
  if (!*local) {
    batch.push_back(Forget{std::string(path)});
    return settle_merge_left(c, path);
  }
  auto recorded = file_state(c.state(), path);
  TARNELO_TRY(recorded);
  bool copied = false;
  if (!*recorded || (*recorded)->hash != (*local)->hash) {
    auto copy = make_conflict_copy(c, path, report);
    TARNELO_TRY(copy);
    copied = true;
  }
  vaultstore::WriteOptions options;
  options.origin = ChangeOrigin::replica();
  auto deleted = c.stores().delete_store_path(c.config().vault, path, options);
  if (!deleted) {
    if (!is_not_found(deleted.error())) return tl::unexpected(store_failure(deleted.error()));
    TARNELO_TRY(confirm_not_found(c));
  }
  report.applied += 1;
  batch.push_back(Forget{std::string(path)});
  if (copied) {
    TARNELO_TRY(drop_copy_made(c.state(), path));
  }
  return settle_merge_left(c, path);
}

}  // namespace detail


SyncResult<bool> download_file(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report,
                               std::optional<std::uint64_t> expected_store_rev) {
  auto told = download_told(c, path, batch, report, expected_store_rev);
  TARNELO_TRY(told);
  return *told == MissingFileDownload::Fetched;
}

SyncResult<MissingFileDownload> download_missing_file(SyncClient& c, std::string_view path, StateBatch& batch,
                                                      CycleReport& report) {
  // As a create: the write goes only where nothing stands, so a file saved
  // there while the bytes came (an editor's save, written whole and renamed
  // into place) is never replaced.
  auto told = download_told(c, path, batch, report, 0);
  if (!told || *told != MissingFileDownload::KeptHere) return told;
  // Something that is no file holds the name: nothing fetches the file
  // later unless it is set aside (or kept beside a folder) as the pull does.
  auto odd = detail::set_aside_if_no_file_there(c, path);
  TARNELO_TRY(odd);
  if (*odd) return MissingFileDownload::NoFileThere;
  auto around = detail::download_around(c, path, batch, report, nullptr);
  TARNELO_TRY(around);
  return *around ? MissingFileDownload::NoFileThere : MissingFileDownload::KeptHere;
}

}  // namespace tarnelo::syncclient
