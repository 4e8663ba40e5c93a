#include "mls/secret_tree.hpp"

#include <algorithm>

#include "mls/crypto.hpp"

namespace tarnelo::platform::mls {
namespace {

KeyAndNonce keys_at(ByteView secret, std::uint32_t generation) {
  return {generation, derive_tree_secret(secret, "key", generation, kNk),
          derive_tree_secret(secret, "nonce", generation, kNn)};
}

}  // namespace

KeyAndNonce HashRatchet::next() {
  KeyAndNonce k = keys_at(secret, next_generation);
  secret = derive_tree_secret(secret, "secret", next_generation, kNh);
  ++next_generation;
  return k;
}

KeyAndNonce HashRatchet::get(std::uint32_t generation, std::uint32_t out_of_order, std::uint32_t max_forward) {
  if (generation < next_generation) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const KeyAndNonce& k) { return k.generation == generation; });
    if (it == kept.end()) fail("secret tree: generation " + std::to_string(generation) + " already used or too old");
    KeyAndNonce k = std::move(*it);
    kept.erase(it);
    return k;
  }
  if (generation - next_generation > max_forward)
    fail("secret tree: generation " + std::to_string(generation) + " is more than " + std::to_string(max_forward) +
         " ahead of " + std::to_string(next_generation));
  while (next_generation < generation) kept.push_back(next());
  KeyAndNonce k = next();
  // Keep only the skipped generations within the out-of-order window.
  std::erase_if(kept, [&](const KeyAndNonce& e) { return generation - e.generation > out_of_order; });
  return k;
}

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t n_leaves) : n_leaves_(n_leaves) {
  nodes_.push_back({tree_math::root(n_leaves), Bytes(encryption_secret.begin(), encryption_secret.end())});
}

Bytes SecretTree::take_leaf_secret(std::uint32_t leaf) {
  if (leaf >= n_leaves_) fail("secret tree: leaf " + std::to_string(leaf) + " outside the tree");
  const std::uint32_t target = tree_math::leaf_node(leaf);
  // The nearest stored ancestor (or the leaf itself) holds the secret to split.
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [&](const SecretTreeNode& n) { return tree_math::in_subtree(target, n.node); });
  if (it == nodes_.end()) fail("secret tree: leaf " + std::to_string(leaf) + " secret already consumed");
  SecretTreeNode cur = std::move(*it);
  nodes_.erase(it);
  while (cur.node != target) {
    std::uint32_t l = tree_math::left(cur.node), r = tree_math::right(cur.node);
    Bytes ls = expand_with_label(cur.secret, "tree", to_bytes("left"), kNh);
    Bytes rs = expand_with_label(cur.secret, "tree", to_bytes("right"), kNh);
    if (tree_math::in_subtree(target, l)) {
      nodes_.push_back({r, std::move(rs)});
      cur = {l, std::move(ls)};
    } else {
      nodes_.push_back({l, std::move(ls)});
      cur = {r, std::move(rs)};
    }
  }
  return std::move(cur.secret);
}

HashRatchet& SecretTree::ratchet(std::uint32_t leaf, RatchetType type) {
  auto it = std::find_if(leaves_.begin(), leaves_.end(), [&](const LeafRatchets& l) { return l.leaf == leaf; });
  if (it == leaves_.end()) {
    Bytes secret = take_leaf_secret(leaf);
    LeafRatchets lr;
    lr.leaf = leaf;
    lr.handshake.secret = expand_with_label(secret, "handshake", {}, kNh);
    lr.application.secret = expand_with_label(secret, "application", {}, kNh);
    leaves_.push_back(std::move(lr));
    it = leaves_.end() - 1;
  }
  return type == RatchetType::handshake ? it->handshake : it->application;
}

}  // namespace tarnelo::platform::mls
