// A small mutable document tree, made from gumbo's parse. Nodes live in the
// Document's arena; removing a node only unlinks it. Every walk is a loop.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnelo::platform::readability {

// Whether a tag or attribute name is one of a few.
inline bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

struct Node {
  enum class Kind : unsigned char { Document, Element, Text };
  Kind kind = Kind::Element;
  std::string tag;  // lower case; empty for text
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // text nodes
  Node* parent = nullptr;
  std::vector<Node*> children;
  // Extraction state.
  double score = 0;
  bool scored = false;
  bool data_table = false;

  bool is_element() const { return kind == Kind::Element; }
  bool is(std::string_view name) const { return kind == Kind::Element && tag == name; }
  const std::string* attr(std::string_view name) const;
  std::string attr_or(std::string_view name) const;
  void set_attr(std::string_view name, std::string value);
  void remove_attr(std::string_view name);
  std::vector<Node*> element_children() const;
};

class Document {
 public:
  Node* root() {
    nodes_.front().kind = Node::Kind::Document;
    return &nodes_.front();
  }
  Node* make_element(std::string tag);
  Node* make_text(std::string text);

 private:
  std::deque<Node> nodes_ = std::deque<Node>(1);  // the first is the document
};

// Parses any bytes as an HTML document. Nesting beyond kMaxDepth is
// flattened first.
void parse_html(std::string_view html, Document& doc);
std::string limit_nesting(std::string_view html, int max_depth);

// Tree edits.
void remove_node(Node* node);
void append_child(Node* parent, Node* child);  // detaches child first
void insert_before(Node* parent, Node* child, Node* before);
void replace_node(Node* old_node, Node* new_node);
// Moves all children of `from` to the end of `to`.
void move_children(Node* from, Node* to);

// Document-order walks (pre-order), never recursive. The visitor answers
// false to skip the node's children.
void walk(Node* root, const std::function<bool(Node*)>& visit);
std::vector<Node*> elements_by_tag(Node* root, std::initializer_list<std::string_view> tags);
Node* first_by_tag(Node* root, std::string_view tag);
bool has_ancestor(const Node* node, std::string_view tag, int max_depth = -1);

// Text of all descendants; `normalize` folds white space runs into one blank
// and trims.
std::string text_content(const Node* node);
std::string inner_text(const Node* node);
std::size_t count_char(std::string_view text, char c);

bool is_space(unsigned char c);
std::string collapse_space(std::string_view text);
std::string trim_space(std::string_view text);

}  // namespace tarnelo::platform::readability
