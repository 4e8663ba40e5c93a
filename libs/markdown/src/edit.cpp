/*
 * Toggles the checkbox of one task line and returns the whole page text, with the other lines kept
 * byte for byte. edit_lines splits the text into slots that own their text and line ending, parses
 * the page to confirm that the given 1-based line is a task, rebuilds that line and joins the
 * slots again. Marking a task done appends a marker and the date; undoing it goes through
 * clear_done, which cuts them out.
 */
#include "markdown/edit.hpp"

#include "markdown/lines.hpp"
#include "markdown/parse.hpp"
#include "unicode.hpp"

namespace tarnelo::markdown {

namespace {

constexpr std::string_view kDoneMarker = "\u2705";
constexpr std::string_view kVariationSelector = "\uFE0F";

// Cuts the first marker, a variation selector right behind it and, if the next word is an ISO
// date, that date. " Pay MARK 2024-05-01 #home" becomes " Pay #home": the space before the marker
// is trimmed, the one after the date is kept.
std::string clear_done(std::string_view rest) {
  const std::size_t marker = rest.find(kDoneMarker);
  if (marker == std::string_view::npos) return std::string(rest);
  std::string out(detail::trim_end(rest.substr(0, marker)));
  std::size_t after = marker + kDoneMarker.size();
  if (rest.substr(after, kVariationSelector.size()) == kVariationSelector) after += kVariationSelector.size();
  const std::string_view tail = rest.substr(after);
  const std::string_view trimmed = detail::trim_start(tail);
  std::size_t word = 0;
  while (word < trimmed.size()) {
    const auto c = detail::decode_utf8(trimmed, word);
    if (detail::is_white_space(c.cp)) break;
    word += c.len;
  }
  if (is_iso_date(trimmed.substr(0, word))) {
    out.append(trimmed.substr(word));
  } else {
    // No date follows, so the tail keeps its own leading white space and the words around the
    // marker stay apart.
    out.append(tail);
  }
  return out;
}

}  // namespace

std::string MarkdownError::message() const { return "no task at line " + std::to_string(line); }

std::string join_line_slots(const std::vector<LineSlot>& slots) {
  std::size_t size = 0;
  for (const auto& slot : slots) size += slot.text.size() + slot.eol.size();
  std::string out;
  out.reserve(size);
  for (const auto& slot : slots) {
    out.append(slot.text);
    out.append(slot.eol);
  }
  return out;
}

tl::expected<std::string, MarkdownError> edit_lines(std::string_view text, std::size_t line,
                                                     std::string_view date) {
  const MarkdownError no_task{line};
  std::vector<LineSlot> slots;
  {
    const auto lines = page_lines(text);
    slots.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      slots.push_back({i, std::string(lines[i].text), std::string(lines[i].eol)});
    }
  }
  if (line == 0 || line > slots.size()) return tl::unexpected(no_task);

  const ParsedPage page = parse_page(join_line_slots(slots));
  const TaskLine* task = nullptr;
  for (const auto& candidate : page.tasks) {
    if (candidate.line == line) {
      task = &candidate;
      break;
    }
  }
  if (task == nullptr) return tl::unexpected(no_task);

  LineSlot& slot = slots[line - 1];
  const std::string_view current = slot.text;
  const std::size_t open = current.find('[');
  if (open == std::string_view::npos || open + 1 >= current.size()) return tl::unexpected(no_task);
  // The status character may take several bytes, so its decoded length is used; the last + 1 steps
  // over the closing bracket. For "- [ ] Pay", open is 2 and rest_start is 5. The min keeps substr
  // from throwing on a line that ends early.
  const std::size_t status_len = detail::decode_utf8(current, open + 1).len;
  const std::size_t rest_start = std::min(current.size(), open + 1 + status_len + 1);
  const std::string_view prefix = current.substr(0, open);
  const std::string_view rest = current.substr(rest_start);

  std::string edited(prefix);
  if (!task->done) {
    edited += "[x]";
    edited += detail::trim_end(rest);
    edited += " ";
    edited += kDoneMarker;
    edited += " ";
    edited += date;
  } else {
    edited += "[ ]";
    edited += clear_done(rest);
    edited.resize(detail::trim_end(edited).size());
  }
  // `current`, `prefix` and `rest` are views into slot.text, so it may be replaced only once
  // `edited` is complete.
  slot.text = std::move(edited);
  return join_line_slots(slots);
}

}  // namespace tarnelo::markdown
