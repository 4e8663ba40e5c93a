// The chunker against a literal reading of the cut rule, against b3sum, fed in
// every way the program feeds it, and at the edges of the rule.
#include "contracts/chunker.hpp"

#include "blake3/blake3.hpp"
#include "base/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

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

  // Lengths at the edges of the split (windows of 4 MiB, parts of 512 KiB):
  // just over the single-thread limit, a whole window, half a part, a whole
  // part, a part and a byte; random bytes throughout.
  const Bytes random = random_bytes(16 * MiB + 1, 91);
  for (std::size_t n : {8 * MiB + 1, 12 * MiB, 12 * MiB + 256 * KiB, 12 * MiB + 512 * KiB,
                        12 * MiB + 512 * KiB + 1, 16 * MiB + 1}) {
    const auto part = std::span(random).first(n);
    const auto got = chunk_file(write("random" + std::to_string(n), part));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, reference_chunks(part)) << n;
  }

  // From a descriptor's current offset to its end, which it is left at.
  const auto file = write("offset", random);
  const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::size_t skip = MiB + 7;
  ASSERT_EQ(::lseek(fd.get(), off_t(skip), SEEK_SET), off_t(skip));
  const auto tail = chunk_fd(fd.get());
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, reference_chunks(std::span(random).subspan(skip)));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), off_t(random.size()));

  // On the caller's thread alone: the same chunks, the same end offset.
  ASSERT_EQ(::lseek(fd.get(), off_t(skip), SEEK_SET), off_t(skip));
  const auto alone = chunk_fd(fd.get(), ChunkOn::ThisThread);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*alone, *tail);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), off_t(random.size()));
}

// Bytes whose h, stepped from 0, first falls under the strict threshold at
// their last byte, the len-th: a cut that far into a chunk's hashed part.
Bytes early_cut_bytes(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (;;) {
    Bytes b;
    std::uint32_t h = 0;
    bool hit = false;
    for (std::size_t i = 0; i + 1 < len && !hit; ++i) {
      b.push_back(std::uint8_t(rng()));
      h = (h << 1) + kGearTable[b.back()];
      hit = h < kStrictThreshold;
    }
    if (hit) continue;
    for (int last = 0; last < 256; ++last) {
      if ((h << 1) + kGearTable[last] < kStrictThreshold) {
        b.push_back(std::uint8_t(last));
        return b;
      }
    }
  }
}

