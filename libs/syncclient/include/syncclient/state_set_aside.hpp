// What a cycle set aside for a later one, kept in sync.db so that the next
// run, in this process or another, finishes it:
//
//   merge_left   (path, source)        a local edit left for the server's
//                                      merge, with the other edit's source
//                                      ("server", "device <ULID>"); it goes
//                                      once the edit was pushed or the
//                                      server's version downloaded
//   copies_made  (path, hash, copy)    the conflict copy made of the local
//                                      version `hash` of `path` before the
//                                      server's version replaces it; a retry
//                                      of the same replacement reuses it
//   not_applied  (path, reason)        a server change the copy could not
//                                      take (a symbolic link in the way, a
//                                      name the disk refuses); tried again
//                                      by every cycle, shown in the status
//   push_also    (path)                a path the next push looks at
//                                      although the local journal does not
//                                      name it: a server file this copy kept
//                                      under another name, beside its own
//                                      folder of that name
//
// These tables came after the first schema: kSetAsideSchema creates them in
// an existing file as well (open_sync_db runs it after the base schema).
// Rows whose path the vault path rules refuse are passed over when read.
// Each call is one database task (see state.hpp).
#pragma once

#include "contracts/hash.hpp"
#include "syncclient/state.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

inline constexpr std::string_view kSetAsideSchema = R"(
CREATE TABLE IF NOT EXISTS merge_left (path TEXT PRIMARY KEY, source TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS copies_made (path TEXT PRIMARY KEY, hash TEXT NOT NULL, copy TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS not_applied (path TEXT PRIMARY KEY, reason TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS push_also (path TEXT PRIMARY KEY);
)";

// path → source, in path order.
SyncResult<std::map<std::string, std::string>> merge_left_rows(const SyncState& state);
// Inserts or replaces the row of `path`.
SyncResult<void> keep_merge_left(const SyncState& state, std::string_view path, std::string_view source);
SyncResult<void> drop_merge_left(const SyncState& state, std::string_view path);

struct CopyMade {
  contracts::HashText hash;  // the local version the copy holds
  std::string copy;          // the copy's vault path
};
// None when no row, or the row does not read back.
SyncResult<std::optional<CopyMade>> copy_made_for(const SyncState& state, std::string_view path);
SyncResult<void> record_copy_made(const SyncState& state, std::string_view path, const contracts::HashText& hash,
                                  std::string_view copy);
SyncResult<void> drop_copy_made(const SyncState& state, std::string_view path);

struct NotApplied {
  std::string path;
  std::string reason;
  friend bool operator==(const NotApplied&, const NotApplied&) = default;
};
// In path order.
SyncResult<std::vector<NotApplied>> not_applied_rows(const SyncState& state);
SyncResult<void> set_not_applied(const SyncState& state, std::string_view path, std::string_view reason);
SyncResult<void> drop_not_applied(const SyncState& state, std::string_view path);

// In path order.
SyncResult<std::vector<std::string>> push_also_paths(const SyncState& state);
SyncResult<void> add_push_also(const SyncState& state, std::string_view path);
SyncResult<void> drop_push_also(const SyncState& state, std::string_view path);

}  // namespace tarnelo::syncclient
