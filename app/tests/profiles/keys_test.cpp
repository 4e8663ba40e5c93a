// Seeds, keys, phrases and certificates against published vectors and an
// independent implementation (python3-cryptography).
#include "app/start.hpp"
#include "app/profiles/keys.hpp"
#include "base/codec.hpp"
#include "e2e/members.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace tarnelo::app;
using tarnelo::base::hex_decode;
using tarnelo::base::to_hex;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::run_process;

namespace {
// The decoded value is unwrapped without a test, so pass well-formed hex: an even number of hex
// digits and nothing else.
std::vector<std::uint8_t> hx(std::string_view h) { return *hex_decode(h); }
}  // namespace

// The output lengths matter as much as the bytes. SHA-256 yields 32 bytes per expand round, so 42
// bytes need two rounds (32 + 10) and 82 need three (32 + 32 + 18), which covers both the chaining
// of rounds and the cut of the last one.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info;
    std::size_t len;
    const char* okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495"
       "969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5"
       "e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
       "b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // The table lists the input key before the salt, while hkdf_sha256 takes the salt first.
  // Swapping the two still compiles and gives other bytes. The result is compared as text, so
  // to_hex has to write lowercase digits.
  for (const auto& c : cases)
    EXPECT_EQ(to_hex(hkdf_sha256(hx(c.salt), hx(c.ikm), hx(c.info), c.len)), c.okm);
}

// Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, which is
// why a signature can be compared with fixed text here instead of just being verified.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char *secret, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto secret = hx(c.secret);
    std::array<std::uint8_t, 32> seed{};
    // The copy takes its length from the secret, and the array holds 32 bytes, so a secret added
    // to the table must be exactly 64 hex digits.
    std::copy(secret.begin(), secret.end(), seed.begin());
    SigningKey k = SigningKey::from_seed(seed);
    EXPECT_EQ(to_hex(k.public_key()), c.pub);
    auto msg = hx(c.msg);
    // The string is built from iterators, so its length comes from the decoded message and bytes
    // such as 0xaf and 0x82 go through unchanged.
    EXPECT_EQ(to_hex(k.sign(std::string(msg.begin(), msg.end()))), c.sig);
  }
}

// 20 seeds × every label, each derived key and public key computed a second
// time by python3-cryptography.
TEST(KeyHierarchy, MatchesAnIndependentImplementation) {
  // The labels must hold no white space, because the script splits its input lines on it.
  // 4294967295 is the largest 32-bit index, and two labels carry a 26-character id straight after
  // the word, with no separator.
  std::vector<std::string> labels = {"profile/0", "profile/1", "profile/4294967295", "identity",
                                     "identity01ARZ3NDEKTSV4RRFFQ69G5FAV", "device01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                     "account-list-id", "account-list"};
  std::ostringstream input;
  // Filled in the same order as the input lines, since the script's answers are matched to it by
  // position and carry no label.
  std::vector<std::pair<std::string, std::string>> expected;  // derived, public
  for (int s = 0; s < 20; ++s) {
    std::vector<std::uint8_t> seed(32);
    // The cast keeps the low eight bits: s = 19 and k = 31 give 703 + 341 + 1 = 1045, stored as
    // 21. The first byte is s * 37 + 1 modulo 256, which differs for all 20 seeds.
    for (int k = 0; k < 32; ++k) seed[k] = static_cast<std::uint8_t>(s * 37 + k * 11 + 1);
    for (const auto& label : labels) {
      input << to_hex(seed) << " " << label << "\n";
      auto bytes = derive_key_bytes(seed, label);
      // The signing key is derived separately from the same seed and label. The script builds its
      // public key from the derived bytes, so a match also shows that derive_signing_key uses
      // those bytes as its Ed25519 seed.
      expected.emplace_back(to_hex(bytes), to_hex(derive_signing_key(seed, label).public_key()));
    }
  }
  // No salt is given, which HKDF treats as 32 zero bytes, and the label goes in as the info input.
  // derive_key_bytes has to make the same choices to agree.
  const char* script = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
for line in sys.stdin:
    seed_hex, label = line.split()
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label.encode()).derive(bytes.fromhex(seed_hex))
    pub = Ed25519PrivateKey.from_private_bytes(key).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(key.hex(), pub.hex())
)";
  ProcessOptions o;
  // All 20 * 8 = 160 lines go to one Python process, which saves starting an interpreter for every
  // key.
  o.stdin_text = input.str();
  auto r = run_process({"/usr/bin/python3", "-c", script}, o);
  // Stops here with Python's own error text, for example when its cryptography package is not
  // installed, instead of reporting a mismatch for every line.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  for (const auto& [key, pub] : expected) {
    // Fresh strings on every turn: if the script printed too few lines, they stay empty and the
    // comparison fails instead of matching an old value.
    std::string k, p;
    out >> k >> p;
    EXPECT_EQ(k, key);
    EXPECT_EQ(p, pub);
  }
}

