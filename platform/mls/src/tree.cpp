#include "mls/tree.hpp"

#include <algorithm>
#include <set>

namespace tarnelo::platform::mls {

using namespace tree_math;

Tree::Stored::Stored(Node n) : node(std::move(n)), encoded(encode(node)) {}

Tree Tree::from_ratchet_tree(const RatchetTree& nodes) { return from_ratchet_tree(RatchetTree(nodes)); }

Tree Tree::from_ratchet_tree(RatchetTree&& nodes) {
  if (nodes.empty()) fail("ratchet tree: no nodes");
  if (nodes.size() % 2 == 0) fail("ratchet tree: even number of nodes");
  if (!nodes.back()) fail("ratchet tree: ends in a blank node");
  Tree t;
  std::uint32_t leaves = 1;
  while (node_width(leaves) < nodes.size()) leaves *= 2;
  t.resize(leaves);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]) {
      bool is_leaf_node = std::holds_alternative<LeafNode>(nodes[i]->value);
      if (is_leaf_node != is_leaf(NodeIndex(i))) fail("ratchet tree: node " + std::to_string(i) + " of the wrong type");
    }
    if (nodes[i]) t.nodes_[i] = std::make_shared<const Stored>(std::move(*nodes[i]));
  }
  return t;
}

RatchetTree Tree::to_ratchet_tree() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  RatchetTree out(end);
  for (std::size_t i = 0; i < end; ++i)
    if (nodes_[i]) out[i] = nodes_[i]->node;
  return out;
}

void Tree::wire(Writer& w) const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  const std::size_t start = w.open_vector();
  for (std::size_t i = 0; i < end; ++i) {
    w.u8(nodes_[i] ? 1 : 0);
    if (nodes_[i]) w.raw(nodes_[i]->encoded);
  }
  w.close_vector(start);
}

void Tree::wire(Reader& r) {
  RatchetTree t;
  r.get(t);
  *this = from_ratchet_tree(std::move(t));
}

void Tree::resize(std::uint32_t n_leaves) {
  n_leaves_ = n_leaves;
  nodes_.resize(node_width(n_leaves));
  hash_cache_.assign(nodes_.size(), Hash{});
  hashed_.assign(nodes_.size(), 0);
}

const LeafNode* Tree::leaf(LeafIndex l) const {
  if (l >= n_leaves_) return nullptr;
  const auto& n = nodes_[leaf_node(l)];
  return n ? &std::get<LeafNode>(n->node.value) : nullptr;
}

const ParentNode* Tree::parent_node(NodeIndex x) const {
  if (x >= nodes_.size() || is_leaf(x)) return nullptr;
  const auto& n = nodes_[x];
  return n ? &std::get<ParentNode>(n->node.value) : nullptr;
}

const Bytes* Tree::encryption_key(NodeIndex x) const {
  if (x >= nodes_.size() || !nodes_[x]) return nullptr;
  if (is_leaf(x)) return &std::get<LeafNode>(nodes_[x]->node.value).encryption_key;
  return &std::get<ParentNode>(nodes_[x]->node.value).encryption_key;
}

std::vector<LeafIndex> Tree::members() const {
  std::vector<LeafIndex> out;
  for (LeafIndex l = 0; l < n_leaves_; ++l)
    if (nodes_[leaf_node(l)]) out.push_back(l);
  return out;
}

namespace {
// Appends the resolution of x, so the nodes of a large blank subtree are
// gathered into one vector rather than merged level by level.
void resolve_into(const Tree& t, NodeIndex x, std::vector<NodeIndex>& out) {
  if (!t.blank(x)) {
    out.push_back(x);
    if (auto* p = t.parent_node(x))
      for (auto u : p->unmerged_leaves) out.push_back(leaf_node(u));
    return;
  }
  if (is_leaf(x)) return;
  resolve_into(t, left(x), out);
  resolve_into(t, right(x), out);
}

// Whether the resolution of x is empty: every node under x is blank. Stops at
// the first node that is not.
bool resolves_empty(const Tree& t, NodeIndex x) {
  if (!t.blank(x)) return false;
  if (is_leaf(x)) return true;
  return resolves_empty(t, left(x)) && resolves_empty(t, right(x));
}
}  // namespace

std::vector<NodeIndex> Tree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  resolve_into(*this, x, out);
  return out;
}

std::vector<NodeIndex> Tree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> out;
  NodeIndex x = leaf_node(l);
  NodeIndex r = root(n_leaves_);
  while (x != r) {
    NodeIndex p = parent(x);
    if (!resolves_empty(*this, sibling(x))) out.push_back(p);
    x = p;
  }
  return out;
}

