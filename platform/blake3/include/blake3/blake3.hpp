// BLAKE3: the hash behind every file and chunk hash, plus its keyed-hash and
// key-derivation modes and extendable output.
//
// Hasher is incremental: feed bytes with update() in pieces of any size, read
// the digest with finalize() (which leaves the state untouched, so more bytes
// may follow) or any amount of output with finalize_xof(). A Hasher is a plain
// value: copy it to fork a stream. It is not thread-safe; distinct hashers may
// be used from distinct threads freely.
//
// Speed: large updates are hashed many chunks at a time with the widest SIMD
// code the CPU runs (AVX-512, AVX2 or SSE4.1, chosen once by cpuid), falling
// back to portable code. The choice is process-wide; force_backend() pins one
// for tests and benchmarks. Every backend gives the same bytes.
//
// Nothing here fails or throws: every input, including the empty one, has a
// hash.
//
//   auto digest = blake3::hash(bytes);                    // 32 bytes
//   blake3::Hasher h; h.update(a); h.update(b);           // == hash(a ‖ b)
//   auto mac = blake3::keyed_hash(key, message);
//   auto sub = blake3::derive_key("app 2024 purpose", secret);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnelo::platform::blake3 {

inline constexpr std::size_t kOutLen = 32, kKeyLen = 32, kBlockLen = 64, kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;
// The chaining value of a subtree: what a parent node is made from.
using ChainingValue = std::array<std::uint8_t, kOutLen>;

namespace detail {
struct Ops;  // the backend's compression functions
// The chunk being filled: up to 1024 bytes, its last block always held back
// in `buf` so it can be compressed with the end-of-chunk flag.
struct ChunkState {
  std::uint32_t cv[8];
  std::uint64_t chunk_counter;
  std::uint8_t buf[kBlockLen];
  std::uint8_t buf_len;
  std::uint8_t blocks_compressed;
  std::uint8_t flags;
};
}  // namespace detail

class Hasher {  // incremental; copyable; not thread-safe
 public:
  Hasher();  // plain hash mode
  static Hasher keyed(const Key& key);
  // The context should be a hard-coded, unique text naming the purpose.
  static Hasher derive_key(std::string_view context);

  void update(const void* data, std::size_t len);
  void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

  // The 32-byte digest of everything fed so far; the state is unchanged.
  Digest finalize() const;
  // Fills `out` with the output stream starting at byte `seek`; the first 32
  // bytes at seek 0 are finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the state right after construction (same mode, same key).
  void reset();

  // Spreading one input over threads. The input's bytes [offset, offset +
  // len) may be hashed anywhere with subtree_cv() when len is a power of two
  // of at least kChunkLen, offset is a multiple of len, and more input
  // follows the subtree (so it is never the root); append_subtree() then
  // takes its place in the stream, in order, on a hasher that has been fed
  // exactly `offset` bytes. Either way the digest is that of the plain bytes.
  //
  //   cv = h.subtree_cv(data + off, 4096, off);     // on any thread
  //   h.update(data, off); h.append_subtree(cv, 4096); h.update(rest...);
  ChainingValue subtree_cv(const void* data, std::size_t len, std::uint64_t offset) const;
  void append_subtree(const ChainingValue& cv, std::size_t len);
  // Bytes fed so far, subtrees included.
  std::uint64_t count() const;

 private:
  Hasher(const std::uint32_t key_words[8], std::uint8_t flags);
  void push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter);
  void push_full_chunk(const detail::Ops& o);
  void merge_cv_stack(std::uint64_t total_chunks);

  std::uint32_t key_[8];
  detail::ChunkState chunk_;
  std::uint8_t flags_;
  std::uint8_t cv_stack_len_ = 0;
  // Chaining values of finished subtrees, largest first. 54 levels cover
  // 2^64 bytes; one slot for a lazily unmerged entry and one for the pair a
  // wide update pushes.
  std::uint8_t cv_stack_[(54 + 2) * kOutLen];
};

Digest hash(std::span<const std::uint8_t> bytes);
Digest keyed_hash(const Key& key, std::span<const std::uint8_t> bytes);
Digest derive_key(std::string_view context, std::span<const std::uint8_t> material);
void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out);

// ---- Backend selection (tests and benchmarks) ----

enum class Backend : std::uint8_t { Portable, Sse41, Avx2, Avx512 };

// "portable", "sse4.1", "avx2", "avx512"
std::string_view backend_name(Backend backend);
// Every backend this CPU runs, portable first, widest last.
std::vector<Backend> supported_backends();
// The backend hashing uses now.
Backend active_backend();
// Makes all later hashing in the process use `backend`. Returns false and
// changes nothing when the CPU cannot run it. Safe to call from any thread;
// an update already running finishes on the backend it started with.
bool force_backend(Backend backend);
// Back to the widest backend the CPU runs.
void reset_backend();

}  // namespace tarnelo::platform::blake3