// Cuts of every kind placed against the 512 KiB parts and 4 MiB windows a
// long file is read in: a window's hash lying across an edge, a chunk's
// hashed part starting just before an edge with its cut among the first 31
// positions (stepped from h = 0, some of them read before the edge), 4 MiB
// cuts on part and window edges, listed positions so dense a part is scanned
// again, and file ends on and next to every edge.
TEST_F(ChunkFile, CutsAgainstPartAndWindowEdgesAreTheSerialOnes) {
  constexpr std::size_t kPart = 512 * KiB, kWindow = 4 * MiB;
  const Bytes low = window_with_hash(0, kStrictThreshold, 2);
  const Bytes mid = window_with_hash(kStrictThreshold, kLooseThreshold, 1);
  const Bytes early13 = early_cut_bytes(13, 3), early31 = early_cut_bytes(31, 4);
  auto put = [](Bytes& b, std::size_t end, const Bytes& what) {
    std::copy(what.begin(), what.end(), b.begin() + std::ptrdiff_t(end - what.size()));
  };
  struct Case {
    std::string name;
    Bytes bytes;
    std::vector<std::size_t> cuts;  // chunk ends the layout is made to have
  };
  std::vector<Case> cases;

  // A chunk that starts where its hashed part begins `k` bytes before an
  // edge, cut by `early` bytes (so the early cut is k bytes after the edge
  // minus what lies before it). Zeros elsewhere never cut but at 4 MiB.
  auto early_at = [&](std::string name, std::size_t edge, const std::vector<std::size_t>& ks, const Bytes& early) {
    // Edges a window apart: each chunk after an early cut runs 3.75 MiB to
    // the next one's start, no 4 MiB cut between.
    Case c{std::move(name), Bytes(edge + ks.size() * kWindow + 5 * MiB, 0), {}};
    std::size_t e = edge;
    for (std::size_t k : ks) {
      const std::size_t start = e - kMinChunkSize - k;
      put(c.bytes, start, low);                  // the cut that starts the chunk
      put(c.bytes, start + kMinChunkSize + early.size(), early);
      c.cuts.push_back(start);
      c.cuts.push_back(start + kMinChunkSize + early.size());
      e += kWindow;
    }
    cases.push_back(std::move(c));
  };
  early_at("early cut across window edges", 2 * kWindow, {0, 1, 10, 12, 13, 14}, early13);
  early_at("early cut across part edges", 2 * kWindow + 3 * kPart, {0, 1, 10, 12, 13, 14}, early13);
  early_at("last hand-stepped position across window edges", 2 * kWindow, {1, 29, 30, 31, 32}, early31);
  early_at("last hand-stepped position across part edges", 2 * kWindow + 5 * kPart, {1, 29, 30, 31, 32}, early31);

  // A strict or loose window ending `d` bytes after an edge: h at the first
  // positions of a part comes from the 32 bytes read before it.
  // Part and window edges 1.5 to 2.5 MiB apart, so each window lies in the
  // loose range of the chunk the one before cut, short of any 4 MiB cut.
  const std::size_t edges[] = {6 * MiB, 2 * kWindow, 10 * MiB + kPart, 3 * kWindow, 14 * MiB + kPart, 4 * kWindow,
                               18 * MiB + kPart};
  const std::ptrdiff_t offsets[] = {-1, 0, 1, 5, 31, 32, 33};
  for (const Bytes* w : {&low, &mid}) {
    Case c{w == &low ? "strict windows across edges" : "loose windows across edges", Bytes(24 * MiB, 0), {}};
    for (std::size_t i = 0; i < std::size(edges); ++i) {
      const std::size_t end = std::size_t(std::ptrdiff_t(edges[i]) + offsets[i]);
      put(c.bytes, end, *w);
      c.cuts.push_back(end);
    }
    cases.push_back(std::move(c));
  }

  // 4 MiB cuts on window edges (zeros from the start) and on part edges (a
  // strict cut at 1.5 MiB first), with the file ending on, before and after
  // such a cut.
  for (std::ptrdiff_t d : {-1, 0, 1}) {
    Case c{"zeros ending " + std::to_string(d) + " from a window edge",
           Bytes(std::size_t(std::ptrdiff_t(3 * kWindow) + d), 0), {kWindow, 2 * kWindow}};
    if (d == 0) c.cuts.push_back(3 * kWindow);
    cases.push_back(std::move(c));
    Case p{"4 MiB cuts on part edges, ending " + std::to_string(d) + " from one",
           Bytes(std::size_t(std::ptrdiff_t(3 * kPart + 3 * kWindow) + d), 0), {3 * kPart, 3 * kPart + kWindow}};
    put(p.bytes, 3 * kPart, low);
    cases.push_back(std::move(p));
  }

  // Dense: a loose window repeated (listed every 32 bytes, cut only past
  // 1 MiB into a chunk) and a strict one (cut at every chance) across whole
  // windows, with a cut falling inside the dense stretch so its rescan
  // starts mid-part.
  {
    Case c{"dense listed positions", random_bytes(30 * MiB + 77, 8), {}};
    for (std::size_t at = 3 * MiB + 100; at + mid.size() < 13 * MiB; at += mid.size()) put(c.bytes, at + mid.size(), mid);
    for (std::size_t at = 15 * MiB + 7; at + low.size() < 23 * MiB; at += low.size()) put(c.bytes, at + low.size(), low);
    cases.push_back(std::move(c));
  }

  // Random bytes at every length near the single-thread limit and the edges.
  const Bytes random = random_bytes(24 * MiB + 1, 92);
  for (std::size_t n : {8 * MiB - 1, 8 * MiB, 8 * MiB + 1, 8 * MiB + kPart - 1, 8 * MiB + kPart, 8 * MiB + kPart + 1,
                        12 * MiB - 1, 20 * MiB - kPart + 1, 24 * MiB - 1, 24 * MiB, 24 * MiB + 1}) {
    cases.push_back({"random " + std::to_string(n), Bytes(random.begin(), random.begin() + std::ptrdiff_t(n)), {}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkedFile want = reference_chunks(c.bytes);
    // The layout did what it was made for.
    std::set<std::size_t> ends;
    std::size_t off = 0;
    for (const auto& chunk : want.chunks) ends.insert(off += chunk.size);
    for (std::size_t cut : c.cuts) EXPECT_TRUE(ends.count(cut)) << "no cut at " << cut;

    const auto got = chunk_file(write("case", c.bytes));
    ASSERT_TRUE(got.has_value()) << store_error_text(got.error());
    EXPECT_EQ(sizes_of(*got), sizes_of(want));
    EXPECT_EQ(*got, want);
  }
}

// Descriptors: at or past the end, from offsets that leave just under and
// over the single-thread limit, a pipe (short reads, no size), a device.
TEST_F(ChunkFile, DescriptorsOfEveryKind) {
  const Bytes random = random_bytes(20 * MiB + 3, 93);
  const auto file = write("file", random);
  const base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  for (std::size_t skip : {std::size_t(0), std::size_t(1), 12 * MiB + 3, 12 * MiB + 2, 4 * MiB + 100, random.size(),
                           random.size() + 100}) {
    SCOPED_TRACE(skip);
    ASSERT_EQ(::lseek(fd.get(), off_t(skip), SEEK_SET), off_t(skip));
    const auto got = chunk_fd(fd.get());
    ASSERT_TRUE(got.has_value()) << store_error_text(got.error());
    const std::size_t from = std::min(skip, random.size());
    EXPECT_EQ(*got, reference_chunks(std::span(random).subspan(from)));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), off_t(std::max(skip, random.size())));
  }

  // A pipe fed in odd pieces by another thread.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::thread writer([w = pipe_fds[1], &random] {
    std::size_t off = 0, k = 0;
    while (off < random.size()) {
      const std::size_t n = std::min<std::size_t>(random.size() - off, 1 + (k++ * 7919) % 200000);
      const ssize_t r = ::write(w, random.data() + off, n);
      if (r <= 0) break;
      off += std::size_t(r);
    }
    ::close(w);
  });
  const auto piped = chunk_fd(pipe_fds[0]);
  ::close(pipe_fds[0]);  // a writer left blocked by a failed read ends too
  writer.join();
  ASSERT_TRUE(piped.has_value()) << store_error_text(piped.error());
  EXPECT_EQ(*piped, reference_chunks(random));

  // A device with an end, and a file the kernel makes as it is read.
  const auto null = chunk_file("/dev/null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, reference_chunks({}));
  const auto status = chunk_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << store_error_text(status.error());
  ASSERT_EQ(status->chunks.size(), 1u);
  EXPECT_GT(status->size, 0u);
  EXPECT_EQ(status->chunks[0].size, status->size);
  EXPECT_EQ(status->chunks[0].hash, status->hash);
}

