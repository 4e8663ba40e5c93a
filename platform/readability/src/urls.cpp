#include "urls.hpp"

#include "base/percent.hpp"
#include "base/ascii.hpp"

#include <boost/url.hpp>

namespace tarnelo::platform::readability {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim_c0_and_space(std::string_view text) {
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  return text;
}

// What the URL parser strips or drops from an address before reading it:
// C0 controls and spaces at both ends, tabs and line breaks anywhere.
std::string cleaned(std::string_view text) {
  std::string out;
  for (char c : trim_c0_and_space(text))
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The text a link's scheme is read from, lower-cased: what the URL parser
// drops is gone, and so is every other control (C0 and DEL), which a reader
// of the kept copy's Markdown may drop as well.
std::string effective_scheme_text(std::string_view href) {
  std::string out;
  for (char c : trim_c0_and_space(href))
    if ((!c0_or_space(c) || c == ' ') && c != 0x7F) out.push_back(c);
  return base::ascii_lower(out);
}

// Characters a URL may not hold as they are (blanks, quotes, non-ASCII).
bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
         c == '\\' || c == '^';
}

// Those characters escaped, so a link written loosely in a page still resolves.
std::string escaped(std::string_view text) { return base::percent_encode_if(text, &needs_escape); }

void fix_srcset(Node* n, const std::string& base) {
  const std::string* srcset = n->attr("srcset");
  if (!srcset) return;
  std::string out;
  std::size_t pos = 0;
  const std::string& s = *srcset;
  while (pos < s.size()) {
    while (pos < s.size() && (is_space(static_cast<unsigned char>(s[pos])) || s[pos] == ',')) ++pos;
    if (pos >= s.size()) break;
    std::size_t end = pos;
    while (end < s.size() && !is_space(static_cast<unsigned char>(s[end]))) ++end;
    std::string url = s.substr(pos, end - pos);
    if (!url.empty() && url.back() == ',') url.pop_back();
    std::size_t desc_end = s.find(',', end);
    if (desc_end == std::string::npos) desc_end = s.size();
    const std::string descriptor = trim_space(s.substr(end, desc_end - end));
    if (!out.empty()) out += ", ";
    out += resolve_url(base, url);
    if (!descriptor.empty()) out += " " + descriptor;
    pos = desc_end + 1;
  }
  n->set_attr("srcset", out);
}

}  // namespace

bool is_absolute_address(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = address[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(address[i])) return false;
  return true;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  try {
    // The views below point into these two.
    const std::string base_text = escaped(cleaned(base));
    const std::string ref_text = escaped(cleaned(reference));
    auto parsed_base = boost::urls::parse_uri(base_text);
    auto parsed_ref = boost::urls::parse_uri_reference(ref_text);
    if (!parsed_base || !parsed_ref) return std::string(reference);
    boost::urls::url dest;
    if (!boost::urls::resolve(*parsed_base, *parsed_ref, dest)) return std::string(reference);
    // Browsers write an empty path of an http(s) address as "/".
    if (dest.has_authority() && dest.encoded_path().empty() && (dest.scheme() == "http" || dest.scheme() == "https"))
      dest.set_encoded_path("/");
    return std::string(dest.buffer());
  } catch (const std::exception&) {
    // A malformed escape the parser let through: the link stays as written.
    return std::string(reference);
  }
}

std::string document_base(Node* root, std::string_view address) {
  for (Node* b : elements_by_tag(root, {"base"}))
    if (const std::string* href = b->attr("href")) return resolve_url(address, *href);
  return std::string(address);
}

void absolutize(Node* article, const std::string& base, std::string_view address) {
  const bool own_base = base == address;
  auto absolute = [&](const std::string& uri) {
    if (own_base && !uri.empty() && uri[0] == '#') return uri;
    return resolve_url(base, uri);
  };
  for (Node* a : elements_by_tag(article, {"a"})) {
    const std::string* href = a->attr("href");
    if (!href) continue;
    // Script and inline-data links do nothing useful in a kept copy and can
    // carry a page of their own: they become their text.
    const std::string scheme = effective_scheme_text(*href);
    if (scheme.rfind("javascript:", 0) == 0 || scheme.rfind("data:", 0) == 0) {
      a->tag = "span";
      a->attrs.clear();
      continue;
    }
    a->set_attr("href", absolute(*href));
  }
  for (Node* m : elements_by_tag(article, {"img", "picture", "figure", "video", "audio", "source"})) {
    for (const char* name : {"src", "poster"})
      if (const std::string* v = m->attr(name)) m->set_attr(name, absolute(*v));
    fix_srcset(m, base);
  }
}

}  // namespace tarnelo::platform::readability
