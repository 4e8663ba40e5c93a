// The agent tools: what a model may do inside a run, one Tool per source
// file, and the small checks several of them share.
//
// Every tool holds the run's ToolContext and nothing else; a call checks its
// arguments first, then access, then reaches the vault only through the
// context's VaultFiles. Results are compact JSON (keys in byte order) or one
// line of words; refusals are ToolErrors whose texts name the way out.
//
// Blocking: a call returns when it is done (a confirmation may wait minutes).
#pragma once

#include "agent/tool.hpp"

#include <date/date.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::agent {

// A tool record: the run's context, shared.
class ContextTool : public Tool {
 public:
  explicit ContextTool(std::shared_ptr<ToolContext> context) : context_(std::move(context)) {}

 protected:
  ToolContext& ctx() const { return *context_; }
  std::shared_ptr<ToolContext> context_;
};

std::shared_ptr<Tool> make_search_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_read_page_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_write_page_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_edit_page_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_tasks_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_append_log_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_list_dir_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_calendar_query_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_calendar_write_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_contacts_query_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_contacts_write_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_save_attachment_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_move_page_tool(std::shared_ptr<ToolContext> context);
std::shared_ptr<Tool> make_delete_page_tool(std::shared_ptr<ToolContext> context);

// --- Shared by the page tools -----------------------------------------------

inline constexpr std::size_t kReadPageLimit = 200'000;  // characters

// Every tool result the model is given, and the conversation keeps and sends
// again with each later request, is at most this long: read_page's limit and
// room for its "[truncated]" line.
inline constexpr std::size_t kToolResultLimit = kReadPageLimit + 64;  // characters
// A result within kToolResultLimit as it is. A longer JSON object with lists
// (a listing, hits, tasks, events) keeps the first items of its lists that
// fit and gains a member "truncated" saying how many of how many were left
// out ({"entries":[…first…],"truncated":"18920 of 20000 entries left out; …"});
// any other text is cut there and ends with a line saying how many
// characters were left out.
std::string bound_tool_result(std::string text, std::size_t limit = kToolResultLimit);
// The least a result is bounded to (its text and the line saying what was left out).
inline constexpr std::size_t kMinToolResultLimit = 512;  // characters

// The results of one answer together are at most this long: each later
// request carries them again, and a model is given far less than a hundred
// whole listings at once. As long as one result may be.
inline constexpr std::size_t kAnswerResultsLimit = kToolResultLimit;  // characters
// Bounds the results of one answer (each already within kToolResultLimit)
// together: when they pass kAnswerResultsLimit, the longest are bounded
// (bound_tool_result) to one common length, at least kMinToolResultLimit,
// so the short ones stay whole. 256 calls (the most an answer holds) at the
// least length still fit.
void bound_answer_results(const std::vector<std::string*>& texts);

// Front matter rules: any page with front matter must have a readable mapping
// with a known type; a page in a "Wiki" folder must have one. Invalid with
// the rule broken.
tl::expected<void, ToolError> check_wiki_rules(std::string_view path, std::string_view content);
// ".md" in some "Wiki" folder: the pages edit_page and move_page hold to the rules.
bool wiki_page_path(std::string_view path);
// Before a tool changes a named file: write scope (Denied), read scope
// (NotFound "{vault}:{path}"), the entry, not a folder.
tl::expected<FileEntry, ToolError> check_tool_file(const ToolContext& context, const VaultId& vault,
                                                   std::string_view path);
// Byte positions of every occurrence, overlapping ones included (the search
// resumes one character after each hit). Linear in text + needle.
// `comparisons`, when given, counts the byte comparisons made.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle,
                                          std::size_t* comparisons = nullptr);
// The first twenty, sorted, then " and {k} more".
std::string join_names(const std::vector<std::string>& paths);
// Where a job logs a move of `path`: the nearest writable Wiki/log.md.
std::optional<std::string> find_job_log(const ToolContext& context, const VaultId& vault, std::string_view path);

// The DTSTART line and the DTEND line, if any, of a new event: a whole date
// (all day; the end defaults to the next day) or RFC 3339 instants written in
// UTC. Refusals are texts; an end before the start is refused.
tl::expected<std::pair<std::string, std::optional<std::string>>, std::string> event_time_lines(
    const std::string& start, const std::optional<std::string>& end);

// --- Argument readers -------------------------------------------------------

// The value of `key` when it is a JSON integer written without a fraction.
std::optional<std::int64_t> integer_argument(const nlohmann::json& arguments, std::string_view key);
// The distinct vaults of the read scopes, in order of first appearance.
std::vector<VaultId> read_scope_vaults(const ToolContext& context);
// The whole text as a "%Y-%m-%d" date of the calendar, or nullopt.
std::optional<date::year_month_day> parse_whole_date(std::string_view text);
// A JSON text: Invalid "{key} is required" otherwise.
tl::expected<std::string, ToolError> text_argument(const nlohmann::json& arguments, std::string_view key);

}  // namespace tarnelo::agent
