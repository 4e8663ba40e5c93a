// The chunker against a literal reading of the cut rule, against b3sum, fed in
// every way the program feeds it, and at the edges of the rule.
#include "contracts/chunker.hpp"

#include "blake3/blake3.hpp"
#include "contracts/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace tarnelo::contracts {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

Bytes random_bytes(std::size_t len, std::uint64_t seed) {
  Bytes v(len);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(v.data() + i, &r, 8);
  }
  for (; i < len; ++i) v[i] = std::uint8_t(rng());
  return v;
}

HashText blake3_of(std::span<const std::uint8_t> bytes) {
  return HashText::from_digest(platform::blake3::hash(bytes));
}

// The cut procedure done the plain way: a pending buffer cut only when it
// holds a whole maximum-size window, the rest cut at the end.
ChunkedFile reference_chunks(std::span<const std::uint8_t> all) {
  ChunkedFile out;
  out.hash = blake3_of(all);
  out.size = all.size();
  std::size_t start = 0;
  auto cut = [&](std::size_t available) {
    const std::size_t len = chunk_boundaries(all.subspan(start, available));
    out.chunks.push_back({blake3_of(all.subspan(start, len)), len});
    start += len;
  };
  while (all.size() - start >= kMaxChunkSize) cut(all.size() - start);
  while (start < all.size()) cut(all.size() - start);
  return out;
}

std::vector<std::uint64_t> sizes_of(const ChunkedFile& f) {
  std::vector<std::uint64_t> s;
  for (const auto& c : f.chunks) s.push_back(c.size);
  return s;
}

// h after the step for the last of `window` bytes, the way the rule computes
// it once at least 32 bytes of a chunk's hashed part lie behind.
std::uint32_t window_hash(std::span<const std::uint8_t> window) {
  std::uint32_t h = 0;
  for (std::uint8_t b : window) h = (h << 1) + kGearTable[b];
  return h;
}

// A 32-byte window whose hash falls in [lo, hi): h over a seeded random
// stream is the hash of its last 32 bytes, so the first position where it
// lands in the range ends such a window.
Bytes window_with_hash(std::uint32_t lo, std::uint32_t hi, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes tail;
  std::uint32_t h = 0;
  for (std::size_t i = 0;; ++i) {
    const auto b = std::uint8_t(rng());
    tail.push_back(b);
    h = (h << 1) + kGearTable[b];
    if (i >= 31 && h >= lo && h < hi) {
      Bytes w(tail.end() - 32, tail.end());
      EXPECT_EQ(window_hash(w), h);
      return w;
    }
    if (tail.size() > 4096) tail.erase(tail.begin(), tail.end() - 32);
  }
}

// ---- the gear table ----

TEST(GearTable, IsPinnedForever) {
  const std::uint32_t first[8] = {0x74A66DA4, 0x13005B6C, 0x692C2737, 0x0B5A89B5,
                                  0xE45F9A45, 0xB4F127CC, 0x27C28A04, 0x5979209D};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kGearTable[i], first[i]) << i;

  std::set<std::uint32_t> distinct(kGearTable.begin(), kGearTable.end());
  EXPECT_EQ(distinct.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    const int bits = std::popcount(kGearTable[i]);
    EXPECT_GE(bits, 11) << i;
    EXPECT_LE(bits, 21) << i;
  }

  // Every value, little-endian, hashed: any change to the table shows here.
  Bytes le;
  for (std::uint32_t v : kGearTable)
    for (int k = 0; k < 4; ++k) le.push_back(std::uint8_t(v >> (8 * k)));
  EXPECT_EQ(blake3_of(le).str(), "12286efa801b1075ec6de5d19b82cd946203da7484eb0187ccf451997de74561");
  EXPECT_EQ(kGearTable[8], 0x23FA8B97u);
  EXPECT_EQ(kGearTable[255], kGearTable.back());
}

// ---- the cut rule at its edges ----

