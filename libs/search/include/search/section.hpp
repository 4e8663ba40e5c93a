// How one Markdown page becomes search rows: which vault paths are pages, the
// page row (title, kind, front matter columns) and the cut of the page text
// into sections and parts of at most 800 words.
//
// Sections follow the headings. The text before the first heading (after the
// front matter) is a section without heading, level 0; each heading starts
// one that runs to the line before the next heading:
//
//   1  ---                 front matter: no section
//   2  tags: [a]
//   3  ---
//   4  Intro words.        section (no heading, level 0), lines 4–5
//   5
//   6  # Plan              section "Plan", level 1, lines 6–9; its body
//   7  First paragraph.      starts at line 7 (a '#' line: heading + 1;
//   8                        a setext heading's body starts at + 2)
//   9  Second paragraph.
//
// Parts are cut only between paragraphs (runs of lines that hold a word):
// a paragraph that would take the running total above 800 starts a new
// part, unless the part is still empty. So 500/500/500 words give three
// parts, 400 + 400 one part of 800, and a lone 1,000-word paragraph one part
// of 1,000. Every section has at least one part (0 words when it is empty).
//
// Pure functions over valid UTF-8, callable from any thread; nothing fails.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::search {

inline constexpr std::uint64_t kMaxPartWords = 800;

// A page: no non-empty '/'-component begins with '.', and the last one is at
// least 4 bytes and ends in ".md" (ASCII case ignored):
//   pages:     a.md  x/Plan.MD  x/y.mD
//   not pages: notes/.drafts/a.md  .hidden.md  a/./b.md  .md  md  a.txt
bool is_indexable_path(std::string_view path);

// One front matter value as text: none for a missing key or null, a string
// unchanged, anything else as compact JSON (true, 3, ["a","b"]).
std::optional<std::string> frontmatter_text(const nlohmann::json& map, std::string_view key);

struct PageRow {
  std::string title;  // last component without its ".md": Projects/Plan.MD → Plan
  std::string kind;   // "source" when a component is exactly "Sources", else "note"
  std::optional<std::string> fm_type;
  std::optional<std::string> fm_area;
  std::string fm_tags = "[]";  // compact JSON array of strings
  std::optional<std::string> fm_updated;
};

// The row of an indexable page, from its path and its parsed front matter
// (absent when the page has none).
PageRow page_row(std::string_view path, const std::optional<nlohmann::json>& frontmatter);

struct SectionPart {
  std::string body;                    // the part's lines joined with LF
  std::optional<std::string> heading;  // none before the first heading
  std::uint64_t start_line = 0;        // 1-based
  std::uint64_t end_line = 0;          // 1-based, inclusive
  std::uint64_t words = 0;
  std::uint32_t part = 0;              // 0-based within its section
  std::uint32_t level = 0;             // 0 when there is no heading
};

// Runs of characters without the Unicode White_Space property.
std::uint64_t count_words(std::string_view line);

// Cuts one section into parts. `lines` are the page's lines without line
// ends; first_line, body_first_line and last_line are 1-based into them.
std::vector<SectionPart> split_sections(const std::vector<std::string_view>& lines,
                                        const std::optional<std::string>& heading, std::uint32_t level,
                                        std::uint64_t first_line, std::uint64_t body_first_line,
                                        std::uint64_t last_line);

// A page's row data and every part of every section, in write order.
struct PageRows {
  PageRow row;
  std::vector<SectionPart> parts;
};
PageRows page_rows(std::string_view path, std::string_view text);

}  // namespace tarnelo::search
