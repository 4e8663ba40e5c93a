// Writing JSON text directly, for answers too large to build as values
// first. The bytes are those base::json::dump_compact writes.
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base::json {

// Appends a string's JSON text, quotes included: the two-letter escapes,
// \u00xx for other control characters, everything else as it is, and
// invalid UTF-8 replaced as dump_compact replaces it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnelo::base::json