TEST(ChunkBoundaries, FollowsTheThresholdsAndLimits) {
  const Bytes zeros(kMaxChunkSize + 1, 0);  // zero bytes never bring h under 2^14
  EXPECT_EQ(chunk_boundaries({}), 0u);
  EXPECT_EQ(chunk_boundaries(std::span(zeros).first(100)), 100u);
  EXPECT_EQ(chunk_boundaries(std::span(zeros).first(kMinChunkSize)), kMinChunkSize);
  EXPECT_EQ(chunk_boundaries(std::span(zeros).first(3 * MiB)), 3 * MiB);
  EXPECT_EQ(chunk_boundaries(zeros), kMaxChunkSize);

  // A window whose hash is between the two thresholds: no cut in the strict
  // range, a cut right after it in the loose range.
  const Bytes mid = window_with_hash(kStrictThreshold, kLooseThreshold, 1);
  const Bytes low = window_with_hash(0, kStrictThreshold, 2);
  // Zero filler around the window never reaches a threshold on its own, so
  // the outcome is the window's alone. The streaming chunker must agree.
  const struct {
    const Bytes& window;
    std::size_t end;  // offset just past the window
    std::size_t cut;
  } cases[] = {
      {mid, 512 * KiB, kMaxChunkSize},
      {mid, kNormalChunkSize, kMaxChunkSize},  // its last byte is at 1 MiB - 1: strict
      {mid, kNormalChunkSize + 1, kNormalChunkSize + 1},
      {mid, 3 * MiB + 5, 3 * MiB + 5},
      {low, 512 * KiB, 512 * KiB},
      // The hash starts at the minimum size: a window wholly before it is not
      // seen, one that is the first 32 hashed bytes is.
      {low, kMinChunkSize, kMaxChunkSize},
      {low, kMinChunkSize + 32, kMinChunkSize + 32},
  };
  for (const auto& c : cases) {
    Bytes b = zeros;
    std::copy(c.window.begin(), c.window.end(), b.begin() + std::ptrdiff_t(c.end - c.window.size()));
    EXPECT_EQ(chunk_boundaries(b), c.cut) << "window ending at " << c.end;
    EXPECT_EQ(chunk_ref_list(b).chunks.front().size, c.cut) << "window ending at " << c.end;
  }
}

TEST(Chunker, EdgeFiles) {
  // Empty: no chunks, the hash of no bytes.
  const ChunkedFile empty = chunk_ref_list(std::string_view());
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.hash, empty_content_hash());

  // Up to the minimum size: one chunk whose hash is the file's.
  for (std::size_t n : {std::size_t(1), kMinChunkSize - 1, kMinChunkSize}) {
    const Bytes b = random_bytes(n, n);
    const ChunkedFile f = chunk_ref_list(b);
    ASSERT_EQ(f.chunks.size(), 1u) << n;
    EXPECT_EQ(f.chunks[0].size, n);
    EXPECT_EQ(f.chunks[0].hash, f.hash);
    EXPECT_EQ(f.hash, blake3_of(b));
  }

  // 4 MiB + 1 constant bytes: the maximum, then a last chunk of one byte.
  const Bytes zeros(kMaxChunkSize + 1, 0);
  const ChunkedFile f = chunk_ref_list(zeros);
  EXPECT_EQ(sizes_of(f), (std::vector<std::uint64_t>{kMaxChunkSize, 1}));
  EXPECT_EQ(f.chunks[1].hash, blake3_of(std::span(zeros).first(1)));
  EXPECT_EQ(f.size, kMaxChunkSize + 1);
}

// ---- feeding: whole, in blocks, in random pieces, byte by byte ----

// Seeded random bytes with a 4.5 MiB run of zeros in the middle, so the list
// has cuts under the strict threshold, under the loose one, and at 4 MiB.
Bytes ten_mib_stream() {
  Bytes b = random_bytes(10 * MiB, 20240601);
  std::fill(b.begin() + std::ptrdiff_t(4 * MiB), b.begin() + std::ptrdiff_t(8 * MiB + MiB / 2), 0);
  return b;
}

ChunkedFile feed_in_pieces(std::span<const std::uint8_t> all, const std::vector<std::size_t>& pieces) {
  Chunker c;
  std::size_t off = 0, k = 0;
  while (off < all.size()) {
    const std::size_t n = std::min(pieces[k++ % pieces.size()], all.size() - off);
    c.update(all.subspan(off, n));
    off += n;
  }
  return c.finish();
}

