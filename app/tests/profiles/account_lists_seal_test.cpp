// The sealed list: opening refuses everything but an intact list of schema 1
// under the right seed; an independent XChaCha20-Poly1305 (python3-cryptography)
// agrees with ours; the places that keep it.
#include "app/tests/profiles/account_lists_fixture.hpp"

#include "rendezvous/lists.hpp"
#include "base/codec.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::base::Bytes;
using tarnelo::base::to_hex;

namespace {

// The smallest list these tests seal. Two calls with the same name build equal lists, so a fresh
// call serves as the expected value once a blob has been opened. Its version, 3, is a number no
// caller uses elsewhere, which keeps it apart from the versions given to the places that store the
// blob.
AccountList one_profile(std::string name = "ann") {
  AccountList l;
  l.version = 3;
  ListProfile p;
  p.n = 0;
  p.name = std::move(name);
  l.profiles = {p};
  return l;
}

// Calling value() on the result suits tests whose sealing has to succeed. The bytes are laid out
// as a 24-byte nonce, the ciphertext, then a 16-byte tag, and the offsets used below rely on that
// order.
Bytes sealed(const Seed& seed, std::string_view text) { return seal_account_list(seed, text).value(); }

// XChaCha20-Poly1305 built from python3-cryptography's ChaCha20 and
// ChaCha20Poly1305 (HChaCha20 recovered from the raw keystream), with the key
// from its own HKDF: nothing shared with the C++ side.
constexpr const char* kPeer = R"PY(
import sys, os, struct
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
def hchacha(key, n16):
    ks = Cipher(algorithms.ChaCha20(key, n16), mode=None).encryptor().update(b"\0" * 64)
    w = struct.unpack("<16I", ks)
    c = struct.unpack("<4I", b"expand 32-byte k")
    n = struct.unpack("<4I", n16)
    return struct.pack("<8I", *([(w[i] - c[i]) & 0xffffffff for i in range(4)] +
                                [(w[12 + i] - n[i]) & 0xffffffff for i in range(4)]))
mode, seed = sys.argv[1], bytes.fromhex(sys.argv[2])
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"account-list").derive(seed)
if mode == "open":
    blob = bytes.fromhex(sys.argv[3])
    aead = ChaCha20Poly1305(hchacha(key, blob[:16]))
    sys.stdout.write(aead.decrypt(b"\0" * 4 + blob[16:24], blob[24:], None).decode())
else:
    nonce = os.urandom(24)
    aead = ChaCha20Poly1305(hchacha(key, nonce[:16]))
    sys.stdout.write((nonce + aead.encrypt(b"\0" * 4 + nonce[16:], sys.argv[3].encode(), None)).hex())
)PY";

}  // namespace

TEST(SealedList, OpensOnlyIntactListsOfSchemaOneUnderItsSeed) {
  const Seed seed = seed_of(1);
  const std::string text = account_list_json(one_profile());
  Bytes blob = sealed(seed, text);
  // The cipher is a stream cipher without padding, so the ciphertext is as long as the text, and
  // 24 bytes of nonce plus 16 of tag make up the extra 40.
  ASSERT_EQ(blob.size(), text.size() + 40);
  EXPECT_EQ(verify_account_list(seed, blob), one_profile());

  // A new nonce every time; both open.
  Bytes again = sealed(seed, text);
  // The nonce and the rest are compared apart: a fresh nonce also changes the keystream, so even
  // the same text under the same seed must give another ciphertext.
  EXPECT_NE(Bytes(blob.begin(), blob.begin() + 24), Bytes(again.begin(), again.begin() + 24));
  EXPECT_NE(Bytes(blob.begin() + 24, blob.end()), Bytes(again.begin() + 24, again.end()));
  EXPECT_EQ(verify_account_list(seed, again), one_profile());

  // Any flipped byte: nonce, ciphertext or tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{24}, blob.size() / 2, blob.size() - 16,
                         blob.size() - 1}) {
    // Each round starts from an intact copy, so one bit is wrong at a time. Offsets 0 and 23 are
    // the ends of the nonce, 24 is the first ciphertext byte, half the size falls inside the
    // ciphertext, and the last two are the ends of the tag.
    Bytes bad = blob;
    bad[at] ^= 0x01;
    EXPECT_FALSE(verify_account_list(seed, bad)) << at;
  }
  // The blob is intact here. Another seed derives another key, and the tag does not match under
  // it.
  EXPECT_FALSE(verify_account_list(seed_of(2), blob));

  // An empty text still seals, to 24 + 0 + 16 = 40 bytes with a valid tag, but it holds no list.
  // At 39 bytes there is no longer room for both nonce and tag.
  Bytes empty = sealed(seed, "");
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_FALSE(verify_account_list(seed, empty));
  EXPECT_FALSE(verify_account_list(seed, Bytes(blob.begin(), blob.begin() + 39)));
  EXPECT_FALSE(verify_account_list(seed, Bytes{}));

  // These blobs are sealed under the right seed, so their tags match and the text itself decides:
  // schema 2, characters after the JSON value and missing fields are refused, while JSON
  // whitespace around the value is accepted.
  AccountList two = one_profile();
  two.schema = 2;
  EXPECT_FALSE(verify_account_list(seed, sealed(seed, account_list_json(two))));
  EXPECT_FALSE(verify_account_list(seed, sealed(seed, text + " x")));
  EXPECT_FALSE(verify_account_list(seed, sealed(seed, "{\"schema\":1}")));
  EXPECT_TRUE(verify_account_list(seed, sealed(seed, "\n " + text + "\t\r\n")));
}

