// The BLAKE3 tree: chunk states, the stack of subtree chaining values, the
// wide subtree hashing that feeds many chunks to the SIMD code at once, and
// the run-time choice of back-end.
#include "blake3/blake3.hpp"

#include "blake3_impl.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarnelo::platform::blake3 {
namespace detail {
namespace {

constexpr Ops kPortableOps{compress_in_place_portable, compress_xof_portable, hash_many_portable, 1};
#if defined(TARNELO_BLAKE3_X86)
constexpr Ops kSse41Ops{compress_in_place_sse41, compress_xof_sse41, hash_many_sse41, 4};
constexpr Ops kAvx2Ops{compress_in_place_sse41, compress_xof_sse41, hash_many_avx2, 8};
constexpr Ops kAvx512Ops{compress_in_place_avx512, compress_xof_avx512, hash_many_avx512, 16};
#endif

struct CpuSupport {
  bool sse41 = false, avx2 = false, avx512 = false;
};

CpuSupport detect_cpu() {
  CpuSupport s;
#if defined(TARNELO_BLAKE3_X86)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return s;
  s.sse41 = (c & (1u << 19)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  std::uint64_t xcr0 = 0;
  if (osxsave) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (std::uint64_t(hi) << 32) | lo;
  }
  // The OS must save the wide registers too, not just the CPU have them.
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    s.avx2 = avx && ymm_saved && (b & (1u << 5)) != 0;
    const bool avx512f = (b & (1u << 16)) != 0, avx512vl = (b & (1u << 31)) != 0;
    s.avx512 = s.avx2 && zmm_saved && avx512f && avx512vl;
  }
#endif
  return s;
}

const CpuSupport& cpu() {
  static const CpuSupport s = detect_cpu();
  return s;
}

bool cpu_runs(Backend b) {
  switch (b) {
    case Backend::Portable: return true;
    case Backend::Sse41: return cpu().sse41;
    case Backend::Avx2: return cpu().avx2;
    case Backend::Avx512: return cpu().avx512;
  }
  return false;
}

const Ops* ops_for(Backend b) {
  switch (b) {
#if defined(TARNELO_BLAKE3_X86)
    case Backend::Sse41: return &kSse41Ops;
    case Backend::Avx2: return &kAvx2Ops;
    case Backend::Avx512: return &kAvx512Ops;
#endif
    default: return &kPortableOps;
  }
}

Backend best_backend() {
  if (cpu().avx512) return Backend::Avx512;
  if (cpu().avx2) return Backend::Avx2;
  if (cpu().sse41) return Backend::Sse41;
  return Backend::Portable;
}

std::atomic<const Ops*> g_ops{nullptr};
std::atomic<Backend> g_backend{Backend::Portable};

}  // namespace

const Ops& ops() {
  const Ops* p = g_ops.load(std::memory_order_acquire);
  if (p == nullptr) {
    const Backend b = best_backend();
    const Ops* expected = nullptr;
    if (g_ops.compare_exchange_strong(expected, ops_for(b), std::memory_order_acq_rel)) {
      g_backend.store(b, std::memory_order_release);
    }
    p = g_ops.load(std::memory_order_acquire);
  }
  return *p;
}

namespace {

void load_key_words(const std::uint8_t* bytes, std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
  }
}

void store_cv_words(const std::uint32_t words[8], std::uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) {
    bytes[4 * i] = std::uint8_t(words[i]);
    bytes[4 * i + 1] = std::uint8_t(words[i] >> 8);
    bytes[4 * i + 2] = std::uint8_t(words[i] >> 16);
    bytes[4 * i + 3] = std::uint8_t(words[i] >> 24);
  }
}

// What a node contributes once its last block is known: enough to make its
// chaining value, or, for the root, any amount of output.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;
};

void output_cv(const Ops& o, const Output& out, std::uint8_t cv_bytes[32]) {
  std::uint32_t cv[8];
  std::memcpy(cv, out.cv, sizeof cv);
  o.compress_in_place(cv, out.block, out.block_len, out.counter, out.flags);
  store_cv_words(cv, cv_bytes);
}

void output_root(const Ops& o, const Output& out, std::uint64_t seek, std::uint8_t* dst,
                 std::size_t len) {
  std::uint64_t counter = seek / kBlockLen;
  std::size_t offset = std::size_t(seek % kBlockLen);
  std::uint8_t buf[kBlockLen];
  while (len > 0) {
    o.compress_xof(out.cv, out.block, out.block_len, counter, out.flags | kRoot, buf);
    const std::size_t take = std::min(kBlockLen - offset, len);
    std::memcpy(dst, buf + offset, take);
    dst += take;
    len -= take;
    offset = 0;
    ++counter;
  }
}

