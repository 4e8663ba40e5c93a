// Who may see and change which paths of a vault on this device, and the JSON
// form of a file entry.
//
// The rules read only the vault's VaultAccess record in the state's access
// map; they never look at the disk or ask a server:
//
//   readable   the first path segment is not ".trash", and some readable
//              prefix P either contains the path or lies below it
//              (with P = "Work/Projects": "", "Work", "Work/Projects/a.md"
//              are readable; "Work/Other.md", "Workshop" are not)
//   writable   readable, and the role is edit or owner
//
// A missing record (or a failed access lock) makes every path unreadable.
// The copy's own bookkeeping under .tarnelo/ (index, staging, versions, the
// vault marker) is refused to the file commands whatever the role.
//
// Threads: every function takes the access map's read lock only while it
// copies one record; safe from any thread.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/store.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

using AccessMap = Guarded<std::unordered_map<Ulid, VaultAccess>>;

bool is_path_readable(const AccessMap& access, const Ulid& vault, std::string_view path);
// The same rule on a record read once (vault_access), for a walk over many
// paths of one vault.
bool is_path_readable_with(const std::optional<VaultAccess>& access, std::string_view path);

// not_found "no file {path}" when unreadable, forbidden "this vault is
// read-only for you" when the role is view.
ShellResult<void> check_writable(const AppState& state, const Ulid& vault, std::string_view path);
// check_writable as a yes or no (the link rewriting's rule).
bool is_path_writable(const AppState& state, const Ulid& vault, std::string_view path);

// forbidden when the path is, or lies below, a file the local copy keeps for
// itself (.tarnelo itself, its index, staging and versions, and the marker
// .tarnelo/vault.yaml); those only change through the store and the vault
// commands.
ShellResult<void> check_not_copy_owned(std::string_view path);
// The same for reads: only the index, staging and versions are refused.
ShellResult<void> check_not_copy_internal(std::string_view path);

// The access map as an interface for code that filters paths itself.
class AccessPolicy {
 public:
  explicit AccessPolicy(std::shared_ptr<const AccessMap> access) : access_(std::move(access)) {}
  bool is_allowed(const Ulid& vault, std::string_view path, bool write) const;
  // A copy of the vault's prefixes; empty without an access record.
  std::vector<std::string> readable_prefixes(const Ulid& vault) const;

 private:
  std::shared_ptr<const AccessMap> access_;
};

// {"hash","isDir","modTime","path","rev","size"}
nlohmann::json entry_to_json(const contracts::Entry& entry);

// The MIME type of a path by the extension of its last segment (ASCII case
// folded); "application/octet-stream" for anything not in the table.
std::string_view mime_for_extension(std::string_view path);

}  // namespace tarnelo::app
