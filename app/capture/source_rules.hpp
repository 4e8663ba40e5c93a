// The text rules of keeping a source: titles and file names, which links are
// PDFs or videos, the oEmbed request address, and the note and link texts.
//
//   safe_title("What: A Story?")              → "What A Story"
//   title_from_link("https://h/My%20Notes.html") → "My Notes"
//   is_pdf_link("https://h/Report.PDF?x=1")    → true
//   is_video_link("https://m.youtube.com/…")   → true
//   oembed_address("https://youtu.be/x")       → "<YouTube endpoint>&url=https%3A%2F%2Fyoutu.be%2Fx"
//   add_sources_line("# Plan\n", "Sources/2026-03-05 A.md")
//                                              → "# Plan\n\nSources: [[Sources/2026-03-05 A]]\n"
//   add_captured_line(day, "- [[…|A]]")         the line after the last text of "## Captured"
//
// White space here is the title set: tab to carriage return, space, the
// no-break spaces, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF (not U+0085).
//
// Pure functions; safe from any thread.
#pragma once

#include "app/state/fetch_settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app::capture {

bool is_title_space(char32_t cp);
std::string trim_title_space(std::string_view text);

std::string safe_title(std::string_view title);
std::string title_from_link(std::string_view link);

bool is_pdf_link(std::string_view link);
bool is_video_link(std::string_view link);

// The oEmbed endpoints of the video services; tests point them at a
// loopback server (see fetch_settings()).
std::optional<std::string> oembed_address(std::string_view link, const OembedEndpoints& endpoints = {});

// application/x-www-form-urlencoded, as browsers serialize a form field.
std::string form_urlencode(std::string_view text);

// A JSON string literal with only ", \ and the controls escaped (non-ASCII
// and "/" as they are).
std::string json_string(std::string_view text);

struct SourceNoteFields {
  std::optional<std::string> source;
  std::string title;
  std::vector<std::string> tags;  // cleaned
  std::string captured;
  std::optional<std::string> related;
  std::optional<std::string> channel;
  std::optional<std::string> thumbnail;
  std::optional<std::string> attachment;
  std::string note;
  std::string item_text;
  std::string page_text;
  std::string transcript;
};
// Front matter, then the note, the item text, "## Copy" and
// "## Transcript". The link and the thumbnail come from outside: they are
// written by front_matter_value, so no text can add a key.
std::string source_note_text(const SourceNoteFields& fields);

// Each element without one leading '#', trimmed; empty ones dropped.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags);

// "Sources/x.md" → "Sources/x" (".md" in any case).
std::string link_target(std::string_view note_path);

std::string add_sources_line(std::string_view text, std::string_view note_path);
std::string add_captured_line(std::string_view text, std::string_view line);

}  // namespace tarnelo::app::capture