TEST(RecoveryPhrase, ReadsAndRefuses) {
  std::vector<std::uint8_t> seed(32);
  for (int k = 0; k < 32; ++k) seed[k] = static_cast<std::uint8_t>(k * 7);
  std::string phrase = recovery_phrase(seed);
  auto back = parse_recovery_phrase(phrase);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(back->span().begin(), back->span().end()), seed);
  // Capitals, tabs, runs of blanks and Unicode white space read the same.
  std::string messy = "  \t";
  // Every blank turns into a blank, an ideographic space (U+3000, three bytes in UTF-8), a tab and
  // another blank, and the letters become capitals. The parser thus has to split on runs of mixed
  // white space and fold case before it looks words up.
  for (char c : phrase) messy += c == ' ' ? std::string(" \xE3\x80\x80\t ") : std::string(1, static_cast<char>(std::toupper(c)));
  messy += "\n ";
  auto again = parse_recovery_phrase(messy);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *back);
  // Sixteen bytes make a sound phrase of the wrong length: 128 bits plus 4 checksum bits are 132,
  // or 12 words of 11 bits. 32 bytes give 256 + 8 = 264 bits, or 24 words. The short phrase has
  // its own message, unlike the bad inputs below.
  std::string twelve = recovery_phrase(std::vector<std::uint8_t>(16, 3));
  EXPECT_EQ(parse_recovery_phrase(twelve).error().message, "a recovery phrase has 24 words");
  std::string bad_last = phrase.substr(0, phrase.rfind(' ')) + " zoo";
  // In order: no words, 25 words, 23 words, a replaced last word, and a first word with an "x"
  // added. All of them share one message, even those with a wrong word count.
  for (const std::string& bad : {std::string(), phrase + " zoo", phrase.substr(0, phrase.rfind(' ')), bad_last,
                                 phrase.substr(0, phrase.find(' ')) + "x" + phrase.substr(phrase.find(' '))}) {
    auto r = parse_recovery_phrase(bad);
    if (bad == bad_last && r) continue;  // "zoo" may happen to fit the checksum
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "that is not a valid 24-word recovery phrase");
  }
  // Turkish capital I with a dot folds to "i" plus a dot, never a word.
  std::string dotted = phrase;
  auto i = dotted.find('i');
  // The phrase may hold no "i" at all, and then there is nothing to replace and this check does
  // not run.
  if (i != std::string::npos) {
    dotted.replace(i, 1, "\xC4\xB0");
    EXPECT_FALSE(parse_recovery_phrase(dotted));
  }
}

TEST(DeviceCert, SignedTextAndWholeSeconds) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  SigningKey identity = SigningKey::from_seed(seed);
  using namespace std::chrono;
  // The 250 ms are there on purpose: the signed text must drop them while the JSON form keeps
  // them. A time on a whole second could not tell the two apart.
  Timestamp t = sys_days{2026y / May / 1} + 8h + 30min + 250ms;
  DeviceCert cert = sign_device_cert(identity, "DEVPUB", "laptop", t);
  // The signed text is five lines: a fixed heading, device key, identity key, name and time in
  // whole seconds. The order is part of what is signed, so changing it would make existing
  // signatures fail.
  EXPECT_EQ(tarnelo::e2e::signed_cert_text(cert),
            "tarnelo-device-cert\nDEVPUB\n" + identity.public_b64() + "\nlaptop\n2026-05-01T08:30:00Z");
  auto j = device_cert_json(cert);
  EXPECT_EQ(j["issued"], "2026-05-01T08:30:00.250Z");
  // A signature has 64 bytes, or 512 bits. Base64 at 6 bits a character needs 86 characters
  // without padding, and 88 with it.
  EXPECT_EQ(j["sig"].get<std::string>().size(), 86u);
  EXPECT_TRUE(verify_device_cert(cert));
  // The same certificate verified just before, so the refusal can come only from the new name,
  // which is part of the signed text.
  cert.name = "other";
  EXPECT_FALSE(verify_device_cert(cert));
}

