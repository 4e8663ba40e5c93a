// The MLS layer against the working group's welcome and passive-client
// vectors: join, follow each epoch's commit, match every epoch authenticator.
#include <gtest/gtest.h>

#include <ctime>

#include "mls/group.hpp"
#include "mls/key_schedule.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

std::uint64_t vectors_now() { return std::uint64_t(std::time(nullptr)); }

TEST(MlsWelcome, Vectors) {
  MLS_VECTORS(v, "welcome.json");
  int cases = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ++cases;
    auto kp = std::get<KeyPackage>(decode_message(hex(c["key_package"])).body);
    auto w = std::get<Welcome>(decode_message(hex(c["welcome"])).body);
    const EncryptedGroupSecrets* egs = nullptr;
    for (const auto& e : w.secrets)
      if (e.new_member == kp.ref()) egs = &e;
    ASSERT_NE(egs, nullptr);
    auto gs = decode_or_throw<GroupSecrets>(
        decrypt_with_label(hex(c["init_priv"]), "Welcome", w.encrypted_group_info, egs->encrypted_group_secrets),
        "GroupSecrets");
    Bytes welcome_secret = derive_secret(crypto::hkdf_extract(gs.joiner_secret, zero_secret()), "welcome");
    auto gi = decode_or_throw<GroupInfo>(crypto::aead_open(welcome_key(welcome_secret), welcome_nonce(welcome_secret),
                                                           {}, w.encrypted_group_info, "group info"),
                                         "GroupInfo");
    EXPECT_TRUE(verify_with_label(hex(c["signer_pub"]), "GroupInfoTBS", gi.to_be_signed(), gi.signature));
    auto secrets = epoch_from_joiner(gs.joiner_secret, zero_secret(), gi.group_context);
    EXPECT_EQ(hex_of(crypto::hmac_sha256(secrets.confirmation_key, gi.group_context.confirmed_transcript_hash)),
              hex_of(gi.confirmation_tag));
  }
  EXPECT_EQ(cases, 1);
}

struct PassiveResult {
  int matched = 0;
  int psk_refused = 0;
};

// Runs one passive-client case; returns whether it matched all the way or
// ended in the pre-shared key refusal.
void run_passive(const nlohmann::json& c, PassiveResult& result, const std::string& name) {
  SCOPED_TRACE(name);
  MemoryStorage storage;
  auto kp = std::get<KeyPackage>(decode_message(hex(c["key_package"])).body);
  store_key_package_private(storage, kp, hex(c["init_priv"]), hex(c["encryption_priv"]));
  std::optional<RatchetTree> tree;
  if (!c["ratchet_tree"].is_null()) tree = decode_or_throw<RatchetTree>(hex(c["ratchet_tree"]), "ratchet tree");
  std::vector<std::pair<Bytes, Bytes>> psks;
  for (const auto& p : c["external_psks"]) psks.emplace_back(hex(p["psk_id"]), hex(p["psk"]));
  if (!psks.empty()) {
    // Without the pre-shared key the Welcome is refused by name.
    MemoryStorage bare;
    store_key_package_private(bare, kp, hex(c["init_priv"]), hex(c["encryption_priv"]));
    auto refused = Group::join(bare, hex(c["welcome"]), tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "pre-shared keys are not supported");
  }
  auto joined = Group::join(storage, hex(c["welcome"]), tree, psks);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(hex_of(joined->epoch_authenticator()), c["initial_epoch_authenticator"]);
  Bytes group_id = joined->group_id();
  std::size_t n = 0;
  for (const auto& e : c["epochs"]) {
    SCOPED_TRACE("epoch " + std::to_string(n++));
    // Move storage into a fresh instance vectors_now and then: nothing lives outside it.
    MemoryStorage moved;
    moved.install(storage.list());
    auto g = Group::load(moved, group_id);
    ASSERT_TRUE(g) << g.error().message;
    std::vector<Bytes> proposals;
    for (const auto& p : e["proposals"]) {
      proposals.push_back(hex(p));
      auto pr = g->process(proposals.back(), {}, vectors_now());
      if (!pr) {
        ASSERT_EQ(pr.error().message, "pre-shared keys are not supported");
        ++result.psk_refused;
        return;
      }
      ASSERT_TRUE(std::holds_alternative<ProposalMessage>(*pr));
    }
    auto staged = g->process(hex(e["commit"]), proposals, vectors_now());
    if (!staged && staged.error().message == "pre-shared keys are not supported") {
      ++result.psk_refused;
      return;
    }
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE(std::holds_alternative<StagedCommit>(*staged));
    ASSERT_TRUE(g->merge_staged(std::get<StagedCommit>(*staged)));
    EXPECT_EQ(hex_of(g->epoch_authenticator()), e["epoch_authenticator"]);
    storage.install(moved.list());
  }
  ++result.matched;
}

TEST(MlsPassiveClient, WelcomeVectors) {
  MLS_VECTORS(v, "passive-client-welcome.json");
  PassiveResult r;
  int i = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    run_passive(c, r, "case " + std::to_string(i++));
  }
  EXPECT_EQ(r.matched + r.psk_refused, 8);

  EXPECT_EQ(r.matched, 8);  // the four naming a pre-shared key match once it is given
}

TEST(MlsPassiveClient, HandlingCommitVectors) {
  MLS_VECTORS(v, "passive-client-handling-commit.json");
  PassiveResult r;
  int i = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    run_passive(c, r, "case " + std::to_string(i++));
  }
  EXPECT_EQ(r.matched + r.psk_refused, 13);

  EXPECT_EQ(r.matched, 7);
  EXPECT_EQ(r.psk_refused, 6);
}

TEST(MlsPassiveClient, RandomVectors) {
  MLS_VECTORS(v, "passive-client-random.json");
  PassiveResult r;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ASSERT_EQ(c["epochs"].size(), 200u);
    run_passive(c, r, "random");
  }
  EXPECT_EQ(r.matched, 1);
}

}  // namespace
}  // namespace tarnelo::platform::mls
