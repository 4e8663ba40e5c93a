/*
 * Runs one records sync for a conversation and reports the outcome to the log.
 * background_group_change frees the pending key, calls run_group_change and logs its result.
 * run_group_change syncs a second time only when the first sync left the engine's raced flag set;
 * flag and syncs share one hold, so no other holder can change the flag in between.
 */
#include "app/mls/group_change.hpp"

#include "app/mls/engines.hpp"
#include "app/vaults/runtime.hpp"
#include "base/log.hpp"
#include "base/try.hpp"


namespace tarnelo::app {

std::string_view group_change_text(GroupChangeOutcome outcome) {
  switch (outcome) {
    case GroupChangeOutcome::Done: return "Done";
    case GroupChangeOutcome::Raced: return "Raced";
    case GroupChangeOutcome::NotReadyWaiting: return "NotReady(Waiting)";
    case GroupChangeOutcome::NotReadyRemoved: return "NotReady(Removed)";
  }
  return "Done";
}

ShellResult<GroupChangeOutcome> run_group_change(AppState& state, const std::string& server, const std::string& vault,
                                                 const std::string& conversation) {
  auto handle = messaging_engine(state, server);
  TARNELO_TRY(handle);
  // shared_from_this needs the state to be owned by a shared_ptr; otherwise it throws.
  auto mls_server = new_mls_server(state.shared_from_this(), server);
  auto hold = EngineHold::take(*handle);
  TARNELO_TRY(hold);
  e2e::E2eEngine& engine = hold->engine();
  // The flag lives on the engine and outlasts a hold, so a value left by earlier work must not
  // count for this run.
  engine.set_raced(false);
  auto first = e2e::sync_conversation_records(engine, *mls_server, vault, conversation, true);
  if (!first) return contracts::unexpected(e2e::to_shell_error(first.error()));
  if (engine.raced()) {
    engine.set_raced(false);
    auto second = e2e::sync_conversation_records(engine, *mls_server, vault, conversation, false);
    if (!second) return contracts::unexpected(e2e::to_shell_error(second.error()));
    // Reported as Raced whatever outcome the second sync had; only its failure is passed on.
    return GroupChangeOutcome::Raced;
  }
  switch (*first) {
    case e2e::SyncOutcome::Ready: return GroupChangeOutcome::Done;
    case e2e::SyncOutcome::Waiting: return GroupChangeOutcome::NotReadyWaiting;
    case e2e::SyncOutcome::Removed: return GroupChangeOutcome::NotReadyRemoved;
  }
  return GroupChangeOutcome::Done;
}

void background_group_change(AppState& state, std::string server, std::string conversation, std::string vault) {
  {
    MessageMarks& marks = copy_runtime(state).marks;
    std::lock_guard l(marks.pending_mutex);
    // Freed before the sync, so a change arriving while it runs can be scheduled anew. The block
    // ends the lock before the slow work starts.
    marks.pending_group_changes.erase({server, conversation});
  }
  auto outcome = run_group_change(state, server, vault, conversation);
  if (outcome)
    log::debug("tarnelo_lib::mls", "background group change",
               {{"conversation", conversation}, {"done", std::string(group_change_text(*outcome))}});
  else
    log::debug("tarnelo_lib::mls", "background group change failed",
               {{"conversation", conversation}, {"error", outcome.error().message}});
}

}  // namespace tarnelo::app
