/*
 * Gives agent tools their common ground: the access policy of a run, argument parsing, file access
 * with store errors turned into tool errors, and the shortening of results. A tool call typically
 * resolves its vault and path, tests them against the policy, reads or writes through the helpers,
 * and has its output bounded. Revisions returned by the reading helpers are meant to be handed
 * back as the parent of a write.
 */
#include "agent/tool.hpp"

#include "agent/text_reader.hpp"
#include "agent/tools/tools.hpp"
#include "path_segments.hpp"

#include <base/json.hpp>
#include <base/unicode.hpp>

#include <contracts/vault_path.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace tarnelo::agent {

using contracts::StoreError;


tl::expected<AccessPolicy, AgentError> build_access_policy(const Principal& principal,
                                                           std::shared_ptr<const VaultAccessRules> rules,
                                                           const RunScopes& scopes) {
  auto name = principal_name(principal);
  if (!name) return tl::unexpected(AgentError::no_principal());
  AccessPolicy policy{principal, std::move(rules), *name, {}, {}, {}};
  // The three lists go through the same compile step; the first that fails ends the build with
  // InvalidJob, so no half-filled policy gets out.
  for (auto [list, out] : {std::pair{&scopes.read, &policy.read_scopes}, std::pair{&scopes.write, &policy.write_scopes},
                           std::pair{&scopes.denied, &policy.denied}}) {
    auto compiled = compile_scope_list(*list);
    if (!compiled) return tl::unexpected(AgentError::text(AgentErrorKind::InvalidJob, compiled.error()));
    *out = std::move(*compiled);
  }
  return policy;
}

void ToolContext::add_page_read(const VaultId& vault, std::string path) {
  std::lock_guard l(pages_m_);
  pages_read_.emplace_back(vault, std::move(path));
}

// Returns a copy made under the lock, so the caller can walk it while other threads add pages.
std::vector<std::pair<VaultId, std::string>> ToolContext::pages_read() const {
  std::lock_guard l(pages_m_);
  return pages_read_;
}

tl::expected<VaultId, ToolError> resolve_tool_vault(const ToolContext& context, const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("vault");
    if (it != arguments.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      auto id = VaultId::parse(text);
      if (!id) return tl::unexpected(ToolError::invalid("vault is not an id: " + text));
      // The id is parsed but not compared with the scopes; may_access decides what can be reached
      // in that vault.
      return *id;
    }
  }
  // Without a given vault, the read scopes must name exactly one. Three scopes in the same vault
  // still count as one, hence the list of distinct ids.
  std::vector<VaultId> seen;
  for (const auto& m : context.access.read_scopes)
    if (std::find(seen.begin(), seen.end(), m.vault) == seen.end()) seen.push_back(m.vault);
  if (seen.empty()) return tl::unexpected(ToolError::not_found("no vault in scope"));
  if (seen.size() > 1) return tl::unexpected(ToolError::invalid("vault is required when several are in scope"));
  return seen.front();
}

tl::expected<std::string, ToolError> tool_arg_path(const nlohmann::json& arguments, std::string_view key) {
  const std::string k(key);
  if (!arguments.is_object() || !arguments.contains(k) || !arguments.at(k).is_string())
    return tl::unexpected(ToolError::invalid(k + " is required"));
  auto checked = contracts::check_vault_path(arguments.at(k).get_ref<const std::string&>());
  if (!checked) return tl::unexpected(ToolError::invalid(k + ": " + contracts::path_error_text(checked.error())));
  // The vault rules let ".tarnelo/…" and ".tarneloignore" through for the
  // program itself; a model may never reach them.
  if (auto hidden = hidden_segment(*checked))
    return tl::unexpected(ToolError::invalid(k + ": hidden segment: " + std::string(*hidden)));
  return std::move(*checked);
}