TEST(Chunker, SameListHoweverTheBytesArrive) {
  const Bytes stream = ten_mib_stream();
  const ChunkedFile want = reference_chunks(stream);

  // The stream must show every kind of cut for this test to mean anything.
  bool strict_cut = false, loose_cut = false, max_cut = false;
  for (std::size_t i = 0; i + 1 < want.chunks.size(); ++i) {
    const auto s = want.chunks[i].size;
    strict_cut |= s > kMinChunkSize && s <= kNormalChunkSize;
    loose_cut |= s > kNormalChunkSize && s < kMaxChunkSize;
    max_cut |= s == kMaxChunkSize;
  }
  ASSERT_TRUE(strict_cut && loose_cut && max_cut);

  const std::span<const std::uint8_t> all(stream);
  EXPECT_EQ(chunk_ref_list(all), want);
  EXPECT_EQ(feed_in_pieces(all, {kFileReadBlock}), want);

  std::mt19937_64 rng(7);
  std::vector<std::size_t> random_pieces;
  for (int i = 0; i < 64; ++i) {
    // Mostly small and odd, now and then larger than a worker block.
    random_pieces.push_back(i % 8 == 0 ? 1 + rng() % (3 * MiB) : 1 + rng() % 70000);
  }
  EXPECT_EQ(feed_in_pieces(all, random_pieces), want);

  // Byte by byte through the first MiB, then the rest in one piece.
  Chunker c;
  for (std::size_t i = 0; i < MiB; ++i) c.update(all.subspan(i, 1));
  c.update(all.subspan(MiB));
  EXPECT_EQ(c.finish(), want);

  // The first MiB alone, byte by byte and whole.
  const auto head = all.first(MiB);
  EXPECT_EQ(feed_in_pieces(head, {1}), reference_chunks(head));
}

TEST(Chunker, StartsAnewAfterFinishAndSurvivesBeingDropped) {
  const Bytes a = random_bytes(6 * MiB, 11), b = random_bytes(300 * KiB, 12);
  Chunker c;
  c.update(a);
  EXPECT_EQ(c.finish(), reference_chunks(a));
  c.update(b);
  EXPECT_EQ(c.finish(), reference_chunks(b));

  Chunker moved = std::move(c);
  moved.update(a);
  EXPECT_EQ(moved.finish(), reference_chunks(a));

  // Dropped mid-run with its workers busy: must join them, not hang or leak.
  for (int i = 0; i < 3; ++i) {
    Chunker dropped;
    dropped.update(a);
  }
}

// ---- chunk_file, b3sum, errors ----

class ChunkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("chunker_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  fs::path dir_;
};

TEST_F(ChunkFile, MatchesInMemoryChunkingAndB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "b3sum not found (scripts/setup installs it)";
  const Bytes stream = ten_mib_stream();
  const auto file = write("stream", stream);
  const auto result = chunk_file(file);
  ASSERT_TRUE(result.has_value()) << store_error_text(result.error());
  EXPECT_EQ(*result, reference_chunks(stream));

  // Each chunk's byte range as a file of its own, all hashed by b3sum at once.
  std::string names = " stream";
  std::size_t off = 0;
  for (std::size_t i = 0; i < result->chunks.size(); ++i) {
    const auto size = std::size_t(result->chunks[i].size);
    write("chunk" + std::to_string(i), std::span(stream).subspan(off, size));
    names += " chunk" + std::to_string(i);
    off += size;
  }
  EXPECT_EQ(off, stream.size());
  std::string output;
  if (FILE* p = ::popen(("cd '" + dir_.string() + "' && b3sum" + names).c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    ::pclose(p);
  }
  std::map<std::string, std::string> by_name;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 66) by_name[line.substr(66)] = line.substr(0, 64);
  }
  EXPECT_EQ(by_name["stream"], result->hash.str());
  for (std::size_t i = 0; i < result->chunks.size(); ++i) {
    EXPECT_EQ(by_name["chunk" + std::to_string(i)], result->chunks[i].hash.str()) << i;
  }

  // Small files take the single-thread path.
  for (std::size_t n : {std::size_t(0), std::size_t(5), kFileReadBlock, kFileReadBlock + 1, MiB + 3}) {
    const Bytes b = random_bytes(n, 50 + n);
    const auto r = chunk_file(write("small" + std::to_string(n), b));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, reference_chunks(b)) << n;
  }
}

