// AVX-512 back-end (F + VL): sixteen inputs side by side with one 512-bit
// vector per state word, and single blocks with native 128-bit rotates.
// Compiled with -mavx512f -mavx512vl; only the entry points leave this file.
#include "blake3_impl.hpp"

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector,
// which its flow analysis reports as uninitialised once inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstring>

namespace tarnelo::platform::blake3::detail {
namespace {

// ---- one block, rows ----

inline void g_rows(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), mx);
  // AVX-512VL has a 32-bit rotate for 128-bit vectors, so no byte shuffles or shift pairs are
  // needed here.
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(_mm_add_epi32(a, b), my);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 7);
}

// Runs the seven rounds on one block, with each row of the 4x4 state in one vector. The rows come
// back unfolded because the in-place and XOF callers combine them differently.
inline void compress_rows(__m128i rows[4], const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  // Copying the bytes straight into words relies on x86 being little-endian; it also lifts any
  // alignment demand on block.
  std::memcpy(m, block, 64);
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  // _mm_set_epi32 takes the highest lane first, so the arguments run backwards: lane 0 of c is
  // kIv[0], and lanes 0 to 3 of d are counter low, counter high, length and flags.
  __m128i c = _mm_set_epi32(int(kIv[3]), int(kIv[2]), int(kIv[1]), int(kIv[0]));
  __m128i d = _mm_set_epi32(int(flags), int(block_len), int(std::uint32_t(counter >> 32)),
                            int(std::uint32_t(counter)));
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kSchedule[r];
    // Column step: lane i takes schedule entry 2i as its first message word and 2i + 1 as its
    // second, the same pairs that round_fn passes to its first four g calls.
    g_rows(a, b, c, d, _mm_set_epi32(int(m[s[6]]), int(m[s[4]]), int(m[s[2]]), int(m[s[0]])),
           _mm_set_epi32(int(m[s[7]]), int(m[s[5]]), int(m[s[3]]), int(m[s[1]])));
    // Lines the diagonals up as columns. 0x39 turns b into words 5 6 7 4, 0x4E turns c into 10 11
    // 8 9, and 0x93 turns d into 15 12 13 14, so lane 0 then mixes words 0, 5, 10 and 15.
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x93);
    g_rows(a, b, c, d, _mm_set_epi32(int(m[s[14]]), int(m[s[12]]), int(m[s[10]]), int(m[s[8]])),
           _mm_set_epi32(int(m[s[15]]), int(m[s[13]]), int(m[s[11]]), int(m[s[9]])));
    // Undoes the shifts, so the next round and the final folding find the words in column order
    // again. 0x93 reverses 0x39 and the other way round, while 0x4E is its own inverse.
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4E);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  rows[0] = a;
  rows[1] = b;
  rows[2] = c;
  rows[3] = d;
}

// ---- sixteen inputs ----

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

// The count is a template argument because the intrinsic needs a compile-time constant.
template <int R>
inline __m512i ror(__m512i x) {
  return _mm512_ror_epi32(x, R);
}

