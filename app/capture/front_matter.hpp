// One value of a note's YAML front matter, written so that a YAML reader
// gives back exactly the text: plain when that already holds, else as a
// JSON string, which YAML reads as a double-quoted scalar with the same
// value.
//
//   https://example.com/a?b=c   → https://example.com/a?b=c
//   Report: Q1.pdf              → "Report: Q1.pdf"
//   a\nb: c                     → "a\nb: c"
//   true, 12, 2026-03-05, ""    → "true", "12", "2026-03-05", ""
//
// Plain is kept only when the text parses back as one plain scalar with the
// same value and no YAML 1.1 or 1.2 reader would resolve it to anything but
// a string (booleans, numbers, null, dates, "<<", "="), and it holds no
// character a YAML reader folds or refuses. Invalid UTF-8 is repaired first.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::app::capture {

std::string front_matter_value(std::string_view text);

}  // namespace tarnelo::app::capture
