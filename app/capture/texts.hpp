// The small text rules of the capture commands.
//
//   capture_title  at most six words from the note, else the item's name,
//                  text or url, else "capture"; the characters " * / : < > ? \ |
//                  become blanks and white space (Unicode White_Space) runs
//                  become one blank: "  a:b/c  " → "a b c"
//   fill_date      every "{{date}}" of a template replaced
//   check_area     one folder name below Sources/, else bad_request
//                  "an area is one folder name"
//
// Pure functions; safe from any thread.
#pragma once

#include "contracts/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnelo::app::capture {

std::string capture_title(std::string_view preferred, const nlohmann::json& item);

std::string fill_date(std::string_view template_text, std::string_view date);

// Not empty, no '/', not starting with '.'. Everything else a path may not
// hold is left to the vault path check of the path built from it.
contracts::ShellResult<std::string> check_area(std::string_view area);

// Trims Unicode white space from both ends.
std::string trimmed(std::string_view text);

}  // namespace tarnelo::app::capture
