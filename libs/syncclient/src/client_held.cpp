// The user's answers to held deletes, local and incoming.
#include "client_internal.hpp"

#include "syncclient/state_kept.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient {

std::string_view incoming_delete_choice_word(IncomingDeleteChoice choice) {
  switch (choice) {
    case IncomingDeleteChoice::DeleteHere: return "DeleteHere";
    case IncomingDeleteChoice::KeepHere: return "KeepHere";
    case IncomingDeleteChoice::PutBack: return "PutBack";
  }
  // Reached only by a value outside the enumerators, as after a cast; the log line of an answer
  // then still gets a word.
  return "DeleteHere";
}

// Walks the rows held for the push direction and either deletes each file on the server or fetches
// it back here. Returns how many files were deleted or fetched; rows whose file is here again are
// answered but not counted.
SyncResult<std::uint64_t> answer_held_deletes(SyncClient& c, bool delete_everywhere) {
  // Held to the end, server calls included: the detail steps expect their caller to hold the cycle
  // lock and do not take it themselves.
  std::lock_guard cycle(Fields::cycle_lock(c));
  auto rows = held_deletes(c.state(), HeldDir::Push);
  TARNELO_TRY(rows);
  if (rows->empty()) return tl::unexpected(SyncError::refused("no deletes are held"));
  if (delete_everywhere && c.view_only())
    return tl::unexpected(SyncError::refused("this copy has view access; its deletes cannot sync"));

  StateBatch batch;
  std::vector<std::string> answered;
  CycleReport scratch;
  std::uint64_t files = 0;
  for (const auto& row : *rows) {
    auto there = detail::await_store_op(c, row.path);
    TARNELO_TRY(there);
    // The file exists here again, so there is no delete left to send and nothing to fetch.
    if (*there) {
      answered.push_back(row.path);
      continue;
    }
    if (delete_everywhere) {
      auto answer = c.server()->delete_remote_file(row.path, row.rev);
      TARNELO_TRY(answer);
      if (answer->is<CommitOutcome::Forbidden>()) {
        detail::report_push_refused(c, row.path, scratch);
        // Ends the loop, not the call: this row and the later ones stay out of answered, while
        // what was done before them is still written below.
        break;
      }
      // The delete names the revision the row was held at. A conflict that carries an entry means
      // the server still has a file there, so it is fetched instead; a conflict without one counts
      // as deleted.
      const auto* conflict = answer->as<CommitOutcome::Conflict>();
      if (conflict && conflict->entry) {
        auto got = download_file(c, row.path, batch, scratch, 0);
        TARNELO_TRY(got);
      } else {
        batch.push_back(Forget{row.path});
        files += 1;
      }
    } else {
      // Store revision 0 makes the write a create, so a file saved here meanwhile is not replaced.
      // False means that, or that the server no longer has the file; the recorded state goes in
      // both cases.
      auto got = download_file(c, row.path, batch, scratch, 0);
      TARNELO_TRY(got);
      if (*got)
        files += 1;
      else
        batch.push_back(Forget{row.path});
    }
    answered.push_back(row.path);
    TARNELO_TRY(detail::save_sync_state(c, batch));
  }
  TARNELO_TRY(detail::flush_batch(c, batch));
  // Comes after the flush: if writing the states fails, the call returns before any row is marked
  // answered, and the question can be answered again.
  TARNELO_TRY(sync_state_held_op(c.state(), answered));
  log::info(kClientTarget, "held deletes answered",
            {{"vault", detail::vault_text(c)}, {"delete_everywhere", delete_everywhere}, {"files", files}});
  TARNELO_TRY(detail::prune_held_and_kept(c));
  detail::refresh_held_status(c);
  return files;
}

SyncResult<std::uint64_t> answer_held_incoming_deletes(SyncClient& c, IncomingDeleteChoice choice) {
  std::lock_guard cycle(Fields::cycle_lock(c));
  auto rows = held_deletes(c.state(), HeldDir::Pull);
  TARNELO_TRY(rows);
  if (rows->empty()) return tl::unexpected(SyncError::refused("no incoming deletes are held"));
  if (choice == IncomingDeleteChoice::PutBack && c.view_only())
    return tl::unexpected(SyncError::refused("putting files back on the server needs edit access"));

  std::vector<std::string> paths;
  for (const auto& row : *rows) paths.push_back(row.path);
  StateBatch batch;
  CycleReport scratch;
  std::uint64_t files = 0;
  // Keeping and deleting answer every path or return early with an error; putting back clears this
  // list and refills it file by file.
  std::vector<std::string> answered = paths;
  bool refused = false;
  switch (choice) {
    case IncomingDeleteChoice::KeepHere: {
      // The ignore lines first: were the rows or the forgotten states durable
      // without them, the files would go out again as new ones.
      TARNELO_TRY(write_kept_ignore_list(c.config().root, paths));
      detail::failpoint(c, "keep-ignore-written");
      for (const auto& p : paths) batch.push_back(Forget{p});
      files = paths.size();
      TARNELO_TRY(keep_paths(c.state(), paths));
      break;
    }
    case IncomingDeleteChoice::DeleteHere:
      for (const auto& p : paths) {
        // A file whose content differs from its recorded state gets a conflict copy before it is
        // deleted.
        TARNELO_TRY(detail::apply_server_delete(c, p, batch, scratch));
        // Counts answered paths, not removals: with three held and one already absent, the result
        // is 3.
        files += 1;
        TARNELO_TRY(detail::save_sync_state(c, batch));
      }
      break;
    case IncomingDeleteChoice::PutBack:
      answered.clear();
      for (const auto& p : paths) {
        auto there = detail::await_store_op(c, p);
        TARNELO_TRY(there);
        if (!*there) {
          batch.push_back(Forget{p});
          answered.push_back(p);
          continue;
        }
        // The report's counters run across the whole loop, so this file's outcome is the
        // difference: pushed going from 4 to 5 adds 1 to files.
        std::uint64_t before = scratch.pushed;
        std::uint64_t failed_before = scratch.failed;
        auto up = detail::upload_as_new(c, p, batch, scratch);
        TARNELO_TRY(up);
        // The server would not take it: the row stays held and the answer
        // says so, instead of passing for done. View access stops the rest.
        if (c.view_only()) {
          refused = true;
          break;
        }
        if (scratch.failed > failed_before) {
          refused = true;
          continue;
        }
        answered.push_back(p);
        files += scratch.pushed - before;
        TARNELO_TRY(detail::save_sync_state(c, batch));
      }
      break;
  }
  TARNELO_TRY(detail::flush_batch(c, batch));
  TARNELO_TRY(sync_state_held_op(c.state(), answered));
  log::info(kClientTarget, "held incoming deletes answered",
            {{"vault", detail::vault_text(c)}, {"choice", std::string(incoming_delete_choice_word(choice))},
             {"files", files}});
  TARNELO_TRY(detail::prune_held_and_kept(c));
  detail::refresh_held_status(c);
  // Returned only after the states and answered rows are written: with five held and two refused,
  // the other three stay answered although the caller gets the error.
  if (refused) return tl::unexpected(SyncError::refused("the server refused to take the files back"));
  return files;
}

}  // namespace tarnelo::syncclient
