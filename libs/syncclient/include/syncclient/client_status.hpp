// What a sync cycle counts and what a copy reports about itself.
//
//   CycleReport   the counts of one cycle (or of one answer to held deletes);
//                 made fresh for every run, changed in place by its steps
//   StateRecord   one queued change of sync.db (File / Delete / Chunks, the
//                 SetFile / Forget / SetChunks of state_files.hpp); a state
//                 batch is a list of them written in order, in one
//                 transaction per write
//   ClientStatus  the status of one open copy, kept inside its SyncClient and
//                 read only as a copy (sync_status_snapshot in client.hpp)
//
// Plain values; copying copies every text and list.
#pragma once

#include "base/time.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_origin.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::syncclient {

struct CycleReport {
  std::uint64_t applied = 0;    // server changes brought into the copy
  std::uint64_t downloads = 0;  // files downloaded into the copy
  std::uint64_t pushed = 0;     // local changes the server took
  std::uint64_t conflicts = 0;  // conflict copies made
  std::uint64_t failed = 0;     // local changes whose push did not go through
  bool resynced = false;        // the server journal changed; the pull started from 0
  friend bool operator==(const CycleReport&, const CycleReport&) = default;
};

using StateRecord = FileStateChange;
using StateBatch = std::vector<StateRecord>;

// A batch is written once it holds this many records.
inline constexpr std::size_t kStateBatchRecords = 64;

enum class CopyState : std::uint8_t { Synced, Syncing, Offline, Conflict };

// "synced", "syncing", "offline", "conflict"
std::string_view copy_state_word(CopyState state);

inline constexpr std::size_t kHeldSummaryPaths = 200;

// One actor's held incoming deletes.
struct HeldOrigin {
  ChangeOrigin origin;
  std::uint64_t count = 0;
  base::Timestamp first{};
  base::Timestamp last{};
  friend bool operator==(const HeldOrigin&, const HeldOrigin&) = default;
};

struct HeldSummary {
  std::vector<std::string> paths;  // the first 200 in path order
  std::uint64_t total = 0;
  std::vector<HeldOrigin> origins;  // incoming deletes only: largest group first
  friend bool operator==(const HeldSummary&, const HeldSummary&) = default;
};

struct ClientStatus {
  CopyState state = CopyState::Synced;
  std::uint64_t conflicts = 0;    // conflict copies still in the copy
  std::uint64_t pending = 0;      // `failed` of the last successful cycle
  std::uint64_t applied_rev = 0;  // server revision applied
  std::uint64_t drift_count = 0;  // view-only copies: paths that differ from the last sync
  std::uint64_t kept_local = 0;   // paths deleted elsewhere and kept here
  std::optional<base::Timestamp> last_ok;
  std::optional<std::string> last_error;  // text form of the last cycle's error
  bool wiped = false;
  bool read_only = false;
  bool folder_missing = false;
  std::optional<HeldSummary> deletes_held;           // local deletes waiting for an answer
  std::optional<HeldSummary> incoming_deletes_held;  // server deletes waiting for an answer
  std::optional<HeldSummary> not_applied;            // server changes this copy could not take
  friend bool operator==(const ClientStatus&, const ClientStatus&) = default;
};

}  // namespace tarnelo::syncclient
