// The content-defined chunker: the gear hash scan, the per-chunk and whole-file
// hashes, and a small pipeline that spreads long inputs over worker threads.
#include "contracts/chunker.hpp"
#include "base/fd.hpp"

#include "blake3/blake3.hpp"
#include "runtime/cores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnelo::contracts {

// The first eight values are given; the other 248 came once from SplitMix64
// seeded with 0x7461726E656C6F21 ("tarnelo!"): the upper 32 bits of each
// output in turn, skipping any with fewer than 14 or more than 18 bits set
// and any equal to an earlier value. All 256 are distinct and have 11 to 18
// bits set (16.0 on average). They can never change: every device must cut
// the same content at the same places.
const std::array<std::uint32_t, 256> kGearTable = {
    0x74A66DA4, 0x13005B6C, 0x692C2737, 0x0B5A89B5, 0xE45F9A45, 0xB4F127CC,
    0x27C28A04, 0x5979209D, 0x23FA8B97, 0xDECC864E, 0x119B97FA, 0xB21F028D,
    0xDCC987B6, 0x956B2D2E, 0x4E4E64B2, 0x3F4ACE84, 0xDCE02CF7, 0xC05563EE,
    0xF0947185, 0x5BDD11B6, 0x79C463F2, 0xEB442757, 0x505153EB, 0x98BBCD09,
    0x94CA8AB9, 0x1ED4A21D, 0x5B6A9AC8, 0xE39D495A, 0xD59FC40E, 0x679E8E8A,
    0xA3C57CB5, 0x7CF5580D, 0x2E059C2F, 0x60AB7CF3, 0x6C29327A, 0xE1ED0652,
    0xAC185B0B, 0x144A6DD4, 0x3C46B9F6, 0x2EDA52B9, 0x04F755C6, 0x6C2FDA45,
    0x3355F606, 0xA8D0259D, 0x4ABB23EE, 0xF82C975D, 0x4BF2772C, 0x11186F1D,
    0x6F85C470, 0x2BD690D2, 0x7C5DCB8C, 0xF4DC8D27, 0x60DA92F6, 0x5CEC3112,
    0x69757790, 0xC4780F57, 0x09EAD794, 0xD54940EF, 0x6BF078C7, 0xF3D66131,
    0x5D72EA8D, 0x324E1B38, 0x640EF792, 0xE76392B5, 0x2DB16B44, 0xF66C263D,
    0xEF8C7620, 0xA00BF9AF, 0x29CD80F8, 0xCB2274D1, 0x6B485B50, 0x86BFC5C3,
    0x57628CF5, 0x41A3FF43, 0x5D562598, 0xEFBF5440, 0x247C95B3, 0x00717FC7,
    0xF1C47A44, 0x2C6DD1CF, 0x84C91EE3, 0xE2D5860E, 0x89AD3C45, 0x2D2E277B,
    0xF6149E26, 0x7741CF2C, 0xA8D173B4, 0x53BF988D, 0x0DCBD5A3, 0xCEBF8815,
    0xB4541D73, 0x5EB81DB9, 0xBBAC4517, 0x32CFF40E, 0x0F2A0AFF, 0xA1536EE5,
    0xF362E2E0, 0x223A6739, 0x01DE90D9, 0x6EF4CE50, 0xC921EC79, 0xB507603B,
    0xC912E0E7, 0x30C60FEF, 0x878A587A, 0x2C67C6D5, 0x29BC4E65, 0x0F5B13EC,
    0xE7C28D89, 0xDC443C57, 0xB291F2A4, 0x7D88BD05, 0xFC6965CA, 0x69F17951,
    0x1FE7C2A1, 0x6490DC69, 0x61F861CC, 0xB7501649, 0xE8833D15, 0xC759D74A,
    0xCF1959B6, 0x52E4B2F3, 0xB4498D3D, 0x45D67EAC, 0x2265D8B1, 0x8C41D376,
    0x8DC9B112, 0x686E506C, 0x95DACB2D, 0xA6371B3A, 0xF38DC444, 0xEE909C4C,
    0x5F0B7A26, 0x8C77C6A7, 0x3CB6471E, 0x87442BC6, 0xA5C7C6DC, 0xBAC6E294,
    0x186496EA, 0x57A78F68, 0x75A66457, 0xC6863274, 0xE728206D, 0x31FD74B8,
    0x056F7713, 0xDA48C61E, 0x6E205F31, 0x370D9D87, 0xDD245317, 0xE3B901DF,
    0x57D6A191, 0x469425D5, 0xC72D66AA, 0x5B8A612C, 0xCB2F4062, 0xCAE35C8F,
    0x4BC72FA6, 0x903DFEB0, 0x64EA5531, 0xA37F488B, 0xB7F94B84, 0x2EFE89A0,
    0xC50B5EE2, 0x0F61A519, 0x299B9164, 0x2FABDA84, 0x561493D8, 0x8E71F133,
    0x17F308E6, 0xE4CD594F, 0xBBD91894, 0x07DC722B, 0xF8AC4258, 0xD4B4CD87,
    0xD92B805F, 0x056D817C, 0xA6C44F5E, 0x0CB7CF03, 0x35F2B8A1, 0x22E513F5,
    0x510BF3C4, 0x117C97D4, 0x121EF699, 0x8361F829, 0xE3B69A47, 0xC3A60AAD,
    0xC5F68D83, 0x8F2D790D, 0x76844C5C, 0x1E90299D, 0xE16DC646, 0x64F559E8,
    0x1D3C3605, 0x3B83F384, 0xB7AA48E4, 0x59D14DDA, 0x5DC838AE, 0xC718C32E,
    0xA449A3A9, 0x728934E9, 0xCA172AE3, 0xF9518147, 0x9EF0B2E5, 0xE9644B83,
    0xF6138274, 0x975E3245, 0x8E5267B2, 0x7DB84FD0, 0x4AB13BA0, 0xB31E06D4,
    0x3ADA5340, 0x416DD1D7, 0x43665147, 0xC898D0DC, 0xAF228B17, 0x712D806F,
    0xC4B840FA, 0x36F408EA, 0x413723AF, 0x85761F9B, 0x4CF6EBC1, 0x50D5F6AC,
    0x66AC9981, 0xB807452E, 0x0A70EB95, 0xBB37491E, 0xD28F6668, 0x947543A4,
    0x7F6CB862, 0xE7703DC3, 0xDB0B0F90, 0xF5D90436, 0xCD87F08B, 0x9B2A839A,
    0x74723AEB, 0xFB879007, 0x926C87E8, 0x67B4E3C0, 0x4BBCD6A1, 0xA4077931,
    0xC1CBDA08, 0x56C7D027, 0x1FE89235, 0xAA1A653A, 0x21FC5115, 0x9B30DE9A,
    0xCB224B5F, 0x2AB36731, 0x1ABDE256, 0xF0ED715A, 0x2B681B8A, 0x5A90A81F,
    0xE7962F04, 0x1F76647C, 0xAB9251F9, 0xED5DB3A0,
};

