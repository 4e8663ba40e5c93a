/*
 * Gathers task lines from the readable pages of the vaults in scope, filters them by area, state
 * and due date, sorts them and returns the first few as JSON. The collected items point into
 * parsed files and hold on to those files, which lets sorting and output work without copying
 * tasks. The limit is applied only after sorting, so the whole selection is walked before the
 * answer is cut.
 */
#include "agent/tasks.hpp"
#include "agent/tools/tools.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"
#include <ical/text.hpp>

#include <algorithm>

namespace tarnelo::agent {

namespace {

// One match with its origin. The task pointer refers into the parsed file, so both must be copied
// and dropped together, as the struct does by default.
struct Collected {
  VaultId vault;
  std::string path;
  const TaskEntry* task;
  FileTasksHandle file;  // keeps `task` alive
};

// Lower ranks come first. A task without a priority ranks between Medium and Low, so marking a
// task Low puts it behind the unmarked ones.
int priority_rank(TaskPriority p) {
  switch (p) {
    case TaskPriority::High: return 0;
    case TaskPriority::Medium: return 1;
    case TaskPriority::None: return 2;
    case TaskPriority::Low: return 3;
  }
  // Covers a value outside the named ones by treating it like None.
  return 2;
}

// Tests the shape only, four, two and two digits with dashes between; 9999-99-99 passes. The fixed
// width with leading zeros is what makes comparing such dates as text give their order in time.
bool is_date_form(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The page's own area is tried first, then each folder of its path. The file name is not compared:
// for the area "garden", Home/garden/plan.md matches by its folder but Home/garden.md needs the
// frontmatter.
bool in_area(std::string_view path, const FileTasks& file, std::string_view area) {
  if (file.area && ical::iequals_ascii(*file.area, area)) return true;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (ical::iequals_ascii(path.substr(start, slash - start), area)) return true;
    start = slash + 1;
  }
  return false;
}

class TasksTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "tasks"; }
  std::string_view description() const override {
    return "Lists task lines (`- [ ] \u2026` in Obsidian Tasks syntax) from the pages this run may read, without "
           "reading the pages: vault, path, heading, text, due date, priority and state. Open tasks come soonest due "
           "first (undated last), then by priority. Use this for any question about todos, tasks or what is due or "
           "outstanding.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"vault", {{"type", "string"}, {"description", "Vault id; all vaults in scope when absent"}}},
              {"area",
               {{"type", "string"},
                {"description", "Only pages of this area or subject (frontmatter `area`, or a folder of that name)"}}},
              {"state", {{"type", "string"}, {"enum", {"open", "done"}}, {"description", "Default open"}}},
              {"due_before", {{"type", "string"}, {"description", "YYYY-MM-DD: only tasks due before this date"}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 200}}}}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    // Other JSON values become an empty object, so the lookups below are valid and the call lists
    // open tasks with the defaults.
    if (!arguments.is_object()) arguments = nlohmann::json::object();
    auto vaults = read_scope_vaults(ctx());
    if (arguments.contains("vault")) {
      auto vault = resolve_tool_vault(ctx(), arguments);
      TARNELO_TRY(vault);
      if (std::find(vaults.begin(), vaults.end(), *vault) == vaults.end())
        return tl::unexpected(ToolError::not_found("vault " + vault->str()));
      vaults = {*vault};
    }
    bool done_listing = false;
    if (auto it = arguments.find("state"); it != arguments.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "done") done_listing = true;
      else if (s != "open") return tl::unexpected(ToolError::invalid("state must be open or done, not " + s));
    }
    std::optional<std::string> due_before;
    if (auto it = arguments.find("due_before"); it != arguments.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (!is_date_form(s)) return tl::unexpected(ToolError::invalid("due_before must be YYYY-MM-DD, not " + s));
      due_before = s;
    }
    std::string area;
    if (auto it = arguments.find("area"); it != arguments.end() && it->is_string())
      area = std::string(base::trim_unicode(it->get_ref<const std::string&>()));
    std::size_t limit = 20;
    // A missing or negative limit leaves 20; otherwise it is brought into 1 to 200, so 0 gives 1.
    if (auto n = integer_argument(arguments, "limit"); n && *n >= 0)
      limit = static_cast<std::size_t>(std::clamp<std::int64_t>(*n, 1, 200));

    std::vector<Collected> collected;
    for (const auto& vault : vaults) {
      auto listed = list_vault_files(ctx(), vault, "", true);
      // A vault that cannot be listed ends the whole call, so the answer does not pass off part of
      // the vaults as all of them.
      TARNELO_TRY(listed);
      for (const auto& e : *listed) {
        // Cheap tests on the listing entry come first and spare loading folders, empty files and
        // pages that cannot hold tasks.
        if (e.is_dir || e.size == 0 || !is_task_page_path(e.path)) continue;
        auto file = file_tasks(*ctx().files, vault, e);
        if (!file) {
          // An I/O error on one page skips that page; any other store error ends the call.
          if (file.error().is<contracts::StoreError::Io>()) continue;
          return tl::unexpected(tool_error_from_store(file.error()));
        }
        if (!area.empty() && !in_area(e.path, **file, area)) continue;
        for (const auto& t : (*file)->tasks) {
          const auto state = task_state_word(t);
          // A task whose state word is neither open nor done appears in neither listing.
          if (state != (done_listing ? "done" : "open")) continue;
          // The bound is exclusive, so a task due on that very day is left out. Tasks without a
          // due date are dropped too once a bound is given.
          if (due_before && !(t.due && *t.due < *due_before)) continue;
          // The handle is stored beside the pointer because the local one goes away at the end of
          // this round, while the task is still needed for sorting and output.
          collected.push_back(Collected{vault, e.path, &t, *file});
        }
      }
    }
    // Stable, since tasks at the same path and line in two vaults compare equal and should keep
    // the order in which the vaults were walked.
    std::stable_sort(collected.begin(), collected.end(), [done_listing](const Collected& a, const Collected& b) {
      const TaskEntry& x = *a.task;
      const TaskEntry& y = *b.task;
      if (!done_listing) {
        // Dated tasks go before undated ones. After this line both have a due date or neither has,
        // so the next line may read both once it has tested one.
        if (x.due.has_value() != y.due.has_value()) return x.due.has_value();
        if (x.due && *x.due != *y.due) return *x.due < *y.due;
        const int rx = priority_rank(x.priority), ry = priority_rank(y.priority);
        if (rx != ry) return rx < ry;
      } else {
        // Finished tasks run the other way, latest first, and those without a completion date come
        // last.
        if (x.done_date.has_value() != y.done_date.has_value()) return x.done_date.has_value();
        if (x.done_date && *x.done_date != *y.done_date) return *x.done_date > *y.done_date;
      }
      if (a.path != b.path) return a.path < b.path;
      return x.line < y.line;
    });
    nlohmann::json tasks = nlohmann::json::array();
    // Cutting here, after the sort, makes the limit keep the most pressing tasks and not the first
    // ones found.
    for (std::size_t i = 0; i < collected.size() && i < limit; ++i) {
      const auto& c = collected[i];
      const TaskEntry& t = *c.task;
      nlohmann::json o = {{"path", c.path},
                          {"heading", t.heading ? nlohmann::json(*t.heading) : nlohmann::json(nullptr)},
                          {"line", t.line},
                          {"text", t.text},
                          {"state", std::string(task_state_word(t))}};
      // Depends on the vaults actually searched, so naming one vault in the call leaves the field
      // out.
      if (vaults.size() >= 2) o["vault"] = c.vault.str();
      if (t.due) o["due"] = *t.due;
      if (t.scheduled) o["scheduled"] = *t.scheduled;
      if (auto p = task_priority_word(t.priority)) o["priority"] = std::string(*p);
      if (t.done_date) o["done"] = *t.done_date;
      tasks.push_back(std::move(o));
    }
    // The total counts all matches, not just those returned: 35 matches with a limit of 20 give 20
    // tasks and a total of 35, which shows that more remain.
    return nlohmann::json{{"tasks", std::move(tasks)}, {"total", collected.size()}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_tasks_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<TasksTool>(std::move(context));
}

}  // namespace tarnelo::agent
