// Our verifier against Debian's minisign: the same files and signatures go
// through both, and every verdict and trusted comment must agree, except that
// ours refuses the legacy "Ed" signatures the tool still takes.
#include "minisign/minisign.hpp"

#include "support/minisign_forgery.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnelo::platform::minisign {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct KeyPair {
  fs::path pub, sec;
};

class MinisignPeer : public ::testing::Test {
 protected:
  static KeyPair make_key(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".sec")};
    auto r = run_process({"/usr/bin/minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return k;
  }
  static std::string sign(const KeyPair& k, const fs::path& file, const std::string& comment, bool legacy,
                          const fs::path& out) {
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", k.sec.string(), "-m", file.string(),
                                  "-x", out.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_all(out);
  }
  // minisign -V: verified or not, and the trusted comment it prints with -Q.
  static std::pair<bool, std::string> peer_verify(const fs::path& pub, const fs::path& file, const std::string& sig) {
    fs::path sig_path = file.string() + ".check.sig";
    write_all(sig_path, sig);
    auto r = run_process({"/usr/bin/minisign", "-V", "-Q", "-p", pub.string(), "-m", file.string(), "-x",
                          sig_path.string()});
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {r.exit_code == 0, out};
  }
  static Verdict ours(const fs::path& pub, std::string_view file_bytes, std::string_view sig_text) {
    auto key = parse_public_key(read_all(pub), "x");
    EXPECT_TRUE(key.has_value());
    std::string text(sig_text);
    if (!sig_text.starts_with("untrusted comment:")) text = base64_decode(sig_text).value_or("");
    auto sig = parse_signature(text);
    if (!sig) return Verdict::NotVerified;
    return verify(key->key, *sig, as_bytes(file_bytes));
  }

  TempDir dir;
};

// Flips one byte of the base64 payload of line `index` (0-based) and writes
// the line back in base64, so the text still reads.
std::string flip_in_line(const std::string& sig, int index, std::size_t byte) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sig.size()) {
    auto nl = sig.find('\n', start);
    lines.push_back(sig.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (index == 2) {
    lines[2].back() ^= 0x01;
  } else {
    std::string raw = *base64_decode(lines[static_cast<std::size_t>(index)]);
    raw[byte] ^= 0x01;
    lines[static_cast<std::size_t>(index)] = base64_encode(as_bytes(raw));
  }
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(MinisignPeer, VerdictsAndTrustedCommentsMatchTheTool) {
  KeyPair a = make_key(dir.path(), "a");
  KeyPair b = make_key(dir.path(), "b");
  const std::string comment = "timestamp:1700000000\tversion:0.2.0\ttarget:linux-x86_64";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    fs::path file = dir.path() / ("f" + std::to_string(size));
    std::string bytes = testing::random_bytes(size, static_cast<std::uint32_t>(size + 7));
    write_all(file, bytes);
    SCOPED_TRACE("size " + std::to_string(size));
    std::string sig = sign(a, file, comment, false, dir.path() / "s.minisig");
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->algorithm[1], 'D');

    auto [peer_ok, peer_comment] = peer_verify(a.pub, file, sig);
    EXPECT_TRUE(peer_ok);
    EXPECT_EQ(parsed->trusted_comment, peer_comment);
    EXPECT_EQ(ours(a.pub, bytes, sig), Verdict::Verified);

    struct Variant {
      std::string name;
      std::string sig;
      std::string bytes;
    };
    std::vector<Variant> variants{
        {"signature line", flip_in_line(sig, 1, 40), bytes},
        {"trusted comment", flip_in_line(sig, 2, 0), bytes},
        {"global signature", flip_in_line(sig, 3, 5), bytes},
    };
    if (size > 0) {
      std::string changed = bytes;
      changed[size / 2] ^= 0x40;
      variants.push_back({"file byte", sig, changed});
    }
    for (const auto& v : variants) {
      SCOPED_TRACE(v.name);
      fs::path vf = dir.path() / "variant";
      write_all(vf, v.bytes);
      EXPECT_FALSE(peer_verify(a.pub, vf, v.sig).first);
      EXPECT_EQ(ours(a.pub, v.bytes, v.sig), Verdict::NotVerified);
    }
    // Signed by another key: both refuse, ours says why.
    std::string other = sign(b, file, comment, false, dir.path() / "b.minisig");
    EXPECT_FALSE(peer_verify(a.pub, file, other).first);
    EXPECT_EQ(ours(a.pub, bytes, other), Verdict::OtherKey);
    EXPECT_EQ(ours(b.pub, bytes, other), Verdict::Verified);
    // The same signature wrapped in base64 reads like the plain text.
    EXPECT_EQ(ours(a.pub, bytes, base64_encode(as_bytes(sig))), Verdict::Verified);

    // A legacy signature of the same file: the tool takes it, we do not.
    std::string legacy = sign(a, file, comment, true, dir.path() / "l.minisig");
    ASSERT_EQ(parse_signature(legacy)->algorithm[1], 'd');
    EXPECT_TRUE(peer_verify(a.pub, file, legacy).first);
    EXPECT_EQ(ours(a.pub, bytes, legacy), Verdict::NotPrehashed);
    EXPECT_EQ(ours(b.pub, bytes, legacy), Verdict::OtherKey);
  }
}

