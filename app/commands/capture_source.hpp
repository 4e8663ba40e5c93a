// capture_source: keeps a captured text, link or file as a source note
// under Sources/ (see app/capture/source_writer.hpp), with what could be
// fetched for a link: a video's oEmbed details, a PDF file, or a page's
// readable text when `keep` is "copy". A failed fetch keeps the link and
// answers a one-sentence `note` for the user; only bad arguments, an
// unknown vault and failed vault reads or writes are errors.
//
// Threads: the body blocks its caller (a command's task).
#pragma once

#include "app/capture/source_writer.hpp"
#include "app/commands/mod.hpp"

namespace tarnelo::app {

using capture::SourceArgs;

// The source note written, and what could not be fetched for it.
struct SourceNote {
  std::string path;
  std::optional<std::string> note;
  static constexpr std::string_view json_name = "SourceNote";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("path", &SourceNote::path), base::json::field("note", &SourceNote::note)};
  }
};

ShellResult<SourceNote> capture_source(AppState& state, SourceArgs args);


}  // namespace tarnelo::app
