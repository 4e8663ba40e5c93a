// The task list reader: task lines of pages and the one to-do of a calendar
// file, as task records, with a process-wide cache.
//
// The cache maps (vault, path) to the content hash the listing reported and
// the file's parsed tasks, so a repeated listing reads only files whose hash
// changed; a copy's listings may also keep it past the process
// (agent/kept_tasks.hpp). It is emptied whole when an insertion finds 200,000 entries. A
// file too large to read as text (64 MiB) is skipped, like a vanished one.
//
// Parsed tasks are immutable and shared; the cache's lock is held for one
// lookup or one insertion, never across a read. Blocking; thread-safe.
#pragma once

#include "agent/text_reader.hpp"

#include <base/json.hpp>
#include <contracts/ids.hpp>
#include <contracts/json_types.hpp>
#include <contracts/words.hpp>
#include <markdown/parse.hpp>
#include <vaultstore/store.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::agent {

using markdown::TaskPriority;

struct TaskEntry {
  std::string text;
  std::optional<std::string> due;
  std::optional<std::string> scheduled;
  std::optional<std::string> done_date;
  std::size_t line = 0;
  char32_t mark = U' ';
  bool done = false;
  TaskPriority priority = TaskPriority::None;
  std::string raw;
  std::vector<std::string> tags;
  std::optional<std::string> heading;
  std::optional<std::string> uid;
};

struct FileTasks {
  std::vector<std::string> tags;
  std::vector<TaskEntry> tasks;
  std::optional<std::string> area;
};
using FileTasksHandle = std::shared_ptr<const FileTasks>;

// "done", "cancelled" (mark '-') or "open".
std::string_view task_state_word(const TaskEntry& entry);
// "high", "medium", "low"; nullopt for none.
std::optional<std::string_view> task_priority_word(TaskPriority priority);

// One task as a listing answers it and as a server writes it (absent
// options left out). A server's words for kind, state and priority are its
// own: only the shape is read.
struct TaskItem {
  contracts::VaultId vault;
  std::string path;
  std::size_t line = 0;
  std::string raw;
  std::string text;
  std::string kind;   // "todo" or "line"
  std::string state;  // "open", "done", "cancelled"
  std::optional<std::string> due;
  std::optional<std::string> scheduled;
  std::optional<std::string> priority;
  std::optional<std::string> done_date;
  std::optional<std::string> heading;
  std::vector<std::string> tags;
  std::optional<std::string> uid;
  static constexpr std::string_view json_name = "TaskItem";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("path", &TaskItem::path),
                      json::field("vault", &TaskItem::vault),
                      json::field("line", &TaskItem::line),
                      json::field("raw", &TaskItem::raw),
                      json::field("text", &TaskItem::text),
                      json::field("kind", &TaskItem::kind),
                      json::field("state", &TaskItem::state),
                      json::field("due", &TaskItem::due),
                      json::field("scheduled", &TaskItem::scheduled),
                      json::field("priority", &TaskItem::priority),
                      json::field("doneDate", &TaskItem::done_date),
                      json::field("heading", &TaskItem::heading),
                      json::field("tags", &TaskItem::tags),
                      json::field("uid", &TaskItem::uid)};
  }
};

// What a listing asks for (the tasks_list arguments the reader reads).
struct TaskListArgs {
  contracts::TaskStateFilter state = contracts::TaskStateFilter::Open;
  std::optional<std::string> tag;
  std::optional<std::string> priority;
};

inline constexpr std::size_t kTaskCacheLimit = 200000;

bool is_task_page_path(std::string_view path);
bool is_calendar_ics_path(std::string_view path);
FileTasks read_page_tasks(std::string_view text);
FileTasks read_calendar_tasks(std::string_view text);

using StoreOutcomeTasks = tl::expected<FileTasksHandle, contracts::StoreError>;
StoreOutcomeTasks file_tasks(vaultstore::StoreOps& files, const contracts::VaultId& vault,
                             const contracts::Entry& entry);

// The tasks one listing kept, not copied out: each names its file's parsed
// tasks, which the listing holds (large listings stay cheap to sort and
// write this way).
struct ListedFile {
  std::string path;
  FileTasksHandle tasks;
};
struct ListedTask {
  std::uint32_t file = 0;  // in files
  std::uint32_t task = 0;  // in that file's tasks
};
struct TaskListing {
  contracts::VaultId vault;
  std::vector<ListedFile> files;
  std::vector<ListedTask> tasks;  // files in listing order, tasks in file order
  const ListedFile& file_of(const ListedTask& t) const { return files[t.file]; }
  const TaskEntry& entry_of(const ListedTask& t) const { return files[t.file].tasks->tasks[t.task]; }
};

class KeptTasks;

// Lists the vault's task pages and calendar files, reads those the cache
// does not hold (many at once on a few threads, so `files` must be safe to
// share, as the registry is) and keeps the tasks that pass the filter.
// With `kept` (the copy's cache kept past the process), files the process
// cache misses are looked up there before they are read, and what is read
// is kept there too.
tl::expected<TaskListing, contracts::StoreError> gather_vault_tasks(
    vaultstore::StoreOps& files, const contracts::VaultId& vault, const TaskListArgs& args,
    const std::optional<std::string>& folder, const std::function<bool(const contracts::Entry&)>& keep,
    KeptTasks* kept = nullptr);
// gather_vault_tasks with each task copied out as an item.
tl::expected<std::vector<TaskItem>, contracts::StoreError> list_vault_tasks(
    vaultstore::StoreOps& files, const contracts::VaultId& vault, const TaskListArgs& args,
    const std::optional<std::string>& folder, const std::function<bool(const contracts::Entry&)>& keep);
bool task_matches_filter(const TaskListArgs& args, const std::optional<std::string>& folder, std::string_view path,
                         const std::vector<std::string>& file_tags, const TaskEntry& entry);
TaskItem make_task_item(const contracts::VaultId& vault, std::string path, const std::vector<std::string>& file_tags,
                        const TaskEntry& entry);
// The item's tags: the line's own, then the file's not among them.
std::vector<std::string> task_item_tags(const std::vector<std::string>& file_tags, const TaskEntry& entry);

// What the listing order looks at, viewed in the item or entry it was made
// from (which must outlive it). Open tasks first, by due date (dated first)
// then priority (high, medium, none, low); the rest by done date, newest
// first (dated first); then vault, path and line.
struct TaskOrderKey {
  bool open = false;
  bool dated = false;
  int priority = 2;
  std::uint64_t date_head = 0;  // the date's first 8 bytes, big-endian: most dates differ there
  std::string_view date;        // the due date when open, else the done date
  const contracts::VaultId* vault = nullptr;
  std::string_view path;
  // Keys made with the same non-null group order their paths by rank (the
  // paths' places in byte order), without reading the paths.
  const void* rank_group = nullptr;
  std::uint32_t path_rank = 0;
  std::size_t line = 0;
};
TaskOrderKey task_order_key(const TaskItem& item);
TaskOrderKey task_order_key(const contracts::VaultId& vault, std::string_view path, const TaskEntry& entry);
bool task_order_before(const TaskOrderKey& a, const TaskOrderKey& b);
// Stable: items equal in every key keep their order.
void sort_tasks(std::vector<TaskItem>& items);

// Tests and benchmarks: entries now held, and emptying the cache.
std::size_t task_cache_size();
void clear_task_cache();

}  // namespace tarnelo::agent