namespace {

namespace b3 = platform::blake3;

// Bytes fed in pieces (a store write, whose caller holds chunks in memory
// too) are copied into slots of kCopySlotSize handed to worker threads, at
// most kSlots in flight: the workers keep pace with a quarter of the buffer.
// Files are read otherwise (see Spread below).
constexpr std::size_t kCopySlotSize = 1 << 18;
constexpr std::size_t kSlots = 4;
// Inputs up to this size are chunked on the caller's thread alone; longer
// ones are scanned in blocks of this size there.
constexpr std::size_t kParallelThreshold = 1 << 20;
// Cuts are at least kMinChunkSize + 1 apart, so a slot holds at most four.
constexpr std::size_t kMaxCutsPerSlot = 8;

inline std::uint32_t gear_step(std::uint32_t h, std::uint8_t byte) {
  return (h << 1) + kGearTable[byte];
}

// Index of the first byte whose step brings h under `threshold`, or n; h is
// advanced over every byte looked at (up to and including that one).
std::size_t gear_scan_serial(const std::uint8_t* p, std::size_t n, std::uint32_t& h,
                             std::uint32_t threshold) {
  std::uint32_t x = h;
  for (std::size_t i = 0; i < n; ++i) {
    x = gear_step(x, p[i]);
    if (x < threshold) {
      h = x;
      return i;
    }
  }
  h = x;
  return n;
}

// Same result as gear_scan_serial, about twice as fast. Shifting by one bit
// per byte means a byte drops out of h after 32 steps, so h at any position
// is a function of the 32 bytes ending there (p lies wholly in the hashed
// part of a chunk, so the bytes before a lane's start warm it up exactly).
// Each block of 4 x kLaneBytes is walked by four independent lanes side by
// side; a hit in any lane means the block holds the cut, which the serial
// scan then finds exactly from the block's start.
std::size_t gear_scan(const std::uint8_t* p, std::size_t n, std::uint32_t& h,
                      std::uint32_t threshold) {
  constexpr std::size_t kLaneBytes = 4096;
  constexpr std::size_t kBlock = 4 * kLaneBytes;
  std::size_t off = 0;
  for (; n - off >= kBlock; off += kBlock) {
    const std::uint8_t* q = p + off;
    std::uint32_t h0 = h, h1 = 0, h2 = 0, h3 = 0;
    for (std::size_t k = 32; k > 0; --k) {
      h1 = gear_step(h1, q[kLaneBytes - k]);
      h2 = gear_step(h2, q[2 * kLaneBytes - k]);
      h3 = gear_step(h3, q[3 * kLaneBytes - k]);
    }
    bool hit = false;
    for (std::size_t t = 0; t < kLaneBytes; ++t) {
      // One compare-and-branch per lane: cheaper than combining the lanes.
      h0 = gear_step(h0, q[t]);
      if (h0 < threshold) { hit = true; break; }
      h1 = gear_step(h1, q[kLaneBytes + t]);
      if (h1 < threshold) { hit = true; break; }
      h2 = gear_step(h2, q[2 * kLaneBytes + t]);
      if (h2 < threshold) { hit = true; break; }
      h3 = gear_step(h3, q[3 * kLaneBytes + t]);
      if (h3 < threshold) { hit = true; break; }
    }
    if (hit) return off + gear_scan_serial(q, kBlock, h, threshold);
    h = h3;
  }
  return off + gear_scan_serial(p + off, n - off, h, threshold);
}

// Where the current chunk ends: the scan state carried from byte to byte.
struct CutScanner {
  std::uint64_t pos = 0;  // bytes of the current chunk looked at
  std::uint32_t h = 0;