void Tree::set_node(NodeIndex x, std::optional<Node> n) {
  nodes_[x] = n ? std::make_shared<const Stored>(std::move(*n)) : nullptr;
  // Invalidate the cached hashes of x and every ancestor.
  NodeIndex r = root(n_leaves_);
  for (;;) {
    hashed_[x] = 0;
    if (x == r) break;
    x = parent(x);
  }
}

const Tree::Hash& Tree::cached_hash(NodeIndex x) const {
  if (!hashed_[x]) {
    hash_cache_[x] = compute_hash(x, nullptr);
    hashed_[x] = 1;
  }
  return hash_cache_[x];
}

Bytes Tree::hash(NodeIndex x) const {
  const Hash& h = cached_hash(x);
  return Bytes(h.begin(), h.end());
}

Bytes Tree::hash_excluding(NodeIndex x, const std::vector<LeafIndex>& excluded) const {
  if (excluded.empty()) return hash(x);
  const Hash h = compute_hash(x, &excluded);
  return Bytes(h.begin(), h.end());
}

// TreeHashInput of x; with `excluded`, those leaves count as blank and leave
// the unmerged lists (the "original" tree of a parent hash).
Tree::Hash Tree::compute_hash(NodeIndex x, const std::vector<LeafIndex>* excluded) const {
  auto is_excluded = [&](std::uint32_t leaf) {
    return excluded && std::find(excluded->begin(), excluded->end(), leaf) != excluded->end();
  };
  const auto& n = nodes_[x];
  // A node's own encoding without its type byte is the LeafNode or
  // ParentNode the hash input holds.
  auto body = [](const Slot& s) { return ByteView(s->encoded).subspan(1); };
  Writer w;
  if (is_leaf(x)) {
    w.u8(1);
    w.u32(x / 2);
    bool present = n && !is_excluded(x / 2);
    w.u8(present ? 1 : 0);
    if (present) w.raw(body(n));
  } else {
    w.u8(2);
    w.u8(n ? 1 : 0);
    if (n) {
      const auto& unmerged = std::get<ParentNode>(n->node.value).unmerged_leaves;
      if (excluded && std::any_of(unmerged.begin(), unmerged.end(), is_excluded)) {
        ParentNode p = std::get<ParentNode>(n->node.value);
        std::erase_if(p.unmerged_leaves, is_excluded);
        w.put(p);
      } else {
        w.raw(body(n));
      }
    }
    if (excluded) {
      w.opaque(compute_hash(left(x), excluded));
      w.opaque(compute_hash(right(x), excluded));
    } else {
      w.opaque(cached_hash(left(x)));
      w.opaque(cached_hash(right(x)));
    }
  }
  Bytes digest = crypto::sha256(w.out);
  Hash h;
  std::copy(digest.begin(), digest.end(), h.begin());
  return h;
}

LeafIndex Tree::add_leaf(const LeafNode& leaf) {
  LeafIndex l = 0;
  while (l < n_leaves_ && nodes_[leaf_node(l)]) ++l;
  if (l == n_leaves_) {
    std::uint32_t old = n_leaves_;
    auto keep = std::move(nodes_);
    resize(old == 0 ? 1 : old * 2);
    for (std::size_t i = 0; i < keep.size(); ++i) nodes_[i] = std::move(keep[i]);
  }
  set_node(leaf_node(l), Node{leaf});
  // The new member cannot know the keys of the parents above it yet.
  NodeIndex x = leaf_node(l), r = root(n_leaves_);
  while (x != r) {
    x = parent(x);
    if (nodes_[x]) {
      ParentNode p = std::get<ParentNode>(nodes_[x]->node.value);
      p.unmerged_leaves.push_back(l);
      set_node(x, Node{std::move(p)});
    }
  }
  return l;
}

void Tree::blank_direct_path(LeafIndex l) {
  for (NodeIndex x : direct_path(leaf_node(l), n_leaves_))
    if (nodes_[x]) set_node(x, std::nullopt);
}

void Tree::set_leaf(LeafIndex l, const LeafNode& leaf) { set_node(leaf_node(l), Node{leaf}); }

void Tree::update_leaf(LeafIndex l, const LeafNode& leaf) {
  if (!this->leaf(l)) fail("update: leaf " + std::to_string(l) + " is blank");
  set_leaf(l, leaf);
  blank_direct_path(l);
}

