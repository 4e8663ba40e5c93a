#include <gtest/gtest.h>
#include <sodium.h>

#include "mls/crypto.hpp"
#include "mls/hpke.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

TEST(MlsCrypto, BasicsVectorsBothWays) {
  MLS_VECTORS(v, "crypto-basics.json");
  int checked = 0;
  for (const auto& c : v) {
    if (c["cipher_suite"] != 1) continue;
    ++checked;
    const auto& rh = c["ref_hash"];
    EXPECT_EQ(hex_of(ref_hash(rh["label"].get<std::string>(), hex(rh["value"]))), rh["out"]);
    const auto& ewl = c["expand_with_label"];
    EXPECT_EQ(hex_of(expand_with_label(hex(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                                       ewl["length"])),
              ewl["out"]);
    const auto& ds = c["derive_secret"];
    EXPECT_EQ(hex_of(derive_secret(hex(ds["secret"]), ds["label"].get<std::string>())), ds["out"]);
    const auto& dts = c["derive_tree_secret"];
    EXPECT_EQ(hex_of(derive_tree_secret(hex(dts["secret"]), dts["label"].get<std::string>(), dts["generation"],
                                        dts["length"])),
              dts["out"]);

    // Signatures: verify the given one, then sign and verify our own.
    const auto& s = c["sign_with_label"];
    std::string label = s["label"];
    Bytes content = hex(s["content"]);
    EXPECT_TRUE(verify_with_label(hex(s["pub"]), label, content, hex(s["signature"])));
    Bytes ours = sign_with_label(hex(s["priv"]), label, content);
    EXPECT_EQ(hex_of(ours), s["signature"]);  // Ed25519 is deterministic
    EXPECT_TRUE(verify_with_label(hex(s["pub"]), label, content, ours));
    EXPECT_EQ(hex_of(crypto::ed25519_public(hex(s["priv"]))), s["pub"]);
    content.push_back(0);
    EXPECT_FALSE(verify_with_label(hex(s["pub"]), label, content, ours));

    // Encryption: open the given ciphertext, then seal and open our own.
    const auto& e = c["encrypt_with_label"];
    HpkeCiphertext ct{hex(e["kem_output"]), hex(e["ciphertext"])};
    std::string elabel = e["label"];
    EXPECT_EQ(hex_of(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), ct)), e["plaintext"]);
    auto mine = encrypt_with_label(hex(e["pub"]), elabel, hex(e["context"]), hex(e["plaintext"]));
    EXPECT_EQ(hex_of(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), mine)), e["plaintext"]);
    mine.ciphertext[0] ^= 1;
    EXPECT_THROW(decrypt_with_label(hex(e["priv"]), elabel, hex(e["context"]), mine), Failure);
  }
  EXPECT_EQ(checked, 1);
}

// Our signing is assembled from libsodium's scalar operations and OpenSSL's
// SHA-512; it must give libsodium's own signatures, byte for byte, for seeds
// and expanded keys, at message sizes around the hash block edges and up to a
// large application message.
TEST(MlsCrypto, Ed25519SignMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  // RFC 8032 §7.1, test 1: the empty message.
  EXPECT_EQ(hex_of(crypto::ed25519_sign(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"), {})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  for (std::size_t size : {0u, 1u, 63u, 64u, 111u, 112u, 127u, 128u, 1000u, 16384u, 100000u}) {
    Bytes seed = crypto::random_bytes(32);
    Bytes message = crypto::random_bytes(size);
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    Bytes expected(crypto_sign_BYTES);
    crypto_sign_detached(expected.data(), nullptr, message.data(), message.size(), sk);
    EXPECT_EQ(hex_of(crypto::ed25519_sign(seed, message)), hex_of(expected)) << size;
    EXPECT_EQ(hex_of(crypto::ed25519_sign(ByteView(sk, sizeof sk), message)), hex_of(expected)) << size;
    EXPECT_TRUE(crypto::ed25519_verify(ByteView(pk, sizeof pk), message, expected));
  }
  EXPECT_THROW(crypto::ed25519_sign(Bytes(31, 1), {}), Failure);
}

// RFC 9180 A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
TEST(MlsHpke, Rfc9180BaseVectors) {
  const Bytes info = hex("4f6465206f6e2061204772656369616e2055726e");
  const Bytes ikm_e = hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  const Bytes ikm_r = hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
  auto e = hpke::derive_key_pair(ikm_e);
  auto r = hpke::derive_key_pair(ikm_r);
  EXPECT_EQ(hex_of(e.priv), "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(hex_of(e.pub), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(hex_of(r.priv), "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  EXPECT_EQ(hex_of(r.pub), "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

  auto encap = hpke::encap(r.pub, ByteView(ikm_e));
  EXPECT_EQ(hex_of(encap.enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(hex_of(encap.shared_secret), "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
  EXPECT_EQ(hex_of(hpke::decap(encap.enc, r.priv)), hex_of(encap.shared_secret));

  auto sender = hpke::key_schedule_base(encap.shared_secret, info);
  auto receiver = hpke::key_schedule_base(hpke::decap(encap.enc, r.priv), info);
  EXPECT_EQ(hex_of(sender.key()), "4531685d41d65f03dc48f6b8302c05b0");
  EXPECT_EQ(hex_of(sender.base_nonce()), "56d890e5accaaf011cff4b7d");
  EXPECT_EQ(hex_of(sender.exporter_secret()), "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8");

  const Bytes pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  struct Seq {
    std::uint64_t seq;
    const char* aad;
    const char* ct;
  };
  const Seq table[] = {
      {0, "436f756e742d30", "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {1, "436f756e742d31", "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
      {2, "436f756e742d32", "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
      {4, "436f756e742d34", "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
      {255, "436f756e742d323535",
       "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
      {256, "436f756e742d323536",
       "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
  };
  std::uint64_t next = 0;
  for (const auto& s : table) {
    // Skipped sequence numbers are consumed with throw-away messages.
    for (; next < s.seq; ++next) receiver.open({}, sender.seal({}, pt));
    Bytes ct = sender.seal(hex(s.aad), pt);
    EXPECT_EQ(hex_of(ct), s.ct) << "sequence " << s.seq;
    EXPECT_EQ(hex_of(receiver.open(hex(s.aad), ct)), hex_of(pt)) << "sequence " << s.seq;
    ++next;
  }
  EXPECT_EQ(hex_of(sender.export_secret({}, 32)), "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee");
  EXPECT_EQ(hex_of(sender.export_secret(hex("00"), 32)),
            "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5");
  EXPECT_EQ(hex_of(sender.export_secret(hex("54657374436f6e74657874"), 32)),
            "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931");
}

TEST(MlsCrypto, RefusesAllZeroX25519Secret) {
  Bytes priv = crypto::random_bytes(32);
  Bytes low_order(32, 0);  // the identity point
  EXPECT_THROW(crypto::x25519(priv, low_order), Failure);
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_THROW(crypto::x25519(priv, one), Failure);
}

}  // namespace
}  // namespace tarnelo::platform::mls
