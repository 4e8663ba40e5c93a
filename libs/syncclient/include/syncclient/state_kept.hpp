// Kept paths: files deleted on the server that the user chose to keep on this
// device only ("keepHere"). Such a file stays in the copy's folder, the copy
// stops syncing it, and the server keeps its delete. Two records say so:
//
//   - a line "/<escaped path>" in the device-local ignore list
//     <copy>/.tarnelo/ignore.local, which makes the copy's ignore rules
//     exclude exactly that path from every later cycle;
//   - a row in the `kept` table of sync.db, which the status counts and
//     sync_state_batch drops once the file is gone from the copy.
//
// Order matters, and only one order is safe:
//
//   write_kept_ignore_list(root, paths)   file durable on return (temporary
//                                         file, fsync, rename, folder fsync)
//   keep_paths(state, paths)              then the rows commit
//
// The answer "keepHere" then forgets the paths' file states. Were the rows (or
// the forgotten states) durable before the ignore lines, a crash in between
// would leave files that no rule excludes and no state describes, and the
// next cycle would upload them as new. With this order a crash leaves at worst
// ignored paths without rows; repeating the answer appends another block.
//
// The ignore file is only ever appended to, one block per call:
//
//   # Deleted elsewhere, kept on this device only
//   /a.md
//   /Notes/Plan\ \[A\]\!.md        (a '\' before space ! # * ? [ \ ])
//
// Nothing here removes lines: when a kept row goes, its line stays and the
// path stays ignored until the user edits the file.
//
// Threads: the table operations are database tasks (state.hpp);
// write_kept_ignore_list and sync_state_batch run on the calling thread and
// take no lock; every caller holds the copy's cycle lock, so neither runs
// twice at once for one copy.
#pragma once

#include "syncclient/state.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::syncclient {

inline constexpr std::string_view kKeptIgnoreHeader = "# Deleted elsewhere, kept on this device only";

SyncResult<void> keep_paths(const SyncState& state, std::vector<std::string> paths);
// The kept paths in byte order; a stored path the vault path rules refuse
// fails the whole list with the rule's text.
SyncResult<std::vector<std::string>> kept_paths(const SyncState& state);
SyncResult<void> unkeep_paths(const SyncState& state, std::vector<std::string> paths);

// Appends the block for `paths` to <root>/.tarnelo/ignore.local (a missing
// file counts as empty; an LF is added first when the file does not end with
// one). Fails with Io when the file cannot be read or is not UTF-8, or the
// folder, the temporary file, the rename or the syncs fail — the ignore file
// then keeps its old content. A text holding a control character (a line
// break would smuggle in patterns of its own) is refused with InvalidPath
// "control character in path" before anything is read or written.
SyncResult<void> write_kept_ignore_list(const std::filesystem::path& root, const std::vector<std::string>& paths);

// Whether the copy holds a file at a vault path (its store's answer; a file
// the ignore rules exclude still counts when it is on disk).
using CopyHasFile = std::function<SyncResult<bool>(const std::string& path)>;

// The tidy-up after every cycle and every answer to held deletes; each step
// commits on its own and the first failure ends it:
//   1. held push deletes whose file is in the copy again, or has no file
//      state, and held pull deletes whose file state is gone or has another
//      revision than the held one, are released (one sync_state_held_op);
//   2. kept paths whose file is no longer in the copy are unkept.
SyncResult<void> sync_state_batch(const SyncState& state, const CopyHasFile& copy_has_file);

}  // namespace tarnelo::syncclient
