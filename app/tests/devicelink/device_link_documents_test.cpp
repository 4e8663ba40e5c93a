// The sealed hand-over of a device link: the link key and sealing, the
// identity document and the message history document.
#include "app/devicelink/history.hpp"
#include "app/devicelink/link.hpp"
#include "app/devicelink/seal.hpp"
#include "app/devicelink/seeds.hpp"
#include "app/profiles/keys.hpp"
#include "base/codec.hpp"
#include "support/freed_watch.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

using namespace tarnelo::app;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
namespace contracts = tarnelo::contracts;
namespace base = tarnelo::base;

namespace {

// The decoded optional is dereferenced unchecked and copied into a fixed array, so callers must
// pass valid hex of at most 64 digits; fewer digits leave the tail zero.
std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string b64(std::string_view hex) { return base::base64url_encode(*base::hex_decode(hex)); }

// The span borrows the characters of s, so it must not outlive them; a string literal or a named
// local is fine, while a temporary string is good only within the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 7748 section 6.1.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// The vectors stay in hex. The link functions take secrets as raw bytes and public keys as
// base64url, so tests convert them with hex32 and b64 first.
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// The request goes to the script as JSON on standard input. A non-zero exit is recorded as a
// failure but does not stop the test, and output that is not JSON gives a discarded value instead
// of throwing, so callers that only want the files the script writes can ignore the result.
nlohmann::json oracle(const nlohmann::json& request) {
  ProcessOptions o;
  o.stdin_text = request.dump();
  auto r = run_process({"/usr/bin/python3", TARNELO_SOURCE_DIR "/app/tests/link_oracle.py"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Returns the output bytes unparsed. The comparison of serialised text needs them so, because
// parsing and dumping again would hide differences in spacing, escapes or member order.
std::string oracle_text(const nlohmann::json& request) {
  ProcessOptions o;
  o.stdin_text = request.dump();
  auto r = run_process({"/usr/bin/python3", TARNELO_SOURCE_DIR "/app/tests/link_oracle.py"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(LinkSeal, Rfc7748KeysAgreeAndTheKeyIsHkdfOfTheSharedSecret) {
  auto alice = hex32(kAlicePriv), bob = hex32(kBobPriv);
  EXPECT_EQ(ephemeral_public_b64(alice), b64(kAlicePub));
  std::string bob_pub = ephemeral_public_b64(bob);
  EXPECT_EQ(bob_pub, b64(kBobPub));
  // Each side combines its own secret with the other's public key; X25519 gives both the same
  // shared secret, so the derived keys must match although neither side sees the other's secret.
  auto from_alice = link_seal_key(alice, bob_pub);
  auto from_bob = link_seal_key(bob, b64(kAlicePub));
  ASSERT_TRUE(from_alice && from_bob);
  EXPECT_EQ(*from_alice, *from_bob);
  auto shared = *base::hex_decode(kShared);
  // The derivation is recomputed from the published shared secret with an empty salt and this
  // label as context. Changing the label changes the key, and two devices that disagree on it
  // cannot open each other's payloads.
  auto expected = hkdf_sha256({}, shared, bytes_of("tarnelo-link-seal"), 32);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), from_alice->begin()));
}

// Calls libsodium directly, because seal_link_payload picks a fresh nonce on each call and so
// cannot be held against a fixed vector.
TEST(LinkSeal, Rfc8439AeadVectorOfTheCipherWeSealWith) {
  // Section 2.8.2: the IETF construction (96-bit nonce, counter from 1).
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  auto key = *base::hex_decode("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = *base::hex_decode("070000004041424344454647");
  auto aad = *base::hex_decode("50515253c0c1c2c3c4c5c6c7");
  // The combined form appends the 16-byte tag to a ciphertext as long as the plain text, so the
  // buffer needs exactly that much more room.
  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, bytes_of(plain).data(), plain.size(), aad.data(), aad.size(),
                                            nullptr, nonce.data(), key.data());
  // The tag is the last 16 bytes of the combined output; it covers both the ciphertext and the
  // additional data, so a match here checks all inputs at once.
  std::vector<std::uint8_t> tag(out.end() - 16, out.end());
  EXPECT_EQ(tag, *base::hex_decode("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 16),
            *base::hex_decode("d31a8d34648e60db7b86afbc53ef7ec2"));
}

TEST(LinkSeal, OpensWhatTheOtherImplementationSealsAndTheOtherWayRound) {
  TempDir dir;
  auto a = hex32(kAlicePriv), b = hex32(kBobPriv);
  std::string a_pub = ephemeral_public_b64(a), b_pub = ephemeral_public_b64(b);
  // Empty and one-byte payloads are the smallest edges; the large one is as long as the history
  // budget tested further down.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1'400'000}}) {
    std::string plain(size, '\0');
    // Since 31 is odd, the pattern runs through all 256 byte values before repeating, so zero
    // bytes and bytes above 127 are covered in the large payload.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    // Ours → theirs.
    auto sealed = seal_link_payload(a, b_pub, bytes_of(plain));
    ASSERT_TRUE(sealed);
    // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag, and base64url without padding
    // turns n bytes into 4n/3 characters rounded up. An empty payload gives (4 * 28 + 2) / 3 = 38,
    // one byte gives 39.
    EXPECT_EQ(sealed->size(), (4 * (size + 28) + 2) / 3);
    { std::ofstream(dir.path() / "sealed", std::ios::binary) << *sealed; }
    // The stream above was a temporary, closed at the end of its statement, so the script finds
    // the whole file on disk.
    oracle({{"op", "open"}, {"secret", kBobPriv}, {"other", a_pub}, {"file", (dir.path() / "sealed").string()},
            {"out", (dir.path() / "opened").string()}});
    EXPECT_EQ(read_all(dir.path() / "opened"), plain) << size;
    // Theirs → ours.
    { std::ofstream(dir.path() / "plain", std::ios::binary) << plain; }
    oracle({{"op", "seal"}, {"secret", kBobPriv}, {"other", a_pub}, {"file", (dir.path() / "plain").string()},
            {"out", (dir.path() / "theirs").string()}});
    // The same secret serves both directions: the key depends only on the pair of devices, not on
    // which of them sealed.
    auto opened = open_link_payload(a, b_pub, read_all(dir.path() / "theirs"));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain) << size;
  }
}

TEST(LinkSeal, RefusalsTable) {
  // Any 32 bytes work as an X25519 secret, so the published shared secret doubles here as the
  // secret of an unrelated device.
  auto a = hex32(kAlicePriv), b = hex32(kBobPriv), c = hex32(kShared);
  std::string b_pub = ephemeral_public_b64(b), a_pub = ephemeral_public_b64(a);
  auto sealed = *seal_link_payload(a, b_pub, bytes_of("hello"));
  EXPECT_NE(sealed, *seal_link_payload(a, b_pub, bytes_of("hello")));  // a fresh nonce each time

  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  // Any flipped bit of nonce, ciphertext or tag.
  auto raw = *base::base64url_decode(sealed);
  // "hello" seals to 33 bytes: nonce 0 to 11, ciphertext 12 to 16, tag 17 to 32. The chosen
  // positions are the first and last byte of the nonce and of the ciphertext, and the last byte of
  // the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{16}, raw.size() - 1}) {
    auto bent = raw;
    bent[i] ^= 0x01;
    auto r = open_link_payload(b, a_pub, base::base64url_encode(bent));
    EXPECT_EQ(message(r), "the sealed identity does not open") << i;
    // The refusal gives the same message and code whichever part was changed, so a caller cannot
    // tell a damaged nonce from a wrong key.
    EXPECT_EQ(r.error().code, contracts::ErrorCode::Unauthorized);
  }
  EXPECT_EQ(message(open_link_payload(c, a_pub, sealed)), "the sealed identity does not open");  // a third device

  std::string empty_sealed = *seal_link_payload(a, b_pub, {});
  EXPECT_EQ(empty_sealed.size(), 38u);
  EXPECT_EQ(open_link_payload(b, a_pub, empty_sealed)->size(), 0u);
  // 38 characters decode to the 28 bytes of nonce and tag, the shortest length that can open. 36
  // characters are still well-formed base64url but give 27 bytes, so the length check answers, not
  // the decoder.
  EXPECT_EQ(message(open_link_payload(b, a_pub, empty_sealed.substr(0, 36))), "sealed identity is too short");

  // Both texts are valid base64url, 42 and 44 characters long, so these keys get past decoding and
  // fail on their length alone.
  const std::string k31 = base::base64url_encode(std::vector<std::uint8_t>(31, 9));
  const std::string k33 = base::base64url_encode(std::vector<std::uint8_t>(33, 9));
  struct Case {
    std::string key, sealed, want;
  } cases[] = {
      {b_pub + "=", sealed, "not base64url"},
      {a_pub, sealed + "=", "not base64url"},
      {a_pub, "ab+/" + sealed.substr(4), "not base64url"},
      {a_pub, sealed.substr(0, 20) + "!" + sealed.substr(21), "not base64url"},
      {k31, sealed, "ephemeral key must be 32 bytes"},
      {k33, sealed, "ephemeral key must be 32 bytes"},
      {"*", "", "not base64url"},  // the key is looked at first
      {k31, "", "ephemeral key must be 32 bytes"},
  };
  // Rows with a usable key must fail on the sealed text, whether through padding, the standard
  // alphabet's + and /, or a stray character in the middle. Rows with a bad key must name the key
  // even when the sealed text is empty.
  for (const auto& t : cases) EXPECT_EQ(message(open_link_payload(b, t.key, t.sealed)), t.want) << t.key;

  // Low-order points give no secret (RFC 7748 section 7): refused, not used.
  for (std::string_view hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                               "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                               "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto r = seal_link_payload(a, b64(hex), bytes_of("x"));
    EXPECT_EQ(message(r), "ephemeral key is not usable") << hex;
    // The expectation above does not end the test on a mismatch, so the error is read only when
    // there is one.
    if (!r) {
      EXPECT_EQ(r.error().code, contracts::ErrorCode::BadRequest);
    }
  }
}

TEST(LinkSeeds, WritesDeclaredOrderAndLeavesAbsentMembersOut) {
  LinkSeeds seeds;
  seeds.main = "M";
  LinkProfile main_profile;
  main_profile.id = "P1";
  // Zero is a real value for n and must be written; the second profile never sets n, and its
  // member is missing from the expected text. Presence decides, not the number.
  main_profile.n = 0;
  main_profile.name = "Ann";
  main_profile.tag = "AB12";
  LinkProfile own;
  own.id = "P2";
  // The name mixes a two-byte UTF-8 letter with a quote: the letter must go out as raw bytes and
  // the quote escaped.
  own.name = "W\xC3\xA9rk\"";
  own.tag = "CD34";
  own.phrase = PhraseKind::Own;
  own.seed = "S";
  seeds.profiles = {main_profile, own};
  EXPECT_EQ(write_link_seeds(seeds),
            R"({"v":2,"main":"M","profiles":[{"id":"P1","n":0,"name":"Ann","tag":"AB12","phrase":"main"},)"
            "{\"id\":\"P2\",\"name\":\"W\xC3\xA9rk\\\"\",\"tag\":\"CD34\",\"phrase\":\"own\",\"seed\":\"S\"}]}");
  // An unset main seed is left out, while the empty profile list is still written; the reader
  // table below shows that a text without profiles is refused.
  LinkSeeds bare;
  EXPECT_EQ(write_link_seeds(bare), R"({"v":2,"profiles":[]})");
  auto back = read_link_seeds(write_link_seeds(seeds));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profiles.size(), 2u);
  EXPECT_EQ(back->profiles[1].seed, "S");
}

TEST(LinkSeeds, ReaderTable) {
  // A profile marked as having its own phrase but carrying no seed still reads; whether it can
  // sign in is decided later, in link_sign_ins.
  const std::string p = R"({"id":"A","name":"n","tag":"t","phrase":"own"})";
  // The version must be an integer that fits 32 unsigned bits: 0 reads, while -1, 4294967296 (one
  // past the maximum) and the string "2" are refused. Other version numbers are not refused by the
  // reader itself.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"v":2,"profiles":[]})", true},
      {R"({"profiles":[]})", false},
      {R"({"v":2})", false},
      {R"({"v":0,"main":null,"profiles":[]})", true},
      {R"({"v":2,"main":"x","profiles":[],"note":1})", true},
      {R"( [2, null, []] )", true},
      {R"([2, "m"])", false},
      {R"({"v":2,"v":2,"profiles":[]})", false},
      {R"({"v":"2","profiles":[]})", false},
      {R"({"v":-1,"profiles":[]})", false},
      {R"({"v":4294967296,"profiles":[]})", false},
      {R"({"v":2,"main":5,"profiles":[]})", false},
      {R"({"v":2,"profiles":{}})", false},
      {R"({"v":2,"profiles":[1]})", false},
      {R"({"v":2,"profiles":[)" + p + "]}", true},
      {R"({"v":2,"profiles":[{"id":"A","name":"n","tag":"t","phrase":{"main":null},"color":"red"}]})", true},
      {R"({"v":2,"profiles":[{"id":"A","name":"n","tag":"t","phrase":"Own"}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","name":"n","tag":"t","phrase":""}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","name":"n","tag":"t","phrase":1}]})", false},
      {R"({"v":2,"profiles":[{"id":null,"name":"n","tag":"t","phrase":"own"}]})", false},
      {R"({"v":2,"profiles":[{"name":"n","tag":"t","phrase":"own"}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","id":"B","name":"n","tag":"t","phrase":"own"}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","n":1.0,"name":"n","tag":"t","phrase":"main"}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","n":4294967296,"name":"n","tag":"t","phrase":"main"}]})", false},
      {R"({"v":2,"profiles":[{"id":"A","n":null,"seed":null,"name":"n","tag":"t","phrase":"main"}]})", true},
      {R"({"v":2,"profiles":[]} x)", false},
      {"", false},
  };
  // Unknown members are skipped but a repeated known one is refused, even with the same value.
  // Null counts as absent for main, n and seed, yet not for id. An array in member order reads
  // like an object, and text after the closing brace is refused.
  for (const auto& c : cases) EXPECT_EQ(read_link_seeds(c.text).has_value(), c.reads) << c.text;
  // The phrase may also be written as an object with the kind as its single key and null as value;
  // it must read like the plain word. A zero n comes back as present, a missing main as absent.
  auto read = read_link_seeds(R"({"v":2,"profiles":[{"id":"A","n":0,"name":"n","tag":"t","phrase":{"own":null}}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->profiles[0].phrase, PhraseKind::Own);
  EXPECT_EQ(read->profiles[0].n, 0u);
  EXPECT_FALSE(read->main);
}

