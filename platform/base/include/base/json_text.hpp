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

// The JSON text with every character above U+007F written as a \uXXXX
// escape (a surrogate pair above U+FFFF), and broken UTF-8 as \ufffd: the
// text reads as the same value and is plain ASCII, which a consumer that
// widens UTF-8 to UTF-16 takes as one byte a character. Outside strings a
// JSON text has no such characters, so escaping them all is safe.
std::string ascii_json_text(std::string text);

}  // namespace tarnelo::base::json
