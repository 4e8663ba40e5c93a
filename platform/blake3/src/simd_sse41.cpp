// SSE4.1 back-end: single blocks with the state held as four rows, and four
// inputs side by side with one vector per state word.
//
// Compiled with -msse4.1; everything here stays file-local except the entry
// points, so no SSE4.1 code leaks into shared inline functions.
#include "blake3_impl.hpp"

#include <immintrin.h>

#include <cstring>

namespace tarnelo::platform::blake3::detail {
namespace {

// The shuffle mask is listed from byte 15 down to byte 0, so within each word the two 16-bit
// halves swap places: 0xAABBCCDD becomes 0xCCDDAABB.
inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Each result byte comes from the next higher source byte and the lowest wraps to the top:
// 0xAABBCCDD becomes 0xDDAABBCC.
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// SSE has no 32-bit rotate, and 12 and 7 are not whole bytes, so the bits shifted out on the right
// are put back by a left shift of 32 minus the count: 0x00001001 turns into 0x00100001.
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// ---- one block, rows ----

// G on four lanes at once (four columns of one block, or one column of four
// blocks).
inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  // Each step uses the value the step before has just written, so the order is fixed. The
  // references let the caller's rows or state words be updated in place.
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// Keeps the 4x4 state of one block as four row vectors and returns them unfolded; the callers do
// the final XOR in their own way.
inline void compress_rows(__m128i rows[4], const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  std::memcpy(m, block, 64);  // little-endian host
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i c = _mm_set_epi32(int(kIv[3]), int(kIv[2]), int(kIv[1]), int(kIv[0]));
  // Arguments run from lane 3 down to lane 0, so d is counter low, counter high, length, flags in
  // memory order, matching v[12..15] of the portable code.
  __m128i d = _mm_set_epi32(int(flags), int(block_len), int(std::uint32_t(counter >> 32)),
                            int(std::uint32_t(counter)));
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kSchedule[r];
    // The four columns sit in the four lanes, so one call does the first four G functions. Even
    // schedule positions feed the first addition and odd ones the second.
    g_rows(a, b, c, d, _mm_set_epi32(int(m[s[6]]), int(m[s[4]]), int(m[s[2]]), int(m[s[0]])),
           _mm_set_epi32(int(m[s[7]]), int(m[s[5]]), int(m[s[3]]), int(m[s[1]])));
    // Diagonals: shift rows b, c, d left by 1, 2, 3 lanes.
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x93);
    // Lane 0 now holds words 0, 5, 10 and 15, lane 1 words 1, 6, 11 and 12, and so on, so schedule
    // positions 8 to 15 go to the lanes in the same order as in round_fn.
    g_rows(a, b, c, d, _mm_set_epi32(int(m[s[14]]), int(m[s[12]]), int(m[s[10]]), int(m[s[8]])),
           _mm_set_epi32(int(m[s[15]]), int(m[s[13]]), int(m[s[11]]), int(m[s[9]])));
    // Shifts the rows back to column order; leaving this out would make the next round mix the
    // wrong words.
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  rows[0] = a;
  rows[1] = b;
  rows[2] = c;
  rows[3] = d;
}

// ---- four inputs, one vector per state word ----

// One G at a time: with only sixteen registers for the sixteen state words,
// interleaving the four G functions costs more in spills than it gains.
inline void round4(__m128i v[16], const __m128i m[16], const std::uint8_t* s) {
  g_rows(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g_rows(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g_rows(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g_rows(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  // The same g_rows now serves the diagonals without any shuffling, because a lane here is an
  // input rather than a column and the indices alone choose the words.
  g_rows(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g_rows(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g_rows(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g_rows(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Turns four rows of four words into columns, in place. Interleaving a with b gives a0 b0 a1 b1
// and c with d gives c0 d0 c1 d1; joining their low halves gives a0 b0 c0 d0. All four temporaries
// are computed before a is overwritten.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab_lo = _mm_unpacklo_epi32(a, b);
  const __m128i ab_hi = _mm_unpackhi_epi32(a, b);
  const __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  const __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// m[w] gets word w of the block at `offset` of each of the four inputs.
inline void load_messages4(const std::uint8_t* const* in, std::size_t offset, __m128i m[16]) {
  // A block is read in four quarters of 16 bytes. For q = 2 the loads start 32 bytes into each
  // block, and the transpose leaves words 8 to 11 of the four inputs in m[8] to m[11].
  for (int q = 0; q < 4; ++q) {
    for (int i = 0; i < 4; ++i) {
      m[4 * q + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i] + offset + 16 * q));
    }
    transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

// Hashes exactly four inputs with the same number of blocks and writes 128 bytes to out. With
// blocks == 0 each output is just the key.
void hash4(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(int(key[i]));
  alignas(16) std::uint32_t lo[4], hi[4];
  for (int i = 0; i < 4; ++i) {
    // The sum is formed in 64 bits so that a lane passing 2^32 carries into its own high word:
    // from 0xFFFFFFFF, lane 1 gets lo = 0 and hi = 1.
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    lo[i] = std::uint32_t(c);
    hi[i] = std::uint32_t(c >> 32);
  }
  const __m128i counter_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i counter_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    // Set before the state is built and cleared after the block, so the end flag reaches the last
    // block alone; a single block gets the start flag as well.
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_messages4(in, b * 64, m);
    __m128i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm_set1_epi32(int(kIv[0])), _mm_set1_epi32(int(kIv[1])),
                     _mm_set1_epi32(int(kIv[2])), _mm_set1_epi32(int(kIv[3])),
                     counter_lo, counter_hi, _mm_set1_epi32(64), _mm_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) round4(v, m, kSchedule[r]);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Eight words per input need two vectors each: after these transposes h[i] holds words 0 to 3 of
  // input i and h[4 + i] words 4 to 7, stored next to each other below.
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[4 + i]);
  }
}

}  // namespace

void compress_in_place_sse41(std::uint32_t cv[8], const std::uint8_t block[64],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // Rows 0 and 2 are state words 0 to 3 and 8 to 11, so this is v[i] ^ v[i + 8] for the first half
  // of cv; the next line does the second half.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), xor_(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), xor_(rows[1], rows[3]));
}

void compress_xof_sse41(const std::uint32_t cv[8], const std::uint8_t block[64],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // The input chaining value goes into the last 32 bytes only. The first 32 match what
  // compress_in_place_sse41 would store for the same arguments.
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), xor_(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), xor_(rows[1], rows[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), xor_(rows[2], cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), xor_(rows[3], cv_hi));
}

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  // The wider back-ends pass their leftovers down to this function, so it has to finish every
  // input itself: groups of four here, then up to three singles.
  while (num_inputs >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * 32;
  }
  for (; num_inputs > 0; --num_inputs, ++inputs, out += 32) {
    std::uint32_t cv[8];
    // Works on a copy, since the compression overwrites cv and the next input must start from the
    // unchanged key.
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place_sse41(cv, *inputs + b * 64, 64, counter, block_flags);
      block_flags = flags;
    }
    // A plain copy gives the little-endian output bytes on x86, the same as store32 in the
    // portable code.
    std::memcpy(out, cv, 32);
    if (increment_counter) ++counter;
  }
}

}  // namespace tarnelo::platform::blake3::detail