// A certificate this app signs is one a group member's engine takes, and the
// forms the server and the other members see keep their member order.
TEST(DeviceCert, SignedHereAndCheckedByTheEngine) {
  namespace e2e = tarnelo::e2e;
  std::array<std::uint8_t, 32> seed{};
  // Three seeds that differ in one byte give three key pairs: one signs the certificate, one is
  // the device being certified, and the last stands in for either of them in the cases below.
  seed[0] = 9;
  const SigningKey identity = SigningKey::from_seed(seed);
  seed[0] = 10;
  const SigningKey device = SigningKey::from_seed(seed);
  seed[0] = 11;
  const SigningKey stranger = SigningKey::from_seed(seed);
  using namespace std::chrono;
  const Timestamp t = sys_days{2026y / May / 1} + 8h + 30min + 250ms;
  const DeviceCert cert = sign_device_cert(identity, device.public_b64(), "laptop", t);

  const std::string I = identity.public_b64(), D = device.public_b64();
  // Compared as text, because parsed JSON would hide the order of members. This form is
  // alphabetical, with "issued" before "name"; the group form below puts "name" before "issued".
  // Merging the two serialisers would break one of them.
  EXPECT_EQ(device_cert_json(cert).dump(), R"({"devicePub":")" + D + R"(","identityPub":")" + I +
                                               R"(","issued":"2026-05-01T08:30:00.250Z","name":"laptop","sig":")" +
                                               cert.sig + R"("})");
  EXPECT_EQ(e2e::member_json(e2e::DeviceMember{cert}),
            R"({"kind":"device","cert":{"devicePub":")" + D + R"(","identityPub":")" + I +
                R"(","name":"laptop","issued":"2026-05-01T08:30:00.250Z","sig":")" + cert.sig + R"("}})");

  // The engine checks the credential against the key that signs in the
  // group; the app's own check must agree with it on every case.
  auto engine_check = [](const DeviceCert& c) {
    const std::string j = e2e::member_json(e2e::DeviceMember{c});
    const auto credential = tarnelo::platform::mls::basic_credential(e2e::Bytes(j.begin(), j.end()));
    const auto key = tarnelo::base::base64url_decode(c.devicePub);
    return e2e::member_from_credential(credential, key ? *key : e2e::Bytes{});
  };
  // Changes a copy, so the cases do not affect one another and "as signed" stays as it was.
  auto with = [&](auto change) {
    DeviceCert c = cert;
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    DeviceCert cert;
    std::string error;  // empty: taken
  };
  // What is taken follows from the signed text, which holds the time in UTC and whole seconds.
  // 08:30:00.999Z and 10:30:00.250+02:00 both become 08:30:00Z and still verify, while
  // 08:30:01.250Z becomes 08:30:01Z and does not. A date without a time fails earlier, with its
  // own error.
  const std::vector<Case> cases{
      {"as signed", cert, ""},
      {"another fraction of the same second", with([](DeviceCert& c) { c.issued = "2026-05-01T08:30:00.999Z"; }), ""},
      {"the same instant with an offset", with([](DeviceCert& c) { c.issued = "2026-05-01T10:30:00.250+02:00"; }), ""},
      {"renamed", with([](DeviceCert& c) { c.name = "laptop2"; }), "certificate signature does not verify"},
      {"a second later", with([](DeviceCert& c) { c.issued = "2026-05-01T08:30:01.250Z"; }),
       "certificate signature does not verify"},
      {"another device key", with([&](DeviceCert& c) { c.devicePub = stranger.public_b64(); }),
       "certificate signature does not verify"},
      {"another identity", with([&](DeviceCert& c) { c.identityPub = stranger.public_b64(); }),
       "certificate signature does not verify"},
      {"signature changed", with([](DeviceCert& c) { c.sig[20] = c.sig[20] == 'A' ? 'B' : 'A'; }),
       "certificate signature does not verify"},
      {"no time", with([](DeviceCert& c) { c.issued = "2026-05-01"; }), "certificate time"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto member = engine_check(k.cert);
    if (k.error.empty()) {
      ASSERT_TRUE(member) << member.error().display();
      // The certificate comes back exactly as given: an "issued" text with another fraction or an
      // offset is accepted but not rewritten.
      EXPECT_EQ(std::get<e2e::DeviceMember>(*member).cert, k.cert);
      EXPECT_EQ(e2e::member_key(*member), "device:" + k.cert.devicePub);
    } else {
      ASSERT_FALSE(member);
      // The whole error is compared, not just its text, so the engine must also report the case as
      // invalid input.
      EXPECT_EQ(member.error(), e2e::E2eError::invalid(k.error));
    }
    // The app's check answers just yes or no, so it has to agree with the engine on the outcome
    // and not on the reason.
    EXPECT_EQ(verify_device_cert(k.cert), k.error.empty());
  }
}

