/*
 * Turns HTML text into a tree of nodes owned by a Document, and supplies the edits, walks and text
 * helpers that work on it. Input first passes through limit_nesting, which drops tags that nest
 * too deep, then through gumbo, whose tree parse_html copies into the document's own nodes. Nodes
 * link to each other by raw pointers, and the editing functions keep a node's parent and that
 * parent's child list in step. Traversals use an explicit stack and visit nodes in document order.
 */
#include "dom.hpp"
#include "base/ascii.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>

namespace tarnelo::platform::readability {

namespace {

// Elements the parser closes by itself, so a missing end tag never deepens
// the tree.
bool closes_itself(std::string_view name) {
  return in_list(name, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "rb",
                        "rt", "rp", "rtc", "colgroup", "caption", "html", "head", "body"});
}

// These have no end tag, so counting one as open would leave the depth too high for the rest of
// the page.
bool is_void(std::string_view name) {
  return in_list(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                        "track", "wbr", "keygen", "frame", "basefont", "bgsound", "image"});
}

// limit_nesting copies what these hold verbatim, without counting tags inside.
bool is_raw_text(std::string_view name) {
  return in_list(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Past the end of a tag that starts at `pos` (just after its name): attribute
// values in quotes may hold '>'. Answers html.size() for a tag left open.
std::size_t tag_end(std::string_view html, std::size_t pos, bool& self_closing) {
  // Set only by a '/' directly before '>'. In <a href=x/> the slash belongs to the unquoted value,
  // so the flag stays false.
  self_closing = false;
  while (pos < html.size()) {
    const char c = html[pos];
    if (c == '>') return pos + 1;
    if (c == '/') {
      self_closing = pos + 1 < html.size() && html[pos + 1] == '>';
      ++pos;
      continue;
    }
    if (is_space(static_cast<unsigned char>(c))) {
      ++pos;
      continue;
    }
    // An attribute name, then maybe "=" and a value.
    while (pos < html.size() && !is_space(static_cast<unsigned char>(html[pos])) && html[pos] != '>' &&
           html[pos] != '/' && html[pos] != '=')
      ++pos;
    while (pos < html.size() && is_space(static_cast<unsigned char>(html[pos]))) ++pos;
    // A stray '=' without a name is consumed here too, so every pass of the outer loop moves
    // forward.
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(static_cast<unsigned char>(html[pos]))) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const std::size_t close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return html.size();
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_space(static_cast<unsigned char>(html[pos])) && html[pos] != '>') ++pos;
      }
    }
  }
  return html.size();
}

// Only `hay` is folded, so `needle` must already be lower case. The result counts from the start
// of `hay`, not from `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return base::ascii_lower(a) == b; });
  return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// For a tag gumbo does not know, the name is cut from the source text, so the parsed buffer must
// still be alive here.
std::string gumbo_tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return base::ascii_lower(std::string_view(piece.data, piece.length));
}

}  // namespace

// Null means absent, which differs from an empty value. Names are compared exactly, and parse_html
// stores them in lower case. Don't keep the pointer across changes to the attributes.
const std::string* Node::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

std::string Node::attr_or(std::string_view name) const {
  const std::string* v = attr(name);
  return v ? *v : std::string();
}

void Node::set_attr(std::string_view name, std::string value) {
  for (auto& [k, v] : attrs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(name), std::move(value));
}

void Node::remove_attr(std::string_view name) {
  std::erase_if(attrs, [&](const auto& a) { return a.first == name; });
}

// A separate list, so the caller can move or remove children while looping over it.
std::vector<Node*> Node::element_children() const {
  std::vector<Node*> out;
  for (Node* c : children)
    if (c->is_element()) out.push_back(c);
  return out;
}

// The document owns the node, which belongs to no tree until one of the linking functions below
// places it.
Node* Document::make_element(std::string tag) {
  Node& n = nodes_.emplace_back();
  n.kind = Node::Kind::Element;
  n.tag = std::move(tag);
  return &n;
}

Node* Document::make_text(std::string text) {
  Node& n = nodes_.emplace_back();
  n.kind = Node::Kind::Text;
  n.text = std::move(text);
  return &n;
}

