// Writing a kept source into a vault: the source note under Sources/, a
// downloaded PDF beside it, and the links to the note from a related page
// ("Sources: [[…]]") and from the day's note ("- [[…|title]]" under
// "## Captured").
//
// SourceFiles is the vault's file access for one capture, the same for an
// open local copy and for a vault reached only through its server; paths go
// through the vault path rules, and a path this device may not read reads as
// absent.
//
// Nothing written replaces another's work:
//   - a new note or PDF is created (parent revision 0) at the first free
//     path, and when someone else takes that path first, at the next number;
//   - a file item's copy whose name holds other bytes gets the next number
//     (its note is named after it); identical bytes are written in place;
//   - the related page and the day's note are edited with the revision read
//     and redone on conflict (see vault_edit.hpp).
//
// Threads: every call blocks its caller (a command's task).
#pragma once

#include "app/capture/item.hpp"
#include "app/capture/source_fetch.hpp"
#include "app/capture/vault_edit.hpp"
#include "app/state/app_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app::capture {

struct SourceArgs {
  SourceItem item;
  std::string vault;
  std::string note;
  std::vector<std::string> tags;
  std::optional<std::string> link;
  std::string keep = "link";
  bool daily = true;
  std::optional<std::string> transcript;
  static constexpr std::string_view json_name = "SourceArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("item", &SourceArgs::item),
                      json_rec::field("vault", &SourceArgs::vault),
                      json_rec::field_default("note", &SourceArgs::note),
                      json_rec::field_default("tags", &SourceArgs::tags),
                      json_rec::field("link", &SourceArgs::link),
                      json_rec::field_default("keep", &SourceArgs::keep),
                      json_rec::field_default("daily", &SourceArgs::daily),
                      json_rec::field("transcript", &SourceArgs::transcript)};
  }
};

class SourceFiles {
 public:
  SourceFiles(AppState& state, VaultTarget target) : state_(state), target_(std::move(target)) {}

  // The file's text, or none when it does not exist or this device may not
  // read it.
  ShellResult<std::optional<std::string>> read_text(std::string_view path);
  // Makes `bytes` the whole file, replacing what was there.
  ShellResult<void> write_file(std::string_view path, std::string_view bytes);
  // Writes only when no file is at `path`: false when one is.
  ShellResult<bool> create_file(std::string_view path, std::string_view bytes);
  // Stores bytes as Sources/<name> (or "<name> 2", …; see above); answers
  // the path written.
  ShellResult<std::string> store_copy(std::string_view name, std::string_view bytes);
  // Read, change, write with the revision read. An edit that answers
  // not_found leaves the file alone and is answered as it is.
  ShellResult<void> edit_text(std::string_view path, const TextEdit& edit);

 private:
  AppState& state_;
  VaultTarget target_;
};

// base + extension, else base + " 2" + extension, … — the first that reads
// as absent, from `from` on. Answers the path and its number.
ShellResult<std::pair<std::string, unsigned>> first_free_path(SourceFiles& files, std::string_view base,
                                                              std::string_view extension, unsigned from = 1);

// Writes the note (and the PDF, and the links); answers the note's path. A
// file item's `name` is the name store_copy answered: the note's attachment.
ShellResult<std::string> write_source_note(const SourceDetails& details, const SourceArgs& args, std::string_view date,
                                           SourceFiles& files);

}  // namespace tarnelo::app::capture