// A file that grows or shrinks while it is read: whatever was read must be
// one prefix of the file, cut and hashed as that prefix alone would be, never
// a mix of two reads. Appending keeps earlier bytes; cutting it short at page
// edges never rewrites the bytes that stay.
TEST_F(ChunkFile, FilesChangingWhileReadGiveOneConsistentPrefix) {
  const Bytes all = random_bytes(40 * MiB, 94);
  const auto path = dir_ / "changing";
  for (int round = 0; round < 12; ++round) {
    const bool grow = round % 2 == 0;
    SCOPED_TRACE(std::string(grow ? "growing" : "shrinking") + ", round " + std::to_string(round));
    const std::size_t initial = grow ? 9 * MiB : all.size();
    write("changing", std::span(all).first(initial));
    std::atomic<bool> go{false};
    std::thread writer([&, round] {
      const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (w < 0) return;
      while (!go.load()) std::this_thread::yield();
      // Later each round, so some rounds change the file early in the read
      // and some late.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      if (grow) {
        for (std::size_t off = initial; off < all.size();) {
          const std::size_t n = std::min<std::size_t>(all.size() - off, 1 + (off * 31) % 700000);
          if (::pwrite(w, all.data() + off, n, off_t(off)) <= 0) break;
          off += n;
        }
      } else {
        for (std::size_t len : {33 * MiB, 21 * MiB + 4096, 12 * MiB, 9 * MiB - 8192, 3 * MiB, std::size_t(0)}) {
          if (::ftruncate(w, off_t(len)) != 0) break;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
      ::close(w);
    });
    go = true;
    const auto got = chunk_file(path);
    writer.join();
    ASSERT_TRUE(got.has_value()) << store_error_text(got.error());
    ASSERT_LE(got->size, all.size());
    if (grow) {
      EXPECT_GE(got->size, initial);
    }
    EXPECT_EQ(*got, reference_chunks(std::span(all).first(std::size_t(got->size))));
  }
}

// A file rewritten while it is read, in the 27 bytes before a part edge that
// decide whether a strict window ending 5 bytes past the edge cuts there:
// the cut must follow the bytes that were hashed, whichever version was read.
TEST_F(ChunkFile, CutsFollowTheBytesHashedWhenTheyChangeMidRead) {
  constexpr std::size_t kEdge = 6 * MiB, kSpan = 27;
  const Bytes low = window_with_hash(0, kStrictThreshold, 2);
  Bytes a(13 * MiB, 0);
  std::copy(low.begin(), low.end(), a.begin() + std::ptrdiff_t(kEdge + 5 - low.size()));
  Bytes b = a;
  std::fill(b.begin() + std::ptrdiff_t(kEdge - kSpan), b.begin() + std::ptrdiff_t(kEdge), 0);
  const ChunkedFile want_a = reference_chunks(a), want_b = reference_chunks(b);
  // The two versions cut differently there, or the test shows nothing.
  ASSERT_NE(want_a.chunks, want_b.chunks);

  const auto path = write("toggled", a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (w < 0) return;
    for (bool to_b = true; !stop.load(std::memory_order_relaxed); to_b = !to_b) {
      const Bytes& v = to_b ? b : a;
      if (::pwrite(w, v.data() + (kEdge - kSpan), kSpan, off_t(kEdge - kSpan)) != off_t(kSpan)) break;
    }
    ::close(w);
  });
  int checked = 0, wrong = 0;
  for (int round = 0; round < 200; ++round) {
    const auto got = chunk_file(path);
    ASSERT_TRUE(got.has_value()) << store_error_text(got.error());
    // Which version went into the hashes; a copy torn by a write matches
    // neither and is passed over.
    const ChunkedFile* want = got->hash == want_a.hash ? &want_a : got->hash == want_b.hash ? &want_b : nullptr;
    if (want == nullptr) continue;
    ++checked;
    if (*got != *want) ++wrong;
  }
  stop = true;
  writer.join();
  EXPECT_GT(checked, 100);
  EXPECT_EQ(wrong, 0) << "of " << checked;
}

