// The stored form of a group (internal): what Group keeps in Storage under
// "group/" + group id, after the format byte. Tests read it to forge hostile
// messages with the real epoch secrets.
#pragma once

#include "mls/key_schedule.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree.hpp"
#include "mls/treekem.hpp"

namespace tarnelo::platform::mls {

struct PastLeaf {
  std::uint32_t leaf = 0;
  Credential credential;
  Bytes signature_key;
  MLS_WIRE(leaf, credential, signature_key)
};

struct PastEpoch {
  GroupContext ctx;
  SecretTree secret_tree;
  Bytes sender_data_secret;
  std::vector<PastLeaf> leaves;
  // The encoding of `leaves`, made at the first save and reused: the list
  // never changes once the epoch is past, and every save writes it again.
  mutable Bytes leaves_encoded;

  void wire(Writer& w) const {
    w(ctx, secret_tree, sender_data_secret);
    if (leaves_encoded.empty()) leaves_encoded = encode(leaves);
    w.raw(leaves_encoded);
  }
  void wire(Reader& r) { r(ctx, secret_tree, sender_data_secret, leaves); }
};

struct Pending {
  Bytes commit;
  std::optional<Bytes> welcome;
  Bytes next_state;
  MLS_WIRE(commit, welcome, next_state)
};

// What a key package leaves in storage for the Welcome that uses it.
struct KeyPackagePrivateRecord {
  KeyPackage kp;
  Bytes init_priv;
  Bytes encryption_priv;
  MLS_WIRE(kp, init_priv, encryption_priv)
};

struct GroupState {
  GroupContext ctx;
  Tree tree;
  TreePrivate priv;
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  bool active = true;
  std::vector<PastEpoch> past;
  std::optional<Pending> pending;
  MLS_WIRE(ctx, tree, priv, secrets, secret_tree, interim_transcript_hash, confirmation_tag, active, past, pending)
};

}  // namespace tarnelo::platform::mls
