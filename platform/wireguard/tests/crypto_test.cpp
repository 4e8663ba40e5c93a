// Primitives against published vectors, and BLAKE2s / HMAC / KDF against
// python3's hashlib and hmac on random inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "base/codec.hpp"
#include "support/process.hpp"
#include "wireguard/crypto.hpp"

namespace wg = tarnelo::platform::wireguard;

namespace {

// Takes the digits two at a time, so an odd last digit is dropped and an empty string gives an
// empty vector. std::stoi throws on a pair that does not start with a hex digit, which fails the
// test calling it.
std::vector<std::uint8_t> hx(std::string_view s) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return v;
}
// Copies exactly 32 bytes whatever the string holds, so callers must pass at least 64 hex digits.
wg::Key key(std::string_view s) {
  wg::Key k{};
  auto v = hx(s);
  std::memcpy(k.data(), v.data(), 32);
  return k;
}
using tarnelo::base::to_hex;

TEST(WireGuardCrypto, X25519Rfc7748) {
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      // §5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // §6.1: Alice's secret with Bob's public, and Bob's with Alice's
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    wg::Key out{};
    ASSERT_TRUE(wg::x25519(out, key(c.scalar), key(c.u)));
    EXPECT_EQ(to_hex(out), c.out);
  }
  // The public key is the secret multiplied with the curve's base point. This secret is the scalar
  // of the third case, and the result has to be the u of the fourth, which ties the two functions
  // together.
  EXPECT_EQ(to_hex(wg::x25519_public(key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Points of small order give an all-zero product, which is refused.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    wg::Key out{};
    // Filled with ones first, so that the comparison with an all-zero key shows x25519 cleared the
    // output itself on refusal and did not just leave it untouched.
    out.fill(1);
    EXPECT_FALSE(wg::x25519(out, wg::random_secret(), key(low))) << low;
    EXPECT_EQ(out, wg::Key{});
  }
}

TEST(WireGuardCrypto, ChaCha20Poly1305Rfc8439) {
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  wg::Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  std::array<std::uint8_t, 12> nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  auto ad = hx("50515253c0c1c2c3c4c5c6c7");
  // Sealing appends a 16-byte tag to a ciphertext as long as the text; the last line of the
  // expected hex is that tag.
  std::vector<std::uint8_t> out(plain.size() + 16);
  wg::aead_seal_nonce(out.data(), k, nonce, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}, ad);
  EXPECT_EQ(to_hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  // The counter form puts the counter little-endian after four zero bytes.
  std::vector<std::uint8_t> a(16 + 16), b(16 + 16), back(16);
  // Counter 0x2211 written low byte first: 0x11 at index 4, 0x22 at index 5, zeros after. Both
  // forms must then seal to identical bytes.
  std::array<std::uint8_t, 12> n2{0, 0, 0, 0, 0x11, 0x22, 0, 0, 0, 0, 0, 0};
  std::array<std::uint8_t, 16> p{};
  wg::aead_seal(a.data(), k, 0x2211, p, {});
  wg::aead_seal_nonce(b.data(), k, n2, p, {});
  EXPECT_EQ(a, b);
  EXPECT_TRUE(wg::aead_open(back.data(), k, 0x2211, a, {}));
  // Index 3 lies in the 16 bytes of ciphertext, before the tag. Flipping one bit there has to make
  // the tag check fail.
  a[3] ^= 1;
  EXPECT_FALSE(wg::aead_open(back.data(), k, 0x2211, a, {}));
}

TEST(WireGuardCrypto, Blake2sRfc7693) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(wg::hash({{reinterpret_cast<const std::uint8_t*>(abc.data()), 3}})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are joined: hash(a, b) == hash(a ‖ b).
  auto whole = hx("00010203040506070809");
  EXPECT_EQ(wg::hash({whole}), wg::hash({wg::Bytes(whole).first(3), wg::Bytes(whole).subspan(3)}));
}

TEST(WireGuardCrypto, Blake2sMacHmacKdfAgreeWithPython) {
  // The seed is fixed and mt19937's sequence is set by the standard, so a failing row comes back
  // on the next run.
  std::mt19937 rng(4821);
  std::ostringstream in;
  struct Row {
    std::vector<std::uint8_t> key, msg;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) {
    Row r;
    // Key lengths run from 1 to 32, the longest key BLAKE2s takes. Zero must stay out: with an
    // empty first field the script's split() would read the message as the key. Messages run from
    // 0 to 299 bytes; for an empty one the script pads the missing field with ''.
    r.key.resize(1 + rng() % 32);
    r.msg.resize(rng() % 300);
    for (auto& c : r.key) c = static_cast<std::uint8_t>(rng());
    for (auto& c : r.msg) c = static_cast<std::uint8_t>(rng());
    in << to_hex(r.key) << ' ' << to_hex(r.msg) << '\n';
    rows.push_back(std::move(r));
  }
  // Prints four hex fields per input line: plain hash, 16-byte keyed mac, HMAC, and the KDF
  // output. For the KDF, t0 is the HMAC of the message under ck, and t1 to t3 are HMACs under t0
  // over the previous block followed by a counter byte of 1, 2 or 3.
  const char* script = R"(
import sys, hashlib, hmac
for line in sys.stdin:
    k, m = [bytes.fromhex(x) for x in (line.split() + [''])[:2]]
    h = hashlib.blake2s(m).hexdigest()
    mac = hashlib.blake2s(m, key=k, digest_size=16).hexdigest()
    ck = hashlib.blake2s(k).digest()
    hm = hmac.new(ck, m, hashlib.blake2s).hexdigest()
    t0 = hmac.new(ck, m, hashlib.blake2s).digest()
    t1 = hmac.new(t0, b'\x01', hashlib.blake2s).digest()
    t2 = hmac.new(t0, t1 + b'\x02', hashlib.blake2s).digest()
    t3 = hmac.new(t0, t2 + b'\x03', hashlib.blake2s).digest()
    print(h, mac, hm, t1.hex() + t2.hex() + t3.hex())
)";
  tarnelo::testing::ProcessOptions opt;
  opt.stdin_text = in.str();
  auto res = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script}, opt);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::istringstream out(res.out);
  // The script answers in input order and none of its four fields is ever empty, so reading by
  // whitespace stays in step with rows.
  for (const auto& r : rows) {
    std::string h, mac, hm, okm;
    ASSERT_TRUE(out >> h >> mac >> hm >> okm);
    EXPECT_EQ(to_hex(wg::hash({r.msg})), h);
    EXPECT_EQ(to_hex(wg::mac(r.key, {r.msg})), mac);
    // The KDF's chaining key is always 32 bytes: use the key's hash.
    wg::Key ck = wg::hash({r.key});
    EXPECT_EQ(to_hex(wg::hmac(ck, {r.msg})), hm);
    // Three outputs are asked for through the array's size. Joined they are 96 bytes, or 192 hex
    // digits, as in the script's last field.
    wg::Key t[3];
    wg::kdf(ck, r.msg, t);
    EXPECT_EQ(to_hex(t[0]) + to_hex(t[1]) + to_hex(t[2]), okm);
  }
}

}  // namespace