// Refusals come first, so no scope can reopen a hidden path, a denied one or another person's
// personal folder. After that a scope must match and the access rules must agree; without rules
// the answer is no. `scopes` and `write` are separate arguments, so pass the list that fits the
// kind of access.
bool may_access(const AccessPolicy& policy, const std::vector<ScopeMatcher>& scopes, const VaultId& vault,
                std::string_view path, bool write) {
  if (hidden_segment(path)) return false;
  for (const auto& d : policy.denied)
    if (d.matches(vault, path)) return false;
  if (in_other_personal_folder(path, policy.own_name)) return false;
  for (const auto& m : scopes)
    if (m.matches(vault, path)) return policy.access_rules && policy.access_rules->allows(policy, vault, path, write);
  return false;
}

tl::expected<void, ToolError> check_write_access(const ToolContext& context, const VaultId& vault,
                                                 std::string_view path) {
  if (may_access(context.access, context.access.write_scopes, vault, path, true)) return {};
  return tl::unexpected(ToolError::denied("write " + vault.str() + ":" + std::string(path)));
}

tl::expected<std::string, ToolError> read_vault_text(VaultFiles& files, const VaultId& vault, std::string_view path) {
  auto text = read_all_stream(files, vault, path);
  if (text) return std::move(*text);
  if (auto* store = std::get_if<StoreError>(&text.error())) return tl::unexpected(tool_error_from_store(*store));
  return tl::unexpected(ToolError::failed(std::string(path) + " is too large to read as text"));
}

// Returns the revision along with the text, for a later write_vault_file_at based on exactly this
// content.
tl::expected<std::pair<std::string, std::uint64_t>, ToolError> read_vault_text_at(VaultFiles& files, const VaultId& vault,
                                                                                 std::string_view path) {
  auto read = read_text_at(files, vault, path);
  if (read) return std::pair{std::move(read->text), read->entry.rev};
  if (auto* store = std::get_if<StoreError>(&read.error())) return tl::unexpected(tool_error_from_store(*store));
  return tl::unexpected(ToolError::failed(std::string(path) + " is too large to read as text"));
}

tl::expected<std::pair<std::string, std::uint64_t>, ToolError> read_vault_text_to_edit(VaultFiles& files,
                                                                                      const VaultId& vault,
                                                                                      std::string_view path) {
  auto read = read_text_at(files, vault, path);
  // Lossy text has already had bytes replaced, and writing it back would destroy the originals, so
  // the edit is refused before it starts.
  if (read && read->lossy)
    return tl::unexpected(ToolError::invalid(std::string(path) + " is not a text file; nothing was changed"));
  if (read) return std::pair{std::move(read->text), read->entry.rev};
  if (auto* store = std::get_if<StoreError>(&read.error())) return tl::unexpected(tool_error_from_store(*store));
  return tl::unexpected(ToolError::failed(std::string(path) + " is too large to read as text"));
}

// Looks up the current revision itself and uses 0 when the file does not exist. A change made
// since the caller last read the file is therefore not noticed; a caller that edits what it read
// should use write_vault_file_at with that revision.
tl::expected<FileEntry, ToolError> write_vault_file(const ToolContext& context, const VaultId& vault,
                                                    std::string_view path, std::string content) {
  std::uint64_t parent = 0;
  auto current = context.files->stat_store_path(vault, path);
  if (current) {
    parent = current->rev;
  } else if (!current.error().is<StoreError::NotFound>()) {
    return tl::unexpected(tool_error_from_store(current.error()));
  }
  return write_vault_file_at(context, vault, path, std::move(content), parent);
}

tl::expected<FileEntry, ToolError> write_vault_file_at(const ToolContext& context, const VaultId& vault,
                                                       std::string_view path, std::string content, std::uint64_t parent) {
  WriteOptions options;
  options.parent_rev = parent;
  options.origin = context.origin;
  auto written = context.files->write_store_file(vault, path, vaultstore::content_from_text(content),
                                                 std::move(options));
  if (!written) return tl::unexpected(tool_error_from_store(written.error()));
  return std::move(*written);
}

