#include <gtest/gtest.h>

#include "mls/framing.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

struct Fixture {
  GroupContext ctx;
  Bytes encryption_secret, sender_data_secret, membership_key, sig_priv, sig_pub;
};

Fixture fixture_of(const nlohmann::json& c) {
  Fixture f;
  f.ctx.group_id = hex(c["group_id"]);
  f.ctx.epoch = c["epoch"];
  f.ctx.tree_hash = hex(c["tree_hash"]);
  f.ctx.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
  f.encryption_secret = hex(c["encryption_secret"]);
  f.sender_data_secret = hex(c["sender_data_secret"]);
  f.membership_key = hex(c["membership_key"]);
  f.sig_priv = hex(c["signature_priv"]);
  f.sig_pub = hex(c["signature_pub"]);
  return f;
}

// The vectors' group has two members; the sender is leaf 1.
constexpr std::uint32_t kLeaves = 2;

std::variant<Bytes, Proposal, Commit> content_of(const nlohmann::json& c, const char* which) {
  std::string w = which;
  if (w == "application") return hex(c["application"]);
  if (w == "proposal") return decode_or_throw<Proposal>(hex(c["proposal"]), "Proposal");
  return decode_or_throw<Commit>(hex(c["commit"]), "Commit");
}

TEST(MlsFraming, MessageProtectionVectors) {
  MLS_VECTORS(v, "message-protection.json");
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    Fixture f = fixture_of(c);
    for (const char* which : {"application", "proposal", "commit"}) {
      auto expected = content_of(c, which);
      // Unprotect the given PrivateMessage.
      SecretTree tree(f.encryption_secret, kLeaves);
      auto msg = decode_message(hex(c[std::string(which) + "_priv"]));
      auto ac = unprotect_private(std::get<PrivateMessage>(msg.body), tree, f.sender_data_secret);
      EXPECT_TRUE(verify_content(ac, f.sig_pub, f.ctx)) << which;
      EXPECT_EQ(ac.content.content, expected) << which;

      // Protect it again and open our own with a fresh tree.
      SecretTree sender(f.encryption_secret, kLeaves), receiver(f.encryption_secret, kLeaves);
      auto signed_ac = sign_content(WireFormat::private_message, ac.content, f.sig_priv, f.ctx);
      signed_ac.auth.confirmation_tag = ac.auth.confirmation_tag;
      auto pm = protect_private(signed_ac, sender, f.sender_data_secret);
      auto wire = decode_message(encode(MlsMessage{kProtocolVersion, pm}));
      auto back = unprotect_private(std::get<PrivateMessage>(wire.body), receiver, f.sender_data_secret);
      EXPECT_EQ(back, signed_ac) << which;
      EXPECT_TRUE(verify_content(back, f.sig_pub, f.ctx));
      // The same message does not open twice.
      EXPECT_THROW(unprotect_private(pm, receiver, f.sender_data_secret), Failure);

      if (std::string(which) == "application") continue;
      // PublicMessage: the given one verifies; ours round-trips.
      auto pub_msg = decode_message(hex(c[std::string(which) + "_pub"]));
      auto pac = unprotect_public(std::get<PublicMessage>(pub_msg.body), f.membership_key, f.ctx);
      EXPECT_TRUE(verify_content(pac, f.sig_pub, f.ctx)) << which;
      EXPECT_EQ(pac.content.content, expected);
      auto ours = sign_content(WireFormat::public_message, pac.content, f.sig_priv, f.ctx);
      ours.auth.confirmation_tag = pac.auth.confirmation_tag;
      auto pm2 = protect_public(ours, f.membership_key, f.ctx);
      EXPECT_TRUE(verify_content(unprotect_public(pm2, f.membership_key, f.ctx), f.sig_pub, f.ctx));
      pm2.membership_tag[0] ^= 1;
      EXPECT_THROW(unprotect_public(pm2, f.membership_key, f.ctx), Failure);
    }
  }
}

}  // namespace
}  // namespace tarnelo::platform::mls
