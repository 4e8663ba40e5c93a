// The readable part of a web page: its title and main text, as Markdown.
//
//   read_article   parses the HTML by the HTML standard's rules (any input is
//                  a document) and finds the article the way reader views do:
//                  scripts, styles, hidden and aria-hidden nodes go; blocks
//                  are scored by their paragraphs, commas and text length and
//                  lose by their link density and "sidebar"-like class names;
//                  the best block and its worthy siblings are the article,
//                  cleaned of forms, share bars and link lists. Links and
//                  images are made absolute against the page's address and
//                  its <base>. The title comes from the page's metadata
//                  (JSON-LD, Dublin Core, Open Graph, Twitter) or its <title>
//                  less the site name.
//   to_markdown    writes an article as CommonMark (with GFM tables) that
//                  reads back as the same text: every character that could
//                  start markup is escaped, lists nest, a code fence is longer
//                  than any run of backticks inside it.
//
// The page address must be absolute ("scheme://…"); anything else is refused.
// Every walk over the tree is a loop with its own stack, and nesting deeper
// than kMaxDepth is flattened before parsing, so no input reaches the call
// stack's limit or makes the parser quadratic.
//
// Pure functions; safe from any thread.
#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tarnelo::platform::readability {

inline constexpr int kMaxDepth = 400;

class ArticleTree;  // the article's cleaned nodes

struct Article {
  std::string title;  // trimmed; empty when the page names none
  std::shared_ptr<const ArticleTree> content;
};

// Fails with a short reason: "the page address is not absolute", "no body".
tl::expected<Article, std::string> read_article(std::string_view html, std::string_view address);

// Fails only on an article without content.
tl::expected<std::string, std::string> to_markdown(const Article& article);

// The article's text as plain words (for comparisons and tests).
std::string article_text(const Article& article);

}  // namespace tarnelo::platform::readability
