// The article finder. Blocks are scored the way reader views score them:
// each paragraph-like element with 25 characters or more gives 1 point, one
// per comma and one per 100 characters (at most 3) to its parent, half to
// its grandparent and a third of a level to each ancestor above, up to five
// levels; class names and ids that read like content or like clutter add or
// take 25. The candidate with the best score after scaling by (1 - link
// density) is the article, with the siblings that score near it. A first try
// that keeps less than 500 characters is repeated with the filters relaxed.
#include "readability/readability.hpp"

#include "dom.hpp"
#include "markdown.hpp"
#include "title.hpp"
#include "urls.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

namespace tarnelo::platform::readability {

// Owns the parse together with the pointer into it: `article` is a node in `doc`'s arena, so it is
// valid only while this object lives. It stays null until read_article stores what grab_article
// returned.
class ArticleTree {
 public:
  Document doc;
  Node* article = nullptr;
};

namespace {

// Compared with std::string sizes, so it counts bytes, not letters. It ends the tries in
// read_article and also caps the size of a share bar that prep_article may drop.
constexpr std::size_t kCharThreshold = 500;
constexpr std::size_t kTopCandidates = 5;

// The expressions are searched, not matched whole, so part of a word is enough: "subheader" hits
// `header`. `maybe` outvotes `unlikely`: the class "sidebar content" hits both, and the element
// stays.
struct Patterns {
  std::regex unlikely{
      "-ad-|ai2html|banner|breadcrumbs|combx|comment|community|cover-wrap|disqus|extra|footer|gdpr|header|legends|"
      "menu|related|remark|replies|rss|shoutbox|sidebar|skyscraper|social|sponsor|supplemental|ad-break|agegate|"
      "pagination|pager|popup|yom-remote",
      std::regex::icase | std::regex::optimize};
  std::regex maybe{"and|article|body|column|content|main|mathjax|shadow", std::regex::icase | std::regex::optimize};
  std::regex positive{
      "article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story",
      std::regex::icase | std::regex::optimize};
  // The four `hid` forms together catch it only as a whole word, so "hid" and "box hid" count but
  // "hide" does not.
  std::regex negative{
      "-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|footer|gdpr|masthead|media|meta|outbrain|"
      "promo|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|shopping|tags|widget",
      std::regex::icase | std::regex::optimize};
  std::regex byline{"byline|author|dateline|writtenby|p-author", std::regex::icase | std::regex::optimize};
  std::regex share{"(\\b|_)(share|sharedaddy)(\\b|_)", std::regex::icase | std::regex::optimize};
  std::regex videos{
      "//(www\\.)?((dailymotion|youtube|youtube-nocookie|player\\.vimeo|v\\.qq)\\.com|(archive|upload\\.wikimedia)\\."
      "org|player\\.twitch\\.tv)",
      std::regex::icase | std::regex::optimize};
  std::regex sentence_end{"\\.( |$)", std::regex::optimize};
};

// Built on the first call and shared from then on, as compiling these expressions for each element
// would be slow.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool search(const std::regex& r, const std::string& text) { return !text.empty() && std::regex_search(text, r); }

// The blank keeps the end of the class and the start of the id from joining into a word that
// neither holds.
std::string match_string(const Node* n) { return n->attr_or("class") + " " + n->attr_or("id"); }

bool is_phrasing(const Node* n) {
  if (n->kind == Node::Kind::Text) return true;
  if (in_list(n->tag, {"abbr", "audio", "b", "bdo", "br", "button", "cite", "code", "data", "datalist", "dfn", "em",
                       "embed", "i", "img", "input", "kbd", "label", "mark", "math", "meter", "noscript", "object",
                       "output", "progress", "q", "ruby", "samp", "script", "select", "small", "span", "strong", "sub",
                       "sup", "textarea", "time", "var", "wbr"}))
    return true;
  // These take the nature of their content: a link around text is phrasing, a link around a div is
  // a block. An empty one counts as phrasing.
  if (in_list(n->tag, {"a", "del", "ins"})) {
    for (const Node* c : n->children)
      if (!is_phrasing(c)) return false;
    return true;
  }
  return false;
}

bool is_whitespace_node(const Node* n) {
  if (n->kind == Node::Kind::Text) return trim_space(n->text).empty();
  return n->is("br");
}

bool is_visible(const Node* n) {
  const std::string style = base::ascii_lower(n->attr_or("style"));
  // Blanks go first, so that "display : none" and "display:none" are found by one search.
  std::string compact;
  for (char c : style)
    if (!is_space(static_cast<unsigned char>(c))) compact.push_back(c);
  if (compact.find("display:none") != std::string::npos) return false;
  if (compact.find("visibility:hidden") != std::string::npos) return false;
  if (n->attr("hidden")) return false;
  if (const auto* aria = n->attr("aria-hidden"); aria && *aria == "true") {
    const std::string cls = n->attr_or("class");
    if (cls.find("fallback-image") == std::string::npos) return false;
  }
  return true;
}

// The share of text inside links, with links to a place on the same page counted at 0.3. With 200
// bytes of text, 100 of them in a "#note" link, the result is 30 / 200 = 0.15. The cast is for
// elements_by_tag's signature; nothing is changed here.
double link_density(const Node* n) {
  const std::size_t length = inner_text(n).size();
  if (length == 0) return 0;
  double links = 0;
  for (Node* a : elements_by_tag(const_cast<Node*>(n), {"a"})) {
    const std::string href = a->attr_or("href");
    const double coefficient = !href.empty() && href[0] == '#' ? 0.3 : 1.0;
    links += static_cast<double>(inner_text(a).size()) * coefficient;
  }
  return links / static_cast<double>(length);
}

// Class and id are judged apart, so the result lies between -50 and 50. A name that hits both
// lists cancels out: "post-meta" gives 0. With `weigh` off the names have no say at all.
int class_weight(const Node* n, bool weigh) {
  if (!weigh) return 0;
  int weight = 0;
  const auto& p = patterns();
  const std::string cls = n->attr_or("class");
  const std::string id = n->attr_or("id");
  if (search(p.negative, cls)) weight -= 25;
  if (search(p.positive, cls)) weight += 25;
  if (search(p.negative, id)) weight -= 25;
  if (search(p.positive, id)) weight += 25;
  return weight;
}

// Overwrites the score, so callers check `scored` first or they would lose points already
// gathered. A div with class "content" starts at 5 + 25 = 30.
void initialize(Node* n, bool weigh) {
  n->scored = true;
  double score = 0;
  if (n->tag == "div") score = 5;
  else if (in_list(n->tag, {"pre", "td", "blockquote"})) score = 3;
  else if (in_list(n->tag, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) score = -3;
  else if (in_list(n->tag, {"h1", "h2", "h3", "h4", "h5", "h6", "th"})) score = -5;
  n->score = score + class_weight(n, weigh);
}

bool has_single_tag_inside(const Node* n, std::string_view tag) {
  const auto kids = n->element_children();
  if (kids.size() != 1 || !kids[0]->is(tag)) return false;
  for (const Node* c : n->children)
    if (c->kind == Node::Kind::Text && !trim_space(c->text).empty()) return false;
  return true;
}

// Looks through the whole subtree, not just the children, so an image deep inside a span counts
// too. Text nodes have an empty tag and match nothing.
bool has_child_block(const Node* n) {
  std::vector<const Node*> stack(n->children.begin(), n->children.end());
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (in_list(c->tag, {"blockquote", "dl", "div", "img", "ol", "p", "pre", "table", "ul"})) return true;
    stack.insert(stack.end(), c->children.begin(), c->children.end());
  }
  return false;
}

// Only line breaks and rules may remain. An image, or even an empty span, makes the element count
// as not empty.
bool is_empty_element(const Node* n) {
  if (!trim_space(text_content(n)).empty()) return false;
  for (const Node* c : n->children)
    if (c->is_element() && !c->is("br") && !c->is("hr")) return false;
  return true;
}

// All filters start on; read_article turns them off one after another in its later tries.
struct Flags {
  bool strip_unlikely = true;
  bool weight_classes = true;
  bool clean_conditionally = true;
};

// Scripts, styles and hidden content leave before anything is scored; runs of
// <br> become paragraph breaks and <font> a span.
void prepare(Document& doc) {
  // Gathered first and unlinked after the walk, so that no child list changes while it is being
  // walked.
  std::vector<Node*> gone;
  walk(doc.root(), [&](Node* n) {
    if (!n->is_element()) return true;
    if (in_list(n->tag, {"script", "style", "noscript", "template", "link"}) || !is_visible(n)) {
      gone.push_back(n);
      return false;
    }
    if (n->tag == "font") n->tag = "span";
    return true;
  });
  for (Node* n : gone) remove_node(n);

  // <br><br>…: what follows up to the next block becomes a paragraph.
  for (Node* br : elements_by_tag(doc.root(), {"br"})) {
    // An earlier <br> in the same run may have taken this one out already.
    if (!br->parent) continue;
    auto& sib = br->parent->children;
    auto it = std::find(sib.begin(), sib.end(), br);
    auto next = std::next(it);
    while (next != sib.end() && is_whitespace_node(*next) && !(*next)->is("br")) ++next;
    if (next == sib.end() || !(*next)->is("br")) continue;
    // Remove the following <br>s.
    Node* parent = br->parent;
    // Each round looks up `br` again, because removing a sibling invalidates iterators into the
    // child list. White space between the breaks is stepped over, not removed.
    while (true) {
      auto& s = parent->children;
      auto at = std::find(s.begin(), s.end(), br);
      auto after = std::next(at);
      while (after != s.end() && is_whitespace_node(*after) && !(*after)->is("br")) ++after;
      if (after == s.end() || !(*after)->is("br")) break;
      remove_node(*after);
    }
    Node* p = doc.make_element("p");
    replace_node(br, p);
    // Moving a sibling into `p` takes it out of the parent's list, so the element after `p` is a
    // new one each round. A single <br> is phrasing and moves along as a line break.
    while (true) {
      auto& s = parent->children;
      auto at = std::find(s.begin(), s.end(), p);
      auto after = std::next(at);
      if (after == s.end()) break;
      Node* next_node = *after;
      if (next_node->is("br")) {
        auto beyond = std::next(after);
        while (beyond != s.end() && is_whitespace_node(*beyond) && !(*beyond)->is("br")) ++beyond;
        // A second run of breaks ends this paragraph. It stays in place and gets its own paragraph
        // when the outer loop reaches it.
        if (beyond != s.end() && (*beyond)->is("br")) break;
      }
      if (!is_phrasing(next_node)) break;
      append_child(p, next_node);
    }
    while (!p->children.empty() && is_whitespace_node(p->children.back())) remove_node(p->children.back());
    // A paragraph may not hold another one, so the outer one becomes a div.
    if (p->parent && p->parent->is("p")) p->parent->tag = "div";
  }
}

double text_density(Node* n, std::initializer_list<std::string_view> tags) {
  const std::size_t total = inner_text(n).size();
  if (total == 0) return 0;
  std::size_t child = 0;
  for (Node* c : elements_by_tag(n, tags)) child += inner_text(c).size();
  return static_cast<double>(child) / static_cast<double>(total);
}

// Tells tables of data from tables used for layout, which the later cleaning treats differently.
// Headings, captions or a summary settle it at once, even with a table nested inside. Otherwise
// size decides: 3 rows of 4 cells make 12, above 10, so data; 2 rows of 4 make 8, so layout. A
// single row or column is layout however long it is.
void mark_data_tables(Node* root) {
  for (Node* table : elements_by_tag(root, {"table"})) {
    if (table->attr_or("role") == "presentation") continue;
    if (table->attr_or("datatable") == "0") continue;
    if (table->attr("summary") || first_by_tag(table, "caption") || first_by_tag(table, "col") ||
        first_by_tag(table, "colgroup") || first_by_tag(table, "tfoot") || first_by_tag(table, "thead") ||
        first_by_tag(table, "th")) {
      table->data_table = true;
      continue;
    }
    if (first_by_tag(table, "table")) continue;
    const auto rows = elements_by_tag(table, {"tr"});
    std::size_t cols = 0;
    for (Node* r : rows) cols = std::max(cols, r->element_children().size());
    if (rows.size() == 1 || cols == 1) continue;
    table->data_table = rows.size() >= 10 || cols > 4 || rows.size() * cols > 10;
  }
}

// Starts at the parent, so a data table does not count as being inside itself.
bool in_data_table(const Node* n) {
  for (const Node* p = n->parent; p; p = p->parent)
    if (p->is("table") && p->data_table) return true;
  return false;
}

void clean_tag(Node* root, std::string_view tag) {
  for (Node* n : elements_by_tag(root, {tag})) {
    // Embedded players are spared when one of their attribute values names a known video host.
    // Other tags go without a look at their attributes.
    if (tag == "iframe" || tag == "embed" || tag == "object") {
      std::string attrs;
      for (const auto& [k, v] : n->attrs) attrs += v + " ";
      if (search(patterns().videos, attrs)) continue;
    }
    remove_node(n);
  }
}

void clean_conditionally(Node* root, std::string_view tag, const Flags& flags) {
  if (!flags.clean_conditionally) return;
  auto list = elements_by_tag(root, {tag});
  // Backwards through document order, so nested elements are judged before the ones around them,
  // and an outer element is measured by what is left in it.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Node* n = *it;
    if (!n->parent) continue;
    if (tag == "table" && n->data_table) continue;
    if (in_data_table(n) || has_ancestor(n, "code")) continue;
    bool is_list = tag == "ul" || tag == "ol";
    if (!is_list) {
      std::size_t list_len = 0;
      for (Node* l : elements_by_tag(n, {"ul", "ol"})) list_len += inner_text(l).size();
      const std::size_t total = inner_text(n).size();
      // A block whose text is more than nine tenths list items is treated as a list: 950 bytes of
      // 1000 give 0.95. This switches off the tests below that expect prose.
      is_list = total > 0 && static_cast<double>(list_len) / static_cast<double>(total) > 0.9;
    }
    const int weight = class_weight(n, flags.weight_classes);
    // Points from the scoring pass count here too: a weight of -25 with a score of 10 gives -15
    // and the element goes, while a score of 30 would save it from this test.
    if (weight + (n->scored ? n->score : 0) < 0) {
      remove_node(n);
      continue;
    }
    const std::string text = inner_text(n);
    // Ten commas are taken as a sign of prose, and no further test is made.
    if (count_char(text, ',') >= 10) continue;
    const double p = static_cast<double>(elements_by_tag(n, {"p"}).size());
    const double img = static_cast<double>(elements_by_tag(n, {"img"}).size());
    // Lowered by 100 so that list items outweigh paragraphs only in bulk: with 3 paragraphs, 103
    // items still pass and 104 do not.
    const double li = static_cast<double>(elements_by_tag(n, {"li"}).size()) - 100;
    const double input = static_cast<double>(elements_by_tag(n, {"input"}).size());
    const double heading_density = text_density(n, {"h1", "h2", "h3", "h4", "h5", "h6"});
    int embeds = 0;
    for (Node* e : elements_by_tag(n, {"object", "embed", "iframe"})) {
      std::string attrs;
      for (const auto& [k, v] : e->attrs) attrs += v + " ";
      // One known video keeps the whole block, whatever the other counts say.
      if (search(patterns().videos, attrs)) goto keep;
      ++embeds;
    }
    {
      // The braces end the scope of these constants before the label, since a goto may not jump
      // past an initialisation that is still in scope.
      const double density = link_density(n);
      const double length = static_cast<double>(text.size());
      const bool in_figure = has_ancestor(n, "figure");
      // Any one of these is enough. Examples: 5 images with 2 paragraphs give 0.4, below 0.5; 7
      // paragraphs allow 2 inputs, while fewer than 3 paragraphs allow none. A good class name (25
      // or more) raises the accepted link density from 0.2 to 0.5.
      const bool remove =
          (img > 1 && p / img < 0.5 && !in_figure) || (!is_list && li > p) || (input > std::floor(p / 3)) ||
          (!is_list && heading_density < 0.9 && length < 25 && (img == 0 || img > 2) && !in_figure) ||
          (!is_list && weight < 25 && density > 0.2) || (weight >= 25 && density > 0.5) ||
          ((embeds == 1 && length < 75) || embeds > 1);
      if (remove) remove_node(n);
    }
  keep:;
  }
}

// The finishing: clutter inside the article goes, headings and paragraphs
// are tidied.
void prep_article(Document& doc, Node* article, const Flags& flags) {
  // Must come first, as each conditional cleaning below reads the `data_table` marks. Forms and
  // fieldsets follow while their inputs are still there to be counted; the inputs themselves are
  // removed further down.
  mark_data_tables(article);
  clean_conditionally(article, "form", flags);
  clean_conditionally(article, "fieldset", flags);
  for (auto tag : {"object", "embed", "footer", "link", "aside"}) clean_tag(article, tag);
  // Share bars.
  for (Node* top : article->element_children())
    for (Node* n : elements_by_tag(top, {"div", "section", "span", "ul", "p"}))
      if (n->parent && search(patterns().share, match_string(n)) && inner_text(n).size() < kCharThreshold)
        remove_node(n);
  for (auto tag : {"iframe", "input", "textarea", "select", "button"}) clean_tag(article, tag);
  for (Node* h : elements_by_tag(article, {"h1", "h2"}))
    if (h->parent && class_weight(h, flags.weight_classes) < 0) remove_node(h);
  clean_conditionally(article, "table", flags);
  clean_conditionally(article, "ul", flags);
  // After tables and lists, so that a div is judged without the clutter already taken out of it.
  clean_conditionally(article, "div", flags);
  // No h1 is left in the article; the page title is returned beside it in Article.
  for (Node* h : elements_by_tag(article, {"h1"})) h->tag = "h2";
  // After the cleaning, since that can leave paragraphs empty. A paragraph without text stays if
  // it holds an image or an embed.
  for (Node* p : elements_by_tag(article, {"p"})) {
    if (!p->parent) continue;
    const bool media = first_by_tag(p, "img") || first_by_tag(p, "embed") || first_by_tag(p, "object") ||
                       first_by_tag(p, "iframe");
    if (!media && trim_space(text_content(p)).empty()) remove_node(p);
  }
  for (Node* br : elements_by_tag(article, {"br"})) {
    if (!br->parent) continue;
    auto& sib = br->parent->children;
    auto it = std::next(std::find(sib.begin(), sib.end(), br));
    while (it != sib.end() && is_whitespace_node(*it) && !(*it)->is("br")) ++it;
    if (it != sib.end() && (*it)->is("p")) remove_node(br);
  }
  // A table of one cell is its content.
  for (Node* table : elements_by_tag(article, {"table"})) {
    if (!table->parent) continue;
    // The parser may or may not have put a tbody in between, so the row is looked for in either
    // place.
    Node* tbody = has_single_tag_inside(table, "tbody") ? table->element_children()[0] : table;
    if (!has_single_tag_inside(tbody, "tr")) continue;
    Node* row = tbody->element_children()[0];
    if (!has_single_tag_inside(row, "td")) continue;
    Node* cell = row->element_children()[0];
    bool phrasing = true;
    for (const Node* c : cell->children) phrasing = phrasing && is_phrasing(c);
    // A paragraph may hold only phrasing content, so a cell with blocks in it becomes a div.
    cell->tag = phrasing ? "p" : "div";
    replace_node(table, cell);
  }
  (void)doc;
}

// Nearest ancestor first, stopping below the document node. A `max_depth` of 0 means no limit.
std::vector<Node*> ancestors(Node* n, int max_depth) {
  std::vector<Node*> out;
  for (Node* p = n->parent; p && p->kind == Node::Kind::Element; p = p->parent) {
    out.push_back(p);
    if (max_depth > 0 && static_cast<int>(out.size()) == max_depth) break;
  }
  return out;
}

// One try at the article on a fresh parse; null when the page has no body.
Node* grab_article(Document& doc, const Flags& flags) {
  Node* body = first_by_tag(doc.root(), "body");
  if (!body) return nullptr;
  const auto& pat = patterns();

  std::vector<Node*> to_score;
  std::vector<Node*> remove;
  std::vector<Node*> divs;
  walk(body, [&](Node* n) {
    if (!n->is_element()) return true;
    const std::string match = match_string(n);
    // The body itself, links, and anything within a table or code are exempt from the name test.
    // The role test after it has no such exemptions.
    if (flags.strip_unlikely && n != body && !n->is("a") && search(pat.unlikely, match) && !search(pat.maybe, match) &&
        !has_ancestor(n, "table") && !has_ancestor(n, "code")) {
      remove.push_back(n);
      return false;
    }
    if (flags.strip_unlikely && in_list(n->attr_or("role"), {"menu", "menubar", "complementary", "navigation", "alert",
                                                             "alertdialog", "dialog"})) {
      remove.push_back(n);
      return false;
    }
    if (in_list(n->tag, {"div", "section", "header", "h1", "h2", "h3", "h4", "h5", "h6"}) && is_empty_element(n)) {
      remove.push_back(n);
      return false;
    }
    if (in_list(n->tag, {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"})) to_score.push_back(n);
    // Divs wait until the removals are done, because they are reshaped according to what is left
    // in them.
    if (n->is("div")) divs.push_back(n);
    return true;
  });
  for (Node* n : remove) remove_node(n);

  for (Node* div : divs) {
    if (!div->parent) continue;
    // Runs of phrasing content inside a block become paragraphs.
    Node* p = nullptr;
    // The first phrasing child with content is swapped for a new `p` in its place, and those after
    // it move in. Text, <b> and then a <ul> become a p with two children, followed by the ul.
    for (std::size_t i = 0; i < div->children.size(); ++i) {
      Node* child = div->children[i];
      if (is_phrasing(child)) {
        if (p) {
          append_child(p, child);
          // The child has left this list, so the next one now has the same index. `p` stands
          // before it, so `i` is at least 1 and cannot wrap.
          --i;
        } else if (!is_whitespace_node(child)) {
          p = doc.make_element("p");
          replace_node(child, p);
          append_child(p, child);
        }
      } else if (p) {
        while (!p->children.empty() && is_whitespace_node(p->children.back())) remove_node(p->children.back());
        p = nullptr;
      }
    }
    // A wrapper around one paragraph gives way to that paragraph, so the points go to the real
    // container instead of the wrapper. With a quarter or more of the text in links, the div
    // stays.
    if (has_single_tag_inside(div, "p") && link_density(div) < 0.25) {
      Node* only = div->element_children()[0];
      replace_node(div, only);
      to_score.push_back(only);
    } else if (!has_child_block(div)) {
      // With no block anywhere inside, the div is itself the paragraph.
      div->tag = "p";
      to_score.push_back(div);
    }
  }

  std::vector<Node*> candidates;
  for (Node* n : to_score) {
    // The reshaping above may have cut a node loose since it was listed.
    if (!n->parent || !n->parent->is_element()) continue;
    const std::string text = inner_text(n);
    if (text.size() < 25) continue;
    const auto anc = ancestors(n, 5);
    if (anc.empty()) continue;
    // For 230 bytes with 3 commas: 1 + 3 + 2 = 6. The five levels above then get 6, 3, 1, 0.67 and
    // 0.5.
    double score = 1 + static_cast<double>(count_char(text, ',')) + std::min(std::floor(text.size() / 100.0), 3.0);
    for (std::size_t level = 0; level < anc.size(); ++level) {
      Node* a = anc[level];
      if (!a->parent || a->kind != Node::Kind::Element) continue;
      // The flag also keeps each ancestor in `candidates` just once, however many paragraphs give
      // it points.
      if (!a->scored) {
        initialize(a, flags.weight_classes);
        candidates.push_back(a);
      }
      const double divider = level == 0 ? 1 : level == 1 ? 2 : static_cast<double>(level) * 3;
      a->score += score / divider;
    }
  }

  std::vector<Node*> top;
  for (Node* c : candidates) {
    // Scaled only now that all points are in. The scaled value is stored, so the comparisons
    // further down use it as well.
    c->score *= (1 - link_density(c));
    // Keeps `top` sorted, best first. On equal scores the earlier candidate stays ahead.
    auto at = std::find_if(top.begin(), top.end(), [&](Node* t) { return c->score > t->score; });
    top.insert(at, c);
    if (top.size() > kTopCandidates) top.pop_back();
  }

  Node* best = top.empty() ? nullptr : top.front();
  Node* article = doc.make_element("div");
  if (!best || best->is("body")) {
    // With no candidate, or with the body as the best, everything in the body moves into one new
    // div. The steps below then have an ordinary block to work on.
    best = doc.make_element("div");
    move_children(body, best);
    append_child(body, best);
    initialize(best, flags.weight_classes);
  } else {
    // Several near-best candidates under one ancestor: that ancestor.
    std::vector<std::vector<Node*>> alt;
    // With a best score of 40, candidates from 30 up count. Their full ancestor lists are kept so
    // that a shared one can be found.
    for (std::size_t i = 1; i < top.size(); ++i)
      if (top[i]->score / best->score >= 0.75) alt.push_back(ancestors(top[i], 0));
    if (alt.size() >= 3) {
      // Climbs from the best block, so the first match is the nearest ancestor that at least three
      // of the alternatives share.
      for (Node* p = best->parent; p && !p->is("body"); p = p->parent) {
        int lists = 0;
        for (const auto& a : alt)
          if (std::find(a.begin(), a.end(), p) != a.end()) ++lists;
        if (lists >= 3) {
          best = p;
          break;
        }
      }
    }
    if (!best->scored) initialize(best, flags.weight_classes);
    Node* parent = best->parent;
    double last = best->score;
    const double threshold = last / 3;
    // Going up, a score that rises again means the parent gathers content from more than this
    // branch. From a best of 30 the limit is 10: parents of 18 and then 22 make the second one
    // best, while a parent of 8 ends the climb. Ancestors without a score are passed over.
    while (parent && parent->is_element() && !parent->is("body")) {
      if (!parent->scored) {
        parent = parent->parent;
        continue;
      }
      if (parent->score < threshold) break;
      if (parent->score > last) {
        best = parent;
        break;
      }
      last = parent->score;
      parent = parent->parent;
    }
    parent = best->parent;
    // An only child has no siblings to join, so its parent takes its place and the sibling search
    // starts one level higher.
    while (parent && parent->is_element() && !parent->is("body") && parent->element_children().size() == 1) {
      best = parent;
      parent = best->parent;
    }
    if (!best->scored) initialize(best, flags.weight_classes);
  }

  // The best block and the siblings that score near it.
  const double threshold = std::max(10.0, best->score * 0.2);
  Node* parent = best->parent;
  // A copy, because append_child takes nodes out of the parent's list during the loop.
  const std::vector<Node*> siblings = parent ? parent->children : std::vector<Node*>{best};
  for (Node* s : siblings) {
    bool append = false;
    if (s == best) {
      append = true;
    } else if (s->is_element()) {
      double bonus = 0;
      // The same class as the best block helps a sibling over the limit. With a best of 60 both
      // limit and bonus are 12, so any score from 0 up is enough.
      if (!best->attr_or("class").empty() && s->attr_or("class") == best->attr_or("class")) bonus += best->score * 0.2;
      if (s->scored && s->score + bonus >= threshold) {
        append = true;
      } else if (s->is("p")) {
        const double density = link_density(s);
        const std::string text = inner_text(s);
        // Paragraphs without the score can still join: long ones with few links, or short ones
        // with no links at all that contain the end of a sentence.
        if (text.size() > 80 && density < 0.25) append = true;
        else if (text.size() < 80 && !text.empty() && density == 0 && std::regex_search(text, pat.sentence_end))
          append = true;
      }
    }
    if (!append) continue;
    if (s->is_element() && !in_list(s->tag, {"div", "article", "section", "p"})) s->tag = "div";
    append_child(article, s);
  }
  prep_article(doc, article, flags);
  return article;
}

std::string resolve_title(Node* root) { return article_title(root); }

}  // namespace

tl::expected<Article, std::string> read_article(std::string_view html, std::string_view address) {
  if (!is_absolute_address(address)) return tl::unexpected(std::string("the page address is not absolute"));
  const std::string page(html);

  std::string title;
  std::shared_ptr<ArticleTree> best;
  std::size_t best_length = 0;
  // From strict to lax, each try dropping one more filter. If none reaches the threshold, the
  // longest result is used.
  const Flags tries[] = {{true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
  for (const Flags& flags : tries) {
    // The tries edit the tree heavily, so each starts from a new parse.
    auto tree = std::make_shared<ArticleTree>();
    parse_html(page, tree->doc);
    // Taken from the first tree before prepare and the scoring remove anything from it.
    if (&flags == &tries[0]) title = resolve_title(tree->doc.root());
    const std::string base = document_base(tree->doc.root(), address);
    prepare(tree->doc);
    Node* article = grab_article(tree->doc, flags);
    if (!article) return tl::unexpected(std::string("the page has no body"));
    tree->article = article;
    absolutize(article, base, address);
    const std::size_t length = inner_text(article).size();
    // The second test lets the first tree in even when its text is empty, so `best` is set by the
    // end. On equal length the stricter try wins.
    if (length > best_length || !best) {
      best = tree;
      best_length = length;
    }
    if (length >= kCharThreshold) break;
  }
  // Sharing the tree keeps its arena alive for to_markdown and article_text.
  return Article{trim_space(title), best};
}

tl::expected<std::string, std::string> to_markdown(const Article& article) {
  if (!article.content || !article.content->article) return tl::unexpected(std::string("the article is empty"));
  return markdown_of(article.content->article);
}

std::string article_text(const Article& article) {
  if (!article.content || !article.content->article) return {};
  return inner_text(article.content->article);
}

}  // namespace tarnelo::platform::readability
