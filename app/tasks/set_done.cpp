/*
 * Marks one task as done or not done in the text of a Markdown page or a calendar file, and
 * returns the new text without writing it anywhere. The path picks the format. Both ways first
 * check that the task still has the text the caller saw, then answer "unchanged" if it is already
 * in the wanted state, and only then edit.
 */
#include "app/tasks/set_done.hpp"

#include "agent/tasks.hpp"
#include "base/unicode.hpp"
#include "ical/event.hpp"
#include "ical/error.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"
#include "markdown/edit.hpp"
#include "markdown/lines.hpp"
#include "markdown/parse.hpp"

#include <date/date.h>

namespace tarnelo::app {

namespace {

// Only white space at the end is forgiven; a change of indent or of letter case makes the texts
// differ.
bool same_task_text(std::string_view a, std::string_view b) {
  return base::trim_unicode_end(a) == base::trim_unicode_end(b);
}

SetOutcome set_page_task(std::string_view text, std::size_t line, std::string_view task_text, bool done,
                         std::string_view done_date) {
  const auto lines = markdown::page_lines(text);
  // Lines count from 1, so 0 is refused before line - 1 could wrap around.
  if (line == 0 || line > lines.size()) return TaskChanged{};
  if (!same_task_text(lines[line - 1].text, task_text)) return TaskChanged{};
  const auto page = markdown::parse_page(text);
  const markdown::TaskLine* task = nullptr;
  for (const auto& t : page.tasks)
    if (t.line == line) task = &t;
  // The matching text is not enough: the page parser must also see a task on that line.
  if (!task) return TaskChanged{};
  // edit_lines is not told the wanted state, so a task already in it must be turned away here.
  if (task->done == done) return TaskUnchanged{};
  auto edited = markdown::edit_lines(text, line, done_date);
  if (!edited) return TaskChanged{};
  return TaskNewText{std::move(*edited)};
}

SetOutcome set_calendar_todo(std::string_view text, std::string_view task_text, bool done,
                             std::chrono::system_clock::time_point now) {
  auto object = ical::parse_calendar_object(text);
  if (!object) return TaskRefused{ical::to_string(object.error())};
  // Points into object, so the edits below change what calendar_to_text writes at the end.
  ical::Component* todo = ical::find_master_component_mut(object->components);
  if (!todo || todo->name != "VTODO") return TaskRefused{"no to-do in this file"};
  // A to-do without a SUMMARY counts as having an empty one, and matches only a blank task text.
  const std::string summary = ical::property_text(todo->properties, "SUMMARY").value_or("");
  if (!same_task_text(summary, task_text)) return TaskChanged{};
  // Either sign is enough: STATUS:NEEDS-ACTION beside a COMPLETED property still counts as done.
  const auto status = ical::property_text(todo->properties, "STATUS");
  const bool is_done = (status && ical::ascii_upper(*status) == "COMPLETED") ||
                       ical::find_property(todo->properties, "COMPLETED") != nullptr;
  if (is_done == done) return TaskUnchanged{};

  // Cut to whole seconds first, as %S would otherwise print the fraction too: 12:30:05.7 becomes
  // 123005.
  const std::string stamp = date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(now));
  if (done) {
    ical::set_property(*todo, ical::new_property("STATUS", "COMPLETED"));
    ical::set_property(*todo, ical::new_property("COMPLETED", stamp));
    ical::set_property(*todo, ical::new_property("PERCENT-COMPLETE", "100"));
  } else {
    ical::set_property(*todo, ical::new_property("STATUS", "NEEDS-ACTION"));
    // Must go along with the status, or the to-do would still read as done at the next call.
    ical::remove_properties(*todo, "COMPLETED");
    ical::remove_properties(*todo, "PERCENT-COMPLETE");
  }
  ical::set_property(*todo, ical::new_property("LAST-MODIFIED", stamp));
  ical::set_property(*todo, ical::new_property("DTSTAMP", stamp));
  return TaskNewText{ical::calendar_to_text(*object)};
}

}  // namespace

// The line and done_date serve pages only, and now serves calendars only. Any other path is
// refused, with the path itself as the message.
SetOutcome set_todo_done(std::string_view path, std::string_view text, std::size_t line, std::string_view task_text,
                         bool done, std::string_view done_date, std::chrono::system_clock::time_point now) {
  if (agent::is_calendar_ics_path(path)) return set_calendar_todo(text, task_text, done, now);
  if (path.ends_with(".md")) return set_page_task(text, line, task_text, done, done_date);
  return TaskRefused{std::string(path)};
}

}  // namespace tarnelo::app
