// A server file that cannot go where the server has it: a folder of this
// copy holds its name, a file of this copy holds the name of one of its
// folders, or the disk refuses the path (a folder that is a symbolic link
// out of the copy, a name too long). The one path is taken care of, and the
// pull goes on:
//
//   folder here, file there      the server's file is kept beside the folder
//                                under a conflict-copy name; its own name is
//                                recorded as synced, so that the push moves
//                                it on the server too (a rename)
//   file here, folder there      the local file moves to a conflict-copy
//                                name (the push sends that move), and the
//                                server's file comes in
//   refused by the disk          the change is set aside in not_applied; the
//                                status names it, and every cycle tries it
//                                again
#include "client_internal.hpp"

#include "syncclient/state_conflicts.hpp"
#include "syncclient/state_set_aside.hpp"
#include "syncclient/state_skipped.hpp"
#include "syncclient/transfer.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarnelo::syncclient::detail {

namespace {

using contracts::StoreError;

// What the store has at `path`: nothing, a file or a folder.
SyncResult<std::optional<contracts::Entry>> stat_entry(SyncClient& c, std::string_view path) {
  auto entry = c.stores().stat_store_path(c.config().vault, path);
  if (entry) return std::optional<contracts::Entry>(std::move(*entry));
  if (!is_not_found(entry.error())) return tl::unexpected(store_failure(entry.error()));
  TARNELO_TRY(confirm_not_found(c));
  return std::optional<contracts::Entry>();
}

// The first conflict-copy name beside `path` that holds nothing at all.
SyncResult<std::string> free_copy_name(SyncClient& c, std::string_view path) {
  LocalNow now = Fields::clock(c)();
  base::Timestamp local = now.utc + now.offset;
  for (std::uint32_t counter = 1;; ++counter) {
    auto candidate = conflict_copy_name(path, c.config().device_name, local, counter);
    if (!candidate) return tl::unexpected(SyncError::invalid_path(candidate.error()));
    auto there = stat_entry(c, *candidate);
    TARNELO_TRY(there);
    if (!*there) return std::move(*candidate);
  }
}

// The server's file under a free name beside the folder that holds its name.
SyncResult<void> keep_beside_folder(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report) {
  auto name = free_copy_name(c, path);
  TARNELO_TRY(name);
  vaultstore::WriteOptions options;
  options.parent_rev = 0;
  options.origin = ChangeOrigin::local();
  auto got = download_file_chunks_to(c.server(), c.stores(), c.config().vault, c.state(), path, *name, options);
  TARNELO_TRY(got);
  if (!*got) {
    log::debug(kClientTarget, "file gone from the server before download", {{"path", std::string(path)}});
    return {};
  }
  // Written before the pull's position passes the change: the push must
  // look at `path`, which no local change names.
  TARNELO_TRY(add_push_also(c.state(), path));
  TARNELO_TRY(record_conflict(c.state(), *name, c.config().device_name));
  const Remote& remote = (*got)->remote;
  batch.push_back(SetFile{std::string(path), remote.hash, remote.rev});
  batch.push_back(SetChunks{std::string(path), remote.chunks});
  report.downloads += 1;
  Fields::downloads(c).fetch_add(1);
  report.applied += 1;
  report.conflicts += 1;
  log::info(kClientTarget, "a folder holds this name here; the server's file is kept beside it",
            {{"vault", vault_text(c)}, {"path", std::string(path)}, {"copy", *name}});
  return {};
}

// Moves a file of this copy that holds the name of a folder of `path` to a
// free name; true when one was moved.
SyncResult<bool> move_file_in_the_way(SyncClient& c, std::string_view path, CycleReport& report) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string folder(path.substr(0, slash));
    auto entry = stat_entry(c, folder);
    TARNELO_TRY(entry);
    if (!*entry) return false;  // the write makes the folders from here on
    if ((*entry)->is_dir) continue;
    auto name = free_copy_name(c, folder);
    TARNELO_TRY(name);
    vaultstore::WriteOptions options;
    options.origin = ChangeOrigin::local();
    auto moved = c.stores().rename_store_path(c.config().vault, folder, *name, options);
    if (!moved) return tl::unexpected(store_failure(moved.error()));
    TARNELO_TRY(record_conflict(c.state(), *name, c.config().device_name));
    report.conflicts += 1;
    log::info(kClientTarget, "a file holds the name of a folder of the server's; it moved beside it",
              {{"vault", vault_text(c)}, {"path", folder}, {"copy", *name}});
    return true;
  }
  return false;
}

}  // namespace

