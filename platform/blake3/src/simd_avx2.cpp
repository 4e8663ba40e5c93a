// AVX2 back-end: eight inputs side by side, one 256-bit vector per state word.
// Compiled with -mavx2; only the entry point leaves this file.
#include "blake3_impl.hpp"

#include <immintrin.h>

#include <cstring>

namespace tarnelo::platform::blake3::detail {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotates by whole bytes with one shuffle. _mm256_set_epi8 lists the highest byte first, so the
// trailing 1, 0, 3, 2 means result bytes 0 to 3 come from source bytes 2, 3, 0, 1: 0x11223344
// becomes 0x33441122. The pattern is written twice because the shuffle works within each 128-bit
// half.
inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                                13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,
                                                12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// Twelve is not a whole number of bytes, so this takes two shifts and an OR; the two counts must
// add up to 32.
inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// The same steps as the portable g, done for eight inputs. Every operation stays within its 32-bit
// lane, so lane i depends only on input i.
inline void g8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx, __m256i my) {
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// One G at a time: with only sixteen registers for the sixteen state words,
// interleaving the four G functions costs more in spills than it gains.
inline void round8(__m256i v[16], const __m256i m[16], const std::uint8_t* s) {
  g8(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g8(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g8(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g8(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  // Diagonal half of the round. Each state word has its own vector, so picking other indices is
  // enough and no lanes need shuffling.
  g8(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g8(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g8(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g8(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Rows r[0..7] of eight words each become columns.
inline void transpose8(__m256i r[8]) {
  // Interleaves words of neighbouring rows within each 128-bit half: t0 holds word 0 of r[0] and
  // r[1], then word 1 of both, and in its upper half words 4 and 5 likewise.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Now each half gathers one word from four rows: u0 has word 0 of rows 0 to 3 below and word 4
  // above, and u4 has the same words of rows 4 to 7.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the two low halves and 0x31 the two high ones, so r[0] becomes word 0 of all eight
  // rows and r[4] word 4. The inputs are all in u0 to u7 by now, so overwriting r is fine.
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Hashes exactly eight inputs, reading 64 * blocks bytes from each and writing 256 bytes to out.
// All lanes run in step, which is why every input must have the same number of blocks.
void hash8(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    // The lane number is added in 64 bits before the split, so a carry reaches the high word: from
    // counter 0xFFFFFFFE, lane 2 gets lo = 0 and hi = 1.
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    lo[i] = std::uint32_t(c);
    hi[i] = std::uint32_t(c >> 32);
  }
  // The aligned load faults on a misaligned address, hence the alignas(32) on lo and hi.
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    for (int i = 0; i < 8; ++i) {
      // A block is two vectors long. Its first 32 bytes go to row i of m[0..7] and the rest to row
      // i of m[8..15]; after the two transposes m[w] holds message word w of all eight inputs.
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + b * 64));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + b * 64 + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    // Same word order as in compress_state. The length word is a constant 64 because only whole
    // blocks come this way.
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(int(kIv[0])), _mm256_set1_epi32(int(kIv[1])),
                     _mm256_set1_epi32(int(kIv[2])), _mm256_set1_epi32(int(kIv[3])),
                     counter_lo, counter_hi, _mm256_set1_epi32(64),
                     _mm256_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) round8(v, m, kSchedule[r]);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Until here h[w] holds word w of every input; the transpose turns h[i] into the complete
  // chaining value of input i, ready for one 32-byte store.
  transpose8(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  // With 13 inputs, one pass takes eight and the SSE4.1 code takes the other five, as one group of
  // four and one single.
  while (num_inputs >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Must match the number of inputs consumed, so that the remaining ones keep their own counter
    // values in hash8 or the SSE4.1 code.
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * 32;
  }
  // Also called with zero inputs left, in which case neither loop there runs and nothing is
  // written.
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace tarnelo::platform::blake3::detail
