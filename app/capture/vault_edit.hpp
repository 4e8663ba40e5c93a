// Writes of the capture commands that must not lose what is already there.
//
//   edit_vault_text   read a text file with its revision, change it, write it
//                     back with that revision as parent (0 when the file did
//                     not exist, so a file made meanwhile is not replaced);
//                     on conflict read again and redo, at most 3 more times,
//                     then answer the conflict. Edits of one file by this
//                     process are also taken one at a time, so they never
//                     race each other; the revision guards against every
//                     other writer (sync, another device, the user).
//   write_new_file    store bytes under a folder without replacing another
//                     file: "a.pdf", else "a 2.pdf", "a 3.pdf", … — each a
//                     create (parent revision 0). A name that already holds
//                     exactly these bytes is written again in place.
//
// Both work on a vault's open local copy or, without one, through its
// server's file API (upload_to_target, so the device's access rules apply).
// Paths are checked by the vault path rules before use. Every call blocks.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/store.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app::capture {

using contracts::ShellResult;

struct TextAtRev {
  std::string text;       // invalid UTF-8 replaced
  std::uint64_t rev = 0;  // the revision read
};

// The file's text and revision, or none when it does not exist.
ShellResult<std::optional<TextAtRev>> read_text_at_rev(AppState& state, const VaultTarget& target,
                                                       std::string_view path);

// `edit` gets the current text (none when the file does not exist) and
// answers the new one; its failure ends the call unchanged. A file that is
// not UTF-8 is refused (bad_request "{path} is not a text file; it was left
// as it is") and not touched. `path` must be checked already. Answers the
// written entry.
using TextEdit = std::function<ShellResult<std::string>(const std::optional<std::string>& current)>;
ShellResult<contracts::Entry> edit_vault_text(AppState& state, const VaultTarget& target, const std::string& path,
                                              const TextEdit& edit);

// `folder` and `name` form "folder/name"; the answer is the path written (in
// the vault path check's form).
ShellResult<std::string> write_new_file(AppState& state, const VaultTarget& target, std::string_view folder,
                                        std::string_view name, std::string_view bytes);

// "a.pdf" → "a 2.pdf"; "notes" → "notes 2"; ".env" → ".env 2".
std::string numbered_name(std::string_view name, unsigned number);

// The vault has an open local copy on this device (else only its server).
bool has_local_copy(const VaultTarget& target);

// The path after the vault path rules, or invalid_path with the rule.
ShellResult<std::string> checked_vault_path(std::string_view text);

}  // namespace tarnelo::app::capture