// Works on the raw text by counting open tags, not by matching names. With max_depth 2, three
// nested divs around x lose the third start tag and the first end tag, leaving two divs around x;
// the text is kept.
std::string limit_nesting(std::string_view html, int max_depth) {
  std::string out;
  out.reserve(html.size());
  int depth = 0;
  std::size_t dropped = 0;  // start tags left out, whose end tags go too
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    out.append(html.substr(pos, lt - pos));
    pos = lt;
    // Copied whole so that tags inside a comment don't count; an unclosed comment takes the rest
    // of the input.
    if (html.substr(pos, 4) == "<!--") {
      const std::size_t end = html.find("-->", pos + 4);
      const std::size_t stop = end == std::string_view::npos ? html.size() : end + 3;
      out.append(html.substr(pos, stop - pos));
      pos = stop;
      continue;
    }
    const bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
    const std::size_t name_at = pos + (closing ? 2 : 1);
    // No tag name follows, as in "a < b" or a doctype: the '<' is copied and scanning resumes
    // right after it.
    if (name_at >= html.size() || !is_alpha(html[name_at])) {
      out.push_back('<');
      ++pos;
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < html.size() && !is_space(static_cast<unsigned char>(html[name_end])) && html[name_end] != '>' &&
           html[name_end] != '/')
      ++name_end;
    const std::string name = base::ascii_lower(html.substr(name_at, name_end - name_at));
    bool self_closing = false;
    const std::size_t end = tag_end(html, name_end, self_closing);
    const std::string_view tag = html.substr(pos, end - pos);
    pos = end;
    if (closing) {
      if (closes_itself(name) || is_void(name)) {
        out.append(tag);
      } else if (dropped > 0) {
        // The dropped tags are the innermost open ones, so end tags are set against them first.
        --dropped;
      } else {
        // A stray end tag must not push the depth below zero, or later tags could nest past the
        // limit.
        if (depth > 0) --depth;
        out.append(tag);
      }
      continue;
    }
    if (is_raw_text(name)) {
      // Copied through to its end tag: its text is no markup.
      const std::size_t close = find_ci(html, "</" + name, pos);
      const std::size_t stop = close == std::string_view::npos ? html.size() : close;
      out.append(tag);
      out.append(html.substr(pos, stop - pos));
      pos = stop;
      if (close != std::string_view::npos) {
        bool ignored = false;
        const std::size_t close_end = tag_end(html, close + 2 + name.size(), ignored);
        out.append(html.substr(close, close_end - close));
        pos = close_end;
      }
      continue;
    }
    // Nothing ends plaintext, so everything from its start tag on is copied and the scan stops.
    if (name == "plaintext") {
      out.append(html.substr(pos - tag.size()));
      return out;
    }
    if (is_void(name) || closes_itself(name) || self_closing) {
      out.append(tag);
    } else if (depth >= max_depth) {
      ++dropped;
    } else {
      ++depth;
      out.append(tag);
    }
  }
  // The text after the last '<' that was handled.
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

void parse_html(std::string_view html, Document& doc) {
  // Must outlive `output`, whose original_tag pieces point into this buffer.
  const std::string bounded = limit_nesting(html, 400);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, bounded.data(), bounded.size());
  std::vector<std::pair<const GumboNode*, Node*>> stack;
  const GumboNode* groot = output->document;
  for (unsigned i = groot->v.document.children.length; i-- > 0;)
    stack.emplace_back(static_cast<const GumboNode*>(groot->v.document.children.data[i]), doc.root());
  // Children are pushed in reverse so they are appended in order.
  while (!stack.empty()) {
    auto [g, parent] = stack.back();
    stack.pop_back();
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Node* n = doc.make_element(gumbo_tag_name(g->v.element));
        const GumboVector& attrs = g->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
          n->attrs.emplace_back(base::ascii_lower(a->name), a->value);
        }
        append_child(parent, n);
        const GumboVector& kids = g->v.element.children;
        for (unsigned i = kids.length; i-- > 0;) stack.emplace_back(static_cast<const GumboNode*>(kids.data[i]), n);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        append_child(parent, doc.make_text(g->v.text.text));
        break;
      // Comments are left out of the tree.
      default:
        break;
    }
  }
  // Names, values and text were copied into strings, so no node refers to gumbo's memory.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