Output parent_output(const std::uint8_t block[kBlockLen], const std::uint32_t key[8],
                     std::uint8_t flags) {
  Output out;
  std::memcpy(out.cv, key, sizeof out.cv);
  std::memcpy(out.block, block, kBlockLen);
  out.block_len = kBlockLen;
  out.counter = 0;
  out.flags = flags | kParent;
  return out;
}

void chunk_init(ChunkState& c, const std::uint32_t key[8], std::uint64_t counter,
                std::uint8_t flags) {
  std::memcpy(c.cv, key, sizeof c.cv);
  c.chunk_counter = counter;
  std::memset(c.buf, 0, sizeof c.buf);
  c.buf_len = 0;
  c.blocks_compressed = 0;
  c.flags = flags;
}

std::size_t chunk_len(const ChunkState& c) {
  return kBlockLen * std::size_t(c.blocks_compressed) + c.buf_len;
}

std::uint8_t chunk_start_flag(const ChunkState& c) {
  return c.blocks_compressed == 0 ? kChunkStart : 0;
}

// Feeds at most kChunkLen - chunk_len(c) bytes.
void chunk_update(const Ops& o, ChunkState& c, const std::uint8_t* in, std::size_t len) {
  if (c.buf_len > 0) {
    const std::size_t take = std::min(kBlockLen - c.buf_len, len);
    std::memcpy(c.buf + c.buf_len, in, take);
    c.buf_len = std::uint8_t(c.buf_len + take);
    in += take;
    len -= take;
    if (len == 0) return;
    // A full buffer with more bytes behind it is not the chunk's last block.
    o.compress_in_place(c.cv, c.buf, kBlockLen, c.chunk_counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    c.buf_len = 0;
    std::memset(c.buf, 0, sizeof c.buf);
  }
  while (len > kBlockLen) {
    o.compress_in_place(c.cv, in, kBlockLen, c.chunk_counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    in += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(c.buf, in, len);
  c.buf_len = std::uint8_t(len);
}

Output chunk_output(const ChunkState& c) {
  Output out;
  std::memcpy(out.cv, c.cv, sizeof out.cv);
  std::memcpy(out.block, c.buf, kBlockLen);
  out.block_len = c.buf_len;
  out.counter = c.chunk_counter;
  out.flags = c.flags | chunk_start_flag(c) | kChunkEnd;
  return out;
}

// Hashes up to simd_degree chunks side by side (the last may be partial) and
// writes their chaining values to `out`. Returns how many.
std::size_t compress_chunks_parallel(const Ops& o, const std::uint8_t* in, std::size_t len,
                                     const std::uint32_t key[8], std::uint64_t chunk_counter,
                                     std::uint8_t flags, std::uint8_t* out) {
  const std::uint8_t* ptrs[kMaxSimdDegree];
  std::size_t n = 0;
  std::size_t off = 0;
  while (len - off >= kChunkLen) {
    ptrs[n++] = in + off;
    off += kChunkLen;
  }
  o.hash_many(ptrs, n, kChunkLen / kBlockLen, key, chunk_counter, true, flags, kChunkStart,
              kChunkEnd, out);
  if (off < len) {
    ChunkState c;
    chunk_init(c, key, chunk_counter + n, flags);
    chunk_update(o, c, in + off, len - off);
    output_cv(o, chunk_output(c), out + n * kOutLen);
    return n + 1;
  }
  return n;
}

// Pairs up `num_cvs` chaining values into parent nodes, hashed side by side;
// an odd last one is carried over unchanged. Returns how many came out.
std::size_t compress_parents_parallel(const Ops& o, const std::uint8_t* cvs, std::size_t num_cvs,
                                      const std::uint32_t key[8], std::uint8_t flags,
                                      std::uint8_t* out) {
  const std::uint8_t* ptrs[kMaxSimdDegree];
  const std::size_t parents = num_cvs / 2;
  for (std::size_t i = 0; i < parents; ++i) ptrs[i] = cvs + 2 * kOutLen * i;
  o.hash_many(ptrs, parents, 1, key, 0, false, flags | kParent, 0, 0, out);
  if (num_cvs % 2 == 1) {
    std::memcpy(out + parents * kOutLen, cvs + 2 * kOutLen * parents, kOutLen);
    return parents + 1;
  }
  return parents;
}

// The left subtree of a node over `len` bytes (len > kChunkLen): the largest
// power-of-two number of whole chunks that leaves at least one byte right.
std::size_t left_subtree_len(std::size_t len) {
  const std::size_t full_chunks = (len - 1) / kChunkLen;
  return std::bit_floor(full_chunks) * kChunkLen;
}

constexpr std::size_t kCvBufferCvs = kMaxSimdDegree < 2 ? 2 : kMaxSimdDegree;

// Hashes the subtree over `len` bytes down to at most max(simd_degree, 2)
// chaining values, without ever merging to the subtree's root (which might be
// the root of the whole tree and need the root flag). Returns how many.
std::size_t compress_subtree_wide(const Ops& o, const std::uint8_t* in, std::size_t len,
                                  const std::uint32_t key[8], std::uint64_t chunk_counter,
                                  std::uint8_t flags, std::uint8_t* out) {
  if (len <= o.simd_degree * kChunkLen) {
    return compress_chunks_parallel(o, in, len, key, chunk_counter, flags, out);
  }
  const std::size_t left_len = left_subtree_len(len);
  const std::size_t degree = std::max<std::size_t>(o.simd_degree, 2);
  std::uint8_t cv_array[2 * kCvBufferCvs * kOutLen];
  const std::size_t left_n = compress_subtree_wide(o, in, left_len, key, chunk_counter, flags,
                                                   cv_array);
  // A whole left subtree wider than the SIMD degree always yields `degree`
  // values (or one, for the portable code), so the right ones follow them.
  std::uint8_t* right_out = cv_array + (left_n == 1 ? 1 : degree) * kOutLen;
  const std::size_t right_n =
      compress_subtree_wide(o, in + left_len, len - left_len, key,
                            chunk_counter + left_len / kChunkLen, flags, right_out);
  if (left_n == 1) {
    std::memcpy(out, cv_array, 2 * kOutLen);
    return 2;
  }
  return compress_parents_parallel(o, cv_array, left_n + right_n, key, flags, out);
}

// Hashes a subtree of at least two chunks down to the two children of its
// root, written as one 64-byte parent block.
void compress_subtree_to_parent_node(const Ops& o, const std::uint8_t* in, std::size_t len,
                                     const std::uint32_t key[8], std::uint64_t chunk_counter,
                                     std::uint8_t flags, std::uint8_t out[2 * kOutLen]) {
  std::uint8_t cvs[kCvBufferCvs * kOutLen];
  std::size_t n = compress_subtree_wide(o, in, len, key, chunk_counter, flags, cvs);
  while (n > 2) {
    std::uint8_t next[kCvBufferCvs * kOutLen];
    n = compress_parents_parallel(o, cvs, n, key, flags, next);
    std::memcpy(cvs, next, n * kOutLen);
  }
  std::memcpy(out, cvs, 2 * kOutLen);
}

}  // namespace
}  // namespace detail

using namespace detail;

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::uint32_t key_words[8], std::uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key_words, sizeof key_);
  chunk_init(chunk_, key_, 0, flags_);
}

