// Small text codecs shared by every module: base64 (standard and URL-safe),
// hex, percent-encoding of URL components; the UTF-8 and Unicode helpers
// come with it (unicode.hpp).
// All functions are pure and thread-safe.
#pragma once

#include "base/unicode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::base {

using Bytes = std::vector<std::uint8_t>;

// URL-safe alphabet ('-', '_'), never padded.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict: refuses padding, '+', '/', other characters, a length of 1 mod 4
// and non-zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

// Standard alphabet with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Whether base64_decode takes text without its '=' padding.
enum class Base64Padding : std::uint8_t {
  Optional,  // "aGk" and "aGk=" both read as "hi"
  Required,  // only "aGk=": a length that is not a multiple of 4 is refused
};
// Standard alphabet; padding, when present, correct (and with Required,
// present); trailing bits must be zero. The empty text is zero bytes.
std::optional<Bytes> base64_decode(std::string_view text, Base64Padding padding = Base64Padding::Optional);

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Either case; nullopt for an odd length or a character that is not hex.
std::optional<Bytes> hex_decode(std::string_view text);

// Keeps ASCII letters, digits, '-', '.', '_' and '~'; every other byte becomes
// %XX (upper-case hex). For one path segment or one query value.
std::string percent_encode_component(std::string_view text);
// As above but also keeps '/': for a whole vault path put into a URL.
std::string percent_encode_path(std::string_view text);

}  // namespace tarnelo::base