// One round for sixteen inputs, with the four G functions interleaved step by step. That gives the
// same result as running them in turn, since the four share no state word within a half round.
// AVX-512 has 32 vector registers, which leaves room beyond the sixteen state words.
inline void round16(__m512i v[16], const __m512i m[16], const std::uint8_t* s) {
  v[0] = add(add(v[0], v[4]), m[s[0]]);
  v[1] = add(add(v[1], v[5]), m[s[2]]);
  v[2] = add(add(v[2], v[6]), m[s[4]]);
  v[3] = add(add(v[3], v[7]), m[s[6]]);
  v[12] = ror<16>(xor_(v[12], v[0]));
  v[13] = ror<16>(xor_(v[13], v[1]));
  v[14] = ror<16>(xor_(v[14], v[2]));
  v[15] = ror<16>(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = ror<12>(xor_(v[4], v[8]));
  v[5] = ror<12>(xor_(v[5], v[9]));
  v[6] = ror<12>(xor_(v[6], v[10]));
  v[7] = ror<12>(xor_(v[7], v[11]));
  // Second half of the column G: the same words again, now with the odd schedule positions and
  // rotates of 8 and 7.
  v[0] = add(add(v[0], v[4]), m[s[1]]);
  v[1] = add(add(v[1], v[5]), m[s[3]]);
  v[2] = add(add(v[2], v[6]), m[s[5]]);
  v[3] = add(add(v[3], v[7]), m[s[7]]);
  v[12] = ror<8>(xor_(v[12], v[0]));
  v[13] = ror<8>(xor_(v[13], v[1]));
  v[14] = ror<8>(xor_(v[14], v[2]));
  v[15] = ror<8>(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = ror<7>(xor_(v[4], v[8]));
  v[5] = ror<7>(xor_(v[5], v[9]));
  v[6] = ror<7>(xor_(v[6], v[10]));
  v[7] = ror<7>(xor_(v[7], v[11]));

  // Diagonal half: the row of v[4..7] is taken from v[5], the row of v[8..11] from v[10] and the
  // row of v[12..15] from v[15], each wrapping round. It reads the results of all four columns, so
  // none of it may move above this point.
  v[0] = add(add(v[0], v[5]), m[s[8]]);
  v[1] = add(add(v[1], v[6]), m[s[10]]);
  v[2] = add(add(v[2], v[7]), m[s[12]]);
  v[3] = add(add(v[3], v[4]), m[s[14]]);
  v[15] = ror<16>(xor_(v[15], v[0]));
  v[12] = ror<16>(xor_(v[12], v[1]));
  v[13] = ror<16>(xor_(v[13], v[2]));
  v[14] = ror<16>(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = ror<12>(xor_(v[5], v[10]));
  v[6] = ror<12>(xor_(v[6], v[11]));
  v[7] = ror<12>(xor_(v[7], v[8]));
  v[4] = ror<12>(xor_(v[4], v[9]));
  v[0] = add(add(v[0], v[5]), m[s[9]]);
  v[1] = add(add(v[1], v[6]), m[s[11]]);
  v[2] = add(add(v[2], v[7]), m[s[13]]);
  v[3] = add(add(v[3], v[4]), m[s[15]]);
  v[15] = ror<8>(xor_(v[15], v[0]));
  v[12] = ror<8>(xor_(v[12], v[1]));
  v[13] = ror<8>(xor_(v[13], v[2]));
  v[14] = ror<8>(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = ror<7>(xor_(v[5], v[10]));
  v[6] = ror<7>(xor_(v[6], v[11]));
  v[7] = ror<7>(xor_(v[7], v[8]));
  v[4] = ror<7>(xor_(v[4], v[9]));
}

// Rows r[0..15] of sixteen words each become columns.
inline void transpose16(__m512i r[16]) {
  // Works through the temporaries t and u, because each result needs words from all sixteen rows
  // and r is overwritten only in the last loop.
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    // The unpacks act inside each 128-bit lane: lane 0 of t[0] holds word 0 of r[0] and r[1], then
    // word 1 of both.
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + j]: in 128-bit lane k, word 4k + j of rows 4g .. 4g + 3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // A 4x4 transpose of 128-bit lanes across the four groups.
  for (int j = 0; j < 4; ++j) {
    // 0x44 takes lanes 0 and 1 of each operand and 0xEE lanes 2 and 3, so ab_lo holds lanes 0 and
    // 1 of u[j] followed by those of u[4 + j].
    const __m512i ab_lo = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i ab_hi = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i cd_lo = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i cd_hi = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    // 0x88 picks lanes 0 and 2 of each operand and 0xDD lanes 1 and 3. For j = 1, r[1] collects
    // lane 0 of u[1], u[5], u[9] and u[13], which is word 1 of rows 0 to 15, and r[5] collects
    // lane 1, which is word 5.
    r[j] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xDD);
    r[8 + j] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xDD);
  }
}

// Hashes exactly sixteen inputs of equal length in step and writes 512 bytes to out; lane i of
// every vector belongs to input i.
void hash16(const std::uint8_t* const* in, std::size_t blocks, const std::uint32_t key[8],
            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(int(key[i]));
  alignas(64) std::uint32_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    // Adding before the split carries into the high word for just the lanes that pass 2^32: from
    // 0xFFFFFFF8, lanes 0 to 7 get hi = 0 and lanes 8 to 15 get hi = 1.
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    lo[i] = std::uint32_t(c);
    hi[i] = std::uint32_t(c >> 32);
  }
  const __m512i counter_lo = _mm512_load_si512(lo);
  const __m512i counter_hi = _mm512_load_si512(hi);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    // One 64-byte block fills one vector exactly, so a single 16x16 transpose makes m[w] hold word
    // w of every input.
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + b * 64);
    transpose16(m);
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm512_set1_epi32(int(kIv[0])), _mm512_set1_epi32(int(kIv[1])),
                     _mm512_set1_epi32(int(kIv[2])), _mm512_set1_epi32(int(kIv[3])),
                     counter_lo, counter_hi, _mm512_set1_epi32(64),
                     _mm512_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) round16(v, m, kSchedule[r]);
    // The folded state is the chaining value that the next block starts from, so blocks of one
    // input cannot be reordered or run in parallel.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Eight words per input: scatter through memory, once per chunk.
  alignas(64) std::uint32_t words[8][16];
  // h has only eight vectors, so transpose16 does not fit. After the stores, words[i][lane] is
  // word i of that lane's input, and each output is gathered down one column.
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int lane = 0; lane < 16; ++lane) {
    std::uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = words[i][lane];
    std::memcpy(out + 32 * lane, cv, 32);
  }
}

}  // namespace

void compress_in_place_avx512(std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // compress_rows has already read cv into registers, so overwriting it here loses nothing.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), _mm_xor_si128(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), _mm_xor_si128(rows[1], rows[3]));
}

void compress_xof_avx512(const std::uint32_t cv[8], const std::uint8_t block[64],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                         std::uint8_t out[64]) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  // The second 32 output bytes need the input chaining value, which compress_rows does not return.
  // Both halves are loaded before the first store to out.
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(rows[0], rows[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_xor_si128(rows[1], rows[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_xor_si128(rows[2], cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_xor_si128(rows[3], cv_hi));
}

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
  // 45 inputs take two passes here and leave 13; hash_many_avx2 does eight of those and hands five
  // to the SSE4.1 code.
  while (num_inputs >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    // Keeps counter equal to the value for inputs[0] after the pointer moves; without
    // increment_counter, every input shares one value and it must stay put.
    if (increment_counter) counter += 16;
    inputs += 16;
    num_inputs -= 16;
    out += 16 * 32;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                 flags_end, out);
}

}  // namespace tarnelo::platform::blake3::detail