// Both directions are tried because a mistake in the key derivation or nonce layout that our
// sealing and opening share would cancel out in a round trip through our code alone.
TEST(SealedList, AgreesWithAnIndependentImplementation) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 missing";
  const Seed seed = seed_of(9);
  const std::string text = account_list_json(one_profile("\xC3\xA5sa"));
  // With -c, Python's argv[0] is "-c", so the mode is argv[1]. The peer subtracts the known
  // starting words from the first keystream block, which undoes ChaCha20's final addition and
  // leaves the HChaCha20 subkey. The name holds a two-byte UTF-8 character, so lengths must be
  // counted in bytes.
  auto opened = tarnelo::testing::run_process({"/usr/bin/python3", "-c", kPeer, "open", to_hex(seed), to_hex(sealed(seed, text))});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, text);

  // The peer picks its own random nonce, so its blob cannot be compared byte for byte; what must
  // match is the list it opens to.
  auto made = tarnelo::testing::run_process({"/usr/bin/python3", "-c", kPeer, "seal", to_hex(seed), text});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto blob = tarnelo::base::hex_decode(made.out);
  ASSERT_TRUE(blob);
  EXPECT_EQ(verify_account_list(seed, *blob), one_profile("\xC3\xA5sa"));
}

TEST(SealedList, RendezvousWriteIsSignedAndSizeChecked) {
  FakeRendezvous rendezvous;
  const Seed seed = seed_of(3);
  // The signing key comes from the same seed as the encryption key but under another label. Its
  // public half is the name under which the rendezvous keeps the list.
  const SigningKey list_key = derive_signing_key(seed, "account-list-id");
  Bytes blob = sealed(seed, account_list_json(one_profile()));
  // The fake keeps a list only when its signature verifies.
  ASSERT_TRUE(put_rendezvous_list(rendezvous.endpoint(), list_key, 42, blob));
  auto kept = rendezvous.list(list_key.public_key());
  ASSERT_TRUE(kept);
  // The version kept is the 42 passed by the caller, not the 3 inside the sealed text, which the
  // rendezvous has no key to read.
  EXPECT_EQ(kept->version, 42u);
  EXPECT_EQ(kept->blob, blob);

  // Filler that is no sealed list is accepted, so the write checks size and not content. The limit
  // is inclusive: 65,536 bytes pass, 65,537 and 0 do not.
  Bytes limit(65'536, 0x5A);
  ASSERT_TRUE(put_rendezvous_list(rendezvous.endpoint(), list_key, 43, limit));
  EXPECT_EQ(rendezvous.list(list_key.public_key())->blob, limit);
  for (const Bytes& bad : {Bytes{}, Bytes(65'537, 0x5A)}) {
    auto r = put_rendezvous_list(rendezvous.endpoint(), list_key, 44, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::BadRequest);
    EXPECT_EQ(r.error().message, "an account list holds 1 byte to 64 KB");
  }
  // Version 44 was refused twice, and the list written as 43 is still in place.
  EXPECT_EQ(rendezvous.list(list_key.public_key())->version, 43u);
}

TEST(SealedList, ServerCopiesReadAsVersionAndOptionalList) {
  const Seed seed = seed_of(4);
  LoginServer server;
  std::string user = server.know(seed, 0, "ann");
  Device d;
  d.give_main_seed(seed);
  ProfileRecord p0 = d.main_profile("ann");
  d.login(server, p0);
  std::string token = *server_token(*d, server.url());
  // The result has three layers: an error when the read failed, an empty optional when the server
  // has no list, and otherwise a version with a list that is present only if the blob opened under
  // the seed.
  auto fetch = [&](std::string_view tok) {
    return fetch_server_account_list(*d->http_client, server.url(), tok, seed);
  };

  auto none = fetch(token);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);  // not_found: no list, no error

  // Both blobs are well formed; the second is sealed under seed 5 and so does not open for this
  // device's seed 4.
  const std::string good = tarnelo::base::base64url_encode(sealed(seed, account_list_json(one_profile())));
  const std::string foreign = tarnelo::base::base64url_encode(sealed(seed_of(5), account_list_json(one_profile())));
  // Version and blob are read independently. A version that is not an unsigned integer (-1, 3.5 or
  // "7") counts as 0 while a good blob beside it still opens, and a blob that does not open leaves
  // the version standing. In the last case the answer's 9 is reported, not the sealed 3.
  struct Case {
    std::string body;
    std::uint64_t version;
    bool list;
  } cases[] = {
      {R"({"version":7})", 7, false},
      {R"({"version":-1,"blob":")" + good + "\"}", 0, true},
      {R"({"version":3.5,"blob":")" + good + "\"}", 0, true},
      {R"({"version":"7","blob":"!!"})", 0, false},
      {R"({"version":2,"blob":")" + foreign + "\"}", 2, false},
      {R"({"version":2,"blob":7})", 2, false},
      {"[]", 0, false},
      {R"({"version":9,"blob":")" + good + "\"}", 9, true},
  };
  for (const auto& c : cases) {
    server.lists.answer_raw(user, c.body);
    auto r = fetch(token);
    ASSERT_TRUE(r && *r) << c.body;
    EXPECT_EQ((*r)->version, c.version) << c.body;
    EXPECT_EQ((*r)->list.has_value(), c.list) << c.body;
  }

  // An answer far beyond what a sealed list can be is refused unread (the
  // server was reached: not `unavailable`).
  server.lists.answer_raw(user, R"({"version":9,"blob":")" + std::string(2u << 20, 'A') + "\"}");
  // The blob field holds 2 << 20 = 2,097,152 characters, while 65,536 bytes take only 87,382 in
  // base64url.
  auto huge = fetch(token);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_NE(huge.error().message.find("larger than"), std::string::npos) << huge.error().message;

  // A refused token and a failing server are errors, unlike the empty optional above, so a caller
  // can tell "no list yet" from "not known".
  auto refused = fetch("not-a-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, tarnelo::contracts::ErrorCode::Unauthorized);
  server.lists.set_fault(tarnelo::testing::FakeListFault::ServerError);
  auto down = fetch(token);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, tarnelo::contracts::ErrorCode::Internal);
}

