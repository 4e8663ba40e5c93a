// TreeKEM (RFC 9420 §7.4–7.6): a committer draws fresh path secrets up its
// filtered direct path and encrypts each to the resolution of the copath
// child below it; the others decrypt the one secret meant for them and derive
// the rest upward.
//
//   path_secret[0] (leaf) ─ DeriveSecret("path") → path_secret[1] (first filtered parent) … → commit_secret
//   each node's key pair  = DeriveKeyPair(DeriveSecret(path_secret[i], "node"))
//
// TreePrivate holds this member's private keys, each beside the public key
// it belongs to, so keys of replaced or blanked nodes are dropped by
// comparison alone. Errors throw Failure.
#pragma once

#include "mls/tree.hpp"

namespace tarnelo::platform::mls {

struct NodeKey {
  std::uint32_t node = 0;
  Bytes priv;
  Bytes pub;
  MLS_WIRE(node, priv, pub)
};

struct TreePrivate {
  std::uint32_t own_leaf = 0;
  std::vector<NodeKey> keys;
  MLS_WIRE(own_leaf, keys)

  const NodeKey* find(NodeIndex node) const;
  void set(NodeIndex node, Bytes priv, Bytes pub);
  // Drops keys whose node is blank now or carries another public key.
  void prune(const Tree& tree);
  // Derives the keys from `path_secret` at `start` upward along `sender`'s
  // filtered direct path, checking each against the tree. Returns the commit
  // secret.
  Bytes implant(const Tree& tree, LeafIndex sender, NodeIndex start, Bytes path_secret);
};

struct PreparedPath {
  LeafIndex sender = 0;
  std::vector<NodeIndex> fdp;
  std::vector<Bytes> path_secrets;  // one per node of fdp
  Bytes commit_secret;
};

// Sender side, first half: fresh keys on `sender`'s path go into the tree
// (new leaf signed with group id and leaf index) and into `priv`. The leaf
// secret is random unless given (tests).
PreparedPath prepare_path(Tree& tree, TreePrivate& priv, LeafIndex sender, LeafNode leaf, ByteView group_id,
                          ByteView signature_priv, std::optional<ByteView> leaf_secret = std::nullopt);
// Second half, once the provisional group context is known: the UpdatePath
// with the path secrets encrypted to everyone but the `excluded` leaves.
UpdatePath encrypt_path(const Tree& tree, const PreparedPath& p, const GroupContext& ctx,
                        const std::vector<LeafIndex>& excluded);
// The path secret a new member at `target` gets in its Welcome.
Bytes path_secret_for(const PreparedPath& p, LeafIndex target);

// Receiver side: validates the path's leaf node and installs the path,
// checking the leaf's parent hash. `verify_leaf` false skips the leaf
// signature for callers that checked it already.
void apply_path(Tree& tree, LeafIndex sender, const UpdatePath& path, ByteView group_id, bool verify_leaf = true);
// Decrypts this member's path secret and derives the rest; returns the commit
// secret. `tree` already has the path applied.
Bytes decrypt_path(const Tree& tree, TreePrivate& priv, LeafIndex sender, const UpdatePath& path,
                   const GroupContext& ctx, const std::vector<LeafIndex>& excluded);

}  // namespace tarnelo::platform::mls
