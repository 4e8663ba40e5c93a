// Task items on the wire: the list's JSON answer, the query a server is
// asked with for a vault this device has no copy of, and the strict reader
// of the server's {"tasks": [...]} answer.
//
// Items read from a server are taken as the server wrote them (its words for
// kind, state and priority are not checked); only their shape is: the eight
// members path, vault, line, raw, text, kind, state and tags are required,
// the six others may be missing or null, vault must read as a vault id, line
// as a non-negative integer, tags as strings, and a member given twice fails
// the whole answer. Pure functions, any thread.
#pragma once

#include "agent/tasks.hpp"
#include "base/json.hpp"
#include "contracts/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

// The filter a listing hands to a server, as tasks_list received it.
struct TaskQuery {
  contracts::TaskStateFilter state = contracts::TaskStateFilter::Open;
  std::optional<std::string> folder;
  std::optional<std::string> tag;
  std::optional<std::string> priority;
  std::optional<std::uint64_t> limit;
};

// "state=done&tag=a%20b&limit=200": state always; folder, tag and priority
// when given and not empty, percent-encoded; limit when given.
std::string tasks_query(const TaskQuery& query);

// One item of the list's answer, as a server writes it and as tasks_list
// answers it (optional members left out when written).
struct TaskItemRecord {
  std::string path;
  std::string vault;
  std::uint64_t line = 0;
  std::string raw;
  std::string text;
  std::string kind;
  std::string state;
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
    return std::tuple{json::field("path", &TaskItemRecord::path),
                      json::field("vault", &TaskItemRecord::vault),
                      json::field("line", &TaskItemRecord::line),
                      json::field("raw", &TaskItemRecord::raw),
                      json::field("text", &TaskItemRecord::text),
                      json::field("kind", &TaskItemRecord::kind),
                      json::field("state", &TaskItemRecord::state),
                      json::field("due", &TaskItemRecord::due),
                      json::field("scheduled", &TaskItemRecord::scheduled),
                      json::field("priority", &TaskItemRecord::priority),
                      json::field("doneDate", &TaskItemRecord::done_date),
                      json::field("heading", &TaskItemRecord::heading),
                      json::field("tags", &TaskItemRecord::tags),
                      json::field("uid", &TaskItemRecord::uid)};
  }
};

// The record of a server's item, or of a task of a local listing with its
// vault id as text.
TaskItemRecord task_item_record(const agent::TaskItem& item);
TaskItemRecord task_item_record(const std::string& vault, const agent::ListedFile& file, const agent::TaskEntry& entry);

// The same items appended as compact JSON text, byte for byte what
// dump_compact writes for the record's value (base::json::write_value),
// without building it (a listing of many thousands of tasks is mostly that
// building).
void append_task_item(std::string& out, const agent::TaskItem& item);
void append_task_item(std::string& out, const std::string& vault, const agent::ListedFile& file,
                      const agent::TaskEntry& entry);

// The items of a server's answer body; the reader's text when it does not fit.
tl::expected<std::vector<agent::TaskItem>, std::string> read_task_answer(std::string_view body);

}  // namespace tarnelo::app
