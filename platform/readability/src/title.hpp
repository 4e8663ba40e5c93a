// The page's title: its metadata's (JSON-LD, then Dublin Core, Open Graph,
// Weibo, a plain "title" and Twitter meta tags), else the <title> with the
// site's name cut off by the usual separators (" | ", " - ", " » ", ": ").
#pragma once

#include "dom.hpp"

#include <string>

namespace tarnelo::platform::readability {

std::string article_title(Node* root);

}  // namespace tarnelo::platform::readability
