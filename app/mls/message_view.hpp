// Stored messages as the UI receives them, with a small preview of each
// reference (a page, a task line, a calendar event, a plain file) read from
// the referenced vault file when the view is built.
//
// Files are read through the file commands' read, so the same access rules
// hold as when the UI opens the file. Only the first 256 KiB of a file are
// read (a local copy reads a prefix, a server-only vault fetches only the
// chunks that cover it) and the first 65,536 characters used: another
// person's references cannot make every page read large files.
//
// Nothing here fails: a reference that cannot be read is {"kind","unavailable":true}.
#pragma once

#include "app/state/app_state.hpp"
#include "e2e/store.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnelo::app {

inline constexpr std::uint64_t kPreviewReadBytes = 256 * 1024;
inline constexpr std::size_t kPreviewChars = 65536;

// What one answer may read of referenced files in all: a page of 50 messages
// with 20 references each would otherwise read 250 MiB, one file after the
// other. References past the budget show as unavailable.
struct PreviewBudget {
  std::uint64_t bytes = 8 * 1024 * 1024;
};

nlohmann::json message_view_json(AppState& state, const e2e::LocalMessage& message, PreviewBudget* budget = nullptr);
nlohmann::json message_refs_json(AppState& state, const nlohmann::json& ref, PreviewBudget* budget = nullptr);
// The views of one page of messages, their references read under one budget.
nlohmann::json page_views_json(AppState& state, const std::vector<e2e::LocalMessage>& messages);
// (title, snippet) of a file's text by the reference's kind.
std::pair<std::string, std::string> ref_preview(std::string_view kind, std::string_view path,
                                                std::optional<std::uint64_t> line, const std::optional<std::string>& uid,
                                                std::string_view text);

}  // namespace tarnelo::app
