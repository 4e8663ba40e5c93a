// BLAKE3 against the authors' published vectors (every back-end this CPU runs)
// and against the b3sum tool on random files.
#include "blake3/blake3.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace b3 = tarnelo::platform::blake3;
namespace fs = std::filesystem;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = std::uint8_t(i % 251);
  return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint64_t seed) {
  std::vector<std::uint8_t> v(len);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(v.data() + i, &r, 8);
  }
  for (; i < len; ++i) v[i] = std::uint8_t(rng());
  return v;
}

// Feeds `data` in pieces of the given sizes, cycling through them.
b3::Hasher feed(b3::Hasher h, std::span<const std::uint8_t> data,
                const std::vector<std::size_t>& pieces) {
  std::size_t off = 0, k = 0;
  while (off < data.size()) {
    const std::size_t n = std::min(pieces[k++ % pieces.size()], data.size() - off);
    h.update(data.subspan(off, n));
    off += n;
  }
  return h;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have_b3sum() { return std::system("command -v b3sum >/dev/null 2>&1") == 0; }

// "hash  path" lines into path -> hash.
std::map<std::string, std::string> parse_b3sum(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto sep = line.find("  ");
    if (sep != std::string::npos) out[line.substr(sep + 2)] = line.substr(0, sep);
  }
  return out;
}

class Blake3 : public ::testing::Test {
 protected:
  void TearDown() override { b3::reset_backend(); }
};

// ---- published vectors ----

TEST_F(Blake3, OfficialVectorsOnEveryBackend) {
  const fs::path file = fs::path(TARNELO_SHARED_TESTDATA) / "blake3" / "test_vectors.json";
  if (!fs::exists(file)) GTEST_SKIP() << "BLAKE3 vectors not found at " << file;
  std::ifstream in(file);
  const nlohmann::json doc = nlohmann::json::parse(in);
  const std::string key_text = doc.at("key");
  b3::Key key;
  ASSERT_EQ(key_text.size(), key.size());
  std::memcpy(key.data(), key_text.data(), key.size());
  const std::string context = doc.at("context_string");

  for (b3::Backend backend : b3::supported_backends()) {
    ASSERT_TRUE(b3::force_backend(backend));
    SCOPED_TRACE(std::string(b3::backend_name(backend)));
    for (const auto& c : doc.at("cases")) {
      const std::size_t len = c.at("input_len");
      SCOPED_TRACE("input_len " + std::to_string(len));
      const auto input = pattern(len);
      const std::string want_hash = c.at("hash");
      const std::string want_keyed = c.at("keyed_hash");
      const std::string want_derive = c.at("derive_key");
      std::vector<std::uint8_t> out(want_hash.size() / 2);

      // One update, extended output, and the default 32 bytes.
      b3::Hasher plain;
      plain.update(input);
      plain.finalize_xof(out);
      EXPECT_EQ(hex(out), want_hash);
      EXPECT_EQ(hex(b3::hash(input)), want_hash.substr(0, 64));

      b3::Hasher keyed = b3::Hasher::keyed(key);
      keyed.update(input);
      keyed.finalize_xof(out);
      EXPECT_EQ(hex(out), want_keyed);
      EXPECT_EQ(hex(b3::keyed_hash(key, input)), want_keyed.substr(0, 64));

      std::vector<std::uint8_t> derived(want_derive.size() / 2);
      b3::derive_key(context, input, derived);
      EXPECT_EQ(hex(derived), want_derive);
      EXPECT_EQ(hex(b3::derive_key(context, input)), want_derive.substr(0, 64));

      // The same bytes in awkward pieces, and output read from an offset.
      for (const auto& pieces : std::vector<std::vector<std::size_t>>{
               {1}, {63, 65}, {1023, 1, 2048}, {4096, 5}}) {
        EXPECT_EQ(hex(feed(b3::Hasher(), input, pieces).finalize()), want_hash.substr(0, 64));
      }
      std::vector<std::uint8_t> tail(out.size() - 37);
      plain.finalize_xof(tail, 37);
      EXPECT_EQ(hex(tail), want_hash.substr(2 * 37));
    }
  }
}

// ---- behaviour of the incremental state ----

TEST_F(Blake3, FinalizeDoesNotConsumeAndCopiesFork) {
  const auto data = random_bytes(5000, 1);
  const std::span<const std::uint8_t> all(data);
  b3::Key key{};
  key[0] = 7;

  b3::Hasher h = b3::Hasher::keyed(key);
  h.update(all.first(3000));
  const b3::Digest partial = h.finalize();
  EXPECT_EQ(partial, b3::keyed_hash(key, all.first(3000)));

  b3::Hasher fork = h;
  h.update(all.subspan(3000));
  EXPECT_EQ(h.finalize(), b3::keyed_hash(key, all));
  EXPECT_EQ(fork.finalize(), partial);  // the copy did not see the rest

  h.reset();  // keeps the key
  h.update(all.first(3000));
  EXPECT_EQ(h.finalize(), partial);

  b3::Hasher d = b3::Hasher::derive_key("ctx");
  d.update(all);
  EXPECT_EQ(d.finalize(), b3::derive_key("ctx", all));
  EXPECT_NE(b3::derive_key("ctx", all), b3::derive_key("ctx2", all));
}

