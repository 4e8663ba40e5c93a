// Names from outside (a title, a file's own name) made into one vault path
// segment that the rules of vault_path.hpp accept:
//
//   portable_segment("aux.pdf")            → "aux_.pdf"   (a device name)
//   portable_segment(" .NET guide. ")      → "NET guide"  (no leading or trailing dots and blanks)
//   portable_segment("a/b:c\x01")          → "a b c"      (refused characters and controls become blanks)
//   portable_segment("<300 x>.pdf", 100)   → "<96 x>.pdf" (cut between characters, a short extension kept)
//
// Pure functions; safe from any thread.
#pragma once

#include "contracts/vault_path.hpp"

#include <string>
#include <string_view>

namespace tarnelo::contracts {

// NFC (invalid UTF-8 replaced first); control characters and / \ " * : < > ?
// | become blanks; leading and trailing dots and blanks go; a device name
// (CON, AUX, COM1, …) gets a '_' after its stem; a name longer than
// max_bytes is cut between characters, keeping an extension of up to 11
// ASCII letters and digits. Empty when nothing is left. Callers that put
// text around the name pass a smaller max_bytes.
std::string portable_segment(std::string_view name, std::size_t max_bytes = kMaxVaultSegmentBytes);

}  // namespace tarnelo::contracts
