/*
 * Moves one file and then rewrites the links that pointed at it. A plan of the affected pages is
 * made first; a job is refused if the plan shows pages it cannot change or read, or if it has no
 * log it may write, while in chat the user is asked and the plan is made anew. The rename comes
 * before the link rewriting, so a failed rename leaves the linking pages alone. A job's move ends
 * with a line in the log chosen earlier.
 */
#include "agent/relink.hpp"
#include "agent/tools/tools.hpp"
#include "confirm_change.hpp"

#include "base/time.hpp"
#include "base/try.hpp"

#include <date/date.h>

#include <algorithm>
#include <limits>

namespace tarnelo::agent {

namespace {

std::vector<std::string> page_names(const std::vector<BlockedPage>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.page);
  return out;
}

class MovePageTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "move_page"; }
  std::string_view description() const override {
    return "Moves or renames one file within a vault and rewrites the links that point to it in every page the run "
           "may write. Never overwrites: fails when `to` exists. In chat the user is asked to allow it first; in a job "
           "it is refused when a page linking to it lies outside the job's write set.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties", {{"from", {{"type", "string"}}}, {"to", {{"type", "string"}}}, {"vault", {{"type", "string"}}}}},
            {"required", {"from", "to"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto vault = resolve_tool_vault(ctx(), arguments);
    TARNELO_TRY(vault);
    auto from = tool_arg_path(arguments, "from");
    TARNELO_TRY(from);
    auto to = tool_arg_path(arguments, "to");
    TARNELO_TRY(to);
    // The target gets only the write check, since it should not exist yet; the source goes through
    // the fuller check_tool_file, which also yields its revision.
    TARNELO_TRY(check_write_access(ctx(), *vault, *to));
    auto entry = check_tool_file(ctx(), *vault, *from);
    TARNELO_TRY(entry);
    if (*from == *to) return tl::unexpected(ToolError::invalid("from and to are the same path"));
    auto there = ctx().files->stat_store_path(*vault, *to);
    if (there)
      return tl::unexpected(ToolError::failed(*to + " already exists; move_page never overwrites, pick another name"));
    // Only a definite not-found lets the move go on. After any other stat error it is unknown
    // whether the target is free.
    if (!there.error().is<contracts::StoreError::NotFound>())
      return tl::unexpected(tool_error_from_store(there.error()));
    // The rules are judged by the new path with the present text, so a page coming from outside
    // the wiki has to satisfy them before it is moved in.
    if (wiki_page_path(*to)) {
      auto text = read_vault_text(*ctx().files, *vault, *from);
      TARNELO_TRY(text);
      TARNELO_TRY(check_wiki_rules(*to, *text));
    }
    auto plan = make_plan(*vault, *from, *to);
    TARNELO_TRY(plan);

    std::optional<std::string> log_path;
    if (ctx().is_job) {
      // Unreadable pages are known only by number, so they are counted and not named. With blocked
      // pages A.md and B.md and two unreadable ones the reasons read "A.md, B.md; 2 page(s) the
      // job cannot read".
      if (!plan->blocked.empty() || plan->unreadable > 0) {
        std::vector<std::string> reasons;
        if (!plan->blocked.empty()) reasons.push_back(join_names(page_names(plan->blocked)));
        if (plan->unreadable > 0) reasons.push_back(std::to_string(plan->unreadable) + " page(s) the job cannot read");
        std::string joined;
        for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? "; " : "") + reasons[i];
        return tl::unexpected(ToolError::failed("refused: pages link to " + *from + " outside this job's write set (" +
                                                joined + "); nothing was moved"));
      }
      // The log is looked up from the old path and before the rename, because a job without a
      // writable log must be refused while nothing has moved yet.
      log_path = find_job_log(ctx(), *vault, *from);
      if (!log_path)
        return tl::unexpected(ToolError::failed(
            "refused: a job's move is logged in Wiki/log.md and this job may not write it; nothing was moved"));
    } else {
      // Capped before the cast, as a larger count would wrap around in 32 bits.
      const auto rewrites = std::min<std::size_t>(plan->writes.size(), std::numeric_limits<std::uint32_t>::max());
      ConfirmRequest request{*vault, *from, *to, static_cast<std::uint32_t>(rewrites), ConfirmAction::Move};
      TARNELO_TRY(confirm_change(ctx(), request, "moving " + *from + " to " + *to));
      // The pages may have changed while the user decided.
      plan = make_plan(*vault, *from, *to);
      TARNELO_TRY(plan);
    }

    WriteOptions options;
    // This is the revision from before the question, although the plan is newer: the user agreed
    // to move the file as it was then, and a later save should surface as a conflict.
    options.parent_rev = entry->rev;
    options.origin = ctx().origin;
    auto moved = ctx().files->rename_store_path(*vault, *from, *to, std::move(options));
    if (!moved) {
      if (moved.error().is<contracts::StoreError::Conflict>())
        return tl::unexpected(
            ToolError::failed(*from + " changed or " + *to + " appeared while waiting; nothing was moved"));
      return tl::unexpected(tool_error_from_store(moved.error()));
    }
    // Copied out now because the plan is moved away on the next line. In a job this list is empty,
    // as blocked pages have already led to a refusal.
    const auto blocked = page_names(plan->blocked);
    auto outcome = apply_relink(*ctx().files, std::move(*plan), ctx().origin);

    std::string result = "moved " + *from + " to " + *to + " (rev " + std::to_string(moved->rev) + ")";
    if (outcome.rewritten.empty()) {
      result += "; no page linked to it";
    } else {
      std::vector<std::string> names;
      for (const auto& [v, p] : outcome.rewritten) names.push_back(p);
      result += "; rewrote the links in " + std::to_string(names.size()) + " page(s): " + join_names(names);
    }
    if (!blocked.empty())
      result += "; " + std::to_string(blocked.size()) + " page(s) link to it but this run may not change them: " +
                join_names(blocked);
    // Pages that could not be rewritten do not undo the move; they are named in the answer so that
    // they can be mended separately.
    if (!outcome.failed.empty()) {
      std::vector<std::string> names;
      for (const auto& f : outcome.failed) names.push_back(f.target);
      result += "; could not rewrite " + join_names(names);
    }
    // Set only for jobs, so a move in chat writes no log line.
    if (log_path) {
      TARNELO_TRY(log_move(*vault, *log_path, *from, *to, outcome.rewritten.size()));
      result += "; logged in " + *log_path;
    }
    return result;
  }

 private:
  // Plans over the vaults in the run's read scopes and translates store errors. It is called again
  // after the confirmation, so it takes everything it needs from its arguments and the context.
  tl::expected<RelinkPlan, ToolError> make_plan(const VaultId& vault, const std::string& from, const std::string& to) {
    PolicyRelinkAccess access(ctx().access);
    auto plan = plan_relink(*ctx().files, access, ctx().vault_names.get(), read_scope_vaults(ctx()), vault, from, to,
                            ctx().is_job);
    if (!plan) return tl::unexpected(tool_error_from_store(plan.error()));
    return std::move(*plan);
  }

  // Appends one line by rewriting the whole log against the revision just read. The line has the
  // form "- YYYY-MM-DD move: a.md → b.md (2 page(s) relinked)", with a UTC date and without the
  // bracket when no page was relinked.
  tl::expected<void, ToolError> log_move(const VaultId& vault, const std::string& log_path, const std::string& from,
                                         const std::string& to, std::size_t relinked) {
    const auto today = date::floor<date::days>(base::now_utc());
    std::string line = "- " + date::format("%Y-%m-%d", today) + " move: " + from + " \u2192 " + to;
    if (relinked > 0) line += " (" + std::to_string(relinked) + " page(s) relinked)";
    std::string text;
    // Zero stands for a log that does not exist yet; reading an existing log replaces it with that
    // log's revision.
    std::uint64_t parent = 0;
    auto current = read_vault_text_to_edit(*ctx().files, vault, log_path);
    // Only a missing log starts a new text with a heading. Any other read error is returned, since
    // going on would mean writing a log without its earlier lines.
    if (current) std::tie(text, parent) = std::move(*current);
    else if (current.error().kind == ToolErrorKind::NotFound) text = "# Log\n\n";
    else return tl::unexpected(current.error());
    // A log whose last line lacks a line feed would otherwise have the new entry glued to that
    // line.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += line + "\n";
    auto written = write_vault_file_at(ctx(), vault, log_path, std::move(text), parent);
    TARNELO_TRY(written);
    return {};
  }
};

}  // namespace

