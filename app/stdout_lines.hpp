// The program's stdout in a headless run: event lines, plain lines (what a
// run without a desktop shows instead of notifications and openings) and the
// one answer line, each written whole under one lock, and nothing after the
// answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnelo::app {

// Writes the whole text to the descriptor (retried on EINTR; a failed
// write ends it).
void write_all(int fd, std::string_view text);

// Writes one event as a compact JSON line on stdout, whole.
void print_event_line(const nlohmann::json& event);
// Writes one line of text on stdout under the same lock as the event lines
// (nothing once the answer is out).
void print_stdout_line(std::string line);
// Outside text made safe for one such line: control characters (C0, DEL, C1,
// U+2028, U+2029) and the backslash written as JSON escapes, invalid UTF-8 as
// U+FFFD, so no part of it can pass for a line of its own (an event line).
std::string one_line_text(std::string_view text);

// Writes the answer line; event lines that come after it are dropped, so the
// answer stays the last line on stdout.
void print_answer_line(std::string line);

}  // namespace tarnelo::app
