// The file commands' bodies: each acts on the vault's open local copy through
// the process's vault store registry, or, when the device keeps no copy, on
// the vault's server through the server file API.
//
//   fs_tree     the store's listing, or the server's change feed replayed
//   fs_read     entry + MIME type + the content as text or padded base64
//   fs_write    whole file, guarded by an optional parent revision
//   fs_mkdir    an empty ".keep" marker (contracts::kFolderMarker), unless
//               the folder already has files
//   fs_delete   into the copy's trash (a folder with all below it), or on the server
//   fs_changes  the copy's journal after a revision, or the server's feed;
//               beside "latestRev" (the journal's head) it answers "nextRev",
//               the last revision the page looked at, and "more": asking
//               again from "nextRev" skips nothing, whatever the limit cut
//               off or the access rules hid
//   fs_os_path  where a vault path lies on this device's disk
//   path_check  the vault path rules alone
//
// Every command checks the vault path rules, then the device's access rules
// (access.hpp), before it touches a copy or a server. Local changes carry
// this device's change origin and are journalled by the store, which the
// copy's sync loop later sends on.
//
// Files are held whole in memory; a file over 256 MiB is refused by fs_read
// and fs_write (bad_request) rather than built into one JSON string.
//
// The copy's own bookkeeping (.tarnelo itself, its index, staging and
// versions, the marker .tarnelo/vault.yaml) is refused to every command that
// changes files (forbidden), and its index, staging and versions to fs_read.
// A rename whose target is its source or lies inside it is bad_request.
//
// Errors are ShellError values with the codes of the vault store conversion
// (not_found "no such file", conflict with details.entry, …) or the server's
// own. Every function blocks its caller (a command's task).
#pragma once

#include "app/servers/files.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "contracts/store.hpp"
#include "vaultstore/journal.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

namespace json_rec = base::json;

struct PathArgs {
  std::string vault;
  std::string path;
  static constexpr std::string_view json_name = "PathArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &PathArgs::vault), json_rec::field("path", &PathArgs::path)};
  }
};

struct TreeArgs {
  std::string vault;
  std::optional<std::string> prefix;
  std::optional<std::uint64_t> depth;
  static constexpr std::string_view json_name = "TreeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &TreeArgs::vault), json_rec::field("prefix", &TreeArgs::prefix),
                      json_rec::field("depth", &TreeArgs::depth)};
  }
};

struct WriteArgs {
  std::string vault;
  std::string path;
  std::optional<std::string> text;
  std::optional<std::string> bytes_base64;
  std::optional<std::uint64_t> parent_rev;
  static constexpr std::string_view json_name = "WriteArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &WriteArgs::vault), json_rec::field("path", &WriteArgs::path),
                      json_rec::field("text", &WriteArgs::text),
                      json_rec::field("bytesBase64", &WriteArgs::bytes_base64),
                      json_rec::field("parentRev", &WriteArgs::parent_rev)};
  }
};

struct RenameArgs {
  std::string vault;
  std::string from;
  std::string to;
  std::optional<std::uint64_t> parent_rev;
  static constexpr std::string_view json_name = "RenameArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &RenameArgs::vault), json_rec::field("from", &RenameArgs::from),
                      json_rec::field("to", &RenameArgs::to), json_rec::field("parentRev", &RenameArgs::parent_rev)};
  }
};

struct DeleteArgs {
  std::string vault;
  std::string path;
  std::optional<std::uint64_t> parent_rev;
  static constexpr std::string_view json_name = "DeleteArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &DeleteArgs::vault), json_rec::field("path", &DeleteArgs::path),
                      json_rec::field("parentRev", &DeleteArgs::parent_rev)};
  }
};

struct ChangesArgs {
  std::string vault;
  std::uint64_t since_rev = 0;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view json_name = "ChangesArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &ChangesArgs::vault), json_rec::field("sinceRev", &ChangesArgs::since_rev),
                      json_rec::field("limit", &ChangesArgs::limit)};
  }
};

struct CheckArgs {
  std::string path;
  static constexpr std::string_view json_name = "CheckArgs";
  static constexpr auto json_fields() { return std::tuple{json_rec::field("path", &CheckArgs::path)}; }
};

// --- helpers shared with other command groups ------------------------------

// The store's origin for this device's own changes in the vault.
vaultstore::ChangeOrigin device_change_origin(const AppState& state, const Ulid& vault);

// The whole file from the open copy (store failures converted); files over
// `max_bytes` are refused with bad_request before their content is read.
ShellResult<VaultFile> read_vault_bytes(AppState& state, const Ulid& vault, std::string_view path,
                                        std::uint64_t max_bytes = kMaxFileBytes);
// The file as text (invalid UTF-8 replaced), or nullopt when it is not there.
ShellResult<std::optional<std::string>> read_vault_text(AppState& state, const Ulid& vault, std::string_view path);

