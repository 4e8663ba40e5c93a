/*
 * Picks one title for a parsed page by trying sources in turn and stopping at the first that
 * yields text. JSON-LD blocks are read first, then the meta tags, gathered into a map, and last a
 * title worked out from the title element and the headings. That last step also serves the first:
 * when a JSON-LD object's name and headline differ, both are measured against it. Whichever source
 * wins, entities left in it are decoded and its ends trimmed on the way out.
 */
#include "title.hpp"

#include "base/unicode.hpp"
#include "base/ascii.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <regex>

namespace tarnelo::platform::readability {

namespace {

// Blanks at the ends count as well and empty text gives 1, so " a b" counts as 3. The thresholds
// in heuristic_title are applied to such untrimmed pieces.
std::size_t word_count(const std::string& text) {
  // As splitting at runs of white space counts pieces: runs + 1.
  std::size_t runs = 0;
  bool in_space = false;
  for (char c : text) {
    const bool s = is_space(static_cast<unsigned char>(c));
    if (s && !in_space) ++runs;
    in_space = s;
  }
  return runs + 1;
}

std::size_t char_length(const std::string& text) { return base::utf8_length(text); }

// The multi-byte marks stand outside the brackets because a char regex works on bytes, and a class
// would match any single byte of them.
const std::regex kSeparator{" (?:[\\|\\-\\\\/>]|»|–|—) "};
const std::regex kHierarchical{" (?:[\\\\/>]|») "};

// Past the first of | - \\ / > » – — in the text (0 when there is none).
std::size_t after_first_separator(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|' || c == '-' || c == '\\' || c == '/' || c == '>') return i + 1;
    // The mark's whole byte length is skipped (2 for », 3 for the dashes), so the rest starts on a
    // character.
    for (std::string_view s : {"»", "–", "—"})
      if (text.compare(i, s.size(), s) == 0) return i + s.size();
  }
  return 0;
}

// Cuts the title at a separator, else at a colon, else swaps a very short or long one for the
// page's h1. The last test can undo any of these and return the title element's text, which is
// empty when there is no such element.
std::string heuristic_title(Node* root) {
  Node* title_node = first_by_tag(root, "title");
  const std::string orig = title_node ? trim_space(collapse_space(text_content(title_node))) : std::string();
  std::string cur = orig;
  bool hierarchical = false;
  if (std::regex_search(cur, kSeparator)) {
    hierarchical = std::regex_search(cur, kHierarchical);
    std::size_t last = 0;
    // Ends on the last match, so only the final part is dropped: "A - B | Site" keeps "A - B".
    for (auto it = std::sregex_iterator(orig.begin(), orig.end(), kSeparator); it != std::sregex_iterator(); ++it)
      last = static_cast<std::size_t>(it->position());
    cur = orig.substr(0, last);
    if (word_count(cur) < 3) {
      // Too little stands before the last separator, so the site's name is taken to come first:
      // "Site | One two three four five" keeps the five words.
      cur = orig.substr(after_first_separator(orig));
    }
  } else if (cur.find(": ") != std::string::npos) {
    bool matches = false;
    // A heading equal to the whole title shows that the colon belongs to it, so nothing is cut.
    for (Node* h : elements_by_tag(root, {"h1", "h2"}))
      if (trim_space(text_content(h)) == trim_space(cur)) matches = true;
    if (!matches) {
      // "Site: One two three four five" keeps what follows the colon. If fewer than three words
      // follow the last colon, the cut moves to the first; if more than five precede the first,
      // the title stays whole.
      cur = orig.substr(orig.rfind(':') + 1);
      if (word_count(cur) < 3) cur = orig.substr(orig.find(':') + 1);
      else if (word_count(orig.substr(0, orig.find(':'))) > 5) cur = orig;
    }
  } else if (char_length(cur) > 150 || char_length(cur) < 15) {
    // With no h1 or several there is no single candidate, and the title stays.
    const auto ones = elements_by_tag(root, {"h1"});
    if (ones.size() == 1) cur = inner_text(ones[0]);
  }
  cur = trim_space(cur);
  static const std::regex spaces{"\\s{2,}"};
  cur = std::regex_replace(cur, spaces, " ");
  const std::size_t words = word_count(cur);
  static const std::regex seps{"(?:[\\|\\-\\\\/>]|»|–|—)+"};
  // A result of four words or fewer is kept only if a hierarchical mark was found and exactly one
  // word was cut. "Guide to tea » Shop" has 4 words without the mark and 3 after the cut, so
  // "Guide to tea" stays; with "|" the full title returns.
  if (words <= 4 && (!hierarchical || words != word_count(std::regex_replace(orig, seps, "")) - 1)) cur = orig;
  return cur;
}

std::vector<std::string> word_tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_') {
      cur.push_back(base::ascii_lower(c));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The share of b's text whose words also occur in a; extra words in a cost nothing. For "big red
// fox" and "big red dog", "dog" is 3 of 11 characters, giving 0.73, just under the 0.75 the caller
// asks for. The early return also keeps the divisor from being zero.
double similarity(const std::string& a, const std::string& b) {
  const auto ta = word_tokens(a);
  const auto tb = word_tokens(b);
  if (ta.empty() || tb.empty()) return 0;
  std::vector<std::string> unique_b;
  for (const auto& t : tb)
    if (std::find(ta.begin(), ta.end(), t) == ta.end()) unique_b.push_back(t);
  return 1 - static_cast<double>(joined(unique_b).size()) / static_cast<double>(joined(tb).size());
}

const std::regex kArticleTypes{
    "^Article|AdvertiserContentArticle|NewsArticle|AnalysisNewsArticle|AskPublicNewsArticle|BackgroundNewsArticle|"
    "OpinionNewsArticle|ReportageNewsArticle|ReviewNewsArticle|Report|SatiricalArticle|ScholarlyArticle|"
    "MedicalScholarlyArticle|SocialMediaPosting|BlogPosting|LiveBlogPosting|DiscussionForumPosting|TechArticle|"
    "APIReference$"};

// Used as a predicate over array elements of any kind; a "@type" that is a list does not count.
bool article_type(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const auto t = value.find("@type");
  return t != value.end() && t->is_string() && std::regex_search(t->get<std::string>(), kArticleTypes);
}

// The first block that proves to be a schema.org article settles the answer. If it has neither
// name nor headline the result is empty and the caller goes on to the meta tags.
std::string json_ld_title(Node* root) {
  static const std::regex schema{"^https?://schema\\.org/?$"};
  static const std::regex cdata{"^\\s*<!\\[CDATA\\[|\\]\\]>\\s*$"};
  for (Node* script : elements_by_tag(root, {"script"})) {
    if (script->attr_or("type") != "application/ld+json") continue;
    nlohmann::json parsed;
    try {
      // CDATA markers around the script are not JSON and must go first. A block that still fails
      // to parse is skipped, not fatal.
      parsed = nlohmann::json::parse(std::regex_replace(text_content(script), cdata, ""));
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    if (parsed.is_array()) {
      const auto it = std::find_if(parsed.begin(), parsed.end(), article_type);
      if (it == parsed.end()) continue;
      nlohmann::json found = *it;
      parsed = std::move(found);
    }
    if (!parsed.is_object()) continue;
    // Checked before "@graph" is opened, because the node picked there replaces the outer object
    // that carries the context.
    const auto ctx = parsed.find("@context");
    bool schema_org = false;
    if (ctx != parsed.end() && ctx->is_string()) schema_org = std::regex_search(ctx->get<std::string>(), schema);
    if (ctx != parsed.end() && ctx->is_object()) {
      const auto vocab = ctx->find("@vocab");
      schema_org = vocab != ctx->end() && vocab->is_string() && std::regex_search(vocab->get<std::string>(), schema);
    }
    if (!schema_org) continue;
    if (!parsed.contains("@type") && parsed.contains("@graph") && parsed["@graph"].is_array()) {
      const auto& graph = parsed["@graph"];
      const auto it = std::find_if(graph.begin(), graph.end(), article_type);
      if (it == graph.end()) continue;
      nlohmann::json found = *it;
      parsed = std::move(found);
    }
    if (!article_type(parsed)) continue;
    const auto name = parsed.find("name");
    const auto headline = parsed.find("headline");
    const bool has_name = name != parsed.end() && name->is_string();
    const bool has_headline = headline != parsed.end() && headline->is_string();
    if (has_name && has_headline && *name != *headline) {
      const std::string title = heuristic_title(root);
      // The headline wins only when it alone resembles the page's title; if both do or neither
      // does, the name is used.
      const bool name_matches = similarity(name->get<std::string>(), title) > 0.75;
      const bool headline_matches = similarity(headline->get<std::string>(), title) > 0.75;
      return trim_space(headline_matches && !name_matches ? headline->get<std::string>() : name->get<std::string>());
    }
    if (has_name) return trim_space(name->get<std::string>());
    if (has_headline) return trim_space(headline->get<std::string>());
    return {};
  }
  return {};
}

// Entities left in a value after the parser decoded it once.
std::string unescape_entities(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  static const std::map<std::string, std::string> names{
      {"quot", "\""}, {"amp", "&"}, {"apos", "'"}, {"lt", "<"}, {"gt", ">"}};
  std::string out;
  std::size_t pos = 0;
  // One pass whose output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". Other
  // named entities stay as written.
  static const std::regex any{"&(quot|amp|apos|lt|gt);|&#(?:x([0-9a-fA-F]+)|([0-9]+));"};
  for (auto it = std::sregex_iterator(text.begin(), text.end(), any); it != std::sregex_iterator(); ++it) {
    out += text.substr(pos, static_cast<std::size_t>(it->position()) - pos);
    pos = static_cast<std::size_t>(it->position() + it->length());
    if ((*it)[1].matched) {
      out += names.at((*it)[1].str());
      continue;
    }
    // Cutting to 8 hex or 9 decimal digits keeps the number within 32 bits, so stoul cannot throw
    // out_of_range.
    unsigned long cp = (*it)[2].matched ? std::stoul((*it)[2].str().substr(0, 8), nullptr, 16)
                                        : std::stoul((*it)[3].str().substr(0, 9), nullptr, 10);
    // Zero, surrogates and values beyond Unicode become U+FFFD; "&#55296;" (0xD800) is one.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    base::utf8_append(out, static_cast<char32_t>(cp));
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

std::string article_title(Node* root) {
  std::string title = json_ld_title(root);
  if (title.empty()) {
    static const std::regex property{"\\s*(article|dc|dcterm|og|twitter)\\s*:\\s*(author|creator|description|"
                                     "published_time|title|site_name)\\s*",
                                     std::regex::icase};
    static const std::regex name_pattern{"^\\s*(?:(dc|dcterm|og|twitter|parsely|weibo:(article|webpage))\\s*[-\\.:]\\s*)?"
                                         "(author|creator|pub-date|description|title|site_name)\\s*$",
                                         std::regex::icase};
    std::map<std::string, std::string> values;
    // Lower-cases and drops blanks so spellings share a key; with dots set, "DC.Title" becomes
    // "dc:title".
    auto key_of = [](std::string text, bool dots) {
      std::string out;
      for (char c : base::ascii_lower(text))
        if (!is_space(static_cast<unsigned char>(c))) out.push_back(dots && c == '.' ? ':' : c);
      return out;
    };
    for (Node* meta : elements_by_tag(root, {"meta"})) {
      const std::string content = meta->attr_or("content");
      if (content.empty()) continue;
      bool matched = false;
      if (const std::string* prop = meta->attr("property")) {
        std::smatch m;
        if (std::regex_search(*prop, m, property)) {
          matched = true;
          // A later tag with the same key overwrites an earlier one, even with a blank value.
          values[key_of(m[0].str(), false)] = trim_space(content);
        }
      }
      const std::string* name = meta->attr("name");
      // The name is looked at only when the tag's property did not match.
      if (!matched && name && std::regex_search(*name, name_pattern)) values[key_of(*name, true)] = trim_space(content);
    }
    // This list sets the priority, not the order of tags in the page.
    for (const char* key : {"dc:title", "dcterm:title", "og:title", "weibo:article:title", "weibo:webpage:title",
                            "title", "twitter:title", "parsely-title"}) {
      const auto it = values.find(key);
      if (it != values.end() && !it->second.empty()) {
        title = it->second;
        break;
      }
    }
  }
  if (title.empty()) title = heuristic_title(root);
  return trim_space(unescape_entities(title));
}

}  // namespace tarnelo::platform::readability