// Lists the store recursively even for a flat listing and derives the folders from the readable
// files. A folder with nothing readable in it therefore does not show up, and its name is not
// revealed.
tl::expected<std::vector<FileEntry>, ToolError> list_vault_files(const ToolContext& context, const VaultId& vault,
                                                                 std::string_view folder, bool recursive) {
  auto listed = context.files->list_store_folder(vault, folder, true);
  if (!listed) return tl::unexpected(tool_error_from_store(listed.error()));
  const std::size_t depth = path_segments(folder).size();
  std::vector<FileEntry> out;
  std::set<std::string> folders;
  for (auto& e : *listed) {
    if (e.is_dir || !may_access(context.access, context.access.read_scopes, vault, e.path, false)) continue;
    const auto segs = path_segments(e.path);
    if (segs.size() <= depth) continue;
    std::string sub(folder);
    // Walks the folders between the listed one and the file. For folder "A" and file "A/B/C/x.md",
    // `depth` is 1: k = 1 gives "A/B" and k = 2 gives "A/B/C", which is added in a recursive
    // listing alone.
    for (std::size_t k = depth; k + 1 < segs.size(); ++k) {
      auto child = contracts::child_vault_path(sub, segs[k]);
      if (!child) return tl::unexpected(ToolError::failed(contracts::path_error_text(child.error())));
      sub = std::move(*child);
      if (k > depth && !recursive) break;
      if (folders.insert(sub).second) {
        // Copied from the first file seen below the folder, so fields not reset here still carry
        // that file's values.
        FileEntry dir = e;
        dir.path = sub;
        dir.is_dir = true;
        dir.size = 0;
        out.push_back(std::move(dir));
      }
    }
    // Moves the entry, so it must come after the loop that copies it for folders.
    if (recursive || segs.size() == depth + 1) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

// Turns store errors into wording for the model. The final branch takes whatever kind is left, so
// a new StoreError kind would be reported as a hash mismatch until it gets a branch of its own.
ToolError tool_error_from_store(const StoreError& error) {
  return std::visit(
      [](const auto& k) -> ToolError {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StoreError::NotFound>) return ToolError::not_found("no such file");
        else if constexpr (std::is_same_v<K, StoreError::Conflict>)
          return ToolError::failed("the file changed while the run was working; read it again");
        else if constexpr (std::is_same_v<K, StoreError::Path>)
          return ToolError::invalid("path: " + contracts::path_error_text(k.error));
        else if constexpr (std::is_same_v<K, StoreError::Io>) return ToolError::failed("storage failed");
        else return ToolError::failed("hash mismatch");
      },
      error.kind);
}

namespace {

// Characters (code points) of a text, counted only as far as `limit` + 1.
std::size_t chars_up_to(std::string_view text, std::size_t limit) {
  // Stopping one past the limit is enough to tell "too long" without decoding a huge text to its
  // end.
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars <= limit) {
    (void)base::utf8_next(text, pos);
    ++chars;
  }
  return chars;
}

// The byte length of the first `n` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) (void)base::utf8_next(text, pos);
  return pos;
}

