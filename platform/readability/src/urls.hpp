// Links and media of an article made absolute against the page's base: the
// document's <base href> (itself resolved against the page address), else
// the page address. A link to a fragment of the page itself stays as it is;
// a javascript: or data: link becomes its text.
#pragma once

#include "dom.hpp"

#include <string>
#include <string_view>

namespace tarnelo::platform::readability {

// A scheme (a letter, then letters, digits, "+", "-", ".") followed by "://".
bool is_absolute_address(std::string_view address);

std::string document_base(Node* root, std::string_view address);

// `reference` resolved against `base`; unchanged when either does not parse.
std::string resolve_url(std::string_view base, std::string_view reference);

void absolutize(Node* article, const std::string& base, std::string_view address);

}  // namespace tarnelo::platform::readability
