#include "mls/treekem.hpp"

#include <algorithm>

#include "mls/hpke.hpp"

namespace tarnelo::platform::mls {

using namespace tree_math;

namespace {
hpke::KeyPair node_key_pair(ByteView path_secret) {
  return hpke::derive_key_pair(derive_secret(path_secret, "node"));
}

std::vector<NodeIndex> resolution_excluding(const Tree& tree, NodeIndex x, const std::vector<LeafIndex>& excluded) {
  auto r = tree.resolution(x);
  std::erase_if(r, [&](NodeIndex n) {
    return is_leaf(n) && std::find(excluded.begin(), excluded.end(), n / 2) != excluded.end();
  });
  return r;
}

// The child of p that is not on the way to `toward`.
NodeIndex copath_child(NodeIndex p, NodeIndex toward) { return in_subtree(toward, left(p)) ? right(p) : left(p); }
}  // namespace

const NodeKey* TreePrivate::find(NodeIndex node) const {
  for (const auto& k : keys)
    if (k.node == node) return &k;
  return nullptr;
}

void TreePrivate::set(NodeIndex node, Bytes priv, Bytes pub) {
  std::erase_if(keys, [&](const NodeKey& k) { return k.node == node; });
  keys.push_back({node, std::move(priv), std::move(pub)});
}

void TreePrivate::prune(const Tree& tree) {
  std::erase_if(keys, [&](const NodeKey& k) {
    const Bytes* pub = k.node < tree.width() ? tree.encryption_key(k.node) : nullptr;
    return !pub || *pub != k.pub;
  });
}

Bytes TreePrivate::implant(const Tree& tree, LeafIndex sender, NodeIndex start, Bytes path_secret) {
  auto fdp = tree.filtered_direct_path(sender);
  auto it = std::find(fdp.begin(), fdp.end(), start);
  if (it == fdp.end()) fail("path secret: node not on the committer's path");
  for (; it != fdp.end(); ++it) {
    auto kp = node_key_pair(path_secret);
    const Bytes* pub = tree.encryption_key(*it);
    if (!pub || *pub != kp.pub) fail("path secret: derived key does not match the tree");
    set(*it, std::move(kp.priv), std::move(kp.pub));
    path_secret = derive_secret(path_secret, "path");
  }
  return path_secret;
}

PreparedPath prepare_path(Tree& tree, TreePrivate& priv, LeafIndex sender, LeafNode leaf, ByteView group_id,
                          ByteView signature_priv, std::optional<ByteView> leaf_secret) {
  PreparedPath p;
  p.sender = sender;
  p.fdp = tree.filtered_direct_path(sender);
  Bytes secret = leaf_secret ? Bytes(leaf_secret->begin(), leaf_secret->end()) : crypto::random_bytes(kNh);
  auto leaf_kp = node_key_pair(secret);
  std::vector<Bytes> pubs;
  std::vector<hpke::KeyPair> pairs;
  for (std::size_t i = 0; i < p.fdp.size(); ++i) {
    secret = derive_secret(secret, "path");
    p.path_secrets.push_back(secret);
    pairs.push_back(node_key_pair(secret));
    pubs.push_back(pairs.back().pub);
  }
  p.commit_secret = derive_secret(secret, "path");
  leaf.parent_hash = tree.set_path(sender, pubs);
  leaf.encryption_key = leaf_kp.pub;
  leaf.source = LeafNodeSource::commit;
  leaf.lifetime = {};
  leaf.sign(signature_priv, group_id, sender);
  tree.set_leaf(sender, leaf);
  priv.prune(tree);
  priv.set(leaf_node(sender), std::move(leaf_kp.priv), std::move(leaf_kp.pub));
  for (std::size_t i = 0; i < p.fdp.size(); ++i) priv.set(p.fdp[i], std::move(pairs[i].priv), std::move(pairs[i].pub));
  return p;
}

UpdatePath encrypt_path(const Tree& tree, const PreparedPath& p, const GroupContext& ctx,
                        const std::vector<LeafIndex>& excluded) {
  UpdatePath up;
  up.leaf_node = *tree.leaf(p.sender);
  Bytes context = encode(ctx);
  for (std::size_t i = 0; i < p.fdp.size(); ++i) {
    UpdatePathNode n;
    n.encryption_key = *tree.encryption_key(p.fdp[i]);
    for (NodeIndex r : resolution_excluding(tree, copath_child(p.fdp[i], leaf_node(p.sender)), excluded))
      n.encrypted_path_secret.push_back(
          encrypt_with_label(*tree.encryption_key(r), "UpdatePathNode", context, p.path_secrets[i]));
    up.nodes.push_back(std::move(n));
  }
  return up;
}

Bytes path_secret_for(const PreparedPath& p, LeafIndex target) {
  for (std::size_t i = 0; i < p.fdp.size(); ++i)
    if (in_subtree(leaf_node(target), p.fdp[i])) return p.path_secrets[i];
  fail("path secret: leaf not under the committer's path");
}

void apply_path(Tree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id, bool verify_leaf) {
  const LeafNode& ln = path.leaf_node;
  if (ln.source != LeafNodeSource::commit) fail("update path: leaf node source is not commit");
  if (verify_leaf && !ln.verify(group_id, sender)) fail("update path: leaf node signature does not verify");
  const LeafNode* old = tree.leaf(sender);
  if (!old) fail("update path: committer's leaf is blank");
  if (old->encryption_key == ln.encryption_key) fail("update path: leaf encryption key not renewed");
  std::vector<Bytes> keys;
  for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
  Bytes ph = tree.set_path(sender, keys);
  if (ph != ln.parent_hash) fail("update path: leaf parent hash does not match");
  tree.set_leaf(sender, ln);
}

Bytes decrypt_path(const Tree& tree, TreePrivate& priv, LeafIndex sender, const UpdatePath& path,
                   const GroupContext& ctx, const std::vector<LeafIndex>& excluded) {
  const NodeIndex own = leaf_node(priv.own_leaf);
  auto fdp = tree.filtered_direct_path(sender);
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    if (!in_subtree(own, fdp[i])) continue;
    auto res = resolution_excluding(tree, copath_child(fdp[i], leaf_node(sender)), excluded);
    if (res.size() != path.nodes[i].encrypted_path_secret.size())
      fail("update path: ciphertext count does not match the resolution");
    for (std::size_t j = 0; j < res.size(); ++j) {
      const NodeKey* k = priv.find(res[j]);
      if (!k || *tree.encryption_key(res[j]) != k->pub) continue;
      Bytes secret = decrypt_with_label(k->priv, "UpdatePathNode", encode(ctx), path.nodes[i].encrypted_path_secret[j]);
      priv.prune(tree);
      return priv.implant(tree, sender, fdp[i], std::move(secret));
    }
    fail("update path: no private key for this member's resolution");
  }
  fail("update path: this member is not under the committer's path");
}

}  // namespace tarnelo::platform::mls
