#include "app/tasks/task_wire.hpp"

#include "app/tasks/object_record.hpp"
#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "contracts/words.hpp"

#include <algorithm>
#include <charconv>

namespace tarnelo::app {

namespace json = base::json;

namespace {

struct WireAnswer {
  std::vector<agent::TaskItem> tasks;
  static constexpr std::string_view json_name = "TaskAnswer";
  static constexpr auto json_fields() { return std::tuple{json::field("tasks", &WireAnswer::tasks)}; }
};

}  // namespace
}  // namespace tarnelo::app

// A server writes each item, and the answer, as an object.
namespace tarnelo::base::json {
template <>
struct ReadTraits<agent::TaskItem> : app::ObjectOnlyRecord<agent::TaskItem> {};
template <>
struct ReadTraits<app::WireAnswer> : app::ObjectOnlyRecord<app::WireAnswer> {};
}  // namespace tarnelo::base::json

namespace tarnelo::app {

std::string tasks_query(const TaskQuery& q) {
  std::string out = "state=" + std::string(contracts::word_of(q.state));
  auto add = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value && !value->empty()) out += "&" + std::string(name) + "=" + base::percent_encode_component(*value);
  };
  add("folder", q.folder);
  add("tag", q.tag);
  add("priority", q.priority);
  if (q.limit) out += "&limit=" + std::to_string(*q.limit);
  return out;
}

namespace {

// An item's members; the optional ones point at nothing when absent.
struct ItemParts {
  const std::string& vault;
  const std::string& path;
  std::size_t line;
  const std::string& raw;
  const std::string& text;
  std::string_view kind;
  std::string_view state;
  const std::optional<std::string>& due;
  const std::optional<std::string>& scheduled;
  std::optional<std::string_view> priority;
  const std::optional<std::string>& done_date;
  const std::optional<std::string>& heading;
  nlohmann::json tags;
  const std::optional<std::string>& uid;
};

}  // namespace

namespace {

// Members in the sorted key order of the record's value; the options and tags
// are written by the caller's functions.
template <class Tags>
void append_item(std::string& out, const ItemParts& p, const Tags& tags) {
  auto key = [&](std::string_view k) {
    if (out.back() != '{') out.push_back(',');
    out.push_back('"');
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view value) {
    key(k);
    json::append_json_string(out, value);
  };
  auto some = [&](std::string_view k, const std::optional<std::string>& value) {
    if (value) text(k, *value);
  };
  out.push_back('{');
  some("doneDate", p.done_date);
  some("due", p.due);
  some("heading", p.heading);
  text("kind", p.kind);
  key("line");
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(p.line)).ptr;
  out.append(digits, end);
  text("path", p.path);
  if (p.priority) text("priority", *p.priority);
  text("raw", p.raw);
  some("scheduled", p.scheduled);
  text("state", p.state);
  key("tags");
  out.push_back('[');
  bool first = true;
  tags([&](std::string_view tag) {
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(out, tag);
  });
  out.push_back(']');
  text("text", p.text);
  some("uid", p.uid);
  text("vault", p.vault);
  out.push_back('}');
}

}  // namespace

void append_task_item(std::string& out, const agent::TaskItem& t) {
  const std::string vault = t.vault.str();
  append_item(out,
              ItemParts{vault, t.path, t.line, t.raw, t.text, t.kind, t.state, t.due, t.scheduled, t.priority,
                        t.done_date, t.heading, nullptr, t.uid},
              [&](const auto& write) {
                for (const auto& tag : t.tags) write(tag);
              });
}

void append_task_item(std::string& out, const std::string& vault, const agent::ListedFile& file,
                      const agent::TaskEntry& e) {
  const auto& file_tags = file.tasks->tags;
  append_item(out,
              ItemParts{vault, file.path, e.line, e.raw, e.text, e.uid ? "todo" : "line", agent::task_state_word(e),
                        e.due, e.scheduled, agent::task_priority_word(e.priority), e.done_date, e.heading, nullptr,
                        e.uid},
              [&](const auto& write) {
                // The line's own tags, then the file's not among them, each once.
                for (const auto& tag : e.tags) write(tag);
                for (auto f = file_tags.begin(); f != file_tags.end(); ++f)
                  if (std::find(e.tags.begin(), e.tags.end(), *f) == e.tags.end() &&
                      std::find(file_tags.begin(), f, *f) == f)
                    write(*f);
              });
}

tl::expected<std::vector<agent::TaskItem>, std::string> read_task_answer(std::string_view body) {
  auto answer = json::read_text<WireAnswer>(body);
  if (!answer) return tl::unexpected(answer.error().message);
  return std::move(answer->tasks);
}

}  // namespace tarnelo::app
