// Marking one task done or open in the text of its file: a task line of a
// Markdown page, or the to-do of a calendar file. Pure: the caller reads the
// file before and writes the new text back conditionally on the revision it
// read.
//
// The caller names the task as the list showed it (line number and raw line
// for a page, summary for a to-do); when the file no longer holds that task
// the outcome is TaskChanged and nothing is rewritten. Only the one task line
// changes on a page (every other byte and line ending stays); a calendar
// file is written anew from its parsed tree (CR LF, folded lines), with only
// its master to-do changed:
//
//   done:  STATUS:COMPLETED, COMPLETED:<stamp>, PERCENT-COMPLETE:100
//   open:  STATUS:NEEDS-ACTION, every COMPLETED and PERCENT-COMPLETE removed
//   both:  LAST-MODIFIED:<stamp>, DTSTAMP:<stamp>
//
// with one UTC stamp "%Y%m%dT%H%M%SZ" for the whole call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace tarnelo::app {

struct TaskUnchanged {};
struct TaskNewText {
  std::string text;
};
struct TaskChanged {};
// A file that cannot be changed this way; the message is the answer's text.
struct TaskRefused {
  std::string message;
};
using SetOutcome = std::variant<TaskUnchanged, TaskNewText, TaskChanged, TaskRefused>;

// `done_date` is written after "✅" on a page; `now` stamps a calendar file.
SetOutcome set_todo_done(std::string_view path, std::string_view text, std::size_t line, std::string_view task_text,
                         bool done, std::string_view done_date, std::chrono::system_clock::time_point now);

}  // namespace tarnelo::app