// A store refusal converted for the command that wanted `target`: a Conflict
// naming what already stands at `target` (any entry when `tracked_too`, else
// only an untracked one, rev 0) says "a file/folder already exists at …"
// rather than that a read went stale.
contracts::ShellError error_from_store_at(const contracts::StoreError& error, std::string_view target, bool tracked_too);

// The open copy's store write with this device's origin (no access check).
// A failure of the disk names it and the copy. A file put in place whose
// change the copy's index could not record is written: `index_note` (when
// given) then says so, and that the next scan takes it in.
ShellResult<contracts::Entry> write_local_file(AppState& state, const Ulid& vault, std::string_view path,
                                               std::string_view bytes, std::optional<std::uint64_t> parent_rev,
                                               std::optional<std::string>* index_note = nullptr);

// Access check, then the copy or the server (the target from copy_by_id).
ShellResult<contracts::Entry> upload_to_target(AppState& state, const VaultTarget& target, std::string_view path,
                                               std::string_view bytes, std::optional<std::uint64_t> parent_rev,
                                               std::optional<std::string>* index_note = nullptr);


// --- command bodies ----------------------------------------------------------

// A file's entry as the commands that change a file answer it: the entry
// listed, and what else the answer has to say.
struct EntryAnswer {
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  std::string mod_time;
  bool is_dir = false;
  std::uint64_t rev = 0;
  // The file is written, but the copy's index did not record its change.
  std::optional<std::string> index_not_kept = std::nullopt;
  // The server answered in place of a copy that did not open.
  std::optional<std::string> copy_not_opened = std::nullopt;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("path", &EntryAnswer::path),
                      json::field("hash", &EntryAnswer::hash),
                      json::field("size", &EntryAnswer::size),
                      json::field("modTime", &EntryAnswer::mod_time),
                      json::field("isDir", &EntryAnswer::is_dir),
                      json::field("rev", &EntryAnswer::rev),
                      json::field("indexNotKept", &EntryAnswer::index_not_kept),
                      json::field("copyNotOpened", &EntryAnswer::copy_not_opened)};
  }
};
EntryAnswer entry_answer(const contracts::Entry& entry);
// The same, saying when the server answered in place of the copy.
EntryAnswer entry_answer(const contracts::Entry& entry, const VaultTarget& target);

// Where a file of a copy is on this device.
struct OsPath {
  std::string path;
  static constexpr std::string_view json_name = "OsPath";
  static constexpr auto json_fields() { return std::tuple{base::json::field("path", &OsPath::path)}; }
};

// A vault path as the checks leave it.
struct CheckedPath {
  std::string path;
  static constexpr std::string_view json_name = "CheckedPath";
  static constexpr auto json_fields() { return std::tuple{base::json::field("path", &CheckedPath::path)}; }
};

// fs_tree's answer as its compact JSON text.
ShellResult<std::string> fs_tree(AppState& state, TreeArgs args);
ShellResult<nlohmann::json> read_vault_file(AppState& state, PathArgs args);
// As fs_read, over the first `prefix_bytes` of the file only (cut back to a
// whole UTF-8 character): a local copy reads that much, a server-only vault
// fetches only the chunks that cover it.
ShellResult<nlohmann::json> read_vault_file_prefix(AppState& state, PathArgs args, std::uint64_t prefix_bytes);
ShellResult<EntryAnswer> fs_write(AppState& state, WriteArgs args);
ShellResult<nlohmann::json> fs_mkdir(AppState& state, PathArgs args);
ShellResult<contracts::Entry> delete_vault_file(AppState& state, std::string_view vault_text, std::string_view path_text,
                                                std::optional<std::uint64_t> parent_rev);
ShellResult<EntryAnswer> fs_delete(AppState& state, DeleteArgs args);
ShellResult<EntryAnswer> fs_rename(AppState& state, RenameArgs args);
ShellResult<nlohmann::json> fs_changes(AppState& state, ChangesArgs args);
ShellResult<OsPath> fs_os_path(AppState& state, PathArgs args);
ShellResult<CheckedPath> path_check(AppState& state, CheckArgs args);

// --- tree helpers ------------------------------------------------------------

// A vault without a local copy: its files rebuilt from the server's change
// feed (from revision 0, page by page), with synthesized folders, path order.
// A feed still not at its end after kMaxTreePages pages fails as unavailable:
// a server that answers "more follow" for ever would otherwise keep the call
// going, and its memory growing, without end.
inline constexpr std::size_t kMaxTreePages = 2000;
ShellResult<std::vector<contracts::Entry>> server_tree(AppState& state, const std::string& server_url, const Ulid& vault,
                                                       std::string_view prefix);
// Entries equal to the prefix or below it, in order; "" keeps all.
std::vector<contracts::Entry> under_prefix(std::vector<contracts::Entry> entries, std::string_view prefix);
// Non-empty segments of path minus those of prefix is at most depth.
bool within_depth(std::string_view path, std::string_view prefix, std::optional<std::uint64_t> depth);

}  // namespace tarnelo::app