void Tree::remove_leaf(LeafIndex l) {
  if (!this->leaf(l)) fail("remove: leaf " + std::to_string(l) + " is blank");
  set_node(leaf_node(l), std::nullopt);
  blank_direct_path(l);
  // Truncate while the right half holds no leaf.
  while (n_leaves_ > 1) {
    bool right_blank = true;
    for (LeafIndex i = n_leaves_ / 2; i < n_leaves_ && right_blank; ++i) right_blank = !nodes_[leaf_node(i)];
    if (!right_blank) break;
    auto keep = std::move(nodes_);
    resize(n_leaves_ / 2);
    for (std::size_t i = 0; i < nodes_.size(); ++i) nodes_[i] = std::move(keep[i]);
  }
}

Bytes Tree::parent_hash(NodeIndex p, NodeIndex toward) const {
  const ParentNode* pn = parent_node(p);
  if (!pn) fail("parent hash: node " + std::to_string(p) + " is blank");
  NodeIndex s = in_subtree(toward, left(p)) ? right(p) : left(p);
  Writer w;
  w.opaque(pn->encryption_key);
  w.opaque(pn->parent_hash);
  w.opaque(hash_excluding(s, pn->unmerged_leaves));
  return crypto::sha256(w.out);
}

Bytes Tree::set_path(LeafIndex l, const std::vector<Bytes>& keys) {
  auto fdp = filtered_direct_path(l);
  if (fdp.size() != keys.size()) fail("update path: " + std::to_string(keys.size()) + " nodes for a filtered direct path of " +
                                      std::to_string(fdp.size()));
  blank_direct_path(l);
  for (std::size_t i = 0; i < fdp.size(); ++i) set_node(fdp[i], Node{ParentNode{keys[i], {}, {}}});
  const NodeIndex leaf = leaf_node(l);
  Bytes ph;
  for (std::size_t i = fdp.size(); i-- > 0;) {
    ParentNode pn = std::get<ParentNode>(nodes_[fdp[i]]->node.value);
    pn.parent_hash = ph;
    set_node(fdp[i], Node{std::move(pn)});
    ph = parent_hash(fdp[i], leaf);
  }
  return ph;
}

namespace {
const Bytes* node_parent_hash(const Node* n) {
  if (!n) return nullptr;
  if (auto* l = std::get_if<LeafNode>(&n->value))
    return l->source == LeafNodeSource::commit ? &l->parent_hash : nullptr;
  return &std::get<ParentNode>(n->value).parent_hash;
}
}  // namespace

bool Tree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    bool ok = false;
    for (NodeIndex c : {left(p), right(p)}) {
      auto res = resolution(c);
      std::erase_if(res, [&](NodeIndex d) {
        return is_leaf(d) && std::find(pn->unmerged_leaves.begin(), pn->unmerged_leaves.end(), d / 2) !=
                                 pn->unmerged_leaves.end();
      });
      if (res.size() != 1) continue;
      const Bytes* ph = node_parent_hash(nodes_[res[0]] ? &nodes_[res[0]]->node : nullptr);
      if (ph && *ph == parent_hash(p, c)) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

void Tree::validate(ByteView group_id) const {
  if (n_leaves_ == 0) fail("ratchet tree: no leaves");
  if (!parent_hashes_valid()) fail("ratchet tree: parent hashes do not chain");
  std::set<Bytes> enc_keys, sig_keys;
  for (NodeIndex x = 0; x < nodes_.size(); ++x) {
    if (!nodes_[x]) continue;
    if (!enc_keys.insert(*encryption_key(x)).second) fail("ratchet tree: encryption key used twice");
    if (const ParentNode* p = parent_node(x)) {
      for (auto u : p->unmerged_leaves) {
        if (!in_subtree(leaf_node(u), x) || !leaf(u)) fail("ratchet tree: unmerged leaf outside its parent");
        // Every non-blank node between the leaf and x must list it too.
        for (NodeIndex y = parent(leaf_node(u)); y != x; y = parent(y))
          if (auto* q = parent_node(y);
              q && std::find(q->unmerged_leaves.begin(), q->unmerged_leaves.end(), u) == q->unmerged_leaves.end())
            fail("ratchet tree: unmerged leaf missing below its parent");
      }
    }
  }
  for (LeafIndex l = 0; l < n_leaves_; ++l) {
    const LeafNode* ln = leaf(l);
    if (!ln) continue;
    if (!sig_keys.insert(ln->signature_key).second) fail("ratchet tree: signature key used twice");
    if (!ln->verify(group_id, l)) fail("leaf node: signature does not verify");
  }
}

}  // namespace tarnelo::platform::mls
