// Vault paths: '/'-separated, relative to the vault root, Unicode NFC, at most
// 1024 bytes in all and 255 per segment. The empty path is the root.
//
// check_vault_path applies the rules in a fixed order; the first one that
// fails decides the error:
//   NFC → empty (root, ok) → >1024 bytes → leading '/' → '\' → control char →
//   per segment: "."/".." → empty → >255 bytes → "*:<>?|\"" → trailing ' ' or
//   '.' → CON/PRN/AUX/NUL/COMn/LPTn stem → leading '.' (unless the path is
//   under .tarnelo/.obsidian/.stfolder/.stversions or is ".tarneloignore",
//   or the segment is a last ".keep", the marker of a made folder).
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::contracts {

struct PathError {
  enum class Kind { Absolute, Backslash, ControlCharacter, EmptySegment, DotSegment, HiddenSegment, NotPortable, TooLong };
  Kind kind;
  std::string segment;  // for HiddenSegment and NotPortable

  friend bool operator==(const PathError&, const PathError&) = default;
};

// "absolute path", "backslash in path", …, "hidden segment: .git"
std::string path_error_text(const PathError& error);

inline constexpr std::size_t kMaxVaultPathBytes = 1024;
inline constexpr std::size_t kMaxVaultSegmentBytes = 255;
// The empty file that makes an otherwise empty folder exist.
inline constexpr std::string_view kFolderMarker = ".keep";

// The checked, normalized path text.
tl::expected<std::string, PathError> check_vault_path(std::string_view text);
// folder + '/' + name, checked (the name alone when folder is the root).
tl::expected<std::string, PathError> child_vault_path(std::string_view folder, std::string_view name);
// True when path is folder or lies under it (bytewise; the root contains all).
bool path_within(std::string_view path, std::string_view folder);
// Last non-empty segment; nullopt for the root.
std::optional<std::string> path_file_name(std::string_view path);
// Folder holding the path ("" for top-level entries); nullopt for the root.
std::optional<std::string> path_parent(std::string_view path);
// True when the first segment is ".tarnelo" (the copy's own data).
bool is_internal_path(std::string_view path);
// True when any segment begins with '.' (hidden from pages and search).
bool is_hidden_path(std::string_view path);

}  // namespace tarnelo::contracts
