/*
 * Replaces one passage of a page, provided the passage is found exactly once, and writes the
 * result against the revision that was read. The edit runs in a fixed order: access check, read,
 * search, splice, wiki rules, write, so a failure at an earlier step leaves the page as it was.
 * The access check and the byte search are also defined here as functions outside the tool class;
 * the delete and move tools use the access check too.
 */
#include "agent/tools/tools.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

namespace {

// Line feeds as CRLF; a line feed that already follows a CR stays as it is.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test looks back at the input, not at the output being built, so "a\nb\r\nc" becomes
    // "a\r\nb\r\nc" and the existing pair gains no second CR.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

class EditPageTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "edit_page"; }
  std::string_view description() const override {
    return "Edits a page in place: replaces the text `old`, which must occur exactly once, with `new`. Prefer this to "
           "write_page for changing part of an existing page.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}}},
              {"old", {{"type", "string"}, {"description", "Exact text to replace; must occur once in the page"}}},
              {"new", {{"type", "string"}, {"description", "Replacement text; empty deletes the passage"}}},
              {"vault", {{"type", "string"}}}}},
            {"required", {"path", "old", "new"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto path = tool_arg_path(arguments, "path");
    TARNELO_TRY(path);
    auto old_text = text_argument(arguments, "old");
    TARNELO_TRY(old_text);
    auto new_text = text_argument(arguments, "new");
    TARNELO_TRY(new_text);
    auto entry = check_tool_file(ctx(), *vault, *path);
    TARNELO_TRY(entry);
    // The revision of the text read: a page changed since is refused, never overwritten.
    auto read = read_vault_text_to_edit(*ctx().files, *vault, *path);
    TARNELO_TRY(read);
    // Points into the result of the read, which must therefore stay alive and unmoved until the
    // edited text is built.
    std::string* page = &read->first;
    if (old_text->empty()) return tl::unexpected(ToolError::invalid("old must not be empty"));
    // Overlapping hits count separately: "aa" in "aaa" is found at 0 and 1 and is refused as
    // ambiguous.
    auto hits = find_occurrences(*page, *old_text);
    // The retry needs all three signs: no hit so far, a CRLF somewhere in the page, and an old
    // text with line feeds but no CRLF. The new text is converted along with it, since otherwise
    // the edit would leave plain line feeds in a CRLF page.
    if (hits.empty() && page->find("\r\n") != std::string::npos && old_text->find('\n') != std::string::npos &&
        old_text->find("\r\n") == std::string::npos) {
      // The model copied a CRLF page with plain line feeds.
      *old_text = crlf_lines(*old_text);
      *new_text = crlf_lines(*new_text);
      hits = find_occurrences(*page, *old_text);
    }
    if (hits.empty())
      return tl::unexpected(
          ToolError::invalid("old does not occur in the page; read the section again and copy the text exactly"));
    if (hits.size() > 1)
      return tl::unexpected(ToolError::invalid("old occurs " + std::to_string(hits.size()) +
                                               " times; include more of the surrounding text so it matches once"));
    // With the page "a cat sat" and the old text "cat" the hit is 2, so the prefix is "a " and the
    // tail starts at 2 + 3 = 5.
    std::string edited = page->substr(0, hits.front());
    edited += *new_text;
    edited.append(*page, hits.front() + old_text->size());
    // The rules are applied to the whole page after the edit, not just to the new passage, and
    // before anything is written.
    if (wiki_page_path(*path))
      TARNELO_TRY(check_wiki_rules(*path, edited));
    auto written = write_vault_file_at(ctx(), *vault, *path, std::move(edited), read->second);
    TARNELO_TRY(written);
    return "edited " + *path + " (rev " + std::to_string(written->rev) + ")";
  }
};

}  // namespace

// Gate for tools that change an existing file: the path must pass the write check, lie in the read
// scopes, exist and not be a folder. A path outside the read scopes is answered as not found, not
// as denied. The returned entry carries the revision that callers pass on as the parent of their
// change.
tl::expected<FileEntry, ToolError> check_tool_file(const ToolContext& context, const VaultId& vault,
                                                   std::string_view path) {
  TARNELO_TRY(check_write_access(context, vault, path));
  if (!may_access(context.access, context.access.read_scopes, vault, path, false))
    return tl::unexpected(ToolError::not_found(vault.str() + ":" + std::string(path)));
  auto entry = context.files->stat_store_path(vault, path);
  if (!entry) return tl::unexpected(tool_error_from_store(entry.error()));
  if (entry->is_dir)
    return tl::unexpected(ToolError::invalid(std::string(path) + " is a folder; these tools take one file at a time"));
  return std::move(*entry);
}

// Knuth–Morris–Pratt over bytes. Text and needle are valid UTF-8, so every
// byte hit starts on a character and "resume one character after a hit"
// finds exactly the overlapping hits the failure table finds.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle, std::size_t* comparisons) {
  std::vector<std::size_t> hits;
  std::size_t count = 0;
  // An empty needle has no first byte to compare, so it must leave before the loops; it counts as
  // no hit. The optional counter is still set, to zero.
  if (needle.empty() || needle.size() > text.size()) {
    if (comparisons) *comparisons = 0;
    return hits;
  }
  std::vector<std::size_t> fail(needle.size(), 0);
  // After this loop fail[i] is the length of the longest proper prefix of the needle that also
  // ends at i; "abab" gives 0, 0, 1, 2. Starting at 1 keeps the prefix shorter than the part it
  // ends.
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && (++count, needle[i] != needle[k])) k = fail[k - 1];
    if (++count, needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && (++count, text[i] != needle[k])) k = fail[k - 1];
    if (++count, text[i] == needle[k]) ++k;
    if (k == needle.size()) {
      // The match ends at i, so a needle of 3 bytes completed at i = 4 started at 2.
      hits.push_back(i + 1 - needle.size());
      // Falling back instead of starting from 0 is what finds overlapping hits, and it also brings
      // k below the needle's length, so the next needle[k] stays in range.
      k = fail[k - 1];
    }
  }
  if (comparisons) *comparisons = count;
  return hits;
}

std::shared_ptr<Tool> make_edit_page_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<EditPageTool>(std::move(context));
}

}  // namespace tarnelo::agent
