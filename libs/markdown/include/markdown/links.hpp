// Page paths, moved targets, the link index and link rewriting after moves.
//
// One move of a file or folder is handled like this (by the file rename and
// by the assistant's page move):
//
//   files  = every file of the vault, the moved one(s) still at the old place
//   moves  = moved_target_for(files, from, to)         // empty: nothing to do
//   index  = build_link_index(vaultName, files, moves)
//   for each page p of each vault in scope with is_page_path(p):
//     text' = rewrite_links(index, text, p-before-the-move, sameVault)
//     write text' back only when one came back
//
// The index keeps two views of the vault: `before` tells what a link pointed
// at, `after` what a candidate new text would point at. A rewritten link
// always resolves (in `after`) to map() of the file it resolved to before;
// a page whose links all still resolve to the same files gets nothing back.
//
// Wiki targets resolve by exact path, then by path suffix when they hold a
// "/", then by title (last component without ".md"), then by lower-cased
// title; several candidates are broken by a single one under a "Wiki/" folder,
// else nothing. Markdown destinations resolve relative to the page's folder,
// from the root with a leading "/", or bare from the root. Rewritten
// destinations keep their form, except a bare one that a file beside the page
// would capture after the move: it is written from the root instead.
//
// All paths are vault paths compared byte for byte. Nothing here fails or
// touches files. A built LinkIndex is immutable and may be read from several
// threads at once; lookups hand out views of strings the index owns, so the
// index must outlive them (it is movable, not copyable).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnelo::markdown {

struct PathMove {
  std::string from;  // old vault path
  std::string to;    // new vault path
  friend bool operator==(const PathMove&, const PathMove&) = default;
};

// Ends with ".md" (case-sensitive) and no non-empty component starts with ".".
bool is_page_path(std::string_view path);

// The file name has a "." after its first byte and the text after its last
// "." is md or txt, ASCII case-insensitive.
bool is_mergeable_text(std::string_view path);

// (from, to) when `from` is a listed file; else one pair per listed file under
// the folder `from`, in list order; else nothing.
std::vector<PathMove> moved_target_for(const std::vector<std::string>& files, std::string_view from,
                                       std::string_view to);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The visible files of one state of the vault.
struct PathIndex {
  std::unordered_set<std::string, StringHash, std::equal_to<>> files;
  // title (last component without ".md") -> paths, in list order
  std::unordered_map<std::string, std::vector<std::string_view>, StringHash, std::equal_to<>> by_title;
  // lower-cased title (full Unicode case mapping) -> paths, in list order
  std::unordered_map<std::string, std::vector<std::string_view>, StringHash, std::equal_to<>> by_lower;

  PathIndex() = default;
  PathIndex(const PathIndex&) = delete;  // the lists point into `files`
  PathIndex& operator=(const PathIndex&) = delete;
  PathIndex(PathIndex&&) = default;
  PathIndex& operator=(PathIndex&&) = default;

  // Adds a visible path not held yet; hidden paths and repeats are ignored.
  void add(std::string_view path);
  bool contains(std::string_view path) const { return files.find(path) != files.end(); }
  // The file a wiki-link target names, or nullopt.
  std::optional<std::string_view> resolve(std::string_view target) const;
};

// One candidate alone; else the single one under a "Wiki/" folder; else none.
std::optional<std::string_view> pick_candidate(const std::vector<std::string_view>& candidates);

struct LinkIndex {
  std::string vault_name;  // how other vaults name the moved vault; may be empty
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> moves;
  PathIndex before;
  PathIndex after;

  // The new path of `path` when it moved, else `path` itself.
  std::string_view map(std::string_view path) const;
};

LinkIndex build_link_index(std::string_view vault_name, const std::vector<std::string>& files,
                           const std::vector<PathMove>& moves);

// One replacement inside one line; byte offsets into the line's text.
struct LinkEdit {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::string text;
};

// The page's new text when at least one link changed, else nullopt.
// `page_path` is the page's path before the move; `same_vault` is true when
// the page lies in the vault whose files moved (otherwise only wiki targets
// written "<vault name>/…" are considered and Markdown links are left alone).
std::optional<std::string> rewrite_links(const LinkIndex& index, std::string_view text, std::string_view page_path,
                                         bool same_vault);

std::vector<LinkEdit> wikilinks(const LinkIndex& index, std::string_view line, bool same_vault);
std::optional<std::string> wikilink(const LinkIndex& index, std::string_view name, bool same_vault);
std::optional<std::string> retarget(const LinkIndex& index, std::string_view target, std::string_view resolved);
std::vector<LinkEdit> md_links(const LinkIndex& index, std::string_view line, std::string_view page_path);
std::optional<std::string> md_link(const LinkIndex& index, std::string_view destination, bool angle,
                                   std::string_view page_path);

// The vault path that `path` names from the folder `base` ("." and empty
// parts skipped, ".." climbs); nullopt when it climbs above the root or names
// the root.
std::optional<std::string> normalize_vault_path(std::string_view base, std::string_view path);

}  // namespace tarnelo::markdown