// Big trees (many levels, odd sizes, inputs ending on subtree boundaries) must
// come out the same on every back-end and for any split of the input.
TEST_F(Blake3, BackendsAgreeOnLargeTreesAndSplits) {
  const auto data = random_bytes(3 * 1024 * 1024 + 777, 2);
  const std::span<const std::uint8_t> all(data);
  const std::vector<std::size_t> lengths = {2048,    16 * 1024,       16 * 1024 + 1, 65536,
                                            1 << 20, (1 << 20) + 1024, data.size()};
  ASSERT_TRUE(b3::force_backend(b3::Backend::Portable));
  std::vector<b3::Digest> want;
  for (std::size_t len : lengths) want.push_back(b3::hash(all.first(len)));

  for (b3::Backend backend : b3::supported_backends()) {
    ASSERT_TRUE(b3::force_backend(backend));
    SCOPED_TRACE(std::string(b3::backend_name(backend)));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto input = all.first(lengths[i]);
      EXPECT_EQ(b3::hash(input), want[i]) << lengths[i];
      EXPECT_EQ(feed(b3::Hasher(), input, {65536}).finalize(), want[i]) << lengths[i];
      EXPECT_EQ(feed(b3::Hasher(), input, {3000, 100000, 1}).finalize(), want[i]) << lengths[i];
    }
  }
}

// Subtrees hashed apart and put back in order give the plain digest, at
// every size from one chunk up, right after a held-back full chunk, after a
// partial one made whole, and in keyed mode.
TEST_F(Blake3, SubtreesHashedApartGiveThePlainDigest) {
  const auto data = random_bytes(2 * 1024 * 1024 + 4097, 9);
  const std::span<const std::uint8_t> all(data);
  b3::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7);
  // Each plan: plain bytes up to `start`, then subtrees of the given sizes,
  // then plain bytes to the end.
  struct Plan {
    std::size_t start;
    std::vector<std::size_t> subtrees;
  };
  const std::vector<Plan> plans = {
      {0, {1024}},
      {0, {1 << 20, 1 << 20}},
      {1024, {1024, 2048, 4096}},
      {4096, {4096, 8192, 16384, 32768}},
      {3 * 1024, {1024, 4096}},  // the last chunk fed plainly is held back, full
      {0, {2048}},
  };
  for (b3::Backend backend : b3::supported_backends()) {
    ASSERT_TRUE(b3::force_backend(backend));
    SCOPED_TRACE(std::string(b3::backend_name(backend)));
    for (bool keyed : {false, true}) {
      for (const Plan& plan : plans) {
        const b3::Hasher fresh = keyed ? b3::Hasher::keyed(key) : b3::Hasher();
        b3::Hasher h = fresh;
        // A partial first chunk made whole before the subtrees start.
        if (plan.start >= 1024) {
          h.update(all.first(100));
          h.update(all.subspan(100, plan.start - 100));
        }
        std::size_t off = plan.start;
        for (std::size_t len : plan.subtrees) {
          ASSERT_EQ(off % len, 0u);
          const auto cv = fresh.subtree_cv(all.data() + off, len, off);
          h.append_subtree(cv, len);
          off += len;
        }
        EXPECT_EQ(h.count(), off);
        for (std::size_t end : {off + 1, off + 1024, off + 5000, data.size()}) {
          if (end > data.size()) continue;
          b3::Hasher tail = h;
          tail.update(all.subspan(off, end - off));
          b3::Hasher plain = fresh;
          plain.update(all.first(end));
          EXPECT_EQ(hex(tail.finalize()), hex(plain.finalize()))
              << "keyed " << keyed << ", from " << plan.start << ", to " << end;
        }
      }
    }
  }
}

// ---- against b3sum ----

class Blake3Files : public Blake3 {
 protected:
  void SetUp() override {
    if (!have_b3sum()) GTEST_FAIL() << "b3sum not found (scripts/setup installs it)";
    dir_ = fs::temp_directory_path() /
           ("blake3_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    Blake3::TearDown();
  }
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(Blake3Files, FiftyRandomFilesMatchB3sumInAllModes) {
  // Sizes spread evenly over the orders of magnitude up to 20 MiB, plus the
  // edges, so the run stays short while every tree shape shows up.
  constexpr std::size_t kMax = 20 * 1024 * 1024;
  std::mt19937_64 rng(42);
  std::vector<std::size_t> sizes = {0, 1, 1024, 1025, 65536, kMax};
  std::uniform_real_distribution<double> exponent(0.0, std::log2(double(kMax)));
  while (sizes.size() < 50) sizes.push_back(std::min(kMax, std::size_t(std::exp2(exponent(rng)))));

  std::vector<std::vector<std::uint8_t>> contents;
  std::string names;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(random_bytes(sizes[i], 100 + i));
    write("f" + std::to_string(i), contents.back());
    names += " f" + std::to_string(i);
  }
  b3::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 13 + 5);
  write("key", key);
  const std::string context = "tarnelo test 2024-06-01 b3sum cross-check";
  const std::string cd = "cd '" + dir_.string() + "' && b3sum";

