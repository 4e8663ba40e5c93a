/*
 * Turns an element's subtree into Markdown by walking it with an explicit stack of enter and exit
 * frames. Inline content gathers in one Inline buffer; block boundaries hand it to the Writer,
 * which cuts it into lines and puts the prefixes of the open quotes and list items before them.
 * The buffer must be flushed before a container is pushed or popped, or its text would get the
 * wrong prefix. Blank lines are owed rather than written: `need_blank` is set after a block and
 * paid when the next one starts. Code blocks and tables with rows are rendered whole from their
 * node, so the main walk does not enter them.
 */
#include "markdown.hpp"

#include <algorithm>

namespace tarnelo::platform::readability {

namespace {

bool is_block(const Node* n) {
  return n->is_element() &&
         in_list(n->tag, {"p",       "div",      "section", "article", "main",  "header", "footer",  "aside",
                          "figure",  "figcaption", "address", "details", "summary", "dl",   "dt",      "dd",
                          "form",    "fieldset", "center",  "nav",     "hgroup", "h1",    "h2",      "h3",
                          "h4",      "h5",       "h6",      "blockquote", "ul",  "ol",     "li",      "pre",
                          "hr",      "table",    "tr",      "td",      "th",    "thead",  "tbody",   "tfoot",
                          "caption", "body",     "html",    "legend",  "menu",  "dir",    "noscript", "picture"});
}

// These are dropped with all they contain, since neither walk pushes their children.
bool skipped(const Node* n) {
  return n->is_element() && in_list(n->tag, {"script", "style", "template", "head", "title", "iframe", "object",
                                             "embed", "input", "button", "select", "textarea", "svg", "math", "video",
                                             "audio", "canvas", "map"});
}

// Used to size code fences, which must be longer than any run of backticks inside them.
std::size_t longest_run(std::string_view text, char c) {
  std::size_t best = 0, run = 0;
  for (char x : text) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Escapes what could be read as markup anywhere in a line.
void append_escaped(std::string& out, std::string_view text) {
  // Characters that matter only at the start of a line, such as # or a list number, are left to
  // guard_line_start.
  for (char c : text) {
    if (std::string_view("\\`*_[]<>!|~&").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

// Inside angle brackets only the brackets and the backslash need escaping. Line ends may not
// appear there and are dropped.
std::string link_destination(std::string_view url) {
  std::string out = "<";
  for (char c : url) {
    if (c == '<' || c == '>' || c == '\\') out.push_back('\\');
    if (c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  out.push_back('>');
  return out;
}

// Blanks, control characters and parentheses could end a bare destination early. An empty one
// needs the brackets to be visible at all, as <>.
bool needs_angle(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\')
      return true;
  return url.empty();
}

std::string destination(std::string_view url) { return needs_angle(url) ? link_destination(url) : std::string(url); }

// The inline content of one block: text with white space folded, emphasis,
// code, links, images and hard breaks.
class Inline {
 public:
  std::string text;

  void add_text(std::string_view raw) {
    for (char c : raw) {
      if (is_space(static_cast<unsigned char>(c))) {
        // White space is only noted here and written before the next visible character. Runs fold
        // to one blank, a block cannot start with one, and a blank at the end of an element lands
        // after its closing mark: "a <b>b </b>c" becomes "a **b** c".
        pending_space_ = true;
        continue;
      }
      flush_space();
      append_escaped(text, std::string_view(&c, 1));
    }
  }
  void add_raw(std::string_view raw) {
    flush_space();
    text += raw;
  }
  void hard_break() {
    pending_space_ = false;
    // A backslash before the line end is a hard break. Several in a row make just one, and one at
    // the start of a block makes none.
    if (!text.empty() && text.back() != '\n') text += "\\\n";
  }
  std::size_t mark() {
    return text.size();
  }
  // Wraps text from `start` in `open`/`close`, keeping white space outside.
  void wrap(std::size_t start, std::string_view open, std::string_view close) {
    std::string inner = text.substr(start);
    text.resize(start);
    const std::string trimmed = trim_space(inner);
    // Marks around nothing would show as plain characters, and a final backslash would escape the
    // closing mark, so in both cases the text goes back as it was.
    if (trimmed.empty() || trimmed.back() == '\\') {
      text += inner;
      return;
    }
    // The blank held back before the element was written after `start`, so it is put back in front
    // of the opening mark, which must touch the text.
    const bool lead = !inner.empty() && is_space(static_cast<unsigned char>(inner.front()));
    if (lead) text.push_back(' ');
    text += open;
    text += trimmed;
    text += close;
  }
  bool empty_since(std::size_t start) const { return trim_space(std::string_view(text).substr(start)).empty(); }
  void space() { pending_space_ = !text.empty(); }
  bool blank() const { return trim_space(text).empty(); }
  void clear() {
    text.clear();
    pending_space_ = false;
  }

 private:
  void flush_space() {
    if (pending_space_ && !text.empty() && text.back() != ' ' && text.back() != '\n') text.push_back(' ');
    pending_space_ = false;
  }
  bool pending_space_ = false;
};

std::string code_span(std::string_view code) {
  std::string folded;
  for (char c : code) folded.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  // One backtick more than the longest run inside, so the content cannot close the span: a`b
  // becomes ``a`b``.
  const std::string fence(longest_run(folded, '`') + 1, '`');
  // A backtick at either edge would merge with the fence. A reader strips one blank from each
  // side, so a leading blank of the code's own survives only with padding.
  const bool pad = !folded.empty() && (folded.front() == '`' || folded.back() == '`' || folded.front() == ' ');
  return fence + (pad ? " " : "") + folded + (pad ? " " : "") + fence;
}

// Escapes a line's start where it would open a block.
std::string guard_line_start(std::string line) {
  if (line.empty()) return line;
  const char c = line[0];
  if (c == '#' || c == '-' || c == '+' || c == '=' || c == '>') return "\\" + line;
  // "2024. A year" would open a numbered list, so it becomes "2024\. A year".
  std::size_t digits = 0;
  while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')'))
    return line.substr(0, digits) + "\\" + line.substr(digits);
  return line;
}

struct Container {
  std::string first;  // prefix of the container's first line
  std::string rest;   // of every later line
  bool used = false;
};

class Writer {
 public:
  std::string out;
  std::vector<Container> containers;
  bool need_blank = false;

  // Puts the prefixes of all open containers before the text, outermost first. A list item's
  // marker appears once and later lines get its indent: "- " and then two blanks. Trailing blanks
  // are cut, so an empty line in a quote is just ">".
  void line(std::string_view text) {
    std::string prefix;
    for (auto& c : containers) {
      prefix += c.used ? c.rest : c.first;
      c.used = true;
    }
    std::string whole = prefix + std::string(text);
    while (!whole.empty() && whole.back() == ' ') whole.pop_back();
    out += whole;
    out += '\n';
  }
  void blank_if_needed() {
    if (!need_blank || out.empty()) return;
    std::string prefix;
    // Reads the prefixes without marking them used, so the blank line does not use up an item's
    // marker.
    for (const auto& c : containers) prefix += c.used ? c.rest : c.first;
    while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
    out += prefix + "\n";
    need_blank = false;
  }
  void block(const std::vector<std::string>& lines) {
    // An empty block leaves no trace, not even an owed blank line.
    if (lines.empty()) return;
    blank_if_needed();
    for (const auto& l : lines) line(l);
    need_blank = true;
  }
  void paragraph(Inline& in) {
    if (in.blank()) {
      in.clear();
      return;
    }
    std::vector<std::string> lines;
    std::string all = in.text;
    in.clear();
    while (!all.empty() && (all.back() == '\n' || all.back() == ' ' || all.back() == '\\')) all.pop_back();
    std::size_t pos = 0;
    // The buffer holds line ends only where a hard break was put. The last piece sets `pos` past
    // the size, which ends the loop.
    while (pos <= all.size()) {
      std::size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(guard_line_start(trim_space(std::string_view(all).substr(pos, nl - pos))));
      pos = nl + 1;
    }
    block(lines);
  }
};

// Inline rendering of a table cell (or any subtree) on one line.
std::string cell_text(Node* cell);

// An element that is entered gets a second frame with `exit` set, popped after its children.
// `mark` is the length of the inline text at entry, which is where wrap puts the opening mark.
struct Frame {
  Node* node;
  bool exit;
  std::size_t mark;
};

void render_inline_enter(Node* n, Inline& in, std::vector<Frame>& stack, bool one_line) {
  if (n->kind == Node::Kind::Text) {
    in.add_text(n->text);
    return;
  }
  const std::string& t = n->tag;
  if (t == "br") {
    if (one_line) in.space();
    else in.hard_break();
    return;
  }
  if (t == "img") {
    const std::string src = n->attr_or("src");
    if (src.empty()) return;
    std::string alt;
    append_escaped(alt, collapse_space(n->attr_or("alt")));
    in.add_raw("![" + alt + "](" + destination(src) + ")");
    return;
  }
  // Code is read as plain text in one go, so markup within it is ignored and its characters are
  // not escaped.
  if (t == "code" || t == "kbd" || t == "samp" || t == "tt") {
    const std::string code = text_content(n);
    if (!trim_space(code).empty()) in.add_raw(code_span(code));
    return;
  }
  // The exit frame goes under the children, and these are pushed last to first, so that they come
  // off the stack in document order.
  stack.push_back({n, true, in.mark()});
  for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back({*it, false, 0});
}

void render_inline_exit(const Frame& f, Inline& in) {
  Node* n = f.node;
  const std::string& t = n->tag;
  if (t == "strong" || t == "b") in.wrap(f.mark, "**", "**");
  else if (t == "em" || t == "i" || t == "cite" || t == "dfn") in.wrap(f.mark, "*", "*");
  else if (t == "del" || t == "s" || t == "strike") in.wrap(f.mark, "~~", "~~");
  else if (t == "a") {
    const std::string* href = n->attr("href");
    // A link without visible text or without an address leaves only its content, with no brackets.
    if (href && !href->empty() && !in.empty_since(f.mark)) in.wrap(f.mark, "[", "](" + destination(*href) + ")");
  }
}

std::string cell_text(Node* cell) {
  Inline in;
  std::vector<Frame> stack;
  for (auto it = cell->children.rbegin(); it != cell->children.rend(); ++it) stack.push_back({*it, false, 0});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.exit) {
      render_inline_exit(f, in);
      if (is_block(f.node)) in.space();
      continue;
    }
    if (skipped(f.node)) continue;
    // A cell has to fit on one line, so block boundaries become a blank that keeps neighbouring
    // words apart.
    if (is_block(f.node)) in.space();
    render_inline_enter(f.node, in, stack, true);
  }
  std::string out;
  for (char c : trim_space(in.text)) {
    if (c == '\n') out.push_back(' ');
    else out.push_back(c);
  }
  // A pipe inside a cell is already escaped by the text escaper.
  return out;
}

bool has_rows(Node* table) { return first_by_tag(table, "tr") != nullptr; }

std::vector<std::string> table_lines(Node* table) {
  std::vector<std::vector<std::string>> rows;
  std::vector<Node*> trs;
  walk(table, [&](Node* n) {
    if (n != table && n->is("table")) return false;  // a nested table is read inside its cell
    if (n->is("tr")) trs.push_back(n);
    return true;
  });
  std::size_t cols = 0;
  for (Node* tr : trs) {
    std::vector<std::string> row;
    for (Node* c : tr->element_children())
      if (c->is("td") || c->is("th")) row.push_back(cell_text(c));
    // The widest row sets the width and shorter rows are filled with empty cells. With rows of 2
    // and 3 cells, each line gets 3.
    cols = std::max(cols, row.size());
    rows.push_back(std::move(row));
  }
  std::vector<std::string> lines;
  if (cols == 0) return lines;
  auto line_of = [&](const std::vector<std::string>& row) {
    std::string l = "|";
    for (std::size_t i = 0; i < cols; ++i) l += " " + (i < row.size() ? row[i] : std::string()) + " |";
    return l;
  };
  // Markdown tables need a header, so the first row serves as one whether or not it has th cells.
  // A width above 0 means there is a first row.
  lines.push_back(line_of(rows[0]));
  std::string sep = "|";
  for (std::size_t i = 0; i < cols; ++i) sep += " --- |";
  lines.push_back(sep);
  for (std::size_t r = 1; r < rows.size(); ++r) lines.push_back(line_of(rows[r]));
  return lines;
}

}  // namespace

std::string markdown_of(Node* root) {
  Writer w;
  Inline in;
  struct ListState {
    bool ordered;
    int next;
  };
  std::vector<ListState> lists;
  std::vector<Frame> stack;
  for (auto it = root->children.rbegin(); it != root->children.rend(); ++it) stack.push_back({*it, false, 0});

  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    Node* n = f.node;
    if (f.exit) {
      const std::string& t = n->tag;
      // The tag's digit gives the number of # signs, so h3 starts with ###. A heading must stay on
      // one line, so line ends become blanks.
      if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') {
        std::string heading;
        for (char c : trim_space(in.text)) heading.push_back(c == '\n' ? ' ' : c);
        while (!heading.empty() && heading.back() == '\\') heading.pop_back();
        heading = trim_space(heading);
        in.clear();
        if (!heading.empty()) w.block({std::string(static_cast<std::size_t>(t[1] - '0'), '#') + " " + heading});
      } else if (t == "blockquote") {
        w.paragraph(in);
        w.containers.pop_back();
        w.need_blank = true;
      } else if (t == "ul" || t == "ol" || t == "menu" || t == "dir") {
        w.paragraph(in);
        lists.pop_back();
        w.need_blank = true;
      } else if (t == "li") {
        w.paragraph(in);
        w.containers.pop_back();
        // Clears the debt left by the item's text, so that the next item follows without a blank
        // line.
        w.need_blank = false;
      } else if (is_block(n)) {
        w.paragraph(in);
      } else {
        render_inline_exit(f, in);
      }
      continue;
    }
    if (skipped(n)) continue;
    if (n->kind == Node::Kind::Element && is_block(n)) {
      const std::string& t = n->tag;
      // Text gathered before this block belongs to what came earlier and must be written under the
      // containers open until now.
      w.paragraph(in);
      if (t == "pre") {
        std::string code = text_content(n);
        // One final line end is dropped, or an empty line would stand before the closing fence.
        if (!code.empty() && code.back() == '\n') code.pop_back();
        // At least three backticks, and more if the code holds such a run: three inside give a
        // fence of four.
        const std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
        std::vector<std::string> lines{fence};
        std::size_t pos = 0;
        while (pos <= code.size()) {
          std::size_t nl = code.find('\n', pos);
          if (nl == std::string::npos) nl = code.size();
          lines.push_back(code.substr(pos, nl - pos));
          pos = nl + 1;
        }
        lines.push_back(fence);
        w.block(lines);
        continue;
      }
      if (t == "hr") {
        w.block({"---"});
        continue;
      }
      // A table without rows falls through and is walked like any other block, so its content is
      // not lost.
      if (t == "table" && has_rows(n)) {
        w.block(table_lines(n));
        continue;
      }
      if (t == "blockquote") {
        // Before the push, so that the blank line separating the quote from what precedes it does
        // not carry the quote's own sign.
        w.blank_if_needed();
        w.containers.push_back({"> ", "> "});
      } else if (t == "ul" || t == "ol" || t == "menu" || t == "dir") {
        const bool in_item = !lists.empty();
        int start = 1;
        // Text that is not a number, or a number too large for int, throws and leaves the start at
        // 1. Negative values become 0, and nine digits is the most a list marker may have.
        if (const std::string* s = n->attr("start")) {
          try {
            start = std::clamp(std::stoi(*s), 0, 999999999);
          } catch (...) {
          }
        }
        lists.push_back({t == "ol", start});
        // A list inside an item stays tight under the item's text.
        if (in_item) w.need_blank = false;
      } else if (t == "li") {
        std::string marker = "- ";
        if (!lists.empty() && lists.back().ordered) marker = std::to_string(lists.back().next++) + ". ";
        w.blank_if_needed();
        // Later lines are indented by the marker's width to stay in the item: 2 for "- ", 4 for
        // "10. ". The owed blank line was written before this push, so it stands outside the item.
        w.containers.push_back({marker, std::string(marker.size(), ' ')});
        w.need_blank = false;
      }
      stack.push_back({n, true, 0});
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back({*it, false, 0});
      continue;
    }
    render_inline_enter(n, in, stack, false);
  }
  // Inline content after the last block has no boundary to flush it, so it is written here.
  w.paragraph(in);
  return w.out;
}

}  // namespace tarnelo::platform::readability
