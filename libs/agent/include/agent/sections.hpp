// Page sections: one heading's part of a page, found from a heading text as
// a model gives it ("## Open  Questions", "[[Plans#Next steps]]").
//
// A section is the heading's line through the line before the next heading
// of the same or a higher level, copied byte for byte (line endings kept).
// Headings compare by heading_key: trimmed, leading '#' gone, white space
// runs as one blank, full lower case. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::agent {

struct SectionFound {
  std::string text;
};
struct NoSuchHeading {
  std::vector<std::string> headings;  // every heading as written, in page order
};
using SectionResult = std::variant<SectionFound, NoSuchHeading>;

std::string heading_key(std::string_view text);
// One or two keys: the whole needle, then the part after its first '#'
// when something stands before it.
std::vector<std::string> heading_candidates(std::string_view wanted);
SectionResult find_section(std::string_view page, std::string_view wanted);

}  // namespace tarnelo::agent