bool refused_by_the_disk(const SyncError& e) {
  if (e.is<SyncError::InvalidPath>()) return true;
  const auto* store = e.as<SyncError::LocalStore>();
  if (!store) return false;
  if (store->error.is<StoreError::Path>()) return true;
  const auto* io = std::get_if<StoreError::Io>(&store->error.kind);
  if (!io) return false;
  switch (io->error.errnum) {
    case EXDEV:         // a symbolic link out of the copy
    case ELOOP:         // a symbolic link on the way
    case ENOTDIR:       // a file where a folder must be
    case EISDIR:        // a folder where the file must be
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

SyncResult<void> set_aside(SyncClient& c, std::string_view path, const SyncError& why) {
  const std::string reason = sync_error_text(why);
  TARNELO_TRY(set_not_applied(c.state(), path, reason));
  log::warn(kClientTarget, "server change not applied here; set aside",
            {{"vault", vault_text(c)}, {"path", std::string(path)}, {"error", reason}});
  return {};
}

SyncResult<bool> set_aside_if_no_file_there(SyncClient& c, std::string_view path) {
  auto root = c.stores().store_root(c.config().vault);
  if (!root) return tl::unexpected(store_failure(root.error()));
  auto rootfd = vaultstore::open_copy_root(*root);
  if (!rootfd) return false;
  // O_PATH: the node itself, which is neither opened for reading nor waited on.
  auto there = vaultstore::open_in_copy(rootfd->get(), path, O_PATH | O_NOFOLLOW);
  if (!there) return false;
  struct stat st{};
  if (::fstat(there->get(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return false;
  auto r = set_aside(c, path, SyncError::local_store(StoreError::io(std::string(path) + " is not a regular file here",
                                                                    EEXIST)));
  TARNELO_TRY(r);
  return true;
}

SyncResult<bool> download_around(SyncClient& c, std::string_view path, StateBatch& batch, CycleReport& report,
                                 const SyncError* failure) {
  auto entry = stat_entry(c, path);
  TARNELO_TRY(entry);
  if (*entry && (*entry)->is_dir) {
    // A view-only copy sends nothing back: the clash can only wait there.
    if (c.view_only()) {
      auto r = set_aside(c, path, SyncError::local_store(StoreError::io(std::string(path) + " is a folder here", EISDIR)));
      TARNELO_TRY(r);
      return true;
    }
    TARNELO_TRY(keep_beside_folder(c, path, batch, report));
    return true;
  }
  if (*entry) return false;  // a file came meanwhile: a save, which wins
  std::optional<SyncError> last;
  if (failure) last = *failure;
  if (!c.view_only()) {
    auto moved = move_file_in_the_way(c, path, report);
    TARNELO_TRY(moved);
    if (*moved) {
      auto again = download_over(c, path, std::nullopt, batch, report);
      if (again) {
        if (*again) report.applied += 1;
        return true;
      }
      last = std::move(again.error());
    }
  }
  if (!last || !refused_by_the_disk(*last)) return false;
  TARNELO_TRY(set_aside(c, path, *last));
  return true;
}

SyncResult<void> retry_not_applied(SyncClient& c, CycleReport& report) {
  auto rows = not_applied_rows(c.state());
  TARNELO_TRY(rows);
  for (const auto& row : *rows) {
    auto ignored = c.stores().is_ignored(c.config().vault, row.path);
    if (!ignored) return tl::unexpected(store_failure(ignored.error()));
    if (*ignored) {
      // Kept out by the rules now: fetched with the skipped paths once they
      // let it in.
      if (auto r = skip_paths(c.state(), {row.path}); !r) return r;
      if (auto r = drop_not_applied(c.state(), row.path); !r) return r;
      continue;
    }
    // Set aside again by the call when it still cannot be applied.
    if (auto r = drop_not_applied(c.state(), row.path); !r) return r;
    StateBatch batch;
    auto done = leave_for_server_merge(c, row.path, batch, report, std::nullopt, 0, std::nullopt);
    if (!done) {
      (void)set_not_applied(c.state(), row.path, row.reason);
      if (auto r = flush_batch(c, batch); !r) return r;
      return done;
    }
    if (auto r = flush_batch(c, batch); !r) return r;
  }
  return {};
}

void refresh_not_applied_status(SyncClient& c) {
  auto rows = not_applied_rows(c.state());
  if (!rows) return;
  std::optional<HeldSummary> summary;
  if (!rows->empty()) {
    HeldSummary s;
    s.total = rows->size();
    for (std::size_t i = 0; i < rows->size() && i < kHeldSummaryPaths; ++i) s.paths.push_back((*rows)[i].path);
    summary = std::move(s);
  }
  std::lock_guard lock(Fields::status_mutex(c));
  auto& status = Fields::status(c);
  // A change that is not in the copy is no synced state: the user has to
  // look, as at a conflict.
  if (summary && status.state == CopyState::Synced) status.state = CopyState::Conflict;
  status.not_applied = std::move(summary);
}

}  // namespace tarnelo::syncclient::detail
