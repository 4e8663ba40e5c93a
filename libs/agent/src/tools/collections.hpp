// What the calendar and contact tools share: finding the item files of
// calendars and address books, and writing property values.
#pragma once

#include "agent/tool.hpp"

#include <string>
#include <vector>

namespace tarnelo::agent {

struct CollectionFile {
  std::string collection;  // the folder name after the root ("Work" in Calendar/Work/x.ics)
  std::string path;
};

// Readable files ending in `extension` with at least two path components
// after the first one named `root`, in listing order.
tl::expected<std::vector<CollectionFile>, ToolError> list_collection_files(const ToolContext& context,
                                                                           const VaultId& vault, std::string_view root,
                                                                           std::string_view extension);

// A property value as the tools write it: '\' ';' ',' escaped, every line
// break (LF, CR LF, CR, U+0085, U+2028, U+2029) as "\n", other control
// characters but TAB dropped, so no value can start a property of its own.
std::string escape_property_text(std::string_view text);

}  // namespace tarnelo::agent
