// What the sync control asks of one open copy's sync engine.
//
// The background loop, the sync commands, the status watcher and the quit
// reach a copy's engine only through CopyEngine, so they neither know nor
// care how a cycle is carried out. The engine adapter (engine_adapter.cpp)
// fills it in over the sync client; tests give their own engines.
//
// The cycle lock: run_cycle, run_cycle_if_idle, wipe, the two held-delete
// answers, download_missing and restore_view_only each hold the engine's
// cycle lock for their whole run, so none of them overlaps another on one
// copy.
// dismiss_conflicts does not take it. wait_until_idle waits for whoever holds
// the lock to let go (the quit uses it for the answers and passes that are
// not part of the loop).
//
// Errors are ShellErrors already converted by the engine's one conversion.
// Thread-safety: every member may be called from any thread at any time;
// calls that need the cycle lock block until they get it.
#pragma once

#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "base/time.hpp"
#include "runtime/channels.hpp"
#include "vaultstore/journal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app {

using contracts::ShellResult;
using base::Timestamp;
using vaultstore::ChangeOrigin;

enum class CopyState : std::uint8_t { Synced, Syncing, Offline, Conflict };

// Held incoming deletes of one origin.
struct HeldGroup {
  ChangeOrigin origin;
  std::uint64_t count = 0;
  Timestamp first{};
  Timestamp last{};
  friend bool operator==(const HeldGroup&, const HeldGroup&) = default;
};

// The held rows of one direction: the first 200 paths in bytewise order and
// the full count (groups only for incoming deletes, largest first).
struct HeldSummary {
  std::vector<std::string> paths;
  std::uint64_t count = 0;
  std::vector<HeldGroup> groups;
  friend bool operator==(const HeldSummary&, const HeldSummary&) = default;
};

// The status block the engine keeps under its status lock.
struct CopyStatus {
  CopyState state = CopyState::Synced;
  std::uint64_t conflicts = 0;
  std::uint64_t pending = 0;
  std::uint64_t applied_rev = 0;
  bool read_only = false;
  bool wiped = false;
  std::optional<Timestamp> last_ok;
  bool folder_missing = false;
  std::uint64_t kept_local = 0;
  std::optional<HeldSummary> deletes_held;
  std::optional<HeldSummary> incoming_deletes_held;
  // Server changes this copy could not take (a folder or a link in the way).
  std::optional<HeldSummary> not_applied;
  std::uint64_t drift = 0;
  std::optional<std::string> last_error;
  // Why a failed copy cannot sync when its disk is the reason ("The disk
  // holding “…” is full"); none otherwise.
  std::optional<std::string> cause;
  // The cause is that the server did not answer ("Can't reach {server}").
  bool unreachable = false;
  // A request of the cycle in progress has gone a few seconds without a
  // byte of an answer: "Waiting for {server}".
  std::optional<std::string> waiting;
  friend bool operator==(const CopyStatus&, const CopyStatus&) = default;
};

enum class IncomingDeleteChoice : std::uint8_t { DeleteHere, KeepHere, PutBack };

struct RestoreOutcome {
  std::uint64_t moved = 0;
  std::uint64_t downloaded = 0;
  // The paths that could not be moved aside or fetched, each with why; the
  // rest of the restore went on past them.
  std::vector<std::pair<std::string, std::string>> failed;
};

class CopyEngine {
 public:
  virtual ~CopyEngine() = default;

  // One whole cycle under the cycle lock; logs and records its own outcome.
  virtual ShellResult<void> run_cycle() = 0;
  // run_cycle, but only when nobody holds the cycle lock and `wanted` still
  // holds once this call has it (asked under the lock, so a stop or a pause
  // raised before the lock was taken is seen); none when no cycle ran.
  virtual std::optional<ShellResult<void>> run_cycle_if_idle(const std::function<bool()>& wanted) = 0;
  // A copy of the status block (the default block when its lock failed).
  virtual CopyStatus status_snapshot() const = 0;
  // The loop's wake-up: a notify kept for the next wait when nobody waits.
  virtual platform::runtime::Notify& wake_up() = 0;
  // Who this engine's own changes come from, as the server reports them.
  virtual ChangeOrigin own_origin() const = 0;
  // Set by wipe() (also a wipe made elsewhere through the same engine).
  virtual bool wiped() const = 0;
  // Wipes the local copy on the server's order: folder and sync state go.
  virtual ShellResult<void> wipe() = 0;
  virtual ShellResult<std::uint64_t> answer_held_deletes(bool delete_everywhere) = 0;
  virtual ShellResult<std::uint64_t> answer_held_incoming_deletes(IncomingDeleteChoice choice) = 0;
  // Fetches every recorded file missing from the folder; the count fetched.
  // A file it cannot fetch does not stop it: the pass stays open, the next
  // cycle tries such files again first (only them: any other file missing
  // by then is the user's delete), and the status counts them as pending.
  // A file saved at a path meanwhile stays as it is and meets the server's
  // as a conflict; something that is no file there is set aside.
  virtual ShellResult<std::uint64_t> download_missing() = 0;
  // Moves local drift of a view-only copy into `trash`, downloads the
  // server's versions back.
  virtual ShellResult<RestoreOutcome> restore_view_only(const std::filesystem::path& trash) = 0;
  // Forgets the recorded conflicts (files untouched), one at a time.
  virtual ShellResult<void> dismiss_conflicts() = 0;
  // True once nobody holds the cycle lock; false when the deadline passed.
  virtual bool wait_until_idle(std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the engine's server requests in progress, and fails every later
  // one at once: what a closing copy or a quit past its limit cannot wait
  // for. The cycle in progress then ends soon, as if offline.
  virtual void cancel_requests() {}
  // Sync now: ends the server requests that have waited a while already, so
  // a cycle held by a server that stopped answering ends now and the next
  // one starts afresh; a request that went out just now is left to finish.
  // Later requests go out as usual.
  virtual void cancel_waiting_requests() {}
};

}  // namespace tarnelo::app
