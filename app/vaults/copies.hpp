// Where a vault's local copy may live, and how a copy leaves the device.
//
//   <data dir>/vaults/<VAULT ID>/          the vault's state folder
//       sync.db  (+ -wal, -shm)            the copy's sync state
//       index.db (+ -wal, -shm)            the copy's search index
//       files/                             the copy when the user chose no folder
//   <data dir>/trash/<VAULT ID>-<ULID>/    app-kept copies of forgotten vaults
//
// A copy folder is an absolute path and never "/", the home folder, the data
// directory or a folder holding the data directory: wiping a copy deletes its
// whole folder, which must never take the user's or the program's own files
// with it. The same rule guards every deletion of a copy folder here.
//
// Removal waits for the copy: close_copy stops its tasks, and the removal
// then waits until every holder of the OpenCopy has let go (its tasks ended,
// its store and database connections closed, bounded by
// copy_release_timeout) before it deletes a file; each SQLite file goes
// together with its -wal and -shm.
//
// Thread-safe as the AppState is; every call blocks its caller.
#pragma once

#include "app/state/app_state.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnelo::app {

// <data dir>/vaults/<ID>/files, made absolute.
std::filesystem::path default_copy_folder(const AppState& state, const Ulid& vault);
// True for "/", the home folder, the data directory and any folder that
// holds the data directory (symbolic links resolved).
bool is_protected_folder(const AppState& state, const std::filesystem::path& folder);
// The rules for a folder the user names for the copy of `vault`: not empty,
// absolute, not protected, not inside the data directory unless it is the
// vault's own default folder, and neither inside nor above another vault's
// copy folder (symbolic links resolved): one vault's files must never be
// walked, synced or trashed as another's, nor the program's own state as a
// vault's. bad_request "that folder does not exist", "the copy folder must
// be an absolute path", "a copy cannot live in “…”; choose a folder of its
// own", "that folder lies inside the copy of “…”" or "that folder holds the
// copy of “…”" (the other vault's name).
ShellResult<void> check_copy_folder(const AppState& state, const Ulid& vault, std::string_view text);


// Deletes the database file and its "-wal" and "-shm" files, and a sync
// engine's ".lock" beside it that no engine holds; missing ones and failures
// are ignored.
void remove_sqlite_files(const std::filesystem::path& database);
// Deletes a copy folder with everything in it (a symbolic link as a link);
// refuses relative and protected folders. True when nothing is left.
bool remove_copy_folder(const AppState& state, const std::filesystem::path& folder);

// Takes the vault's store out of the state's store registry (nothing when
// none is open).
void close_vault_store(AppState& state, const Ulid& vault);

// How long a removal waits for the holders of a closed copy.
extern std::chrono::milliseconds copy_release_timeout;
// close_copy, then waits until the copy object is gone. False when it was
// still held at the time-out (logged; the caller goes on).
bool close_copy_and_wait(AppState& state, const Ulid& vault);

// The files of a member vault's copy no longer shared: its folder and its
// sync.db. Call it once the copy is closed (remove_copy_files waits for
// that); the runtime's wipe (wipe_runtime_copy) does this for an open copy when
// it is there.
void wipe_copy_files(AppState& state, const VaultRecord& record);

// Takes the vault out of everything the state holds for it: open copy (its
// last status goes to the UI), store, search index, access record, record
// (vaults.json rewritten), and the index.db file. Reports nothing.
void remove_copy_files(AppState& state, const Ulid& vault);

// Moves a copy folder the device placed inside the vault's state folder to
// <data dir>/trash/<ID>-<ULID>/, so edits not yet pushed survive; a folder
// the user chose is left where it is. Answers (from, to) when it moved one.
// Fails when trash/ cannot be made or the folder cannot be moved there.
ShellResult<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> trash_app_kept_copy(
    AppState& state, const VaultRecord& record);

// The forget operation of vault_forget: closes the copy, moves an app-kept
// copy folder to the trash (a folder the user chose stays as it is), deletes
// index.db and sync.db, clears the record's localPath and paused, marks the
// vault forgotten in the account lists and syncs them. Answers {}.
ShellResult<nlohmann::json> forget_copy_files(AppState& state, std::string_view vault_text);

}  // namespace tarnelo::app