// A long file is read on several threads at once and its cuts settled from
// the positions each thread lists; the result must be the serial one for
// every kind of cut wherever it falls against how the file is split up.
TEST_F(ChunkFile, LongFilesCutAsTheSerialScanDoes) {
  const Bytes low = window_with_hash(0, kStrictThreshold, 2);
  // Bytes whose h, stepped from 0, first falls under the strict threshold at
  // their last byte, the 13th to 31st: a cut among the first 31 hashed
  // positions of a chunk, before h has seen 32 bytes.
  const Bytes early = [] {
    std::mt19937_64 rng(5);
    for (;;) {
      Bytes b;
      std::uint32_t h = 0;
      for (std::size_t i = 0; i < 31; ++i) {
        b.push_back(std::uint8_t(rng()));
        h = (h << 1) + kGearTable[b.back()];
        if (h < kStrictThreshold) {
          if (i >= 12) return b;
          break;
        }
      }
    }
  }();
  auto put = [](Bytes& b, std::size_t end, const Bytes& what) {
    std::copy(what.begin(), what.end(), b.begin() + std::ptrdiff_t(end - what.size()));
  };

  // Zeros, with a strict window ending a loose-range chunk 10 bytes before
  // the second chunk's hashed part crosses the 4 MiB mark, where `early`
  // then cuts; a stretch of the strict window over and over (cut often, and
  // listed at every 32nd byte); random bytes; zeros again (4 MiB cuts).
  Bytes crafted(26 * MiB + 123, 0);
  const std::size_t first_cut = 4 * MiB - kMinChunkSize - 10;
  put(crafted, first_cut, low);
  const std::size_t second_cut = first_cut + kMinChunkSize + early.size();
  put(crafted, second_cut, early);
  for (std::size_t at = 6 * MiB; at < 9 * MiB; at += low.size()) put(crafted, at + low.size(), low);
  const Bytes noise = random_bytes(7 * MiB, 77);
  std::copy(noise.begin(), noise.end(), crafted.begin() + std::ptrdiff_t(10 * MiB));

  const ChunkedFile want = reference_chunks(crafted);
  // The layout did what it was made for.
  ASSERT_GE(want.chunks.size(), 3u);
  EXPECT_EQ(want.chunks[0].size, first_cut);
  EXPECT_EQ(want.chunks[1].size, second_cut - first_cut);
  std::size_t dense_cuts = 0, max_cuts = 0;
  for (const auto& c : want.chunks) {
    dense_cuts += c.size > kMinChunkSize && c.size <= kMinChunkSize + 64;
    max_cuts += c.size == kMaxChunkSize;
  }
  EXPECT_GE(dense_cuts, 8u);
  EXPECT_GE(max_cuts, 2u);

  const auto r = chunk_file(write("crafted", crafted));
  ASSERT_TRUE(r.has_value()) << store_error_text(r.error());
  EXPECT_EQ(*r, want);

  // Lengths at the edges of the split (windows of 4 MiB, parts of 1 MiB):
  // just over the single-thread limit, whole windows, half a part, whole
  // parts, a part and a byte; random bytes throughout.
  const Bytes random = random_bytes(16 * MiB + 1, 91);
  for (std::size_t n : {8 * MiB + 1, 12 * MiB, 12 * MiB + 512 * KiB, 13 * MiB, 13 * MiB + 1, 16 * MiB + 1}) {
    const auto part = std::span(random).first(n);
    const auto got = chunk_file(write("random" + std::to_string(n), part));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, reference_chunks(part)) << n;
  }

  // From a descriptor's current offset to its end, which it is left at.
  const auto file = write("offset", random);
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::size_t skip = MiB + 7;
  ASSERT_EQ(::lseek(fd.get(), off_t(skip), SEEK_SET), off_t(skip));
  const auto tail = chunk_fd(fd.get());
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, reference_chunks(std::span(random).subspan(skip)));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), off_t(random.size()));
}

TEST_F(ChunkFile, UnreadableFilesAreIoErrors) {
  // Missing; a folder (opens, then the read fails); no read permission.
  std::vector<std::pair<fs::path, std::string>> cases = {
      {dir_ / "missing", "No such file or directory"},
      {dir_, "Is a directory"},
  };
  if (::geteuid() != 0) {  // root reads anything
    const Bytes b(10, 1);
    const auto locked = write("locked", b);
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked, "Permission denied"});
  }
  for (const auto& [path, text] : cases) {
    const auto r = chunk_file(path);
    ASSERT_FALSE(r.has_value()) << path;
    ASSERT_TRUE(r.error().is<StoreError::Io>());
    const std::string shown = store_error_text(r.error());
    EXPECT_EQ(shown.rfind("io: ", 0), 0u) << shown;
    EXPECT_NE(shown.find(text), std::string::npos) << shown;
  }
}

// ---- the wire form ----

TEST(ChunkRef, JsonRoundTrip) {
  const ChunkRef ref{blake3_of(Bytes{1, 2, 3}), 3};
  const nlohmann::json j = chunk_ref_json(ref);
  EXPECT_EQ(j.dump(), R"({"hash":")" + ref.hash.str() + R"(","size":3})");
  const auto back = json::read_text<ChunkRef>(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, ref);
  EXPECT_FALSE(json::read_text<ChunkRef>(R"({"hash":"ABC","size":3})").has_value());
}

}  // namespace
}  // namespace tarnelo::contracts
