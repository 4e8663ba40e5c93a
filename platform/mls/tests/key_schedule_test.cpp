#include <gtest/gtest.h>

#include "mls/key_schedule.hpp"
#include "mls/secret_tree.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

TEST(MlsKeySchedule, Vectors) {
  MLS_VECTORS(v, "key-schedule.json");
  int epochs = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    Bytes init = hex(c["initial_init_secret"]);
    std::uint64_t n = 0;
    for (const auto& e : c["epochs"]) {
      GroupContext ctx;
      ctx.group_id = hex(c["group_id"]);
      ctx.epoch = n++;
      ctx.tree_hash = hex(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      ASSERT_EQ(hex_of(encode(ctx)), e["group_context"]);
      auto s = next_epoch(init, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx);
      EXPECT_EQ(hex_of(s.joiner_secret), e["joiner_secret"]);
      EXPECT_EQ(hex_of(s.welcome_secret), e["welcome_secret"]);
      EXPECT_EQ(hex_of(s.sender_data_secret), e["sender_data_secret"]);
      EXPECT_EQ(hex_of(s.encryption_secret), e["encryption_secret"]);
      EXPECT_EQ(hex_of(s.exporter_secret), e["exporter_secret"]);
      EXPECT_EQ(hex_of(s.external_secret), e["external_secret"]);
      EXPECT_EQ(hex_of(s.confirmation_key), e["confirmation_key"]);
      EXPECT_EQ(hex_of(s.membership_key), e["membership_key"]);
      EXPECT_EQ(hex_of(s.resumption_psk), e["resumption_psk"]);
      EXPECT_EQ(hex_of(s.epoch_authenticator), e["epoch_authenticator"]);
      EXPECT_EQ(hex_of(s.init_secret), e["init_secret"]);
      EXPECT_EQ(hex_of(external_key_pair(s.external_secret).pub), e["external_pub"]);
      // The vectors pass the exporter label as its hex text, used as written.
      const auto& x = e["exporter"];
      EXPECT_EQ(hex_of(mls_export(s.exporter_secret, x["label"].get<std::string>(), hex(x["context"]),
                                  x["length"])),
                x["secret"]);
      init = s.init_secret;
      ++epochs;
    }
  }
  EXPECT_EQ(epochs, 5);
}

TEST(MlsKeySchedule, TranscriptHashVectors) {
  MLS_VECTORS(v, "transcript-hashes.json");
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    auto ac = decode<AuthenticatedContent>(hex(c["authenticated_content"]), "AuthenticatedContent");
    ASSERT_TRUE(ac) << ac.error().message;
    Bytes confirmed = confirmed_transcript_hash(hex(c["interim_transcript_hash_before"]), *ac);
    EXPECT_EQ(hex_of(confirmed), c["confirmed_transcript_hash_after"]);
    EXPECT_EQ(hex_of(crypto::hmac_sha256(hex(c["confirmation_key"]), confirmed)),
              hex_of(ac->auth.confirmation_tag));
    EXPECT_EQ(hex_of(interim_transcript_hash(confirmed, ac->auth.confirmation_tag)),
              c["interim_transcript_hash_after"]);
  }
}

TEST(MlsSecretTree, Vectors) {
  MLS_VECTORS(v, "secret-tree.json");
  int cases = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ++cases;
    const auto& sd = c["sender_data"];
    Bytes ciphertext = hex(sd["ciphertext"]);
    ByteView sample(ciphertext.data(), std::min(ciphertext.size(), kNh));
    EXPECT_EQ(hex_of(expand_with_label(hex(sd["sender_data_secret"]), "key", sample, kNk)), sd["key"]);
    EXPECT_EQ(hex_of(expand_with_label(hex(sd["sender_data_secret"]), "nonce", sample, kNn)), sd["nonce"]);
    std::uint32_t n = std::uint32_t(c["leaves"].size());
    SecretTree tree(hex(c["encryption_secret"]), n);
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        std::uint32_t gen = g["generation"];
        auto hs = tree.ratchet(leaf, RatchetType::handshake).get(gen, 5, 1u << 20);
        auto app = tree.ratchet(leaf, RatchetType::application).get(gen, 5, 1u << 20);
        EXPECT_EQ(hex_of(hs.key), g["handshake_key"]);
        EXPECT_EQ(hex_of(hs.nonce), g["handshake_nonce"]);
        EXPECT_EQ(hex_of(app.key), g["application_key"]);
        EXPECT_EQ(hex_of(app.nonce), g["application_nonce"]);
      }
    }
  }
  EXPECT_EQ(cases, 3);
}

TEST(MlsSecretTree, OutOfOrderWindowAndForwardLimit) {
  SecretTree tree(Bytes(kNh, 7), 4);
  auto& r = tree.ratchet(2, RatchetType::application);
  SecretTree copy = tree;
  auto& fresh = copy.ratchet(2, RatchetType::application);
  std::vector<KeyAndNonce> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(fresh.next());
  // Receive 7 first, then 2..6 (within 5), then 1 is too old, 7 again is refused.
  EXPECT_EQ(r.get(7, 5, 1000).key, sent[7].key);
  for (std::uint32_t g : {4u, 2u, 6u, 3u, 5u}) EXPECT_EQ(r.get(g, 5, 1000).key, sent[g].key) << g;
  EXPECT_THROW(r.get(1, 5, 1000), Failure);
  EXPECT_THROW(r.get(7, 5, 1000), Failure);
  EXPECT_NO_THROW(r.get(8 + 999, 5, 1000));
  EXPECT_THROW(r.get(1008 + 1001, 5, 1000), Failure);
  // The ratchet state survives encoding.
  auto back = decode<SecretTree>(encode(tree), "secret tree");
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), encode(tree));
}

}  // namespace
}  // namespace tarnelo::platform::mls