  // Looks at up to n bytes of the current chunk. Returns how many belong to
  // it; `cut` tells whether the chunk ends with the last of them.
  std::size_t scan(const std::uint8_t* p, std::size_t n, bool& cut) {
    cut = false;
    std::size_t i = 0;
    if (pos < kMinChunkSize) {
      const std::size_t skip = std::size_t(std::min<std::uint64_t>(n, kMinChunkSize - pos));
      i += skip;
      pos += skip;
    }
    if (i < n && pos < kNormalChunkSize) {
      const std::size_t len = std::size_t(std::min<std::uint64_t>(n - i, kNormalChunkSize - pos));
      const std::size_t hit = gear_scan(p + i, len, h, kStrictThreshold);
      if (hit < len) return end_chunk(i + hit + 1, cut);
      i += len;
      pos += len;
    }
    if (i < n && pos < kMaxChunkSize) {
      const std::size_t len = std::size_t(std::min<std::uint64_t>(n - i, kMaxChunkSize - pos));
      const std::size_t hit = gear_scan(p + i, len, h, kLooseThreshold);
      if (hit < len) return end_chunk(i + hit + 1, cut);
      i += len;
      pos += len;
    }
    if (pos == kMaxChunkSize) {
      pos = 0;
      h = 0;
      cut = true;
    }
    return i;
  }

 private:
  std::size_t end_chunk(std::size_t consumed, bool& cut) {
    pos = 0;
    h = 0;
    cut = true;
    return consumed;
  }
};

// Cut offsets within one block: each is the end (exclusive) of a chunk.
struct Cuts {
  std::uint32_t at[kMaxCutsPerSlot];
  std::size_t count = 0;
};

void scan_block(CutScanner& scanner, const std::uint8_t* p, std::size_t n, Cuts& cuts) {
  cuts.count = 0;
  std::size_t off = 0;
  while (off < n) {
    bool cut = false;
    off += scanner.scan(p + off, n - off, cut);
    if (cut) cuts.at[cuts.count++] = std::uint32_t(off);
  }
}

// The per-chunk side: the hasher of the chunk being filled and the list.
struct ChunkSide {
  b3::Hasher hasher;
  std::uint64_t len = 0;
  std::vector<ChunkRef> chunks;

  void emit() {
    chunks.push_back(ChunkRef{HashText::from_digest(hasher.finalize()), len});
    hasher.reset();
    len = 0;
  }
  void feed(const std::uint8_t* p, std::size_t n, const Cuts& cuts) {
    std::size_t prev = 0;
    for (std::size_t k = 0; k < cuts.count; ++k) {
      hasher.update(p + prev, cuts.at[k] - prev);
      len += cuts.at[k] - prev;
      emit();
      prev = cuts.at[k];
    }
    hasher.update(p + prev, n - prev);
    len += n - prev;
  }
};

// Three workers take each block in turn: one hashes the whole file, one finds
// the cuts, one hashes the chunks once the block's cuts are known. The
// producer (the caller) may reuse a slot once the whole-file and chunk
// workers are both past it.
class Pipeline {
 public:
  Pipeline(b3::Hasher& whole, CutScanner& scanner, ChunkSide& side, std::size_t slot_size)
      : whole_(whole), scanner_(scanner), side_(side), slot_size_(slot_size) {
    for (auto& s : slots_) s.data = std::make_unique<std::uint8_t[]>(slot_size_);
    try {
      threads_[0] = std::thread([this] { run_whole(); });
      threads_[1] = std::thread([this] { run_scan(); });
      threads_[2] = std::thread([this] { run_chunks(); });
    } catch (...) {
      stop(true);  // join the ones that did start
      throw;
    }
  }
  ~Pipeline() { stop(true); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Free room in the slot being filled (waits for one when needed).
  std::span<std::uint8_t> space() {
    if (fill_ == 0) {
      std::unique_lock lock(mu_);
      producer_cv_.wait(lock, [&] { return produced_ - std::min(whole_done_, chunk_done_) < kSlots; });
    }
    Slot& s = slots_[produced_ % kSlots];
    return {s.data.get() + fill_, slot_size_ - fill_};
  }
  // The first n bytes of space() now hold input.
  void commit(std::size_t n) {
    fill_ += n;
    if (fill_ == slot_size_) publish();
  }
  void write(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const auto room = space();
      const std::size_t take = std::min(room.size(), n);
      std::memcpy(room.data(), p, take);
      commit(take);
      p += take;
      n -= take;
    }
  }
  // Hands over the last partial slot and waits for the workers to finish.
  void finish() {
    if (fill_ > 0) publish();
    stop(false);
  }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t len = 0;
    Cuts cuts;
  };

  void publish() {
    slots_[produced_ % kSlots].len = fill_;
    fill_ = 0;
    {
      std::lock_guard lock(mu_);
      ++produced_;
    }
    work_cv_.notify_all();
  }