// Many files chunked at once from many threads, each spreading over its own
// workers: every result is the serial one.
TEST_F(ChunkFile, ManyAtOnce) {
  std::vector<Bytes> contents;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < 6; ++i) {
    Bytes b = random_bytes(8 * MiB + 1 + i * (3 * MiB + 12345), 200 + i);
    if (i % 2 == 1) std::fill(b.begin() + std::ptrdiff_t(MiB), b.begin() + std::ptrdiff_t(6 * MiB), 0);
    paths.push_back(write("many" + std::to_string(i), b));
    contents.push_back(std::move(b));
  }
  std::vector<ChunkedFile> want;
  for (const auto& b : contents) want.push_back(reference_chunks(b));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0}, failed{0};
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t i = (t + k) % contents.size();
        const auto got = chunk_file(paths[i]);
        if (!got) ++failed;
        else if (*got != want[i]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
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

  // A descriptor open for writing only, short and long: the read fails on
  // either path, and no partial list comes back.
  for (std::size_t n : {std::size_t(100), 9 * MiB}) {
    const auto file = write("write_only" + std::to_string(n), random_bytes(n, n));
    const base::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const auto r = chunk_fd(fd.get());
    ASSERT_FALSE(r.has_value()) << n;
    ASSERT_TRUE(r.error().is<StoreError::Io>());
    EXPECT_NE(store_error_text(r.error()).find("Bad file descriptor"), std::string::npos)
        << store_error_text(r.error());
  }
}

// ---- the wire form ----

TEST(ChunkRef, JsonRoundTrip) {
  const ChunkRef ref{blake3_of(Bytes{1, 2, 3}), 3};
  const nlohmann::json j = chunk_ref_json(ref);
  EXPECT_EQ(j.dump(), R"({"hash":")" + ref.hash.str() + R"(","size":3})");
  const auto back = base::json::read_text<ChunkRef>(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, ref);
  EXPECT_FALSE(base::json::read_text<ChunkRef>(R"({"hash":"ABC","size":3})").has_value());
}

}  // namespace
}  // namespace tarnelo::contracts