// The first device's accounts travel sealed after the profiles; a document
// of an older first device has none, and reads as such.
TEST(LinkSeeds, TheAccountsGoSealedAfterTheProfiles) {
  LinkSeeds seeds;
  seeds.main = "M";
  // The list is itself optional: an empty list and no list are different answers, and
  // link_sign_ins treats them differently.
  seeds.servers = std::vector<LinkServer>{{"https://a", "ann", "P1"}, {"https://b", "bo", std::nullopt}};
  const std::string text = write_link_seeds(seeds);
  EXPECT_EQ(text, R"({"v":2,"main":"M","profiles":[],"servers":[{"url":"https://a","username":"ann","profile":"P1"},)"
                  R"({"url":"https://b","username":"bo"}]})");
  auto back = read_link_seeds(text);
  ASSERT_TRUE(back && back->servers);
  ASSERT_EQ(back->servers->size(), 2u);
  EXPECT_EQ((*back->servers)[0].profile, "P1");
  EXPECT_FALSE((*back->servers)[1].profile);
  auto older = read_link_seeds(R"({"v":2,"main":"M","profiles":[]})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->servers);
  // A server entry needs its username; one incomplete entry refuses the whole text instead of
  // being dropped from the list.
  EXPECT_FALSE(read_link_seeds(R"({"v":2,"profiles":[],"servers":[{"url":"https://a"}]})"));
}

// Where the new device signs in: the sealed accounts only, whatever the
// relaying server lists beside the seal; from an older first device, the
// link's own server alone, the others logged and left to the user.
TEST(LinkSignIns, OnlyWhatTheSealNamesOrTheLinksOwnServer) {
  const nlohmann::json relayed = {{"servers",
                                   {{{"url", "https://home"}, {"username", "ann"}, {"profile", "P1"}},
                                    {{"url", "https://evil/"}, {"username", "ann"}, {"profile", "P1"}}}}};
  using Entries = std::vector<LinkSignIn>;
  // The first flag says whether the main seed came along, and the flag on each profile whether its
  // own seed did. Both profiles here derive from the main seed, so both can sign in.
  const HandedIdentities handed{true, {{"P1", PhraseKind::Main, false}, {"P2", PhraseKind::Main, false}}};
  std::vector<LinkServer> sealed{{"https://home", "ann", "P1"}, {"https://work", "ann", "P2"}};
  // The chosen profile "X" appears nowhere in the result because the seal already names the link's
  // server with P1.
  EXPECT_EQ(link_sign_ins(sealed, handed, relayed, "https://home", "X"),
            (Entries{{"https://home", "P1"}, {"https://work", "P2"}}));
  // The link's server is added when the seal does not name it.
  EXPECT_EQ(link_sign_ins(std::vector<LinkServer>{}, handed, relayed, "https://home", "X"),
            (Entries{{"https://home", "X"}}));
  tarnelo::testing::LogCapture logs("warn");
  // No list at all, unlike the empty list above, means an older first device. The relayed servers
  // are then compared with the link's own: home is signed in to, the other is only logged, with
  // its trailing slash removed.
  EXPECT_EQ(link_sign_ins(std::nullopt, handed, relayed, "https://home", std::nullopt),
            (Entries{{"https://home", std::nullopt}}));
  auto told = logs.lines("servers named outside the sealed hand-over were not signed in; sign in there yourself");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["servers"], nlohmann::json::array({"https://evil"}));
  // The identity that certified this device on the link's server, when the
  // hand-over carries it, takes the place of the chosen profile there; a
  // seal that names the link's server keeps its own entry.
  const LinkSignIn certified{"https://home", "P2", false};
  EXPECT_EQ(link_sign_ins(std::nullopt, handed, relayed, "https://home", "X", certified),
            (Entries{{"https://home", "P2"}}));
  // The last field selects the server's own key of the main seed instead of a profile, which is
  // why the profile is empty when it is true.
  EXPECT_EQ(link_sign_ins(std::vector<LinkServer>{}, handed, relayed, "https://home", std::nullopt,
                          LinkSignIn{"https://home", std::nullopt, true}),
            (Entries{{"https://home", std::nullopt, true}}));
  EXPECT_EQ(link_sign_ins(sealed, handed, relayed, "https://home", "X", certified),
            (Entries{{"https://home", "P1"}, {"https://work", "P2"}}));
}

// Each sealed account signs in with the identity it has on the first
// device, never with the profile chosen for the scan: its own profile; an
// account without one (or naming a profile the document does not hold)
// with the server's own key of the main seed; and an account whose identity
// did not come along is left out, said in the log, the link's server too.
TEST(LinkSignIns, EachAccountWithItsOwnIdentityOrNotAtAll) {
  // P2 and P3 both have their own phrase, but only P2 brought its seed. That difference alone
  // decides that P2 signs in and P3 does not.
  const HandedIdentities handed{true,
                                {{"P1", PhraseKind::Main, false},
                                 {"P2", PhraseKind::Own, true},
                                 {"P3", PhraseKind::Own, false}}};
  const std::vector<LinkServer> sealed{{"https://home", "ann", "P1"},
                                       {"https://work", "ann", std::nullopt},
                                       {"https://club", "ann", "P9"},
                                       {"https://own", "ann", "P2"},
                                       {"https://lab/", "ann", "P3"}};
  tarnelo::testing::LogCapture logs("warn");
  // Traced by entry: P1 comes from the main seed and signs in as itself; the account with no
  // profile and the one naming the unknown P9 fall back to the server's own key; P2 uses its seed;
  // P3 has none and is dropped.
  EXPECT_EQ(link_sign_ins(sealed, handed, {}, "https://home", "P2"),
            (std::vector<LinkSignIn>{{"https://home", "P1", false},
                                     {"https://work", std::nullopt, true},
                                     {"https://club", std::nullopt, true},
                                     {"https://own", "P2", false}}));
  const std::string skipped =
      "servers whose account's identity the hand-over does not carry were not signed in; sign in there yourself";
  auto told = logs.lines(skipped);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["servers"], nlohmann::json::array({"https://lab"}));

  // Without the main seed only the own profile that brought its seed signs
  // in; the link's server, whose account is not among them, is not given
  // the chosen profile instead.
  const HandedIdentities own_only{false, {{"P1", PhraseKind::Main, false}, {"P2", PhraseKind::Own, true}}};
  // The server key also derives from the main seed, so without it the fallback for "work" and
  // "club" is gone as well. P3 is not in this hand-over at all, so "lab" would need that same
  // fallback.
  EXPECT_EQ(link_sign_ins(sealed, own_only, {}, "https://work", "P2"),
            (std::vector<LinkSignIn>{{"https://own", "P2", false}}));
  told = logs.lines(skipped);
  // The capture keeps lines from the earlier call, so this call's line is the second one. Its
  // servers follow the order of the seal.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1]["servers"], nlohmann::json::array({"https://home", "https://work", "https://club", "https://lab"}));
}

// The seeds of a hand-over leave no copy in the memory the program lets go
// of: not from the written text as it grows, not from the reader's parse
// tree, read or refused, and not from the read document once it goes.
TEST(LinkSeeds, TheSeedsLeaveNoCopyInFreedMemory) {
  LinkSeeds seeds;
  // Two different fill bytes give two distinct 43-character texts, so a leftover of either seed
  // can be recognised in its written form.
  seeds.main = base::base64url_encode(std::vector<std::uint8_t>(32, 0x5a));
  LinkProfile own;
  own.id = "P2";
  own.name = "Work";
  own.tag = "CD34";
  own.phrase = PhraseKind::Own;
  own.seed = base::base64url_encode(std::vector<std::uint8_t>(32, 0xa7));
  seeds.profiles = {own};
  // The patterns are views into these two strings, which must stay alive and unchanged while a
  // watch runs; being declared outside the watched blocks, they are not freed inside them.
  const std::string main_text = *seeds.main, own_text = *own.seed;
  const std::string_view patterns[] = {main_text, own_text};
  std::string text;
  {
    tarnelo::testing::freed::Watch watch(patterns, 2);
    // The finished text moves into a string that outlives the watch, so what is examined are the
    // buffers given up while the text was built.
    text = write_link_seeds(seeds);
    EXPECT_EQ(watch.found(), 0u) << "writing";
  }
  // Refused by a repeated member after both seeds were read.
  std::string refused = text.substr(0, text.size() - 1) + ",\"main\":\"x\"}";
  {
    tarnelo::testing::freed::Watch watch(patterns, 2);
    {
      // The inner block destroys the read result before the count is taken; otherwise its seeds
      // would still be in live memory and go unexamined.
      auto read = read_link_seeds(text);
      ASSERT_TRUE(read);
      // Comparing inside EXPECT_TRUE keeps the seed values out of a failure message, where
      // EXPECT_EQ would print them.
      EXPECT_TRUE(read->main == main_text);
      EXPECT_TRUE(read->profiles.at(0).seed == own_text);
    }
    // This text holds both seeds in full and fails only at its last member, so the error path has
    // already taken in everything it must clear.
    EXPECT_FALSE(read_link_seeds(refused));
    EXPECT_EQ(watch.found(), 0u) << "reading";
  }
  // Confirms that the seed appears in the text in exactly the form searched for, without which a
  // count of zero would prove nothing.
  EXPECT_NE(text.find(main_text), std::string::npos);
  wipe_text(text);
  wipe_text(refused);
}

namespace {

LocalMessage message(std::string conversation, std::string id, std::string text = "hi") {
  LocalMessage m;
  m.id = std::move(id);
  m.conversation = std::move(conversation);
  m.sender = "@ann";
  m.at = "2024-01-01T00:00:00Z";
  m.text = std::move(text);
  return m;
}

// The last part is the earlier state of the message: its text, an empty list and its time. The id
// ties the version to a message, and trimming relies on that.
VersionEntry version(std::string conversation, std::string id) {
  return {std::move(conversation), std::move(id), "0001", {"old", {}, "2023-12-31T00:00:00Z"}};
}

// Each message gets one version with the same id, so removing a message should remove one version
// too. Ids are padded to three digits, m000, m001 and so on, which makes it plain which end was
// trimmed.
History history_of(std::size_t n, std::string_view prefix = "m", std::size_t text_size = 10) {
  History h;
  for (std::size_t i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%03zu", i);
    h.messages.push_back(message("c", std::string(prefix) + id, std::string(text_size, 'x')));
    h.versions.push_back(version("c", std::string(prefix) + id));
  }
  return h;
}

}  // namespace

TEST(LinkHistory, TextEqualsPythonSortedCompactJson) {
  History h;
  // The text gathers the characters where JSON writers differ: quote, backslash, short escapes,
  // control bytes, DEL, a two-byte letter and an emoji beyond 16 bits, which an ASCII-only writer
  // would split into a surrogate pair.
  auto m = message("c\xE2\x82\xAC", "id1", "caf\xC3\xA9 \"q\" \\ \t\n\x01\x1f \xF0\x9F\x98\x80 \x7f");
  m.refs = {nlohmann::json{{"z", 1}, {"a", {1.5, nullptr, true}}}, "r"};
  m.mentions = {"@bob"};
  m.editedAt = "2024-02-02T00:00:00Z";
  m.notice = nlohmann::json{{"kind", "joined"}};
  m.unreadable = true;
  h.messages = {m, message("c", "id2")};
  h.versions = {version("c", "id1")};
  nlohmann::json doc{{"https://b.example", local_message_json(h)}, {"https://a.example/\xC3\xA9", local_message_json(History{})}};
  std::string ours = compact_text(doc);
  EXPECT_EQ(ours, oracle_text({{"op", "dumps"}, {"value", doc}}));
  // The size must agree with the text to the byte, since the budget checks below work at a margin
  // of one.
  EXPECT_EQ(compact_size(doc), ours.size());
  // Absent members stay absent; a false "unreadable" is not written.
  auto plain = local_message_json(History{{message("c", "x")}, {}});
  EXPECT_FALSE(plain["messages"][0].contains("unreadable") || plain["messages"][0].contains("editedAt") ||
               plain["messages"][0].contains("notice"));
  // What is written reads back, positional forms too.
  EXPECT_EQ(read_history(local_message_json(h)), h);
  // The first message stops after its mentions and the second spells out the two optional members
  // as null; both forms must read.
  auto positional = read_history(nlohmann::json::parse(
      R"([[["i","c","s","at","t",[],[]],["j","c","s","at","t",[],[],null,null]],[["c","i","1",["o",[],"at"]]]])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->messages.size(), 2u);
  // The mentions member is missing here, and unlike the edit time or the notice it is required,
  // even when empty.
  EXPECT_FALSE(read_history(nlohmann::json::parse(R"({"messages":[{"id":"i","conversation":"c","sender":"s","at":"a","text":"t","refs":[]}],"versions":[]})")));
}

TEST(LinkHistory, FitTable) {
  // Exactly at the budget: unchanged; one byte over: trimmed.
  {
    nlohmann::json doc{{"u", local_message_json(history_of(3))}};
    std::size_t size = compact_size(doc);
    EXPECT_EQ(fit_history_document(doc, size), doc);
    // One byte too many costs a whole pass: a tenth of three rounds up to one message, m000 at the
    // front, and its version goes with it.
    auto fitted = fit_history_document(doc, size - 1);
    EXPECT_EQ(fitted["u"]["messages"].size(), 2u);
    EXPECT_EQ(fitted["u"]["messages"][0]["id"], "m001");
    EXPECT_EQ(fitted["u"]["versions"].size(), 2u);
  }
  // With the real budget: 1,400,000 bytes fit, 1,400,001 do not.
  {
    nlohmann::json doc{{"u", local_message_json(history_of(1))}};
    std::size_t base = compact_size(doc);
    // Each added x takes exactly one byte in the JSON, so padding the 10-character text by the gap
    // between budget and measured size lands precisely on the budget.
    auto h = history_of(1, "m", 10 + kHistoryBudget - base);
    nlohmann::json at{{"u", local_message_json(h)}};
    ASSERT_EQ(compact_size(at), kHistoryBudget);
    EXPECT_EQ(fit_history_document(at), at);
    h.messages[0].text += "x";
    auto over = fit_history_document(nlohmann::json{{"u", local_message_json(h)}});
    EXPECT_EQ(over["u"]["messages"].size(), 0u);
    EXPECT_EQ(over["u"]["versions"].size(), 0u);
  }
  // One pass removes a tenth, rounded up.
  for (auto [n, left] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {10, 9}, {11, 9}, {25, 22}}) {
    nlohmann::json doc{{"u", local_message_json(history_of(n))}};
    // Being over by a single byte means the first pass always frees enough, so the count shows one
    // pass only: a tenth of 11 rounds up to 2 and leaves 9, of 25 to 3 and leaves 22.
    auto fitted = fit_history_document(doc, compact_size(doc) - 1);
    EXPECT_EQ(fitted["u"]["messages"].size(), left) << n;
  }
  // Ties: the last name in byte order is trimmed, the other keeps its order.
  {
    nlohmann::json doc{{"a", local_message_json(history_of(2))}, {"b", local_message_json(history_of(2))}};
    auto fitted = fit_history_document(doc, compact_size(doc) - 1);
    EXPECT_EQ(fitted["a"]["messages"].size(), 2u);
    EXPECT_EQ(fitted["b"]["messages"].size(), 1u);
  }
  // A version of another conversation whose message id remains stays.
  {
    History h = history_of(2);
    h.versions.push_back(version("other", "m001"));
    nlohmann::json doc{{"u", local_message_json(h)}};
    auto fitted = fit_history_document(doc, compact_size(doc) - 1);
    // Three versions go in. The one for m000 leaves with its message; both for m001 stay, because
    // versions are matched by message id without regard to the conversation.
    EXPECT_EQ(fitted["u"]["versions"].size(), 2u);
  }
  // Unreadable members become null; the others are trimmed next.
  {
    nlohmann::json doc{{"a", local_message_json(history_of(3))}, {"z", {{"messages", {1, 2, 3, 4}}}}};
    // Turning the 22-byte value of "z" into the 4-byte null already saves more than the one byte
    // needed, so "a" keeps all its messages.
    auto fitted = fit_history_document(doc, compact_size(doc) - 1);
    EXPECT_TRUE(fitted["z"].is_null());
    EXPECT_EQ(fitted["a"]["messages"].size(), 3u);
  }
  // Histories without messages that are still too big: "{}".
  {
    History h;
    h.versions = {version("c", "m"), version("c", "n")};
    nlohmann::json doc{{"a", local_message_json(h)}, {"b", local_message_json(History{})}};
    // Even histories with everything cleared are longer than 5 bytes because of their names and
    // empty lists, so only the empty object fits.
    EXPECT_EQ(fit_history_document(doc, 5), nlohmann::json::object());
    // Clearing the selected one's versions is enough: the others keep theirs.
    nlohmann::json two{{"a", local_message_json(h)}, {"b", local_message_json(h)}};
    // Neither history has messages, so they tie and the last name is chosen, as with the message
    // counts above.
    auto fitted = fit_history_document(two, compact_size(two) - 1);
    EXPECT_EQ(fitted["a"]["versions"].size(), 2u);
    EXPECT_EQ(fitted["b"]["versions"].size(), 0u);
  }
  // Every member counts nothing and the last is unreadable: ends with "{}".
  EXPECT_EQ(fit_history_document(nlohmann::json{{"a", 1}, {"b", "unreadable"}}, 3), nlohmann::json::object());
  // A value that is not an object has no histories to trim; at 24 bytes against a budget of 5 it
  // is replaced by null as a whole.
  EXPECT_TRUE(fit_history_document(nlohmann::json::array({std::string(20, 'x')}), 5).is_null());
}
