// Mentions: whom a message text names with "@". A mention starts at the
// text's start or after Unicode White_Space or one of  ( [ { < " '  ; the
// candidate runs to the next white space or one of  , ; : ! ? ( ) [ ] { } < > " '
// and loses trailing '.' and '-'. It matches a person by short name (the id
// up to '@', then up to '·'), ASCII case ignored, or by the whole id exactly.
// One scan, no regular expressions; pure.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::e2e {

std::vector<std::string> find_mentions(std::string_view text, const std::vector<std::string>& people);

// A string member of an object; absent for any other value or type.
std::optional<std::string> json_string_field(const nlohmann::json& value, std::string_view key);

}  // namespace tarnelo::e2e
