// The secret tree of RFC 9420 §9: from an epoch's encryption_secret, one
// handshake and one application hash ratchet per leaf.
//
//   node secret ─┬ ExpandWithLabel("tree", "left")  → left child
//                └ ExpandWithLabel("tree", "right") → right child
//   leaf secret ─ ExpandWithLabel("handshake" | "application", "") → ratchet secret[0]
//   ratchet secret[j] ─ DeriveTreeSecret("key" | "nonce" | "secret", j) → key[j], nonce[j], secret[j+1]
//
// Secrets are consumed as they are used: a parent's secret is dropped once
// both children exist, a ratchet keeps only its next secret plus the keys of
// at most `out_of_order` skipped generations behind its newest, and refuses
// to move more than `max_forward` generations ahead at once. A used key is
// gone, so a replayed message cannot be opened twice.
//
// A SecretTree is a plain value (it goes into the stored group state whole);
// not thread-safe. Errors throw Failure.
#pragma once

#include <map>

#include "mls/codec.hpp"
#include "mls/tree_math.hpp"

namespace tarnelo::platform::mls {

enum class RatchetType : std::uint8_t { handshake = 0, application = 1 };

struct KeyAndNonce {
  std::uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
  MLS_WIRE(generation, key, nonce)
};

struct HashRatchet {
  std::uint32_t next_generation = 0;
  Bytes secret;                     // secret[next_generation]
  std::vector<KeyAndNonce> kept;    // skipped generations not used yet
  MLS_WIRE(next_generation, secret, kept)

  // The keys of the next generation, for sending.
  KeyAndNonce next();
  // The keys of `generation`, for receiving; each generation opens once.
  KeyAndNonce get(std::uint32_t generation, std::uint32_t out_of_order, std::uint32_t max_forward);
};

struct SecretTreeNode {
  std::uint32_t node = 0;
  Bytes secret;
  MLS_WIRE(node, secret)
};

struct LeafRatchets {
  std::uint32_t leaf = 0;
  HashRatchet handshake;
  HashRatchet application;
  MLS_WIRE(leaf, handshake, application)
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, std::uint32_t n_leaves);

  HashRatchet& ratchet(std::uint32_t leaf, RatchetType type);
  std::uint32_t n_leaves() const { return n_leaves_; }

  std::uint32_t out_of_order = 256;
  std::uint32_t max_forward = 1000;

  void wire(Writer& w) const { w(n_leaves_, nodes_, leaves_); }
  void wire(Reader& r) { r(n_leaves_, nodes_, leaves_); }

 private:
  Bytes take_leaf_secret(std::uint32_t leaf);
  std::uint32_t n_leaves_ = 0;
  std::vector<SecretTreeNode> nodes_;  // secrets not yet split
  std::vector<LeafRatchets> leaves_;
};

}  // namespace tarnelo::platform::mls
