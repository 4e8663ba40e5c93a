// Portable compression function: one block at a time, plain 32-bit words.
#include "blake3_impl.hpp"

#include <cstring>

namespace tarnelo::platform::blake3::detail {
namespace {

// The count c must stay within 1 to 31, because 0 would shift a 32-bit word by 32, which is
// undefined; g passes 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

// Assembles the word from single bytes, so neither host byte order nor the alignment of p matters:
// bytes 01 02 03 04 give 0x04030201. The casts come before the shifts because a plain byte would
// promote to signed int, and << 24 could then reach the sign bit.
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = std::uint8_t(w);
  p[1] = std::uint8_t(w >> 8);
  p[2] = std::uint8_t(w >> 16);
  p[3] = std::uint8_t(w >> 24);
}

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

inline void round_fn(std::uint32_t* v, const std::uint32_t* m, const std::uint8_t* s) {
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  // The first four calls mix the columns and share no state word; these four mix the diagonals and
  // read what all the columns produced, so they must come second.
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Runs the seven rounds but leaves v unfolded, since its two callers combine the halves
// differently. cv stays unchanged because the XOF form needs it again afterwards.
void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                    std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  // The 64-bit counter fills two words, low half first: 0x100000002 gives v[12] = 2 and v[13] = 1.
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) round_fn(v, m, kSchedule[r]);
}

}  // namespace

void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // Only this second half mixes the input cv back in; the first 32 bytes equal the chaining
    // value that the in-place form would leave.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t i = 0; i < num_inputs; ++i) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // A one-block input reaches this with the start flag still set, so that block carries both
      // flags. With blocks == 0 the loop is skipped and the key words themselves are written out.
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place_portable(cv, inputs[i] + b * 64, 64, counter, block_flags);
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
    if (increment_counter) ++counter;
  }
}

}  // namespace tarnelo::platform::blake3::detail