Hasher Hasher::keyed(const Key& key) {
  std::uint32_t words[8];
  load_key_words(key.data(), words);
  return Hasher(words, kKeyedHash);
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context.data(), context.size());
  const Digest context_key = context_hasher.finalize();
  std::uint32_t words[8];
  load_key_words(context_key.data(), words);
  return Hasher(words, kDeriveKeyMaterial);
}

void Hasher::reset() {
  chunk_init(chunk_, key_, 0, flags_);
  cv_stack_len_ = 0;
}

void Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  // Entries stay unmerged until later input proves they are not the root;
  // a complete tree over total_chunks has one entry per set bit.
  const std::size_t keep = std::size_t(std::popcount(total_chunks));
  const Ops& o = ops();
  while (cv_stack_len_ > keep) {
    std::uint8_t* left = cv_stack_ + (cv_stack_len_ - 2) * kOutLen;
    const Output parent = parent_output(left, key_, flags_);
    output_cv(o, parent, left);
    --cv_stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * kOutLen, cv, kOutLen);
  ++cv_stack_len_;
}

void Hasher::push_full_chunk(const Ops& o) {
  // The chunk is full and more input follows, so it is not the root.
  std::uint8_t cv[kOutLen];
  output_cv(o, chunk_output(chunk_), cv);
  push_cv(cv, chunk_.chunk_counter);
  chunk_init(chunk_, key_, chunk_.chunk_counter + 1, flags_);
}