// The object with its lists cut so its text fits: the longest list is
// shortened first, by halves, then item by item.
std::optional<std::string> bounded_lists(nlohmann::json object, std::size_t limit) {
  std::map<std::string, std::size_t> total;
  // Only non-empty arrays at the top level can be shortened; nested lists are left whole.
  for (auto& [key, value] : object.items())
    if (value.is_array() && !value.empty()) total[key] = value.size();
  // With nothing to cut, or with a "truncated" field of its own that the note would overwrite, the
  // object is left to the plain text cut.
  if (total.empty() || object.contains("truncated")) return std::nullopt;
  auto fits = [limit](const nlohmann::json& v) {
    return chars_up_to(base::json::dump_compact(v), limit) <= limit;
  };
  auto mark = [&](nlohmann::json& v) {
    std::string note;
    for (const auto& [key, all] : total) {
      const std::size_t kept = v[key].size();
      if (kept == all) continue;
      if (!note.empty()) note += "; ";
      note += std::to_string(all - kept) + " of " + std::to_string(all) + " " + key + " left out";
    }
    v["truncated"] = note + "; ask for less at a time (a narrower folder or query)";
  };
  // The longest list first: the most items it keeps (a binary search) with
  // the others as they are; when none of it fits, the next longest.
  std::vector<std::string> order;
  for (const auto& [key, all] : total) order.push_back(key);
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) { return total[a] > total[b]; });
  for (const std::string& key : order) {
    nlohmann::json trial = object;
    // Also tests the outcome of the previous round: if cutting a longer list was enough, the
    // remaining lists stay whole.
    mark(trial);
    if (fits(trial)) return base::json::dump_compact(trial);
    // A full copy, because `object[key]` is overwritten below while the search still builds its
    // trials from all the items.
    const nlohmann::json all = object[key];
    std::size_t lo = 0, hi = all.size();  // lo fits (or is 0), hi does not
    auto with = [&](std::size_t n) {
      nlohmann::json v = object;
      v[key] = nlohmann::json(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      mark(v);
      return v;
    };
    // The trial above just failed with all the items, so `hi` starts out as too many. If 6 of 10
    // items fit, the middles 5, 7 and 6 leave lo = 6 and hi = 7.
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (fits(with(mid))) lo = mid; else hi = mid;
    }
    // When `lo` is 0 the empty list has not been tested yet; the next round's trial, or `last`
    // after the loop, does that.
    object[key] = nlohmann::json(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
  }
  nlohmann::json last = object;
  mark(last);
  if (fits(last)) return base::json::dump_compact(last);
  return std::nullopt;
}

}  // namespace

std::string bound_tool_result(std::string text, std::size_t limit) {
  // The minimum must be at least 64, or the subtraction for `kept` below would wrap.
  limit = std::max(limit, kMinToolResultLimit);
  // A character takes at least one byte, so a short byte size settles it without counting. Under a
  // limit of 1000, 1500 bytes of two-byte characters are 750 characters and pass whole.
  if (text.size() <= limit || chars_up_to(text, limit) <= limit) return text;
  if (auto node = base::json::parse(text); node && node->is_object())
    if (auto cut = bounded_lists(base::json::to_nlohmann(*node), limit)) return std::move(*cut);
  // Room for the line that says what was left out.
  const std::size_t kept = limit - 64;
  const std::size_t keep = prefix_bytes(text, kept);
  // With a limit this high the count runs to the end, giving the full length for the note.
  const std::size_t total = chars_up_to(text, std::numeric_limits<std::size_t>::max() - 1);
  std::string out = text.substr(0, keep);
  out += "\n[truncated: " + std::to_string(total - kept) + " more characters left out]";
  return out;
}

void bound_answer_results(const std::vector<std::string*>& texts) {
  std::vector<std::size_t> sizes;
  sizes.reserve(texts.size());
  std::size_t total = 0;
  for (const std::string* t : texts) {
    // Counting stops just past the overall limit; a larger size would not change the outcome,
    // since the cap cannot exceed that limit.
    sizes.push_back(chars_up_to(*t, kAnswerResultsLimit));
    total += sizes.back();
  }
  if (total <= kAnswerResultsLimit) return;
  // One length for the longest ones: the largest `cap` with the sum of
  // min(size, cap) within the bound, so the short results stay whole.
  std::vector<std::size_t> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  std::size_t left = kAnswerResultsLimit;
  std::size_t cap = 0;
  // Goes from the shortest up, and what a short result does not use is shared among the rest. With
  // 100 to spend on sizes 10, 50 and 80, the 10 fits its share of 33, leaving 90; 50 exceeds the
  // share of 45, so the cap is 45. As the total is over the limit, some size must exceed its share
  // and set the cap.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::size_t share = left / (sorted.size() - i);
    if (sorted[i] > share) {
      cap = share;
      break;
    }
    left -= sorted[i];
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (sizes[i] > cap) *texts[i] = bound_tool_result(std::move(*texts[i]), cap);
}

}  // namespace tarnelo::agent
