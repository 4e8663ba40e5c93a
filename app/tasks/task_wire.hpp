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

// Items appended as compact JSON text, byte for byte what dump_compact
// writes for the item's value (base::json::write_value of the item
// agent::make_task_item makes of the entry), without building it (a listing
// of many thousands of tasks is mostly that building).
void append_task_item(std::string& out, const agent::TaskItem& item);
void append_task_item(std::string& out, const std::string& vault, const agent::ListedFile& file,
                      const agent::TaskEntry& entry);

// The items of a server's answer body; the reader's text when it does not fit.
tl::expected<std::vector<agent::TaskItem>, std::string> read_task_answer(std::string_view body);

}  // namespace tarnelo::app
