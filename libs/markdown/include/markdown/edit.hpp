// Line edits: ticks or clears the checkbox of one task line and leaves every
// other byte of the page as it was, line endings included.
//
//   "- [ ] call Ann  "          --tick 2024-05-01-->  "- [x] call Ann ✅ 2024-05-01"
//   "- [x] call Ann ✅ 2024-05-01 → done"  --clear-->  "- [ ] call Ann → done"
//
// The edit always flips the state; the caller checks beforehand that the line
// still holds the task the user saw and that its state differs from the wanted
// one. Pure functions, any thread.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::markdown {

// The document model's one error: there is no task at the given line.
struct MarkdownError {
  std::size_t line = 0;
  std::string message() const;  // "no task at line 7"
  friend bool operator==(const MarkdownError&, const MarkdownError&) = default;
};

struct LineSlot {
  std::size_t index = 0;  // 0-based line index in the input
  std::string text;
  std::string eol;
};

std::string join_line_slots(const std::vector<LineSlot>& slots);

// `line` is 1-based; `date` is written after "✅" when ticking. Fails when the
// line is outside the page, is not a task line (e.g. inside a code block), or
// holds no "[". Nothing is partly done.
tl::expected<std::string, MarkdownError> edit_lines(std::string_view text, std::size_t line,
                                                     std::string_view date);

}  // namespace tarnelo::markdown