// The forgery: a genuine "ED" signature with its algorithm flipped verifies,
// for the tool, over a 64-byte file nobody signed. We refuse it.
TEST_F(MinisignPeer, FlippedAlgorithmForgeryIsRefused) {
  KeyPair a = make_key(dir.path(), "a");
  const std::string release = "#!/bin/sh\necho release\n" + testing::random_bytes(50000, 3);
  write_all(dir.path() / "release", release);
  std::string sig = sign(a, dir.path() / "release", "version:1.0.0", false, dir.path() / "r.minisig");
  auto forged = testing::forge_flipped_algorithm(sig, release);
  ASSERT_EQ(forged.bytes.size(), 64u);
  write_all(dir.path() / "forged", forged.bytes);
  auto [peer_ok, peer_comment] = peer_verify(a.pub, dir.path() / "forged", forged.signature);
  EXPECT_TRUE(peer_ok) << "the tool no longer takes the forgery; the case below still must fail";
  EXPECT_EQ(peer_comment, "version:1.0.0");
  EXPECT_EQ(ours(a.pub, forged.bytes, forged.signature), Verdict::NotPrehashed);
  EXPECT_EQ(ours(a.pub, release, sig), Verdict::Verified);
}

TEST_F(MinisignPeer, KeyAsLineFileAndBase64FileIsOneKey) {
  KeyPair a = make_key(dir.path(), "a");
  std::string file_text = read_all(a.pub);
  std::string line = file_text.substr(file_text.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  fs::path data = dir.path() / "data";
  write_all(data, "payload");
  std::string sig = sign(a, data, "version:1.0.0", false, dir.path() / "d.minisig");
  // The tool given the key as a line (-P) verifies too.
  auto r = run_process({"/usr/bin/minisign", "-V", "-P", line, "-m", data.string(), "-x",
                        (dir.path() / "d.minisig").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  auto from_file = parse_public_key(file_text, "unused");
  auto from_line = parse_public_key("  " + line + "\n", "tarnelo update key");
  auto from_b64 = parse_public_key(base64_encode(as_bytes(file_text)), "unused");
  ASSERT_TRUE(from_file && from_line && from_b64);
  EXPECT_EQ(from_file->key.key_id, from_line->key.key_id);
  EXPECT_EQ(from_file->key.key, from_b64->key.key);
  EXPECT_EQ(from_file->text, file_text);
  EXPECT_EQ(from_b64->text, file_text);
  EXPECT_EQ(from_line->text, "untrusted comment: tarnelo update key\n" + line + "\n");
  auto s = parse_signature(sig);
  ASSERT_TRUE(s);
  for (const auto* k : {&*from_file, &*from_line, &*from_b64})
    EXPECT_EQ(verify(k->key, *s, as_bytes("payload")), Verdict::Verified);
}

TEST(MinisignText, MalformedInputIsRefusedWithItsText) {
  for (std::string_view bad : {"", "RWQ=", "untrusted comment: x", "comment: x\nRWQCb89aAWylHiZgfUrKDxway788LK1AeuiarcC16WnxoA2grC1wY/Cx\n",
                               "untrusted comment: x\nnot base64!\n", "////", "\xff\xfe"}) {
    auto k = parse_public_key(bad, "c");
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error(), "not a minisign public key");
  }
  for (std::string_view bad : {"untrusted comment: a\nAAAA\ntrusted comment: x\nAAAA\n",
                               "untrusted comment: a\n", "trusted comment: a\nb\nc\nd\n"}) {
    auto s = parse_signature(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "not a minisign signature");
  }
  EXPECT_FALSE(base64_decode("abc").has_value());  // unpadded
  EXPECT_FALSE(is_utf8("\xc0\xaf"));               // overlong
  EXPECT_TRUE(is_utf8("caf\xc3\xa9"));
}

}  // namespace
}  // namespace tarnelo::platform::minisign