TEST(IdentityTag, MatchesB3sum) {
  std::array<std::uint8_t, 32> key{};
  for (int k = 0; k < 32; ++k) key[k] = static_cast<std::uint8_t>(200 - k);
  ProcessOptions o;
  // The raw 32 bytes are hashed, not their hex or base64 text.
  o.stdin_text = std::string(key.begin(), key.end());
  auto r = run_process({"/usr/bin/b3sum", "--no-names"}, o);
  ASSERT_EQ(r.exit_code, 0);
  auto digest = *hex_decode(r.out.substr(0, 64));
  // Takes the first 20 bits of the digest. With leading bytes AB CD EF: 0xAB000 | 0xCD0 | 0xE =
  // 0xABCDE.
  std::uint32_t top = (std::uint32_t(digest[0]) << 12) | (std::uint32_t(digest[1]) << 4) | (digest[2] >> 4);
  std::string expected;
  // Cuts the 20 bits into four groups of five, highest first, with shifts 15, 10, 5 and 0. For
  // 0xABCDE the indexes into the alphabet are 21, 15, 6 and 30.
  for (int k = 0; k < 4; ++k) expected.push_back(tarnelo::contracts::kCrockford[(top >> (15 - 5 * k)) & 31]);
  EXPECT_EQ(identity_tag(key), expected);
  // These are the first 16 hex digits of the SHA-256 of "abc", so the link fingerprint uses
  // another hash than the tag above.
  EXPECT_EQ(link_fingerprint("abc"), "ba7816bf8f01cfea");
}

namespace {
// A secret store that another process writes to between this process's
// write of "device-seed" and its next read: the other seed wins.
class OverwrittenStore : public Keychain {
 public:
  explicit OverwrittenStore(std::string other) : other_(std::move(other)) {}
  ShellResult<std::optional<std::string>> get(std::string_view name) override { return inner_->get(name); }
  // The caller's value is stored first so that a real failure is still reported. For "device-seed"
  // the other value then replaces it and the caller is told the write succeeded, so it can learn
  // of the change only by reading again.
  ShellResult<void> set(std::string_view name, std::string_view value) override {
    if (auto r = inner_->set(name, value); !r) return r;
    if (name == "device-seed") return inner_->set(name, other_);
    return {};
  }
  ShellResult<void> remove(std::string_view name) override { return inner_->remove(name); }

 private:
  std::shared_ptr<Keychain> inner_ = make_memory_keychain();
  std::string other_;
};
}  // namespace

TEST(DeviceSeed, TheKeyComesFromTheEntryAsReadBack) {
  tarnelo::testing::TempDir dir;
  std::vector<std::uint8_t> other(32, 0x5A);
  // The entry holds text, so the competing seed is encoded the way read_device_seed expects to
  // decode it.
  const std::string other_text = tarnelo::base::base64url_encode(other);
  auto state = load_state(dir.path(), std::make_shared<OverwrittenStore>(other_text), nullptr, true);
  ASSERT_TRUE(state);
  auto seed = read_device_seed(**state);
  ASSERT_TRUE(seed) << seed.error().message;
  // The store starts empty, and the 0x5A seed gets in only through a write of "device-seed".
  // Equality here therefore means a seed was written and the entry read again; returning the
  // generated value directly would fail.
  EXPECT_TRUE(*seed == SecretBytes(std::vector<std::uint8_t>(other)));
  // Later reads agree with the first.
  auto again = read_device_seed(**state);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == *seed);
}
