// Percent-encoding by an encode set: every byte for which `encode` is true
// becomes %XX (upper-case hex), the others are kept. The one encoder of the
// program: codec.hpp's component and path forms are built on it, and the
// link reader uses it with the URL serializer's sets.
//
// And the one decoder, in its two readings of a '%' that is not an escape:
//
//   percent_decode("a%2Fb%zz%4")         → "a/b%zz%4"   (kept as it is)
//   percent_decode("a+b", Plus::Blank)   → "a b"        (a query's form)
//   percent_decode_strict("a%zz")        → nullopt      (refused)
//   percent_decode_strict("a+b", Plus::Blank) → "a b"
//
// The bytes come back as they were escaped: whether they are UTF-8 is the
// caller's question.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::base {

std::string percent_encode_if(std::string_view text, bool (*encode)(unsigned char));

// What a '+' stands for: itself (a path, a fragment) or a blank (a query).
enum class Plus : bool { Kept, Blank };

// "%XX" (either case) becomes that byte; a '%' without two hex digits after
// it stays.
std::string percent_decode(std::string_view text, Plus plus = Plus::Kept);
// The same, but nullopt for a '%' without two hex digits after it.
std::optional<std::string> percent_decode_strict(std::string_view text, Plus plus = Plus::Kept);

}  // namespace tarnelo::base