  void stop(bool abandon) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      closed_ = true;
      abandon_ = abandon;
    }
    work_cv_.notify_all();
    chunk_cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Waits until block `index` may be processed by a worker that needs
  // `ready` blocks done upstream; false when the run is over.
  bool wait_for(std::condition_variable& cv, const std::uint64_t& ready, std::uint64_t index) {
    std::unique_lock lock(mu_);
    cv.wait(lock, [&] { return abandon_ || ready > index || closed_; });
    return !abandon_ && ready > index;
  }

  void run_whole() {
    for (std::uint64_t i = 0; wait_for(work_cv_, produced_, i); ++i) {
      const Slot& s = slots_[i % kSlots];
      whole_.update(s.data.get(), s.len);
      {
        std::lock_guard lock(mu_);
        whole_done_ = i + 1;
      }
      producer_cv_.notify_one();
    }
  }

  void run_scan() {
    for (std::uint64_t i = 0; wait_for(work_cv_, produced_, i); ++i) {
      Slot& s = slots_[i % kSlots];
      scan_block(scanner_, s.data.get(), s.len, s.cuts);
      {
        std::lock_guard lock(mu_);
        scan_done_ = i + 1;
      }
      chunk_cv_.notify_one();
    }
    // Wake the chunk worker for the end of the run.
    {
      std::lock_guard lock(mu_);
      scan_finished_ = true;
    }
    chunk_cv_.notify_one();
  }

  void run_chunks() {
    for (std::uint64_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu_);
        chunk_cv_.wait(lock, [&] { return abandon_ || scan_done_ > i || scan_finished_; });
        if (abandon_ || scan_done_ <= i) return;
      }
      const Slot& s = slots_[i % kSlots];
      side_.feed(s.data.get(), s.len, s.cuts);
      {
        std::lock_guard lock(mu_);
        chunk_done_ = i + 1;
      }
      producer_cv_.notify_one();
    }
  }

  b3::Hasher& whole_;
  CutScanner& scanner_;
  ChunkSide& side_;

  const std::size_t slot_size_;
  std::array<Slot, kSlots> slots_;
  std::size_t fill_ = 0;  // producer only

  std::mutex mu_;
  std::condition_variable work_cv_, chunk_cv_, producer_cv_;
  std::uint64_t produced_ = 0, whole_done_ = 0, scan_done_ = 0, chunk_done_ = 0;
  bool closed_ = false, abandon_ = false, stopped_ = false, scan_finished_ = false;
  std::array<std::thread, 3> threads_;
};

}  // namespace

class Chunker::Impl {
 public:
  Impl() = default;
  // `alone`: every byte on the caller's thread, however long the input.
  explicit Impl(bool alone) : no_threads_(alone) {}

  void update(const std::uint8_t* p, std::size_t n) {
    if (!pipeline_ && total_ + n > kParallelThreshold && !no_threads_) {
      // Up to the threshold on this thread, so the workers start on a
      // slot-aligned offset; the rest through the workers.
      const std::size_t head = std::size_t(kParallelThreshold - total_);
      feed_here(p, head);
      p += head;
      n -= head;
      start_pipeline();
    }
    if (pipeline_) {
      total_ += n;
      pipeline_->write(p, n);
    } else {
      feed_here(p, n);
    }
  }

  ChunkedFile finish() {
    if (pipeline_) {
      pipeline_->finish();
      pipeline_.reset();
    }
    if (side_.len > 0) side_.emit();
    ChunkedFile out{HashText::from_digest(whole_.finalize()), std::move(side_.chunks), total_};
    reset();
    return out;
  }

 private:
  void feed_here(const std::uint8_t* p, std::size_t n) {
    whole_.update(p, n);
    total_ += n;
    // Bounded blocks keep the cut list small.
    while (n > 0) {
      const std::size_t len = std::min(n, kParallelThreshold);
      Cuts cuts;
      scan_block(scanner_, p, len, cuts);
      side_.feed(p, len, cuts);
      p += len;
      n -= len;
    }
  }

  void start_pipeline() {
    try {
      pipeline_ = std::make_unique<Pipeline>(whole_, scanner_, side_, kCopySlotSize);
    } catch (const std::system_error&) {
      // No threads to be had: carry on alone.
      pipeline_.reset();
      no_threads_ = true;
    }
  }

  void reset() {
    whole_.reset();
    scanner_ = CutScanner{};
    side_.hasher.reset();
    side_.len = 0;
    side_.chunks.clear();
    total_ = 0;
  }

  b3::Hasher whole_;
  CutScanner scanner_;
  ChunkSide side_;
  std::uint64_t total_ = 0;
  bool no_threads_ = false;
  // Declared last: destroyed (threads joined) before the state they use.
  std::unique_ptr<Pipeline> pipeline_;
};

nlohmann::json chunk_ref_json(const ChunkRef& chunk) {
  return nlohmann::json{{"hash", chunk.hash.str()}, {"size", chunk.size}};
}

std::size_t chunk_boundaries(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n <= kMinChunkSize) return n;
  std::uint32_t h = 0;
  const std::size_t strict_end = std::min(n, kNormalChunkSize);
  for (std::size_t i = kMinChunkSize; i < strict_end; ++i) {
    h = gear_step(h, bytes[i]);
    if (h < kStrictThreshold) return i + 1;
  }
  if (n <= kNormalChunkSize) return n;
  const std::size_t loose_end = std::min(n, kMaxChunkSize);
  for (std::size_t i = kNormalChunkSize; i < loose_end; ++i) {
    h = gear_step(h, bytes[i]);
    if (h < kLooseThreshold) return i + 1;
  }
  return loose_end;
}

