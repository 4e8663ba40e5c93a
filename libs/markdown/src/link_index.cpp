/*
 * Finds the page a link target names, both before and after a set of file moves. build_link_index
 * fills one PathIndex with the current paths and another with the paths as the moves leave them,
 * and LinkIndex::map translates a path from the first to the second. PathIndex::resolve tries the
 * exact path, then a path suffix or the title, and gives nothing when the match is ambiguous. The
 * title tables hold views into strings owned by the path set.
 */
#include "markdown/links.hpp"

#include "unicode.hpp"

#include <contracts/vault_path.hpp>

namespace tarnelo::markdown {

namespace {

constexpr std::string_view kMd = ".md";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view strip_md(std::string_view text) {
  return ends_with(text, kMd) ? text.substr(0, text.size() - kMd.size()) : text;
}

// Last component without a trailing ".md".
std::string_view title_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return strip_md(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Needs a whole folder name: "a/Wiki/b.md" matches, "MyWiki/b.md" does not.
bool in_wiki_folder(std::string_view path) {
  return path.substr(0, 5) == "Wiki/" || path.find("/Wiki/") != std::string_view::npos;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool is_page_path(std::string_view path) { return ends_with(path, kMd) && !contracts::is_hidden_path(path); }

bool is_mergeable_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".txt", has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  return ascii_iequals(extension, "md") || ascii_iequals(extension, "txt");
}

std::vector<PathMove> moved_target_for(const std::vector<std::string>& files, std::string_view from,
                                       std::string_view to) {
  for (const auto& file : files) {
    if (file == from) return {PathMove{std::string(from), std::string(to)}};
  }
  // `from` is not a listed file, so it is treated as a folder. The slash keeps "Wiki2/a.md" out
  // when "Wiki" moves; "Wiki/a/b.md" moved to "Docs" becomes "Docs/a/b.md".
  const std::string prefix = std::string(from) + '/';
  std::vector<PathMove> moves;
  for (const auto& file : files) {
    if (file.compare(0, prefix.size(), prefix) == 0) {
      moves.push_back(PathMove{file, std::string(to) + '/' + file.substr(prefix.size())});
    }
  }
  return moves;
}

void PathIndex::add(std::string_view path) {
  if (contracts::is_hidden_path(path)) return;
  auto [it, inserted] = files.emplace(path);
  // A path listed twice under its title would look ambiguous to pick_candidate.
  if (!inserted) return;
  const std::string_view held = *it;  // set nodes never move, so the view stays valid
  const std::string_view title = title_of(held);
  by_title[std::string(title)].push_back(held);
  by_lower[detail::lower_case(title)].push_back(held);
}

// A sole candidate wins outright. Among several, the one in a Wiki folder wins, provided there is
// exactly one; otherwise the link stays unresolved.
std::optional<std::string_view> pick_candidate(const std::vector<std::string_view>& candidates) {
  if (candidates.size() == 1) return candidates.front();
  std::optional<std::string_view> found;
  for (const auto candidate : candidates) {
    if (!in_wiki_folder(candidate)) continue;
    if (found) return std::nullopt;
    found = candidate;
  }
  return found;
}

std::optional<std::string_view> PathIndex::resolve(std::string_view target) const {
  const std::string_view name = detail::trim(target);
  if (name.empty()) return std::nullopt;
  const std::string_view base = strip_md(name);
  const std::string with_md = std::string(base) + std::string(kMd);
  // Returns a view of the stored path, not of the local `with_md`, which dies with this call.
  if (const auto it = files.find(std::string_view(with_md)); it != files.end()) return *it;
  if (const auto it = files.find(name); it != files.end()) return *it;
  if (name.find('/') != std::string_view::npos) {
    // The leading slash ties the match to a folder boundary: "b/Note" finds "a/b/Note.md" but not
    // "ab/Note.md". Targets with a slash never fall back to titles.
    const std::string by_base = '/' + with_md;
    const std::string by_name = '/' + std::string(name);
    std::optional<std::string_view> found;
    for (const auto& file : files) {
      if (!ends_with(file, by_base) && !ends_with(file, by_name)) continue;
      if (found) return std::nullopt;  // `files` is a set: a second hit is a distinct path
      found = file;
    }
    return found;
  }
  // A title found in its exact case settles the outcome, even if ambiguous; lower case is tried
  // only when there is none.
  if (const auto it = by_title.find(base); it != by_title.end()) return pick_candidate(it->second);
  if (const auto it = by_lower.find(detail::lower_case(base)); it != by_lower.end()) {
    return pick_candidate(it->second);
  }
  return std::nullopt;
}

// The view points into `moves` or back at the argument, so it lives no longer than its source.
std::string_view LinkIndex::map(std::string_view path) const {
  const auto it = moves.find(path);
  return it == moves.end() ? path : std::string_view(it->second);
}

LinkIndex build_link_index(std::string_view vault_name, const std::vector<std::string>& files,
                           const std::vector<PathMove>& moves) {
  LinkIndex index;
  index.vault_name = std::string(vault_name);
  // Must come before `after` is filled, since map reads these moves. A later move of the same path
  // replaces an earlier one, and moves are not chained: with a to b and b to c, a maps to b.
  for (const auto& move : moves) index.moves.insert_or_assign(move.from, move.to);
  for (const auto& file : files) index.before.add(file);
  for (const auto& file : files) index.after.add(index.map(file));
  return index;
}

}  // namespace tarnelo::markdown
