// Internals shared by the tree code and the compression back-ends.
//
// The SIMD translation units are compiled with their own -m flags, so this
// header holds data and declarations only: an inline function defined here
// could be emitted with AVX instructions and then picked by the linker for
// every caller, including ones running on CPUs without AVX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnelo::platform::blake3::detail {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

enum Flags : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

// Message word order of each of the seven rounds: round r+1 takes word
// kSchedule[r][kPermutation[i]] at position i, with kPermutation =
// 2 6 3 10 7 0 4 13 1 11 12 5 9 14 15 8 and round 0 the identity.
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline constexpr std::size_t kMaxSimdDegree = 16;

// Compresses one block into the chaining value `cv` (8 words) in place.
using CompressInPlaceFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[64],
                                   std::uint8_t block_len, std::uint64_t counter,
                                   std::uint8_t flags);
// Compresses one block and writes all 64 output bytes (the root/XOF form).
using CompressXofFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[64],
                               std::uint8_t block_len, std::uint64_t counter,
                               std::uint8_t flags, std::uint8_t out[64]);
// Hashes `num_inputs` inputs of `blocks` whole blocks each, side by side, and
// writes each one's 32-byte chaining value to out + 32 * i. Input i uses
// counter + i when `increment_counter`, else counter. The first block of each
// input gets flags | flags_start, the last flags | flags_end.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8],
                            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                            std::uint8_t flags_start, std::uint8_t flags_end,
                            std::uint8_t* out);

struct Ops {
  CompressInPlaceFn compress_in_place;
  CompressXofFn compress_xof;
  HashManyFn hash_many;
  std::size_t simd_degree;  // inputs hash_many takes at full width
};

// Portable code (always available).
void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]);
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);

// SSE4.1 (x86-64 only).
void compress_in_place_sse41(std::uint32_t cv[8], const std::uint8_t block[64],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void compress_xof_sse41(const std::uint32_t cv[8], const std::uint8_t block[64],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out);

// AVX2 (8 inputs at a time; single blocks go to the SSE4.1 code).
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs,
                    std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                    bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out);

// AVX-512F + VL (16 inputs at a time).
void compress_in_place_avx512(std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void compress_xof_avx512(const std::uint32_t cv[8], const std::uint8_t block[64],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                         std::uint8_t out[64]);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out);

// The back-end in use (never null).
const Ops& ops();

}  // namespace tarnelo::platform::blake3::detail