Chunker::Chunker() : impl_(std::make_unique<Impl>()) {}
Chunker::~Chunker() = default;
Chunker::Chunker(Chunker&&) noexcept = default;
Chunker& Chunker::operator=(Chunker&&) noexcept = default;

void Chunker::update(std::span<const std::uint8_t> bytes) {
  if (!impl_) impl_ = std::make_unique<Impl>();  // moved-from: start afresh
  impl_->update(bytes.data(), bytes.size());
}

ChunkedFile Chunker::finish() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return impl_->finish();
}

ChunkedFile chunk_ref_list(std::span<const std::uint8_t> bytes) {
  Chunker c;
  c.update(bytes);
  return c.finish();
}

ChunkedFile chunk_ref_list(std::string_view bytes) {
  return chunk_ref_list(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// One read of at most `len` bytes; -1 with errno on failure.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t len) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, len);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads until `len` bytes or the end; how many, or -errno. `waited` tells
// whether some of them were not in the page cache: they are first asked for
// without waiting for the disk.
ssize_t pread_full(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t at, bool& waited) {
  std::size_t got = 0;
  waited = false;
  for (;;) {
    const iovec io{buf, len};
    const ssize_t r = ::preadv2(fd, &io, 1, off_t(at), RWF_NOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) got = std::size_t(r);
    break;  // EAGAIN, or a kernel or file system without RWF_NOWAIT: read plainly
  }
  const std::size_t cached = got;
  while (got < len) {
    const ssize_t r = ::pread(fd, buf + got, len - got, off_t(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  waited = got > cached;
  return ssize_t(got);
}

// ---- Files, spread over threads ----
//
// The file is read in windows of kWindowParts parts, two windows in memory.
// Round r has every worker take parts as they come: a part of window r is
// read, its whole-file subtrees hashed and the positions whose gear hash is
// low enough to end a chunk listed; a part of window r-1, whose cuts are
// settled, has its chunk subtrees hashed. The worker that finishes a round's
// last part settles window r's cuts and puts the hashed pieces in order, then
// starts the next round. Each byte is read once, so the chunk hashes and the
// whole-file hash always describe the same bytes, even of a file that is
// being written to meanwhile.
//
// Cuts from listed positions equal the serial scan's: h after 32 steps
// depends only on the last 32 bytes, so it is known at any position from the
// 32 bytes before, wherever a chunk starts. Only the first 31 positions of a
// chunk's hashed part differ (h started at 0 there); the settling does those
// by hand.

constexpr std::size_t kPartSize = 512 * 1024;  // a power of two, at least kChunkLen
constexpr std::size_t kWindowParts = 8;
constexpr std::uint64_t kWindowSize = std::uint64_t(kPartSize) * kWindowParts;
constexpr std::size_t kWarmBytes = 32;  // read before each part: the window of h
// Positions listed per part at most; past that (content made to be cut
// often) the settling scans that part's bytes itself.
constexpr std::size_t kMaxCandidates = 256;
constexpr std::size_t kMaxWorkers = 4;
// How long a worker waits awake for the next round before it sleeps: long
// enough for a round whose last part is ending, short of spinning through
// a round of its own. Waiting awake for the whole round (a millisecond or
// two from the page cache) took a quarter of the chunker's CPU time, and
// on a busy machine a worker spinning on one core left the worker it
// waited for to share the other with someone else.
constexpr auto kAwakeWait = std::chrono::microseconds(50);
// Files shorter than this are chunked on the caller's thread alone.
constexpr std::uint64_t kSpreadThreshold = 2 * kWindowSize;

// A spin-wait hint to the CPU.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Part of one hashed stream (the file, or one chunk) hashed on a worker: raw
// bytes up to the stream's next 1 KiB boundary, whole subtrees, and the rest
// raw, at least one byte, so a stream never ends on a subtree (which cannot
// be its root). The raw bytes stay in the window buffer until put in place.
struct Piece {
  struct Subtree {
    b3::ChainingValue cv;
    std::uint32_t len;
  };
  std::uint64_t chunk = 0;  // which chunk, for chunk pieces
  const std::uint8_t* head = nullptr;
  const std::uint8_t* tail = nullptr;
  std::uint32_t head_len = 0, tail_len = 0;
  // An aligned range of up to kPartSize splits into at most 2 log2 of its
  // 1 KiB blocks.
  std::array<Subtree, 2 * std::bit_width(kPartSize / b3::kChunkLen)> subtrees;
  std::size_t subtree_count = 0;

  // `p` holds the stream's bytes [at, at + n).
  void make(const b3::Hasher& fresh, const std::uint8_t* p, std::uint64_t at, std::size_t n) {
    constexpr std::uint64_t kBlock = b3::kChunkLen;
    const std::uint64_t end = at + n;
    const std::uint64_t head_end = std::min(end, (at + kBlock - 1) / kBlock * kBlock);
    head = p;
    head_len = std::uint32_t(head_end - at);
    subtree_count = 0;
    tail = p + head_len;
    tail_len = 0;
    if (head_end == end) return;
    const std::uint64_t tail_start = std::max(head_end, (end - 1) / kBlock * kBlock);
    std::uint64_t pos = head_end;
    while (pos < tail_start) {
      std::uint64_t len = std::bit_floor(tail_start - pos);
      if (pos != 0) len = std::min(len, pos & (~pos + 1));  // its alignment
      subtrees[subtree_count++] = {fresh.subtree_cv(p + (pos - at), std::size_t(len), pos),
                                   std::uint32_t(len)};
      pos += len;
    }
    tail = p + (tail_start - at);
    tail_len = std::uint32_t(end - tail_start);
  }

  void put_into(b3::Hasher& h) const {
    h.update(head, head_len);
    for (std::size_t i = 0; i < subtree_count; ++i) h.append_subtree(subtrees[i].cv, subtrees[i].len);
    h.update(tail, tail_len);
  }
};

struct Candidate {
  std::uint32_t at;  // offset in the part
  std::uint32_t h;
};

struct Part {
  // kWarmBytes before the part, then the part.
  std::unique_ptr<std::uint8_t[]> buf;
  std::uint64_t start = 0;   // offset in the stream
  std::size_t len = 0;       // bytes of the part read
  std::size_t warm = 0;      // bytes before it read (fewer at the start)
  int error = 0;
  const std::uint8_t* data() const { return buf.get() + kWarmBytes; }
  // Read in the round that read it; settled after.
  Piece whole;
  std::vector<Candidate> candidates;
  bool dense = false;
  // Hashed in the round after.
  // Cuts are over 256 KiB apart, so a part holds at most this many of them.
  static constexpr std::size_t kMaxCuts = (kPartSize - 1) / (kMinChunkSize + 1) + 1;
  std::array<Piece, kMaxCuts + 1> chunk_pieces;
  std::size_t chunk_piece_count = 0;
};

class Spread {
 public:
  Spread(int fd, std::uint64_t base) : fd_(fd), base_(base) {
    for (auto& window : windows_) {
      for (auto& part : window) {
        part.buf = std::make_unique_for_overwrite<std::uint8_t[]>(kWarmBytes + kPartSize);
        part.candidates.reserve(kMaxCandidates);
      }
    }
  }

  tl::expected<ChunkedFile, StoreError> run() {
    setup_round();
    const unsigned hw = platform::runtime::usable_cores();
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < std::min<std::size_t>(hw, kMaxWorkers); ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer hands, same result
      }
    }
    work();
    for (auto& t : helpers) t.join();
    if (error_ != 0) return tl::unexpected(StoreError::io(base::io_error_from_errno(error_)));
    if (chunk_bytes_ > 0) close_chunk();
    return ChunkedFile{HashText::from_digest(whole_.finalize()), std::move(chunks_), total_};
  }

  std::uint64_t total() const { return total_; }

 private:
  using Window = std::array<Part, kWindowParts>;

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      // The next round is most often a moment away (its last part is being
      // hashed): waiting a little awake beats sleeping and being woken, which
      // on a busy machine can cost a time slice.
      wait_awake(seen);
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return finished_ || round_.load(std::memory_order_relaxed) != seen; });
        if (finished_) return;
        seen = round_.load(std::memory_order_relaxed);
      }
      for (;;) {
        // One word holds the round's task count and the next task, so a
        // worker late from the last round never mixes the two rounds up.
        const std::uint64_t ticket = tickets_.fetch_add(1, std::memory_order_acq_rel);
        const std::size_t i = std::size_t(ticket & 0xFFFFFFFF), count = std::size_t(ticket >> 32);
        if (i >= count) break;
        run_task(i);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
          end_round();
          break;
        }
      }
    }
  }

  void wait_awake(std::uint64_t seen) const {
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    while (round_.load(std::memory_order_acquire) == seen) {
      for (int i = 0; i < 16; ++i) pause();
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }

  // Tasks of round r: the read parts of window r first (the longer ones),
  // then the chunk parts of window r-1.
  void run_task(std::size_t i) {
    if (i < read_tasks_) {
      read_part(windows_[round_index_ % 2][i], read_at_ + i * kPartSize);
    } else {
      hash_chunk_part(windows_[(round_index_ + 1) % 2][i - read_tasks_]);
    }
  }

  void read_part(Part& part, std::uint64_t start) {
    part.start = start;
    part.warm = std::size_t(std::min<std::uint64_t>(start, kWarmBytes));
    part.error = 0;
    part.dense = false;
    part.candidates.clear();
    part.chunk_piece_count = 0;
    std::uint8_t* dst = part.buf.get() + (kWarmBytes - part.warm);
    bool waited = false;
    const ssize_t got = pread_full(fd_, dst, part.warm + kPartSize, base_ + start - part.warm, waited);
    if (got < 0) {
      part.error = int(-got);
      part.len = 0;
      return;
    }
    part.len = std::size_t(got) > part.warm ? std::size_t(got) - part.warm : 0;
    // The kernel's own read-ahead is off (see chunk_fd): once a part had to
    // wait for the disk, each asks for its place in the next window, to be on
    // its way while this one is hashed. (Asking for what is in memory already
    // costs a look-up a page.)
    if (waited) from_disk_.store(true, std::memory_order_relaxed);
    if (part.len == kPartSize && from_disk_.load(std::memory_order_relaxed))
      ::posix_fadvise(fd_, off_t(base_ + start + kWindowSize), off_t(kPartSize), POSIX_FADV_WILLNEED);
    if (part.len == 0) return;
    part.whole.make(fresh_, part.data(), start, part.len);
    list_candidates(part);
  }

  // Every position of the part whose h (over the 32 bytes ending there) is
  // under the loose threshold.
  void list_candidates(Part& part) {
    const std::uint8_t* p = part.data();
    std::size_t i = 0;
    std::uint32_t h = 0;
    if (part.start == 0) {
      // No chunk cuts in its first 32 bytes: start where h is defined.
      i = std::min(part.len, kWarmBytes - 1);
      for (std::size_t k = 0; k < i; ++k) h = gear_step(h, p[k]);
    } else {
      for (std::size_t k = kWarmBytes; k > 0; --k) h = gear_step(h, p[-std::ptrdiff_t(k)]);
    }
    while (i < part.len) {
      const std::size_t hit = gear_scan(p + i, part.len - i, h, kLooseThreshold);
      if (hit == part.len - i) break;
      if (part.candidates.size() == kMaxCandidates) {
        part.dense = true;
        break;
      }
      part.candidates.push_back({std::uint32_t(i + hit), h});
      i += hit + 1;
    }
  }

  void hash_chunk_part(Part& part) {
    std::uint64_t pos = part.start;
    const std::uint64_t end = part.start + part.len;
    // The chunk holding pos: the first cut past it ends it.
    auto next = std::upper_bound(cuts_.begin(), cuts_.end(), pos);
    std::size_t count = 0;
    while (pos < end) {
      const std::uint64_t chunk = std::uint64_t(next - cuts_.begin());
      const std::uint64_t chunk_start = next == cuts_.begin() ? 0 : *(next - 1);
      const std::uint64_t stop = next == cuts_.end() ? end : std::min(end, *next);
      Piece& piece = part.chunk_pieces[count++];
      piece.chunk = chunk;
      piece.make(fresh_, part.data() + (pos - part.start), pos - chunk_start, std::size_t(stop - pos));
      pos = stop;
      if (next != cuts_.end()) ++next;
    }
    part.chunk_piece_count = count;
  }

  // ---- between rounds, on one thread ----

  void end_round() {
    Window& read = windows_[round_index_ % 2];
    Window& hashed = windows_[(round_index_ + 1) % 2];
    std::uint64_t window_end = read_at_;
    bool ended = read_tasks_ == 0;
    for (std::size_t i = 0; i < read_tasks_ && !ended; ++i) {
      Part& part = read[i];
      if (part.error != 0) return finish(part.error);
      if (part.len > 0) part.whole.put_into(whole_);
      if (part.len > 0 && part.start > 0) {
        const Part& before = i > 0 ? read[i - 1] : hashed[kWindowParts - 1];
        take_bytes_before(part, before.data() + (kPartSize - kWarmBytes));
      }
      window_end = part.start + part.len;
      // The first short part ends the file; what lies past it is not read.
      if (part.len < kPartSize) ended = true;
    }
    for (std::size_t i = 0; i < hashed_tasks_; ++i) put_chunk_pieces(hashed[i]);
    if (read_tasks_ > 0) {
      total_ = window_end;
      settle(read, read_at_, window_end);
    }
    if (read_tasks_ == 0 || (ended && total_ == read_at_)) return finish(0);
    // The next round hashes the chunks of what was read, and reads on if
    // the file goes on.
    hashed_tasks_ = std::size_t((window_end - read_at_ + kPartSize - 1) / kPartSize);
    read_at_ += kWindowSize;
    read_tasks_ = ended ? 0 : kWindowParts;
    ++round_index_;
    setup_round();
    {
      std::lock_guard lock(mu_);
      round_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
  }

  // The 32 bytes read before a part came from a read of their own: should
  // the file have changed between that and the read of the part they end,
  // the positions listed at the part's start went by bytes that are hashed
  // nowhere. The cuts must follow the hashed ones, so the part takes those
  // and is scanned again where the settling looks into it.
  static void take_bytes_before(Part& part, const std::uint8_t* hashed_before) {
    if (std::memcmp(part.buf.get(), hashed_before, kWarmBytes) == 0) return;
    std::memcpy(part.buf.get(), hashed_before, kWarmBytes);
    part.dense = true;
  }

  void setup_round() {
    done_.store(0, std::memory_order_relaxed);
    tickets_.store(std::uint64_t(read_tasks_ + hashed_tasks_) << 32, std::memory_order_release);
  }

  void finish(int error) {
    error_ = error;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      round_.fetch_add(1, std::memory_order_release);  // ends the waits awake at once
    }
    cv_.notify_all();
  }

  void put_chunk_pieces(const Part& part) {
    for (std::size_t k = 0; k < part.chunk_piece_count; ++k) {
      const Piece& piece = part.chunk_pieces[k];
      if (piece.chunk != chunks_.size()) close_chunk();
      piece.put_into(chunk_hasher_);
      chunk_bytes_ = chunk_hasher_.count();
    }
  }

  void close_chunk() {
    chunks_.push_back(ChunkRef{HashText::from_digest(chunk_hasher_.finalize()), chunk_bytes_});
    chunk_hasher_.reset();
    chunk_bytes_ = 0;
  }

  // The part of `window` holding stream offset `pos`.
  const Part& part_at(const Window& window, std::uint64_t window_start, std::uint64_t pos) const {
    return window[std::size_t((pos - window_start) / kPartSize)];
  }

  // The byte at `pos`, from the part holding `near` (which read it as part of
  // its 32 bytes before, or as its own).
  std::uint8_t byte_at(const Window& window, std::uint64_t window_start, std::uint64_t near,
                       std::uint64_t pos) const {
    const Part& part = part_at(window, window_start, near);
    return part.data()[std::ptrdiff_t(pos) - std::ptrdiff_t(part.start)];
  }

  // The first position in [from, to) of the window, at least 32 bytes into a
  // chunk's hashed part, where h falls under `threshold`; `to` when none.
  std::uint64_t first_hit(const Window& window, std::uint64_t window_start, std::uint64_t from,
                          std::uint64_t to, std::uint32_t threshold) const {
    while (from < to) {
      const Part& part = part_at(window, window_start, from);
      const std::uint64_t part_end = std::min(to, part.start + part.len);
      const std::size_t lo = std::size_t(from - part.start), hi = std::size_t(part_end - part.start);
      if (part.dense) {
        std::uint32_t h = 0;
        for (std::size_t k = kWarmBytes; k > 0; --k)
          h = gear_step(h, part.data()[std::ptrdiff_t(lo) - std::ptrdiff_t(k)]);
        const std::size_t hit = gear_scan(part.data() + lo, hi - lo, h, threshold);
        if (hit < hi - lo) return from + hit;
      } else {
        for (const Candidate& c : part.candidates) {
          if (c.at >= lo && c.at < hi && c.h < threshold) return part.start + c.at;
        }
      }
      from = part_end;
    }
    return to;
  }

  // Finds the cuts in [window_start, window_end), carrying on the chunk that
  // was open when the window began.
  void settle(const Window& window, std::uint64_t window_start, std::uint64_t window_end) {
    for (;;) {
      const std::uint64_t c = open_start_;
      const std::uint64_t hashed = c + kMinChunkSize, strict_end = c + kNormalChunkSize;
      const std::uint64_t stop = std::min(c + kMaxChunkSize, window_end);
      std::uint64_t from = std::max(looked_, hashed);
      std::uint64_t cut = 0;
      // The first 31 positions of the hashed part, where h has not yet seen
      // 32 bytes: stepped by hand from h = 0.
      for (; from < std::min(stop, hashed + kWarmBytes - 1) && cut == 0; ++from) {
        std::uint32_t h = 0;
        for (std::uint64_t j = hashed; j <= from; ++j)
          h = gear_step(h, byte_at(window, window_start, from, j));
        if (h < kStrictThreshold) cut = from + 1;
      }
      if (cut == 0 && from < stop) {
        std::uint64_t hit = stop;
        if (from < strict_end) {
          const std::uint64_t end = std::min(stop, strict_end);
          const std::uint64_t strict = first_hit(window, window_start, from, end, kStrictThreshold);
          if (strict < end) hit = strict;
        }
        if (hit == stop && stop > strict_end)
          hit = first_hit(window, window_start, std::max(from, strict_end), stop, kLooseThreshold);
        if (hit < stop) cut = hit + 1;
      }
      if (cut == 0 && stop == c + kMaxChunkSize) cut = stop;
      if (cut == 0) {
        looked_ = window_end;
        return;
      }
      cuts_.push_back(cut);
      open_start_ = looked_ = cut;
    }
  }

  const int fd_;
  const std::uint64_t base_;
  const b3::Hasher fresh_;
  std::array<Window, 2> windows_;

  // Round state: written between rounds only.
  std::uint64_t round_index_ = 0;
  std::uint64_t read_at_ = 0;  // start of the window read this round
  std::size_t read_tasks_ = kWindowParts, hashed_tasks_ = 0;
  std::atomic<std::uint64_t> tickets_{0};
  std::atomic<bool> from_disk_{false};
  std::atomic<std::size_t> done_{0};

  // Settled state.
  std::vector<std::uint64_t> cuts_;  // chunk ends, in order
  std::uint64_t open_start_ = 0, looked_ = 0, total_ = 0;
  b3::Hasher whole_, chunk_hasher_;
  std::uint64_t chunk_bytes_ = 0;
  std::vector<ChunkRef> chunks_;
  int error_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> round_{1};  // moved under mu_; workers wait for it to move
  bool finished_ = false;
};

}  // namespace