// Takes the first 20 paths in the order given and sorts just those, so the names shown are not
// necessarily the alphabetically first ones. With 23 paths the text ends in " and 3 more"; an
// empty list gives an empty string.
std::string join_names(const std::vector<std::string>& paths) {
  std::vector<std::string> first(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(paths.size(), 20)));
  std::sort(first.begin(), first.end());
  std::string out;
  for (std::size_t i = 0; i < first.size(); ++i) out += (i ? ", " : "") + first[i];
  if (paths.size() > 20) out += " and " + std::to_string(paths.size() - 20) + " more";
  return out;
}

// Picks the first log the job may write. For Home/Wiki/Pets/cat.md the sole candidate is
// Home/Wiki/log.md; for Home/Notes/a.md they are Home/Notes/Wiki/log.md, Home/Wiki/log.md and
// Wiki/log.md, nearest first. Returns nothing when none is writable; whether the log exists is not
// checked here.
std::optional<std::string> find_job_log(const ToolContext& context, const VaultId& vault, std::string_view path) {
  std::vector<std::string_view> folders;
  std::size_t start = 0;
  // Collects only parts followed by a slash, so the file name is left out. The views point into
  // path and are valid only as long as it is.
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    folders.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  std::vector<std::string> candidates;
  auto prefix = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(folders[i]) + "/";
    return out;
  };
  // The outermost Wiki folder wins when the name occurs more than once in the path.
  auto wiki = std::find(folders.begin(), folders.end(), "Wiki");
  if (wiki != folders.end()) {
    candidates.push_back(prefix(static_cast<std::size_t>(wiki - folders.begin()) + 1) + "log.md");
  } else {
    for (std::size_t n = folders.size(); n > 0; --n) candidates.push_back(prefix(n) + "Wiki/log.md");
    candidates.push_back("Wiki/log.md");
  }
  for (auto& c : candidates)
    if (may_access(context.access, context.access.write_scopes, vault, c, true)) return std::move(c);
  return std::nullopt;
}

std::shared_ptr<Tool> make_move_page_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<MovePageTool>(std::move(context));
}

}  // namespace tarnelo::agent