void Hasher::update(const void* data, std::size_t len) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const Ops& o = ops();

  if (chunk_len(chunk_) > 0) {
    const std::size_t take = std::min(kChunkLen - chunk_len(chunk_), len);
    chunk_update(o, chunk_, in, take);
    in += take;
    len -= take;
    if (len == 0) return;
    push_full_chunk(o);
  }

  // Whole subtrees straight from the input, as wide as their alignment to
  // the chunks already hashed allows.
  while (len > kChunkLen) {
    std::uint64_t subtree_len = std::bit_floor(std::uint64_t(len));
    const std::uint64_t bytes_so_far = chunk_.chunk_counter * kChunkLen;
    while (((subtree_len - 1) & bytes_so_far) != 0) subtree_len /= 2;
    const std::uint64_t subtree_chunks = subtree_len / kChunkLen;
    if (subtree_len <= kChunkLen) {
      ChunkState c;
      chunk_init(c, key_, chunk_.chunk_counter, flags_);
      chunk_update(o, c, in, std::size_t(subtree_len));
      std::uint8_t cv[kOutLen];
      output_cv(o, chunk_output(c), cv);
      push_cv(cv, c.chunk_counter);
    } else {
      // Push the root's two children, not the root itself: if no more input
      // comes, finalize makes the root from them with the root flag.
      std::uint8_t pair[2 * kOutLen];
      compress_subtree_to_parent_node(o, in, std::size_t(subtree_len), key_, chunk_.chunk_counter,
                                      flags_, pair);
      push_cv(pair, chunk_.chunk_counter);
      push_cv(pair + kOutLen, chunk_.chunk_counter + subtree_chunks / 2);
    }
    chunk_.chunk_counter += subtree_chunks;
    in += subtree_len;
    len -= std::size_t(subtree_len);
  }

  if (len > 0) {
    chunk_update(o, chunk_, in, len);
    merge_cv_stack(chunk_.chunk_counter);
  }
}

ChainingValue Hasher::subtree_cv(const void* data, std::size_t len, std::uint64_t offset) const {
  const Ops& o = ops();
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::uint64_t counter = offset / kChunkLen;
  ChainingValue cv;
  if (len <= kChunkLen) {
    ChunkState c;
    chunk_init(c, key_, counter, flags_);
    chunk_update(o, c, in, len);
    output_cv(o, chunk_output(c), cv.data());
  } else {
    std::uint8_t pair[2 * kOutLen];
    compress_subtree_to_parent_node(o, in, len, key_, counter, flags_, pair);
    output_cv(o, parent_output(pair, key_, flags_), cv.data());
  }
  return cv;
}

void Hasher::append_subtree(const ChainingValue& cv, std::size_t len) {
  if (chunk_len(chunk_) == kChunkLen) push_full_chunk(ops());
  push_cv(cv.data(), chunk_.chunk_counter);
  chunk_.chunk_counter += len / kChunkLen;
}

std::uint64_t Hasher::count() const { return chunk_.chunk_counter * kChunkLen + chunk_len(chunk_); }

Digest Hasher::finalize() const {
  Digest out;
  finalize_xof(out, 0);
  return out;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  const Ops& o = ops();
  Output output;
  std::size_t remaining = cv_stack_len_;
  if (cv_stack_len_ == 0 || chunk_len(chunk_) > 0) {
    output = chunk_output(chunk_);
  } else {
    // The input ended on a subtree boundary: its last two entries are the
    // children of the rightmost node.
    output = parent_output(cv_stack_ + (cv_stack_len_ - 2) * kOutLen, key_, flags_);
    remaining = cv_stack_len_ - 2;
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t block[kBlockLen];
    std::memcpy(block, cv_stack_ + remaining * kOutLen, kOutLen);
    output_cv(o, output, block + kOutLen);
    output = parent_output(block, key_, flags_);
  }
  output_root(o, output, seek, out.data(), out.size());
}

Digest hash(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

Digest keyed_hash(const Key& key, std::span<const std::uint8_t> bytes) {
  Hasher h = Hasher::keyed(key);
  h.update(bytes);
  return h.finalize();
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Digest out;
  derive_key(context, material, out);
  return out;
}

void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) {
  Hasher h = Hasher::derive_key(context);
  h.update(material);
  h.finalize_xof(out);
}

std::string_view backend_name(Backend backend) {
  switch (backend) {
    case Backend::Portable: return "portable";
    case Backend::Sse41: return "sse4.1";
    case Backend::Avx2: return "avx2";
    case Backend::Avx512: return "avx512";
  }
  return "unknown";
}

std::vector<Backend> supported_backends() {
  std::vector<Backend> out;
  for (Backend b : {Backend::Portable, Backend::Sse41, Backend::Avx2, Backend::Avx512}) {
    if (cpu_runs(b)) out.push_back(b);
  }
  return out;
}

Backend active_backend() {
  (void)ops();
  return g_backend.load(std::memory_order_acquire);
}

bool force_backend(Backend backend) {
  if (!cpu_runs(backend)) return false;
  g_ops.store(ops_for(backend), std::memory_order_release);
  g_backend.store(backend, std::memory_order_release);
  return true;
}

void reset_backend() { force_backend(best_backend()); }

}  // namespace tarnelo::platform::blake3