TEST(SealedList, RendezvousEndpoints) {
  Device d;
  // An override is used as given, with its order and its duplicate. Set but empty is a value too:
  // it means no rendezvous at all.
  d->rendezvous = std::vector<std::string>{"b:1", "a:1", "b:1"};
  EXPECT_EQ(rendezvous_endpoint(*d), (std::vector<std::string>{"b:1", "a:1", "b:1"}));
  d->rendezvous = std::vector<std::string>{};
  EXPECT_TRUE(rendezvous_endpoint(*d).empty());

  // Only an unset override falls back to the registry. There the default endpoint and those of the
  // tunnels are merged, sorted as text and freed of duplicates; the last tunnel names no
  // rendezvous and adds nothing.
  d->rendezvous.reset();
  ASSERT_TRUE(update_registry(*d, [](Prefs& p) {
    p.app_tunnels["https://a"].rendezvous = "zz.example:51821";
    p.app_tunnels["https://b"].rendezvous = "zz.example:51821";
    p.app_tunnels["https://c"].rendezvous = "aa.example:9";
    p.app_tunnels["https://d"];
  }));
  EXPECT_EQ(rendezvous_endpoint(*d), (std::vector<std::string>{"aa.example:9", "rendezvous.tarnelo.net:51821",
                                                               "zz.example:51821"}));
  // The override comes from the environment as the state is built.
  ::setenv("TARNELO_RENDEZVOUS", "  none ", 1);
  // The word is trimmed before it is compared, and it yields an override that is set but empty.
  auto none = load_state(d.dir.path() / "n1", make_memory_keychain(), nullptr, true);
  ::setenv("TARNELO_RENDEZVOUS", "a:1, ,b:2,", 1);
  // The value splits at its commas into "a:1", a blank, "b:2" and an empty end; the two without
  // text are dropped.
  auto two = load_state(d.dir.path() / "n2", make_memory_keychain(), nullptr, true);
  ::unsetenv("TARNELO_RENDEZVOUS");
  // The variable is unset before this line because a failed ASSERT leaves the test at once, and a
  // leftover value would reach states built later in the same process.
  ASSERT_TRUE(none && two);
  EXPECT_TRUE((*none)->rendezvous.has_value());
  EXPECT_TRUE(rendezvous_endpoint(**none).empty());
  EXPECT_EQ(rendezvous_endpoint(**two), (std::vector<std::string>{"a:1", "b:2"}));
}
