// The ratchet tree of a group (RFC 9420 §7): nodes in flat-tree order (see
// tree_math.hpp), tree hashes cached per subtree, parent hashes, resolutions,
// the leaf edits proposals make, and validation of a tree received from
// outside.
//
// Every edit invalidates the cached hashes from the edited node up to the
// root, so tree_hash() costs O(changed path) after a commit instead of the
// whole tree. Nodes are immutable once in a tree and shared between copies,
// each with its encoding made once: copying a large tree (every commit stages
// the next epoch on a copy) and writing it out cost little more than the
// node count. A Tree is a plain value; not thread-safe. Errors throw Failure.
#pragma once

#include <array>
#include <memory>

#include "mls/messages.hpp"
#include "mls/tree_math.hpp"

namespace tarnelo::platform::mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class Tree {
 public:
  Tree() = default;
  // A tree as the ratchet_tree extension carries it (trailing blanks may be
  // left out); refuses a malformed shape or nodes of the wrong kind.
  static Tree from_ratchet_tree(const RatchetTree& nodes);
  static Tree from_ratchet_tree(RatchetTree&& nodes);
  RatchetTree to_ratchet_tree() const;

  std::uint32_t n_leaves() const { return n_leaves_; }
  std::uint32_t width() const { return std::uint32_t(nodes_.size()); }
  bool blank(NodeIndex x) const { return !nodes_.at(x); }
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex x) const;
  const Bytes* encryption_key(NodeIndex x) const;
  std::vector<LeafIndex> members() const;  // non-blank leaves in order

  std::vector<NodeIndex> resolution(NodeIndex x) const;
  std::vector<NodeIndex> filtered_direct_path(LeafIndex l) const;

  Bytes tree_hash() const { return hash(tree_math::root(n_leaves_)); }
  Bytes hash(NodeIndex x) const;

  // Proposal edits (§12.1): the leftmost blank leaf or a new one; a leaf
  // replaced with its direct path blanked; a leaf removed and the tree
  // truncated.
  LeafIndex add_leaf(const LeafNode& leaf);
  void update_leaf(LeafIndex l, const LeafNode& leaf);
  void remove_leaf(LeafIndex l);

  // Installs a committer's new path: the leaf, and the given keys along the
  // filtered direct path (other direct-path nodes blank); parent hashes are
  // then filled in top-down. Returns the parent hash the leaf must carry.
  Bytes set_path(LeafIndex l, const std::vector<Bytes>& keys);
  void set_leaf(LeafIndex l, const LeafNode& leaf);

  // Parent hash of P seen from its child on the way to `toward`.
  Bytes parent_hash(NodeIndex p, NodeIndex toward) const;
  // §7.9.2: every non-blank parent chains to a leaf by parent hashes.
  bool parent_hashes_valid() const;
  // Full check of a received tree: shape, parent hashes, unmerged leaves,
  // leaf signatures and uniqueness of keys. Throws Failure naming the check.
  void validate(ByteView group_id) const;

  // The ratchet tree encoding, written and read without a copy of the nodes.
  void wire(Writer& w) const;
  void wire(Reader& r);

 private:
  // A node with its Node encoding (type byte first), never changed after it
  // is made.
  struct Stored {
    explicit Stored(Node n);
    Node node;
    Bytes encoded;
  };
  using Slot = std::shared_ptr<const Stored>;
  using Hash = std::array<std::uint8_t, 32>;

  void set_node(NodeIndex x, std::optional<Node> n);
  void resize(std::uint32_t n_leaves);
  Bytes hash_excluding(NodeIndex x, const std::vector<LeafIndex>& excluded) const;
  Hash compute_hash(NodeIndex x, const std::vector<LeafIndex>* excluded) const;
  const Hash& cached_hash(NodeIndex x) const;
  void blank_direct_path(LeafIndex l);

  std::uint32_t n_leaves_ = 0;
  std::vector<Slot> nodes_;  // null = blank
  mutable std::vector<Hash> hash_cache_;
  mutable std::vector<std::uint8_t> hashed_;  // 1 where hash_cache_ holds the node's hash
};

}  // namespace tarnelo::platform::mls