  const auto plain = parse_b3sum(run(cd + names));
  const auto keyed = parse_b3sum(run(cd + " --keyed" + names + " < key"));
  const auto derived = parse_b3sum(run(cd + " --derive-key '" + context + "'" + names));
  // Extended output through a deep tree.
  const auto xof = parse_b3sum(run(cd + " --length 200" + names));
  ASSERT_EQ(plain.size(), sizes.size());
  ASSERT_EQ(keyed.size(), sizes.size());
  ASSERT_EQ(derived.size(), sizes.size());
  ASSERT_EQ(xof.size(), sizes.size());

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    SCOPED_TRACE(name + " of " + std::to_string(sizes[i]) + " bytes");
    const auto& bytes = contents[i];
    EXPECT_EQ(hex(b3::hash(bytes)), plain.at(name));
    EXPECT_EQ(hex(b3::keyed_hash(key, bytes)), keyed.at(name));
    EXPECT_EQ(hex(b3::derive_key(context, bytes)), derived.at(name));
    std::vector<std::uint8_t> out(200);
    b3::Hasher h;
    h.update(bytes);
    h.finalize_xof(out);
    EXPECT_EQ(hex(out), xof.at(name));
  }
}


// Random splits into plain pieces and subtrees hashed apart, on every backend
// and in all three modes, against b3sum's digest of the same file: subtrees
// of every allowed size, one right after another, after held-back full chunks
// and after wide updates that end on a subtree boundary.
TEST_F(Blake3Files, RandomSubtreeSplitsMatchB3sum) {
  constexpr std::size_t kFiles = 12;
  std::mt19937_64 rng(2026);
  std::vector<std::vector<std::uint8_t>> contents;
  std::string names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    // 1 KiB + 1 up to about 5 MiB, with a few exactly one byte past a power of two.
    std::size_t size = 1025 + std::size_t(rng() % (5u << 20));
    if (i % 4 == 0) size = (std::size_t(1024) << (i % 13)) + 1;
    contents.push_back(random_bytes(size, 300 + i));
    write("s" + std::to_string(i), contents.back());
    names += " s" + std::to_string(i);
  }
  b3::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 31 + 1);
  write("key", key);
  const std::string context = "tarnelo test 2026-12-19 subtree splits";
  const std::string cd = "cd '" + dir_.string() + "' && b3sum";
  const std::map<std::string, std::string> want[3] = {
      parse_b3sum(run(cd + names)),
      parse_b3sum(run(cd + " --keyed" + names + " < key")),
      parse_b3sum(run(cd + " --derive-key '" + context + "'" + names)),
  };
  for (const auto& w : want) ASSERT_EQ(w.size(), kFiles);
  const b3::Hasher fresh[3] = {b3::Hasher(), b3::Hasher::keyed(key), b3::Hasher::derive_key(context)};

  std::vector<std::size_t> subtrees(kFiles, 0);
  for (b3::Backend backend : b3::supported_backends()) {
    ASSERT_TRUE(b3::force_backend(backend));
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::span<const std::uint8_t> all(contents[i]);
      for (int mode = 0; mode < 3; ++mode) {
        for (int trial = 0; trial < 2; ++trial) {
          b3::Hasher h = fresh[mode];
          std::size_t off = 0;
          std::string plan;
          while (off < all.size()) {
            // Subtrees allowed here: aligned, at least a chunk, and never the last bytes.
            std::size_t largest = 0;
            if (off % 1024 == 0) {
              for (std::size_t len = 1024; off % len == 0 && off + len < all.size(); len *= 2) largest = len;
            }
            if (largest != 0 && rng() % 3 != 0) {
              std::size_t len = largest;
              while (len > 1024 && rng() % 2 == 0) len /= 2;
              h.append_subtree(fresh[mode].subtree_cv(all.data() + off, len, off), len);
              plan += " s" + std::to_string(len);
              off += len;
              ++subtrees[i];
            } else {
              // Plain bytes: a few, up to the next chunk edge, or a wide run.
              const std::size_t left = all.size() - off;
              std::size_t n;
              switch (rng() % 4) {
                case 0: n = 1 + rng() % 100; break;
                case 1: n = 1024 - off % 1024; break;
                case 2: n = 1024 * (1 + rng() % 64) - off % 1024; break;
                default: n = 1 + rng() % std::max<std::size_t>(1, all.size() / 8); break;
              }
              n = std::min(n, left);
              h.update(all.subspan(off, n));
              plan += " u" + std::to_string(n);
              off += n;
            }
            ASSERT_EQ(h.count(), off);
          }
          EXPECT_EQ(hex(h.finalize()), want[mode].at("s" + std::to_string(i)))
              << b3::backend_name(backend) << ", mode " << mode << ", " << all.size() << " bytes:" << plan;
        }
      }
    }
  }
  // Every file was split into subtrees some of the time.
  for (std::size_t i = 0; i < kFiles; ++i) EXPECT_GT(subtrees[i], 0u) << contents[i].size() << " bytes";
}

}  // namespace