tl::expected<ChunkedFile, StoreError> chunk_file(const std::filesystem::path& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(StoreError::io(base::io_error_from_errno(errno)));
  return chunk_fd(fd.get());
}

tl::expected<ChunkedFile, StoreError> chunk_fd(int fd, ChunkOn on) {
  struct stat st {};
  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (on == ChunkOn::Workers && base >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      std::uint64_t(st.st_size) > std::uint64_t(base) + kSpreadThreshold) {
    // Workers read apart from each other: sequential read-ahead would have
    // the kernel rescan the cache at every read.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    Spread spread(fd, std::uint64_t(base));
    auto r = spread.run();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // for whoever reads it next
    if (r) ::lseek(fd, off_t(std::uint64_t(base) + spread.total()), SEEK_SET);
    return r;
  }

  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Chunker::Impl impl(on == ChunkOn::ThisThread);
  auto staging = std::make_unique<std::uint8_t[]>(kFileReadBlock);
  for (;;) {
    const ssize_t r = read_some(fd, staging.get(), kFileReadBlock);
    if (r < 0) return tl::unexpected(StoreError::io(base::io_error_from_errno(errno)));
    if (r == 0) break;
    impl.update(staging.get(), std::size_t(r));
  }
  return impl.finish();
}

}  // namespace tarnelo::contracts