// Only unlinks: the node keeps its own subtree, and its storage stays with the document. A node
// without a parent is left as it is.
void remove_node(Node* node) {
  if (!node->parent) return;
  auto& sib = node->parent->children;
  sib.erase(std::find(sib.begin(), sib.end(), node));
  node->parent = nullptr;
}

// Detaching first keeps a node in one child list at a time. `child` must not be `parent` or one of
// its ancestors, since a cycle would make the walks endless.
void append_child(Node* parent, Node* child) {
  remove_node(child);
  child->parent = parent;
  parent->children.push_back(child);
}

void insert_before(Node* parent, Node* child, Node* before) {
  remove_node(child);
  child->parent = parent;
  auto& sib = parent->children;
  // Looked up after the detach, which may have shifted positions. If `before` is null or not a
  // child of `parent`, the child goes to the end.
  sib.insert(std::find(sib.begin(), sib.end(), before), child);
}

// Does nothing when the old node has no parent. The nodes must differ, because the new one is
// detached before the old one's slot is looked up. The new node may come from inside the old one,
// which unwraps it.
void replace_node(Node* old_node, Node* new_node) {
  Node* parent = old_node->parent;
  if (!parent) return;
  remove_node(new_node);
  auto& sib = parent->children;
  *std::find(sib.begin(), sib.end(), old_node) = new_node;
  new_node->parent = parent;
  old_node->parent = nullptr;
}

// Appends after what `to` already holds and empties the source list in one go. `from` and `to`
// must differ, as the loop would otherwise grow the list it reads.
void move_children(Node* from, Node* to) {
  for (Node* c : from->children) {
    c->parent = to;
    to->children.push_back(c);
  }
  from->children.clear();
}

// Returning false from `visit` skips that node's subtree. Children are read after the visit, so it
// may change them, but siblings already on the stack are still visited even if they get detached.
void walk(Node* root, const std::function<bool(Node*)>& visit) {
  std::vector<Node*> stack{root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (!visit(n)) continue;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
}

// Leaves out the root itself, and gathers everything before returning, so callers can edit the
// tree while using the result.
std::vector<Node*> elements_by_tag(Node* root, std::initializer_list<std::string_view> tags) {
  std::vector<Node*> out;
  walk(root, [&](Node* n) {
    if (n != root && n->is_element() && in_list(n->tag, tags)) out.push_back(n);
    return true;
  });
  return out;
}

// Unlike elements_by_tag, the root can match. After a hit, the nodes left on the stack are popped
// without going deeper.
Node* first_by_tag(Node* root, std::string_view tag) {
  Node* found = nullptr;
  walk(root, [&](Node* n) {
    if (found) return false;
    if (n->is(tag)) found = n;
    return !found;
  });
  return found;
}

// Tests ancestors only, not the node itself. A max_depth of 1 looks at the parent alone; zero or
// less means no limit.
bool has_ancestor(const Node* node, std::string_view tag, int max_depth) {
  int depth = 0;
  for (const Node* p = node->parent; p; p = p->parent) {
    if (max_depth > 0 && depth >= max_depth) return false;
    if (p->is(tag)) return true;
    ++depth;
  }
  return false;
}

// Joins text without separators, so paragraphs "a" and "b" side by side give "ab".
std::string text_content(const Node* node) {
  std::string out;
  std::vector<const Node*> stack{node};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->kind == Node::Kind::Text) out += n->text;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::string inner_text(const Node* node) { return collapse_space(text_content(node)); }

std::size_t count_char(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// ASCII only: bytes of a multi-byte UTF-8 character never match, so such characters stay whole,
// no-break space included.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char c : text) {
    if (is_space(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // A space is written only once another character follows, so the ends come out trimmed: "  a
    // \n b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Inner runs of space stay as they are, unlike in collapse_space; text of nothing but spaces gives
// an empty string.
std::string trim_space(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && is_space(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && is_space(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

}  // namespace tarnelo::platform::readability
