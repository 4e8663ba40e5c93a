#include <gtest/gtest.h>

#include "mls/hpke.hpp"
#include "mls/tree.hpp"
#include "mls/treekem.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

Tree tree_of(const nlohmann::json& j) {
  return Tree::from_ratchet_tree(decode_or_throw<RatchetTree>(hex(j), "ratchet tree"));
}

TEST(MlsTree, ValidationVectors) {
  MLS_VECTORS(v, "tree-validation.json");
  int cases = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ++cases;
    Tree t = tree_of(c["tree"]);
    ASSERT_EQ(t.width(), c["tree_hashes"].size());
    for (NodeIndex x = 0; x < t.width(); ++x) {
      EXPECT_EQ(hex_of(t.hash(x)), c["tree_hashes"][x]) << "case " << cases << " node " << x;
      EXPECT_EQ(t.resolution(x), c["resolutions"][x].get<std::vector<NodeIndex>>()) << "node " << x;
    }
    EXPECT_NO_THROW(t.validate(hex(c["group_id"]))) << "case " << cases;
    EXPECT_EQ(hex_of(encode(t)), c["tree"]);
  }
  EXPECT_EQ(cases, 14);
}

TEST(MlsTree, ValidationRefusesTamperedTrees) {
  MLS_VECTORS(v, "tree-validation.json");
  // Find a case with a non-blank parent so the parent hash chain can break.
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    auto nodes = decode_or_throw<RatchetTree>(hex(c["tree"]), "ratchet tree");
    if (nodes.size() < 3 || !nodes[1]) continue;
    auto broken = nodes;
    std::get<ParentNode>(broken[1]->value).encryption_key[0] ^= 1;
    EXPECT_THROW(Tree::from_ratchet_tree(broken).validate(hex(c["group_id"])), Failure);
    auto bad_sig = nodes;
    std::get<LeafNode>(bad_sig[0]->value).signature[0] ^= 1;
    try {
      Tree::from_ratchet_tree(bad_sig).validate(hex(c["group_id"]));
      ADD_FAILURE() << "bad leaf signature accepted";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), "leaf node: signature does not verify");
    }
    return;
  }
  FAIL() << "no vector with a parent node";
}

TEST(MlsTree, OperationVectors) {
  MLS_VECTORS(v, "tree-operations.json");
  ASSERT_EQ(v.size(), 5u);
  for (const auto& c : v) {
    Tree t = tree_of(c["tree_before"]);
    EXPECT_EQ(hex_of(t.tree_hash()), c["tree_hash_before"]);
    auto proposal = decode_or_throw<Proposal>(hex(c["proposal"]), "Proposal");
    LeafIndex sender = c["proposal_sender"];
    if (auto* a = std::get_if<Add>(&proposal.value)) t.add_leaf(a->key_package.leaf_node);
    else if (auto* u = std::get_if<Update>(&proposal.value)) t.update_leaf(sender, u->leaf_node);
    else if (auto* r = std::get_if<Remove>(&proposal.value)) t.remove_leaf(r->removed);
    else FAIL() << "unexpected proposal";
    EXPECT_EQ(hex_of(encode(t)), c["tree_after"]);
    EXPECT_EQ(hex_of(t.tree_hash()), c["tree_hash_after"]);
  }
}

struct Member {
  LeafIndex leaf;
  TreePrivate priv;
  Bytes signature_priv;
};

std::vector<Member> members_of(const nlohmann::json& c, const Tree& t) {
  std::vector<Member> out;
  for (const auto& lp : c["leaves_private"]) {
    Member m;
    m.leaf = lp["index"];
    m.signature_priv = hex(lp["signature_priv"]);
    m.priv.own_leaf = m.leaf;
    m.priv.set(tree_math::leaf_node(m.leaf), hex(lp["encryption_priv"]), *t.encryption_key(tree_math::leaf_node(m.leaf)));
    for (const auto& ps : lp["path_secrets"]) {
      auto kp = hpke::derive_key_pair(derive_secret(hex(ps["path_secret"]), "node"));
      NodeIndex node = ps["node"];
      EXPECT_EQ(hex_of(kp.pub), hex_of(*t.encryption_key(node)));
      m.priv.set(node, kp.priv, kp.pub);
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(MlsTreeKem, Vectors) {
  MLS_VECTORS(v, "treekem.json");
  int cases = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ++cases;
    const Tree base = tree_of(c["ratchet_tree"]);
    const Bytes group_id = hex(c["group_id"]);
    const auto members = members_of(c, base);
    GroupContext ctx;
    ctx.group_id = group_id;
    ctx.epoch = c["epoch"];
    ctx.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);

    // The given paths, opened by every member with private keys.
    for (const auto& up : c["update_paths"]) {
      LeafIndex sender = up["sender"];
      auto path = decode_or_throw<UpdatePath>(hex(up["update_path"]), "UpdatePath");
      Tree t = base;
      apply_path(t, sender, path, group_id);
      ASSERT_EQ(hex_of(t.tree_hash()), up["tree_hash_after"]) << "case " << cases;
      ctx.tree_hash = t.tree_hash();
      for (const auto& m : members) {
        if (m.leaf == sender) continue;
        ASSERT_FALSE(up["path_secrets"][m.leaf].is_null());
        TreePrivate priv = m.priv;
        EXPECT_EQ(hex_of(decrypt_path(t, priv, sender, path, ctx, {})), up["commit_secret"])
            << "case " << cases << " sender " << sender << " receiver " << m.leaf;
      }
    }

    // Our own path from each member, opened by all the others.
    for (const auto& s : members) {
      Tree t = base;
      TreePrivate spriv = s.priv;
      auto prepared = prepare_path(t, spriv, s.leaf, *base.leaf(s.leaf), group_id, s.signature_priv);
      ctx.tree_hash = t.tree_hash();
      UpdatePath path = encrypt_path(t, prepared, ctx, {});
      EXPECT_TRUE(t.parent_hashes_valid());
      for (const auto& m : members) {
        if (m.leaf == s.leaf) continue;
        Tree r = base;
        apply_path(r, s.leaf, path, group_id);
        ASSERT_EQ(hex_of(r.tree_hash()), hex_of(ctx.tree_hash));
        TreePrivate priv = m.priv;
        EXPECT_EQ(hex_of(decrypt_path(r, priv, s.leaf, path, ctx, {})), hex_of(prepared.commit_secret));
      }
    }
  }
  EXPECT_EQ(cases, 11);
}

}  // namespace
}  // namespace tarnelo::platform::mls
